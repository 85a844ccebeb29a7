/*
 * Keeps a registry of chat adapters in step with a list of configured entries and looks after each
 * one's lifetime. A set-up call compares the list with the registry, then stops, replaces, updates
 * or builds adapters and hands each new one to a runner task. The runner starts its adapter, waits
 * for that to end and, after a crash, builds a successor from the stored entry. Runners and
 * manager share one state object, and the registry may change at any suspension, so code that
 * resumes looks its slot up again by key and adapter before touching it.
 */
#include "chatbot/chat_bot_manager.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "chatbot/adapters/discord_bot.hpp"
#include "chatbot/adapters/feishu_bot.hpp"
#include "chatbot/adapters/qq_bot.hpp"
#include "chatbot/adapters/telegram_bot.hpp"
#include "chatbot/adapters/wechat_bot.hpp"
#include "chatbot/adapters/whatsapp_bot.hpp"
#include "chatbot/pending_turns.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

namespace {

std::shared_ptr<spdlog::logger> manager_log() { return platform::get_logger("corvane.chatbot"); }

// The adapters that also take the entry's app_id and app_secret.
bool manager_takes_app_credentials(const std::string& platform) {
  return platform == "feishu" || platform == "wechat" || platform == "whatsapp";
}

// Wall-clock seconds, used for the crash times that last_crash() hands out; run lengths are
// measured with steady_now() instead, which clock changes do not affect.
double manager_epoch_seconds(const platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

std::string manager_display_name(const core::ChatPlatformConfig& entry) {
  if (!entry.display_name.empty()) return entry.display_name;
  return entry.platform;
}

}  // namespace

std::string platform_key(const core::ChatPlatformConfig& entry) {
  return entry.id.empty() ? entry.platform : entry.id;
}

// Held through a shared pointer by the manager and by each runner task, so a runner that resumes
// after the manager is gone still finds valid data.
struct ChatBotManager::State {
  struct Slot {
    std::string key;
    core::ChatPlatformConfig entry;
    std::shared_ptr<BaseChatBot> bot;
    platform::TaskHandle task;
    std::string phase = "starting";  // starting, idle, restarting, failed
    std::string error;
    // Crashes in a row, which set the back-off; a crash after a stable run puts it back to 1. The
    // restarts counter beside it is not reset while the slot lives.
    int failures = 0;
    int restarts = 0;
  };

  // Not owned. Runners read it through the state, so the clock must outlive them as well as the
  // manager.
  platform::Clock* clock = nullptr;
  std::shared_ptr<data::CommandRecords> child_records;
  std::filesystem::path pending_root;
  std::map<std::string, AdapterMaker> makers;
  std::vector<Slot> slots;  // registration order
  // Kept by key outside the slots, so a crash time survives the removal of its adapter and can
  // hold back a quick re-registration.
  std::map<std::string, double> last_crash;
  // Read again at each rebuild after a crash, so a restarted adapter gets the handler of the
  // latest set-up.
  MessageHandler handler;
  std::map<std::string, std::string> session_map;
  // The list of the last set-up, brought back by a start_all after stop_all.
  std::vector<core::ChatPlatformConfig> entries;
  bool stopped_all = false;

  // The result points into the vector: adding, taking or sorting slots invalidates it, and so may
  // any co_await, during which other tasks can change the registry.
  Slot* find(const std::string& key) {
    auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.key == key; });
    return it == slots.end() ? nullptr : &*it;
  }
  const Slot* find(const std::string& key) const { return const_cast<State*>(this)->find(key); }
  // The slot of `key` while it still holds `bot` (it may have been removed or rebuilt).
  Slot* holding(const std::string& key, const std::shared_ptr<BaseChatBot>& bot) {
    Slot* s = find(key);
    return s && s->bot == bot ? s : nullptr;
  }
  // Moves the slot out together with its task handle. The caller then has to stop the adapter and
  // cancel the task; the runner sees that it lost its slot because holding() returns null.
  std::optional<Slot> take(const std::string& key) {
    auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.key == key; });
    if (it == slots.end()) return std::nullopt;
    Slot s = std::move(*it);
    slots.erase(it);
    return s;
  }

  std::shared_ptr<BaseChatBot> build(const core::ChatPlatformConfig& entry, MessageHandler message_handler);
};

