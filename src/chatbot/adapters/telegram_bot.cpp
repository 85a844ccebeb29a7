#include "chatbot/adapters/telegram_bot.hpp"

#include <spdlog/logger.h>

#include "chatbot/adapter_support.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "core/one_line.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

namespace {

namespace text = platform::text;

// A refusal by the Bot API ({"ok": false}) or a transport failure (code 0);
// a flood refusal names how long to wait before sending again.
class TelegramApiError : public std::runtime_error {
 public:
  TelegramApiError(int code, const std::string& what,
                   std::optional<std::chrono::milliseconds> retry_after = std::nullopt)
      : std::runtime_error(what), code_(code), retry_after_(retry_after) {}
  int code() const { return code_; }
  std::optional<std::chrono::milliseconds> retry_after() const { return retry_after_; }

 private:
  int code_;
  std::optional<std::chrono::milliseconds> retry_after_;
};

const char* const kTelegramStartText =
    "👋 Hello! I am Corvane, your local AI assistant.\n"
    "\n"
    "Send me a message directly to start a conversation.\n"
    "I can help you execute code, manage files, search for information, etc.\n"
    "\n"
    "Command list:\n"
    "/help - View help\n"
    "/status - View status\n"
    "/clear - Clear conversation history";

const char* const kTelegramHelpText =
    "🤖 Corvane Help\n"
    "\n"
    "What I can do:\n"
    "• Execute Python/Shell/PowerShell code\n"
    "• Read, write, and search files\n"
    "• Search the internet\n"
    "• Query system information\n"
    "• Browser automation\n"
    "• Remember your preferences and experience\n"
    "\n"
    "Usage:\n"
    "Just describe your needs in natural language.";

const char* const kTelegramStatusText = "✅ Corvane is running...";

// What the sender of a file, picture, voice note or sticker without words is
// told in a private chat, or in a group when the message answers the bot.
const char* const kTelegramTextOnlyText =
    "📎 Only the text of a message is read on this platform: please send your request as text.";

// The kinds of message content that are not text, with what the model and
// the log call each. Service messages (members joining, a pinned message)
// are none of them and go unanswered.
const std::pair<const char*, const char*> kTelegramContentKinds[] = {
    {"document", "document"}, {"photo", "photo"},         {"voice", "voice note"},  {"sticker", "sticker"},
    {"audio", "audio file"},  {"video", "video"},         {"animation", "animation"}, {"video_note", "video note"},
    {"location", "location"}, {"venue", "venue"},         {"contact", "contact"},     {"poll", "poll"},
    {"dice", "dice"},
};

// The note a message gets that a /clear took with it before it was answered.
const char* const kTelegramClearedText = "🗑️ Not answered: the conversation was cleared after this message.";

std::string telegram_id_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return "";
}

// Digits only: sent as a number; anything else (negative group ids, "@channel") as text.
Json telegram_chat_id(const std::string& chat_id) {
  if (!chat_id.empty() && chat_id.size() <= 18 &&
      std::all_of(chat_id.begin(), chat_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::stoll(chat_id);
  return chat_id;
}

std::optional<std::int64_t> telegram_message_id(const std::string& id) {
  if (id.empty() || id.size() > 18 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(id);
}

// "/cmd@name args" -> ("cmd", "name"); nothing when the text is no command.
std::optional<std::pair<std::string, std::string>> telegram_command(const std::string& t) {
  if (t.size() < 2 || t[0] != '/') return std::nullopt;
  std::size_t end = t.find_first_of(" \n\t", 1);
  std::string word = t.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  std::string target;
  if (auto at = word.find('@'); at != std::string::npos) {
    target = word.substr(at + 1);
    word.resize(at);
  }
  return std::make_pair(text::ascii_lower(word), target);
}

// What a message holds besides text ("document report.pdf", "photo", ...);
// nothing for a text message or a service message.
std::optional<std::string> telegram_content_kind(const Json& m) {
  for (const auto& [key, name] : kTelegramContentKinds) {
    auto it = m.find(key);
    if (it == m.end()) continue;
    std::string kind = name;
    // The sender chose the file's name: it reaches the model and the
    // conversation as every shown file name does, on one line.
    if (it->is_object())
      if (auto file_name = it->find("file_name"); file_name != it->end() && file_name->is_string())
        if (const std::string shown = core::shown_file_name(file_name->get<std::string>()); !shown.empty())
          kind += " " + shown;
    return kind;
  }
  return std::nullopt;
}

}  // namespace

TelegramBot::TelegramBot(BotSettings settings) : BaseChatBot(std::move(settings)) {
  // A message whose turn a crash cuts off is told so at the next start.
  keep_turns_ = true;
  api_base_ = kDefaultApiBase;
  if (auto it = config_.find("api_base"); it != config_.end() && it->is_string() && !it->get<std::string>().empty())
    api_base_ = text::rstrip(it->get<std::string>(), "/");
  if (auto it = config_.find("poll_timeout"); it != config_.end() && it->is_number())
    poll_timeout_ = std::clamp(static_cast<int>(it->get<double>()), 1, 50);
}

TelegramBot::~TelegramBot() = default;

std::optional<ChatMessage> TelegramBot::to_chat_message(const Json& update) {
  if (!update.is_object()) return std::nullopt;
  auto m = update.find("message");
  if (m == update.end() || !m->is_object()) return std::nullopt;
  // The words of the message: its text, or the caption of what it brings,
  // with a line telling the model that what came with it was not read.
  std::string words;
  if (auto t = m->find("text"); t != m->end() && t->is_string()) {
    words = t->get<std::string>();
  } else {
    auto caption = m->find("caption");
    if (caption == m->end() || !caption->is_string() || caption->get<std::string>().empty()) return std::nullopt;
    const std::string kind = telegram_content_kind(*m).value_or("file");
    words = caption->get<std::string>() + "\n\n[The " + kind +
            " sent with this message was not read: on this platform only the text of a message reaches you.]";
  }
  const Json chat = m->value("chat", Json::object());
  const Json from = m->value("from", Json::object());
  ChatMessage msg;
  msg.platform = "telegram";
  msg.chat_id = telegram_id_text(chat.value("id", Json()));
  msg.user_id = telegram_id_text(from.value("id", Json()));
  msg.username = from.value("username", std::string());
  if (msg.username.empty()) msg.username = from.value("first_name", std::string());
  msg.text = std::move(words);
  msg.is_group = chat.value("type", std::string()) != "private";
  if (auto r = m->find("reply_to_message"); r != m->end() && r->is_object())
    msg.reply_to = telegram_id_text(r->value("message_id", Json()));
  msg.raw_data = Json{{"update", update.dump()}};
  return msg;
}

std::vector<std::string> TelegramBot::split_text(std::string_view whole, std::size_t limit) {
  std::u32string s = text::to_u32(whole);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = start, units = 0;
    while (end < s.size()) {
      std::size_t w = s[end] > 0xFFFF ? 2 : 1;
      if (units + w > limit) break;
      units += w;
      ++end;
    }
    if (end == start) ++end;  // a limit below 2 cannot hold an astral character
    if (end < s.size()) {
      const std::size_t half = start + (end - start) / 2;
      std::size_t cut = std::u32string::npos;
      for (char32_t sep : {U'\n', U' '}) {
        for (std::size_t i = end; i > half; --i)
          if (s[i - 1] == sep) {
            cut = i;
            break;
          }
        if (cut != std::u32string::npos) break;
      }
      if (cut != std::u32string::npos) end = cut;
    }
    out.push_back(text::from_u32(std::u32string_view(s).substr(start, end - start)));
    start = end;
  }
  return out;
}

platform::Task<Json> TelegramBot::call(std::string method, Json params, platform::Duration timeout,
                                       std::optional<platform::MultipartPart> file) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = api_base_ + "/bot" + token_ + "/" + method;
  if (file) {
    for (const auto& [key, value] : params.items()) {
      platform::MultipartPart field;
      field.name = key;
      field.data = value.is_string() ? value.get<std::string>() : value.dump();
      request.multipart.push_back(std::move(field));
    }
    request.multipart.push_back(std::move(*file));
  } else {
    request.set_json(params);
  }
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  platform::HttpResponse response = co_await platform_request(std::move(request));
  if (response.status == 0) throw TelegramApiError(0, scrubbed(method + ": " + response.error));
  auto body = platform::json::parse(response.body);
  if (!body || !body->is_object())
    throw TelegramApiError(response.status, method + ": HTTP " + std::to_string(response.status) + " without an answer");
  if (!body->value("ok", false)) {
    int code = body->value("error_code", response.status);
    throw TelegramApiError(code,
                           scrubbed(method + ": " + std::to_string(code) + " " +
                                    body->value("description", std::string("refused"))),
                           rate_limit_wait(code, *body));
  }
  co_return body->value("result", Json());
}