namespace {

using State = ChatBotManager::State;

// Whether a running adapter built from `was` still matches `now` in all it was
// built with; the allow-list is applied to a running adapter in place.
bool manager_same_connection(const core::ChatPlatformConfig& was, const core::ChatPlatformConfig& now) {
  // The display name is not compared, so relabelling an entry does not drop its connection.
  return was.platform == now.platform && was.token == now.token && was.app_id == now.app_id &&
         was.app_secret == now.app_secret && was.webhook_url == now.webhook_url && was.extra == now.extra;
}

// Takes its arguments by value because set-up spawns it and returns: the coroutine must own the
// key and keep the adapter alive until the stop is done. A standard exception from stop() ends in
// the log, so callers can carry on with their clean-up.
platform::Task<void> manager_safe_stop(std::string key, std::shared_ptr<BaseChatBot> bot) {
  std::string failure;
  try {
    co_await bot->stop();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty())
    manager_log()->info("Chat platform {} stopped", key);
  else
    manager_log()->warn("Error stopping chat platform {}: {}", key, failure);
}

// Runs one adapter; rebuilds it with back-off after each crash until it is
// removed, stopped or cancelled.
platform::Task<void> manager_run_bot(std::shared_ptr<State> st, std::string key, std::shared_ptr<BaseChatBot> bot) {
  for (;;) {
    // The slot may already be gone or hold another adapter when the task first runs, in which case
    // the phase is left alone.
    if (auto* s = st->holding(key, bot)) s->phase = "starting";
    const auto started = st->clock->steady_now();
    // Outcomes are carried out of the handlers in these two variables, since C++ does not allow
    // co_await inside a catch block and a crash is followed by an awaited stop.
    std::string failure;
    bool cancelled = false;
    try {
      co_await bot->start();
    } catch (const boost::system::system_error& e) {
      // Cancellation arrives as an aborted operation and must not count as a crash, or a cancelled
      // adapter would be rebuilt. This handler has to come before the std::exception one, which
      // would catch it too.
      if (platform::is_operation_aborted(e))
        cancelled = true;
      else
        failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (cancelled) {
      manager_log()->info("Chat platform {} cancelled", key);
      co_return;
    }
    if (failure.empty()) {
      // Stopped, or gave up at start-up (the adapter logged why).
      if (auto* s = st->holding(key, bot)) {
        // The task ends here but the slot stays, so the status can still show the adapter and the
        // problem it reported.
        s->phase = "idle";
        s->error = bot->problem();
      }
      co_return;
    }

    // Scrubbed before it goes anywhere, as the text is both logged and kept in the slot, from
    // where get_stats() returns it.
    failure = bot->scrubbed(failure);
    manager_log()->error("Chat platform {} crashed: {}", key, failure);
    co_await manager_safe_stop(key, bot);
    // Looked up after the stop, not before: if the adapter was removed or replaced meanwhile, this
    // runner must neither record a crash nor restart it.
    auto* s = st->holding(key, bot);
    if (!s) co_return;
    st->last_crash[key] = manager_epoch_seconds(*st->clock);
    // A run of 60 s or more makes this crash the first of a new series. For example, a fourth
    // crash after 10 s gives 4, while one after 90 s gives 1.
    s->failures = st->clock->steady_now() - started >= ChatBotManager::kStableRun ? 1 : s->failures + 1;
    s->phase = "restarting";
    s->error = failure;
    // Doubles per crash in a row: 5, 10, 20, 40, 80, 160 s, then 320 s cut to 300 s by the next
    // line. Limiting the shift to 10 keeps the product small however long the series gets.
    auto delay = ChatBotManager::kRestartCooldown * (1LL << std::min(s->failures - 1, 10));
    delay = std::min<std::chrono::seconds>(delay, ChatBotManager::kMaxRestartDelay);
    manager_log()->warn("Chat platform {} restarts in {} s", key, delay.count());
    try {
      co_await st->clock->sleep_for(delay);
    } catch (const boost::system::system_error& e) {
      if (platform::is_operation_aborted(e)) cancelled = true;
      else throw;
    }
    if (cancelled) co_return;
    // The wait can last minutes, so the slot is fetched anew; the entry read from it then includes
    // an allow-list changed during the wait.
    s = st->holding(key, bot);
    if (!s) co_return;
    auto fresh = st->build(s->entry, st->handler);
    if (!fresh) {
      // Final for this slot: the runner ends, and start_runner() refuses a slot that already had a
      // task. The last crash text stays in its error field.
      s->phase = "failed";
      co_return;
    }
    // Slot and local variable must change together, because holding() compares them at the top of
    // the next round; with only one updated, the runner would take itself for replaced.
    s->bot = fresh;
    s->restarts += 1;
    bot = std::move(fresh);
    manager_log()->info("Restarting chat platform: {}", key);
  }
}

}  // namespace

// Returns null on failure instead of throwing: the exceptions raised below for bad settings are
// caught at the end, logged and turned into null. Registers nothing, so set-up, crash rebuilds and
// create_bot() can share it.
std::shared_ptr<BaseChatBot> State::build(const core::ChatPlatformConfig& entry, MessageHandler message_handler) {
  auto maker = makers.find(entry.platform);
  if (maker == makers.end()) {
    manager_log()->warn("Unsupported chat platform: {}", entry.platform);
    return nullptr;
  }
  try {
    BotSettings settings;
    settings.token = entry.token;
    settings.allowed_users = entry.allowed_users;
    settings.message_handler = std::move(message_handler);
    settings.clock = clock;
    settings.child_records = child_records;
    // The folder follows the entry's key, so a rebuilt adapter gets the same one as its
    // predecessor. Without a root the setting stays unset.
    if (!pending_root.empty()) settings.pending_dir = pending_turns_dir(pending_root, platform_key(entry));
    // An extra that is not an object counts as empty. It is a copy, so the additions below do not
    // reach the stored entry, which later set-ups compare.
    Json extra = entry.extra.is_object() ? entry.extra : Json::object();
    for (const char* named : {"token", "allowed_users", "message_handler"})
      if (extra.contains(named))
        throw std::invalid_argument(std::string("extra setting '") + named + "' repeats a named setting");
    if (manager_takes_app_credentials(entry.platform)) {
      for (const char* named : {"app_id", "app_secret"})
        if (extra.contains(named))
          throw std::invalid_argument(std::string("extra setting '") + named + "' repeats a named setting");
      // Adapters outside this group do not get these two fields from the entry; for them the same
      // names inside extra pass through unchanged.
      extra["app_id"] = entry.app_id;
      extra["app_secret"] = entry.app_secret;
    }
    settings.config = std::move(extra);
    auto bot = maker->second(entry, std::move(settings));
    if (!bot) throw std::runtime_error("adapter factory returned nothing");
    return bot;
  } catch (const std::exception& e) {
    std::string what = e.what();
    // An adapter's error text may quote the token, so it is masked before logging.
    if (entry.token.size() >= 4) what = platform::text::replace_all(what, entry.token, core::mask_api_key(entry.token));
    manager_log()->error("Chat platform {} initialization failed: {}", manager_display_name(entry), what);
    return nullptr;
  }
}

ChatBotManager::ChatBotManager(platform::Clock* clock) : state_(std::make_shared<State>()) {
  // The clock is set before the built-in factories are added; a later register_platform() under
  // one of their names replaces the built-in one.
  state_->clock = clock ? clock : &platform::system_clock();
  register_platform("telegram", [](const core::ChatPlatformConfig&, BotSettings settings) {
    return std::make_shared<TelegramBot>(std::move(settings));
  });
  register_platform("discord", [](const core::ChatPlatformConfig&, BotSettings settings) {
    return std::make_shared<DiscordBot>(std::move(settings));
  });
  register_platform("feishu", [](const core::ChatPlatformConfig&, BotSettings settings) {
    return std::make_shared<FeishuBot>(std::move(settings));
  });
  register_platform("qq", [](const core::ChatPlatformConfig&, BotSettings settings) {
    return std::make_shared<QQBot>(std::move(settings));
  });
  register_platform("wechat", [](const core::ChatPlatformConfig&, BotSettings settings) {
    return std::make_shared<WeChatBot>(std::move(settings));
  });
  register_platform("whatsapp", [](const core::ChatPlatformConfig&, BotSettings settings) {
    return std::make_shared<WhatsAppBot>(std::move(settings));
  });
}

void ChatBotManager::set_records(std::shared_ptr<data::CommandRecords> child_records,
                                 std::filesystem::path pending_root) {
  // build() copies these into the settings, so running adapters keep what they had, while one
  // rebuilt after a crash picks up the new values.
  state_->child_records = std::move(child_records);
  state_->pending_root = std::move(pending_root);
}

ChatBotManager::~ChatBotManager() {
  // Runner tasks hold the state; cancelling lets them end on their own.
  for (auto& s : state_->slots)
    if (s.task) s.task.cancel();
}

void ChatBotManager::register_platform(std::string platform, AdapterMaker maker) {
  // Replacing a factory leaves existing adapters alone; the new one is used from the next build
  // on, including a restart after a crash.
  state_->makers[std::move(platform)] = std::move(maker);
}

std::shared_ptr<BaseChatBot> ChatBotManager::get_bot(const std::string& key) const {
  const auto* s = state_->find(key);
  return s ? s->bot : nullptr;
}

std::shared_ptr<BaseChatBot> ChatBotManager::create_bot(const core::ChatPlatformConfig& config,
                                                        MessageHandler message_handler) {
  // The adapter gets no slot and no runner: the caller starts and stops it, and stop_all() does
  // not know of it.
  return state_->build(config, std::move(message_handler));
}

void ChatBotManager::setup_platforms(const std::vector<core::ChatPlatformConfig>& platform_configs,
                                     MessageHandler message_handler) {
  auto& st = *state_;
  st.handler = std::move(message_handler);
  st.entries = platform_configs;
  st.stopped_all = false;

  // Keys in list order, used at the end to sort the registry.
  std::vector<std::string> wanted;
  for (const auto& entry : platform_configs)
    if (entry.enabled) wanted.push_back(platform_key(entry));

  // An adapter whose connection settings changed is replaced: left running,
  // it would go on with the old token or address while the saved entry says
  // otherwise.
  auto entry_for = [&platform_configs](const std::string& key) -> const core::ChatPlatformConfig* {
    for (const auto& e : platform_configs)
      if (e.enabled && platform_key(e) == key) return &e;
    return nullptr;
  };
  std::vector<std::string> gone, changed;
  for (const auto& s : st.slots) {
    const auto* now = entry_for(s.key);
    if (!now)
      gone.push_back(s.key);
    else if (!manager_same_connection(s.entry, *now))
      changed.push_back(s.key);
  }
  for (const auto& key : changed) {
    // Taken out before the new adapter is built, so the old runner finds no slot of its own and
    // cannot write into its successor's.
    auto slot = st.take(key);
    manager_log()->info("Chat platform settings changed, restarting: {}", key);
    // A settings change deserves an immediate try: with the old crash time left in place, the
    // cool-down check below could skip the rebuild.
    st.last_crash.erase(key);
    // This function cannot wait, so the stop runs as a task in the group that stop_all() joins.
    // Old and new adapter may therefore overlap for a while.
    stops_.spawn("bot_stop_" + key, manager_safe_stop(key, slot->bot));
    if (slot->task && !slot->task.done()) slot->task.cancel();
  }
  for (const auto& key : gone) {
    auto slot = st.take(key);
    manager_log()->info("Chat platform removed (disabled/deleted): {}", key);
    stops_.spawn("bot_stop_" + key, manager_safe_stop(key, slot->bot));
    if (slot->task && !slot->task.done()) {
      slot->task.cancel();
      manager_log()->info("Chat platform {} background task cancelled", key);
    }
  }

  const double now = manager_epoch_seconds(*st.clock);
  std::vector<std::string> taken;
  for (const auto& entry : platform_configs) {
    if (!entry.enabled) continue;
    const std::string key = platform_key(entry);
    // Two entries under one key (two of a platform without an id): the first
    // keeps its adapter and settings; the later one is refused rather than
    // handing its allow-list to the other's adapter.
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) {
      manager_log()->warn("Chat platform entry skipped: another entry already uses the key {} (give each an id)", key);
      continue;
    }
    taken.push_back(key);
    if (auto* running = st.find(key)) {
      // A running adapter keeps the settings it was built with, except its
      // allow-list: a user taken off it is refused from the next message on.
      if (running->entry.allowed_users != entry.allowed_users) {
        // Stored in the entry as well as passed to the adapter, because a rebuild after a crash
        // reads the entry and would otherwise bring the old list back.
        running->entry.allowed_users = entry.allowed_users;
        if (running->bot) running->bot->set_allowed_users(entry.allowed_users);
        manager_log()->info("Chat platform {}: allowed users updated", key);
      }
      continue;
    }
    // Applies to keys without an adapter, such as one disabled and enabled again. With a crash at
    // 1000.0, a set-up at 1003.0 skips the entry and one at 1005.0 builds it.
    if (auto it = st.last_crash.find(key);
        it != st.last_crash.end() && now - it->second < static_cast<double>(kRestartCooldown.count()))
      continue;
    auto bot = st.build(entry, st.handler);
    if (!bot) continue;
    State::Slot slot;
    slot.key = key;
    slot.entry = entry;
    slot.bot = bot;
    st.slots.push_back(std::move(slot));
    manager_log()->info("Chat platform configured: {}", entry.display_name.empty() ? key : entry.display_name);
    // Goes by key because the local slot was moved into the vector; the runner is attached to the
    // stored one.
    start_runner(key);
  }
  // Adapters stay in the order of the list, also those just rebuilt.
  auto rank = [&wanted](const std::string& key) { return std::find(wanted.begin(), wanted.end(), key) - wanted.begin(); };
  // Rebuilt adapters were appended at the end: for a list A, B, C with B changed, the slots stand
  // as A, C, B and are put back to A, B, C.
  std::stable_sort(st.slots.begin(), st.slots.end(),
                   [&rank](const State::Slot& x, const State::Slot& y) { return rank(x.key) < rank(y.key); });
}