platform::Task<void> TelegramBot::start() {
  stop_requested_ = false;
  fatal_.clear();
  if (token_.empty()) {
    give_up("Telegram Bot Token not configured");
    co_return;
  }
  if (!api_base_.starts_with("http://") && !api_base_.starts_with("https://")) {
    give_up("Telegram api_base must be an http:// or https:// address");
    co_return;
  }
  warn_if_nobody_allowed();

  // Throws on a refused token or an unreachable API: the manager restarts us.
  Json me = co_await call("getMe", Json::object(), std::chrono::seconds(30));
  username_ = me.is_object() ? me.value("username", std::string()) : std::string();
  bot_id_ = me.is_object() ? me.value("id", std::int64_t(0)) : 0;
  Json drop = Json::object();
  drop["drop_pending_updates"] = true;
  co_await call("deleteWebhook", std::move(drop), std::chrono::seconds(30));
  if (stop_requested_) co_return;

  // What an earlier run left cut off is taken before a new message is: its
  // senders are told beside the polling.
  std::vector<ChatMessage> interrupted = co_await take_interrupted();
  if (stop_requested_) co_return;
  client_ = true;
  running_ = true;
  tasks_.reopen();  // started again after a stop
  if (!interrupted.empty()) tasks_.spawn("telegram_interrupted", tell_interrupted(std::move(interrupted)));
  poller_ = tasks_.spawn("telegram_poll", poll_updates());
  logger()->info("Telegram Bot started");
  try {
    co_await poller_.join();
  } catch (...) {
    poller_.cancel();  // we were cancelled: polling must not outlive us
    throw;
  }
  if (!fatal_.empty()) {
    running_ = false;
    client_ = false;
    throw std::runtime_error(fatal_);
  }
}

platform::Task<void> TelegramBot::stop() {
  stop_requested_ = true;
  // Before anything closes: the senders of the messages still waiting are told.
  std::vector<ChatMessage> waiting;
  for (auto& [chat, queue] : chats_) {
    std::deque<ChatJob> kept;
    for (auto& job : queue.jobs) {
      if (job.message)
        waiting.push_back(std::move(*job.message));
      else
        kept.push_back(std::move(job));
    }
    queue.jobs = std::move(kept);
  }
  if (client_) co_await tell_stopped(std::move(waiting));
  running_ = false;
  client_ = false;
  co_await tasks_.stop();
  logger()->info("Telegram Bot stopped");
}

platform::Task<void> TelegramBot::poll_updates() {
  std::int64_t offset = 0;
  auto retry = std::chrono::seconds(1);
  const auto wait = std::chrono::seconds(poll_timeout_);
  // Pause after an empty answer that came well before the long-poll wait was over.
  std::chrono::seconds idle_pause(0);
  while (running_) {
    Json params = Json::object();
    if (offset) params["offset"] = offset;
    params["timeout"] = poll_timeout_;
    Json result;
    std::string failure;
    const auto asked = clock().steady_now();
    try {
      result = co_await call("getUpdates", std::move(params), wait + std::chrono::seconds(15));
    } catch (const TelegramApiError& e) {
      // The token was revoked or is wrong: polling cannot go on.
      if (e.code() == 401 || e.code() == 404) {
        fatal_ = e.what();
        co_return;
      }
      failure = e.what();
    }
    if (!failure.empty()) {
      logger()->warn("Telegram polling failed, retrying in {} s: {}", retry.count(), failure);
      co_await clock().sleep_for(retry);
      retry = std::min<std::chrono::seconds>(retry * 2, std::chrono::seconds(30));
      continue;
    }
    retry = std::chrono::seconds(1);
    if (!result.is_array() || result.empty()) {
      // A server that does not hold the poll would be asked again at once, without end.
      if (clock().steady_now() - asked < std::chrono::duration_cast<std::chrono::milliseconds>(wait) / 2) {
        idle_pause = std::clamp<std::chrono::seconds>(idle_pause * 2, std::chrono::seconds(1), wait);
        logger()->debug("Telegram answered an empty poll early; next poll in {} s", idle_pause.count());
        co_await clock().sleep_for(idle_pause);
      } else {
        idle_pause = std::chrono::seconds(0);
      }
      continue;
    }
    idle_pause = std::chrono::seconds(0);
    for (const auto& update : result) {
      auto id = update.is_object() ? update.value("update_id", std::int64_t(-1)) : std::int64_t(-1);
      if (id >= offset) offset = id + 1;
      if (!running_) continue;
      try {
        dispatch(update);
      } catch (const std::exception& e) {
        // One malformed update must not end polling.
        logger()->warn("Telegram update {} skipped: {}", id, e.what());
      }
    }
  }
}

void TelegramBot::dispatch(const Json& update) {
  auto message = to_chat_message(update);
  if (!message) {
    not_read(update);
    return;
  }
  const Json& m = update["message"];
  // A caption is words for the agent, never a command.
  const bool captioned = !m.contains("text");
  if (auto group = m.find("media_group_id"); group != m.end() && !telegram_id_text(*group).empty())
    album_caption_seen(message->chat_id + "/" + telegram_id_text(*group));
  if (captioned && is_user_allowed(message->user_id))
    logger()->info("Telegram: the {} {} ({}) sent in chat {} was not read; its caption is answered",
                   telegram_content_kind(m).value_or("file"), message->username, message->user_id, message->chat_id);
  auto command = captioned ? std::nullopt : telegram_command(message->text);
  const std::string chat = message->chat_id;
  const std::int64_t message_id = m.value("message_id", std::int64_t(0));
  const Json chat_id = m.contains("chat") ? m["chat"].value("id", Json()) : Json();
  if (!command) {
    enqueue(chat, ChatJob{std::move(*message), chat_id, message_id, std::string()});
    return;
  }
  const auto& [name, target] = *command;
  if (!target.empty() && target != username_) return;  // meant for another bot in the group
  const char* answer = name == "start"    ? kTelegramStartText
                       : name == "help"   ? kTelegramHelpText
                       : name == "status" ? kTelegramStatusText
                                          : nullptr;
  if (answer) {
    enqueue(chat, ChatJob{std::nullopt, chat_id, message_id, answer});
    return;
  }
  if (name == "clear") {
    ChatMessage clear = *message;
    clear.text = kClearCommandText;
    clear.reply_to.clear();
    clear.raw_data = Json{{"command", "clear"}};
    // At once, not behind the chat's running message: a user who asks for it
    // wants it now. Everything the chat sent before it goes with it: the
    // messages still waiting are dropped here (a user the allow-list refuses
    // clears nothing), and the chat's next message waits for the clear.
    ChatQueue& queue = chats_[chat];
    std::vector<ChatJob> dropped;
    if (is_user_allowed(clear.user_id)) {
      std::deque<ChatJob> kept;
      for (auto& job : queue.jobs) {
        if (job.message)
          dropped.push_back(std::move(job));
        else
          kept.push_back(std::move(job));
      }
      queue.jobs = std::move(kept);
    }
    ++queue.clearing;
    tasks_.spawn("telegram_clear", clear_chat(chat, std::move(clear), std::move(dropped)));
  }
  // Other commands are not ours to answer.
}