void ChatBotManager::start_runner(const std::string& key) {
  auto* s = state_->find(key);
  // One runner per slot, even after it ended: the handle stays set, so an idle or failed adapter
  // is not started again through here.
  if (!s || s->task) return;
  s->phase = "starting";
  s->error.clear();
  s->task = platform::spawn_cancellable("bot_" + key, manager_run_bot(state_, key, s->bot));
}

platform::Task<void> ChatBotManager::start_all() {
  auto st = state_;  // outlives the manager while we wait
  // Service started again after a stop (background mode): the adapters of the
  // last set-up come back.
  if (st->stopped_all) setup_platforms(st->entries, st->handler);
  // Handles are collected before the first wait, since the slots may change while a join is
  // pending.
  std::vector<platform::TaskHandle> started;
  for (auto& s : st->slots) {
    if (s.task) continue;
    manager_log()->info("Starting chat platform: {}", s.key);
    start_runner(s.key);
    started.push_back(s.task);
  }
  for (auto& t : started) co_await t.join();
}

platform::Task<bool> ChatBotManager::stop_platform(std::string key) {
  auto st = state_;
  // Unregistered before the stop is awaited, so a runner that wakes meanwhile finds no slot and
  // ends instead of restarting the adapter.
  auto slot = st->take(key);
  if (!slot) co_return false;
  co_await manager_safe_stop(key, slot->bot);
  if (slot->task && !slot->task.done()) slot->task.cancel();
  co_return true;
}