void TelegramBot::not_read(const Json& update) {
  if (!update.is_object()) return;
  auto it = update.find("message");
  if (it == update.end() || !it->is_object()) return;
  const Json& m = *it;
  const std::optional<std::string> kind = telegram_content_kind(m);
  if (!kind) return;  // a service message: nobody asked anything
  const Json chat = m.value("chat", Json::object());
  const Json from = m.value("from", Json::object());
  const std::string chat_text = telegram_id_text(chat.value("id", Json()));
  const std::string user = telegram_id_text(from.value("id", Json()));
  std::string name = from.value("username", std::string());
  if (name.empty()) name = from.value("first_name", std::string());
  // In a group only a message that answers the bot is meant for it.
  bool addressed = chat.value("type", std::string()) == "private";
  if (auto r = m.find("reply_to_message"); !addressed && r != m.end() && r->is_object()) {
    const Json to = r->value("from", Json::object());
    addressed = (bot_id_ != 0 && to.value("id", std::int64_t(0)) == bot_id_) ||
                (!username_.empty() && to.value("username", std::string()) == username_);
  }
  const bool answered = addressed && is_user_allowed(user);
  // An item of an album: the album's caption, on another item, is its words.
  if (auto group = m.find("media_group_id"); group != m.end() && !telegram_id_text(*group).empty()) {
    const std::string key = chat_text + "/" + telegram_id_text(*group);
    Album& album = album_of(key);
    logger()->info("Telegram: a {} of an album from {} ({}) in chat {} was not read, as only text is read on this "
                   "platform",
                   *kind, name, user, chat_text);
    if (!answered || album.captioned || album.noted) return;
    album.noted = true;
    tasks_.spawn("telegram_album",
                 album_without_caption(key, ChatJob{std::nullopt, chat.value("id", Json()),
                                                    m.value("message_id", std::int64_t(0)), kTelegramTextOnlyText}));
    return;
  }
  logger()->info("Telegram: a {} from {} ({}) in chat {} was not read, as only text is read on this platform{}", *kind,
                 name, user, chat_text,
                 answered     ? "; the sender is told so"
                 : addressed ? "; the sender is not on the allow-list"
                              : "");
  if (!answered) return;
  enqueue(chat_text, ChatJob{std::nullopt, chat.value("id", Json()), m.value("message_id", std::int64_t(0)),
                             kTelegramTextOnlyText});
}

TelegramBot::Album& TelegramBot::album_of(const std::string& key) {
  const auto now = clock().steady_now();
  std::erase_if(albums_, [&](const auto& a) { return a.first != key && now - a.second.seen > std::chrono::minutes(5); });
  Album& album = albums_[key];
  album.seen = now;
  return album;
}

void TelegramBot::album_caption_seen(const std::string& key) { album_of(key).captioned = true; }

platform::Task<void> TelegramBot::album_without_caption(std::string key, ChatJob note) {
  // The album's other items, its caption among them, come in the same poll
  // or right after it.
  co_await clock().sleep_for(kAlbumWait);
  auto it = albums_.find(key);
  if (it != albums_.end() && it->second.captioned) co_return;
  const std::string chat = telegram_id_text(note.chat_id);
  enqueue(chat, std::move(note));
}

void TelegramBot::enqueue(const std::string& chat, ChatJob job) {
  if (job.message && hold_for_stop_notice(*job.message)) return;
  ChatQueue& queue = chats_[chat];
  if (queue.worker && job.message)
    logger()->info("A message of {} waits for that chat's earlier one", generate_session_id(*job.message));
  queue.jobs.push_back(std::move(job));
  if (queue.worker) return;
  queue.worker = true;
  tasks_.spawn("telegram_message", run_chat(chat));
}