platform::Task<void> ChatBotManager::stop_all() {
  auto st = state_;
  // The slots move to a local list so that runners resuming during the waits below see an empty
  // registry and do not rebuild.
  std::vector<State::Slot> slots = std::move(st->slots);
  st->slots.clear();
  st->stopped_all = true;
  for (auto& s : slots) {
    std::string failure;
    try {
      co_await s.bot->stop();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) manager_log()->warn("Failed to stop {}: {}", s.key, failure);
  }
  // A stopped adapter's start returns by itself; one waiting to restart must be told.
  for (auto& s : slots) {
    if (!s.task) continue;
    s.task.cancel();
    // Waits at most 5 s for each runner, one after another.
    co_await platform::with_timeout(s.task.join(), std::chrono::seconds(5));
  }
  co_await stops_.join();  // adapters removed by an earlier set-up finish stopping too
  manager_log()->info("All chat platforms stopped");
}

platform::Task<void> ChatBotManager::send_to_all(std::string text) {
  auto st = state_;
  // Copies of the pointers keep the adapters alive and the loop valid if the registry changes
  // while a send is awaited.
  std::vector<std::shared_ptr<BaseChatBot>> bots;
  for (auto& s : st->slots) bots.push_back(s.bot);
  for (auto& bot : bots) {
    ChatResponse r;
    r.text = text;
    std::string failure;
    try {
      co_await bot->send_message(std::move(r));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) manager_log()->error("Broadcast failed: {}", bot->scrubbed(failure));
  }
}