void TelegramBot::forget_idle_chat(const std::string& chat) {
  auto it = chats_.find(chat);
  if (it != chats_.end() && !it->second.worker && it->second.clearing <= 0 && it->second.jobs.empty())
    chats_.erase(it);
}

platform::Task<void> TelegramBot::run_chat(std::string chat) {
  // However the worker ends (drained, cancelled by stop), the chat's next
  // update starts a new one.
  struct Forget {
    TelegramBot& bot;
    const std::string& chat;
    ~Forget() {
      if (auto it = bot.chats_.find(chat); it != bot.chats_.end()) it->second.worker = false;
      bot.forget_idle_chat(chat);
    }
  } forget{*this, chat};
  for (;;) {
    auto it = chats_.find(chat);
    if (it == chats_.end() || it->second.jobs.empty()) co_return;
    if (it->second.clearing > 0) {
      // The next message belongs to the conversation after the clear.
      auto cleared = it->second.cleared;
      cleared->clear();
      co_await cleared->wait();
      continue;
    }
    ChatJob job = std::move(it->second.jobs.front());
    it->second.jobs.pop_front();
    if (job.message)
      co_await handle_message(std::move(*job.message));
    else
      co_await run_command_reply(std::move(job.chat_id), job.message_id, std::move(job.reply));
  }
}

platform::Task<void> TelegramBot::clear_chat(std::string chat, ChatMessage clear, std::vector<ChatJob> dropped) {
  // However it ends, the chat's waiting messages may go on.
  struct Done {
    TelegramBot& bot;
    const std::string& chat;
    bool released = false;
    void release() {
      if (std::exchange(released, true)) return;
      auto it = bot.chats_.find(chat);
      if (it == bot.chats_.end()) return;
      --it->second.clearing;
      it->second.cleared->set();
      bot.forget_idle_chat(chat);
    }
    ~Done() { release(); }
  } done{*this, chat};
  co_await handle_message(std::move(clear));
  done.release();
  if (!dropped.empty())
    logger()->info("Telegram chat {}: {} waiting messages went with the clear", chat, dropped.size());
  co_await tell_cleared(std::move(dropped));
}

platform::Task<void> TelegramBot::tell_cleared(std::vector<ChatJob> dropped) {
  for (auto& job : dropped) co_await run_command_reply(std::move(job.chat_id), job.message_id, kTelegramClearedText);
}

void TelegramBot::conversation_cleared(const std::string& session_id) {
  std::vector<ChatJob> dropped;
  for (auto& [chat, queue] : chats_) {
    // Behind a /clear of the chat still being done wait only messages sent
    // after it (it dropped those before it itself).
    if (queue.clearing > 0) continue;
    std::deque<ChatJob> kept;
    for (auto& job : queue.jobs) {
      // A sender the allow-list refuses is refused as before, not told of a clear.
      if (job.message && is_user_allowed(job.message->user_id) && generate_session_id(*job.message) == session_id)
        dropped.push_back(std::move(job));
      else
        kept.push_back(std::move(job));
    }
    queue.jobs = std::move(kept);
  }
  if (dropped.empty()) return;
  logger()->info("Telegram: {} waiting messages of {} went with its clear", dropped.size(), session_id);
  tasks_.spawn("telegram_cleared", tell_cleared(std::move(dropped)));
}

platform::Task<TelegramBot::SendOutcome> TelegramBot::send_one(Json params, RateLimitRetries& retries,
                                                                std::string method,
                                                                std::optional<platform::MultipartPart> file) {
  for (int tries = 1;; ++tries) {
    SendOutcome out;
    std::optional<std::chrono::milliseconds> wait;
    try {
      // A document may take a while to go up.
      co_await call(method, params, std::chrono::seconds(file ? 300 : 30), file);
      co_return out;
    } catch (const TelegramApiError& e) {
      out.failure = e.what();
      out.code = e.code();
      wait = e.retry_after();
    }
    if (!wait) co_return out;
    if (!retries.again(tries, *wait)) {
      out.failure += " (still refused after " + std::to_string(tries) + " tries and " +
                     std::to_string(retries.waited().count() / 1000) + " s of waiting)";
      co_return out;
    }
    // Telegram's flood limit: the same piece goes again once the wait it names is over.
    logger()->warn("Telegram asks to wait {} ms before sending more; sending again then (try {} of {})",
                   wait->count(), tries + 1, RateLimitRetries::kTries);
    co_await clock().sleep_for(*wait);
  }
}

platform::Task<void> TelegramBot::run_command_reply(Json chat_id, std::int64_t message_id, std::string reply) {
  Json params = Json::object();
  params["chat_id"] = chat_id;
  params["text"] = reply;
  if (message_id) params["reply_to_message_id"] = message_id;
  RateLimitRetries retries;
  const SendOutcome sent = co_await send_one(std::move(params), retries);
  if (!sent.failure.empty()) logger()->error("Send message failed: {}", sent.failure);
}

platform::Task<bool> TelegramBot::send_message(ChatResponse response) {
  if (!client_ || response.chat_id.empty()) co_return false;
  auto log = logger();
  std::optional<std::int64_t> reply_to;
  if (!response.reply_to.empty()) {
    reply_to = telegram_message_id(response.reply_to);
    if (!reply_to) {
      log->error("Send message failed: reply_to is not a message id: {}", response.reply_to);
      co_return false;
    }
  }
  auto pieces = split_text(response.text);
  if (pieces.empty()) {
    log->error("Send message failed: the reply is empty");
    co_return false;
  }
  const Json chat_id = telegram_chat_id(response.chat_id);
  std::string parse_mode = response.parse_mode;
  // One budget of flood waits for the whole reply.
  RateLimitRetries retries;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Json params = Json::object();
    params["chat_id"] = chat_id;
    params["text"] = pieces[i];
    if (!parse_mode.empty()) params["parse_mode"] = parse_mode;
    if (reply_to && i == 0) params["reply_to_message_id"] = *reply_to;
    SendOutcome sent = co_await send_one(params, retries);
    if (!sent.failure.empty() && sent.code == 400 && !parse_mode.empty()) {
      // Markup the model wrote that Telegram cannot parse: the words matter more than the looks.
      log->warn("Telegram refused the formatting, sending as plain text: {}", sent.failure);
      parse_mode.clear();
      params.erase("parse_mode");
      sent = co_await send_one(params, retries);
    }
    if (!sent.failure.empty()) {
      log->error("Send message failed: {}", sent.failure);
      co_return false;
    }
  }
  co_return true;
}

platform::Task<std::optional<std::string>> TelegramBot::send_file(ChatResponse to, std::string path,
                                                                   std::string name) {
  if (!client_ || to.chat_id.empty()) co_return std::optional<std::string>("the Telegram connection is not running");
  std::optional<std::string> why;
  auto read = [&path, &why]() -> std::optional<std::string> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
      why = "the file could not be read: " + ec.message();
      return std::nullopt;
    }
    if (size > kMaxDocumentBytes) {
      why = "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(kMaxDocumentBytes / 1'000'000) +
            " MB Telegram takes from a bot";
      return std::nullopt;
    }
    auto bytes = platform::fs::read_file(path);
    if (!bytes) why = "the file could not be read";
    return bytes;
  };
  std::optional<std::string> bytes = co_await platform::offload(read);
  if (!bytes) co_return why;
  Json params = Json::object();
  params["chat_id"] = telegram_chat_id(to.chat_id);
  platform::MultipartPart document;
  document.name = "document";
  document.filename = name;
  document.data = std::move(*bytes);
  RateLimitRetries retries;
  const SendOutcome sent = co_await send_one(std::move(params), retries, "sendDocument", std::move(document));
  if (!sent.failure.empty()) {
    logger()->error("Send file failed: {}", sent.failure);
    co_return sent.failure;
  }
  co_return std::nullopt;
}

}  // namespace corvane::chatbot