void ChatBotManager::conversation_cleared(const std::string& session_id) {
  // A copy: an adapter's clean-up must not meet a registry that changes under it.
  std::vector<std::shared_ptr<BaseChatBot>> bots;
  for (auto& s : state_->slots)
    if (s.bot) bots.push_back(s.bot);
  for (auto& bot : bots) bot->conversation_cleared(session_id);
}

namespace {
std::string manager_state_of(const State::Slot& s) {
  // The runner leaves the phase at "starting" for as long as start() has not returned, which
  // covers the whole working life of the adapter; running() tells the two apart.
  if (s.phase == "starting" && s.bot->running()) return "running";
  return s.phase;
}
}  // namespace

std::vector<std::string> ChatBotManager::get_active_platforms() const {
  std::vector<std::string> out;
  for (const auto& s : state_->slots) {
    std::string state = manager_state_of(s);
    if (state == "starting" || state == "running") out.push_back(s.key);
  }
  return out;
}

Json ChatBotManager::get_stats() const {
  auto active = get_active_platforms();
  Json platforms = Json::object();
  for (const auto& s : state_->slots) {
    Json p = Json::object();
    p["platform"] = s.entry.platform;
    p["state"] = manager_state_of(s);
    p["error"] = s.error;
    p["restarts"] = s.restarts;
    platforms[s.key] = std::move(p);
  }
  Json out = Json::object();
  out["active_platforms"] = active;
  // Counts active adapters, not registered ones: with three slots of which one is restarting, this
  // is 2 while "platforms" has three keys.
  out["platform_count"] = active.size();
  out["platforms"] = std::move(platforms);
  return out;
}

void ChatBotManager::evict_session_map() {
  // All or nothing: 500 entries stay, the 501st makes the next call empty the whole map.
  if (state_->session_map.size() > kSessionMapMax) {
    state_->session_map.clear();
    manager_log()->debug("[ChatBotManager] _session_map exceeded its limit of 500, cleared");
  }
}

const MessageHandler& ChatBotManager::message_handler() const { return state_->handler; }

bool ChatBotManager::has_adapter(const std::string& key) const { return state_->find(key) != nullptr; }

bool ChatBotManager::has_task(const std::string& key) const {
  const auto* s = state_->find(key);
  return s && s->task;
}

// The time outlives a restart and even the removal of the adapter; it is dropped when set-up
// replaces an adapter whose connection settings changed.
std::optional<double> ChatBotManager::last_crash(const std::string& key) const {
  auto it = state_->last_crash.find(key);
  if (it == state_->last_crash.end()) return std::nullopt;
  return it->second;
}

// Hands out the map itself, so entries the caller adds count towards the limit in
// evict_session_map().
std::map<std::string, std::string>& ChatBotManager::session_map() { return state_->session_map; }

}  // namespace corvane::chatbot
