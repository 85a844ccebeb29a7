/*
 * Connects WhatsApp chats to the bot, either through a child process that exchanges JSON lines or
 * through HTTP calls to the Graph API. In bridge mode supervise_bridge starts a process,
 * read_bridge_output passes its lines to handle_bridge_line, and messages found there go into
 * queues_. In cloud mode start only waits for the stop, while handle_webhook_event takes messages
 * in. Replies of both modes enter by send_message, which refuses them unless connected_ is set.
 * stop and the supervising loop work together through running_, wake_ and bridge_process_, so the
 * order in which these change matters.
 */
#include "chatbot/adapters/whatsapp_bot.hpp"

#include <spdlog/logger.h>

#include "chatbot/adapter_support.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <stdexcept>

#include "core/utils.hpp"
#include "data/command_records.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/program_folder.hpp"

namespace corvane::chatbot {

namespace {

// Reads a member as text: the integer 7 and the string "7" both give "7". A missing key, a null, a
// fraction, a boolean or a nested value gives "", so callers need only one test for absence.
std::string whatsapp_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return "";
}

// Sends remembered for the bridge's reports on them.
constexpr std::size_t kWhatsAppRecentSends = 256;

}  // namespace

// The mode is fixed here for the life of the object. The id is stripped first, so a
// phone_number_id made only of spaces still selects bridge mode.
WhatsAppBot::WhatsAppBot(BotSettings settings) : BaseChatBot(std::move(settings)) {
  phone_number_id_ = platform::text::strip(setting_text(config_, "phone_number_id"));
  bridge_mode_ = phone_number_id_.empty();
  graph_base_ = setting_origin(config_, "graph_base", kDefaultGraphBase);
  std::string dir = setting_text(config_, "bridge_dir");
  if (!dir.empty()) {
    bridge_dir_ = dir;
  } else {
    bridge_dir_ = tools::program_folder() / "chatbot" / "whatsapp_bridge";
  }
  session_dir_ = bridge_dir_ / "session";
}

WhatsAppBot::~WhatsAppBot() = default;

// Returns only when the mode's work is over: after a stop, or early when the bridge is not
// installed or the token is empty. The events are cleared first because a set stopped_ or wake_
// from an earlier stop would end the new waits at once.
platform::Task<void> WhatsAppBot::start() {
  stopped_.clear();
  wake_.clear();
  running_ = true;
  tasks_.reopen();  // started again after a stop
  if (bridge_mode_)
    co_await start_bridge_mode();
  else
    co_await start_cloud_mode();
}

// The order is: notices out, flags down, process ended, tasks ended, record closed, queues
// emptied. The next send id is noted before the notices, so every notice sent through the bridge
// has that number or a higher one.
platform::Task<void> WhatsAppBot::stop() {
  // Before anything closes: the senders of the messages still waiting are told.
  const std::uint64_t first_notice = next_send_id_;
  co_await tell_stopped(queues_.take_waiting());
  // The notices are lines in the bridge's input: it gets the time to read
  // and send them before it is asked to end.
  if (auto child = bridge_process_; child && next_send_id_ != first_notice && !child->exited()) {
    // With first_notice 12 and two notices, the wait covers ids 12 and 13. It ends when neither is
    // in recent_sends_, when the child has exited, or at the time limit.
    if (!co_await platform::with_timeout(sends_reported(first_notice, child), kNoticeReadLimit))
      logger()->info("The bridge did not report on the stop notices within {} s: it is asked to end now",
                     kNoticeReadLimit.count());
  }
  // Lowered only after the notices, since send_message refuses everything once connected_ is
  // false. It must come before the process is ended: supervise_bridge wakes on that exit and would
  // start another bridge if running_ were still true.
  running_ = false;
  connected_ = false;
  // stopped_ releases start_cloud_mode, and wake_ releases a supervisor sitting in restart_wait.
  stopped_.set();
  wake_.set();
  recent_sends_.clear();
  tasks_.cancel_all();
  // Emptying bridge_process_ before the waits below makes send_via_bridge refuse new lines and
  // makes late status lines count as coming from a bridge that is no longer current.
  if (auto child = std::exchange(bridge_process_, nullptr)) {
    child->terminate();
    // Ten waits of 100 ms give the process about one second to end by itself before it is killed.
    for (int i = 0; i < 10 && !child->exited(); ++i) co_await platform::sleep_for(std::chrono::milliseconds(100));
    if (!child->exited()) child->kill();
    while (!child->exited()) co_await platform::sleep_for(std::chrono::milliseconds(20));
  }
  co_await tasks_.stop();
  co_await close_bridge_record();
  queues_.clear();
  logger()->info("WhatsApp Bot stopped");
}

// Watches recent_sends_, from which a report removes its entry. An event may concern some other
// send, so the whole condition is tested again after each wake.
platform::Task<void> WhatsAppBot::sends_reported(std::uint64_t first, std::shared_ptr<BridgeProcess> child) {
  for (;;) {
    const bool open = std::any_of(recent_sends_.begin(), recent_sends_.end(),
                                  [first](const auto& sent) { return sent.first >= first; });
    if (!open || child->exited()) co_return;
    // Cleared after the test and right before the wait. Nothing suspends in between, so on the
    // loop thread no report can slip past unnoticed.
    reported_.clear();
    co_await reported_.wait();
  }
}

// A lookup that fails with a file system error counts as not there, because exists then returns
// false and the error code is not examined.
bool WhatsAppBot::bridge_installed() {
  auto log = logger();
  std::error_code ec;
  const auto script = bridge_dir_ / "bridge.mjs";
  if (!std::filesystem::exists(script, ec)) {
    give_up("bridge script does not exist: " + script.string());
    log->error("Install the bridge first: cd {} && npm install", bridge_dir_.string());
    return false;
  }
  if (!std::filesystem::exists(bridge_dir_ / "node_modules", ec)) {
    log->warn("the WhatsApp bridge's packages are not installed");
    log->warn("run in {}: npm install", bridge_dir_.string());
    return false;
  }
  return true;
}

// A failed spawn is returned as null with the reason in `why`, so that the supervisor can retry. A
// failure to write the record is only logged, and the bridge runs on without one.
platform::Task<std::shared_ptr<BridgeProcess>> WhatsAppBot::launch_bridge(std::string& why) {
  auto log = logger();
  std::shared_ptr<BridgeProcess> child;
  const auto script = bridge_dir_ / "bridge.mjs";
  std::vector<std::string> argv{setting_text(config_, "node", "node"), script.string()};
  try {
    std::error_code ec;
    std::filesystem::create_directories(session_dir_, ec);
    std::map<std::string, std::string> env{{"SESSION_DIR", session_dir_.string()}};
    child = BridgeProcess::spawn(argv, bridge_dir_, env);
  } catch (const std::exception& e) {
    why = e.what();
    log->error("bridge start failed: {}", why);
    co_return nullptr;
  }
  // Set before the reader is spawned: handle_bridge_line compares its child with this pointer and
  // would drop the first QR code if it were not yet in place.
  bridge_process_ = child;
  qr_code_.clear();
  log->info("WhatsApp bridge process started");
  reader_ = tasks_.spawn("whatsapp_reader", read_bridge_output(child));
  // On the commands' record while it runs: a start after a crash of the
  // service ends what is left of its process group.
  if (child_records_ && child->identity()) {
    data::CommandRun run;
    run.session_id = platform_name();
    run.language = "bridge";
    run.command = "WhatsApp bridge: " + platform::text::join(argv, " ");
    run.leader = *child->identity();
    // Holds its own copies of the record store pointer and the run, since the work is handed to
    // offload and must not depend on this coroutine's locals.
    auto add = [records = child_records_, run] { return records->add(run); };
    try {
      bridge_record_ = co_await platform::offload(add);
    } catch (const std::exception& e) {
      // A cancellation also arrives as an exception. It is passed on so that the task ends,
      // instead of being logged as a failed record.
      if (platform::is_operation_aborted(std::current_exception())) throw;
      log->warn("The WhatsApp bridge is not on record: {}", e.what());
    }
  }
  co_return child;
}

platform::Task<void> WhatsAppBot::bridge_ended(std::shared_ptr<BridgeProcess> child) {
  // The pointer is dropped only if it still names this bridge; stop may have emptied it already.
  if (bridge_process_ == child) bridge_process_ = nullptr;
  const bool stopping = !running_;
  connected_ = false;
  // The code it showed is of no use now: the next bridge shows its own.
  qr_code_.clear();
  disconnect_reason_ = "the WhatsApp bridge ended (" + child->how_it_ended() + ")";
  // Wakes sends_reported, which then sees that the child has exited and no longer waits for
  // reports that cannot come.
  reported_.set();
  if (!stopping) logger()->warn("WhatsApp disconnected: {}", disconnect_reason_);
  co_await close_bridge_record();
}

// The ended bridge's group is no longer one the next start must end.
platform::Task<void> WhatsAppBot::close_bridge_record() {
  if (!bridge_record_ || !child_records_) co_return;
  // The id is set to 0 before the offload suspends. stop and bridge_ended can both get here, and
  // the second caller finds 0 and returns.
  auto finish = [records = child_records_, id = std::exchange(bridge_record_, 0)] { records->finish(id); };
  try {
    co_await platform::offload(finish);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    logger()->warn("The bridge's record was not closed: {}", e.what());
  }
}

platform::Task<void> WhatsAppBot::restart_wait(std::chrono::seconds delay) {
  // A wake that came before the wait began still counts: it is used up here and the delay is
  // skipped.
  if (wake_.is_set()) {
    wake_.clear();
    co_return;
  }
  // Cancels the sleeping task on every way out. After an early wake a timer left running would set
  // wake_ later and cut short some other wait.
  struct Timer {
    platform::TaskHandle handle;
    ~Timer() { handle.cancel(); }
  } timer;
  // The references are parameters, so the coroutine's frame holds them. Captures would live in the
  // lambda object, which is gone once this function returns, possibly before the cancelled task
  // has ended.
  auto ring = [](platform::Clock& clock, std::chrono::seconds d, platform::AsyncEvent& wake) -> platform::Task<void> {
    co_await clock.sleep_for(d);
    wake.set();
  };
  timer.handle = tasks_.spawn("whatsapp_restart_wait", ring(clock(), delay, wake_));
  co_await wake_.wait();
  wake_.clear();
}

// One supervisor runs at a time, and a second call returns at once. The guard object lowers the
// flag on an exception or a cancellation too, otherwise no later start could supervise again.
platform::Task<void> WhatsAppBot::supervise_bridge() {
  if (supervising_) co_return;
  supervising_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{supervising_};
  // Bridges that keep failing quickly are followed by waits of 1, 2, 4, 8, 16, 32 and then 60 s,
  // as 64 is capped.
  auto delay = kFirstRestartDelay;
  while (running_) {
    std::string why;
    auto child = co_await launch_bridge(why);
    if (child) {
      const auto started = clock().steady_now();
      co_await child->wait_exit();
      co_await bridge_ended(child);
      // A run of 60 s or more resets the delay before it is used: the next wait is 1 s, and the
      // one after a further quick failure 2 s.
      if (clock().steady_now() - started >= kStableRun) delay = kFirstRestartDelay;
    } else {
      connected_ = false;
      disconnect_reason_ = "the WhatsApp bridge could not be started: " + why;
    }
    // running_ may have changed during the awaits above; without this test a stop would still log
    // a restart and enter the wait.
    if (!running_) break;
    logger()->warn("The WhatsApp bridge starts again in {} s", delay.count());
    co_await restart_wait(delay);
    delay = std::min(delay * 2, kMaxRestartDelay);
  }
}

platform::Task<void> WhatsAppBot::start_bridge_mode() {
  warn_if_nobody_allowed();
  if (!bridge_installed()) co_return;
  co_await supervise_bridge();
}

platform::Task<void> WhatsAppBot::start_cloud_mode() {
  if (token_.empty()) {
    give_up("WhatsApp Access token not configured");
    co_return;
  }
  warn_if_nobody_allowed();
  logger()->info("WhatsApp Cloud API mode started");
  // No connection is opened in this mode: connected_ means that a token is configured and the
  // adapter has not been stopped.
  connected_ = true;
  co_await stopped_.wait();
}

// Ends at the end of output, on a read error, or when running_ falls. It does not decide about a
// restart; supervise_bridge does that by waiting for the process to exit.
platform::Task<void> WhatsAppBot::read_bridge_output(std::shared_ptr<BridgeProcess> child) {
  auto log = logger();
  std::string failure;
  try {
    while (running_) {
      auto line = co_await child->read_line();
      if (!line) break;
      handle_bridge_line(*line, child);
    }
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log->error("bridge output read Exception: {}", failure);
}

// Status lines (qr, connected, disconnected) count only from the current bridge. Messages and send
// reports are accepted from an ended one too, as its last lines may be read after it has gone.
void WhatsAppBot::handle_bridge_line(const std::string& raw, const std::shared_ptr<BridgeProcess>& child) {
  // A bridge that has ended speaks for no account.
  const bool current = child == bridge_process_;
  auto log = logger();
  std::string line = platform::text::sanitize_utf8(raw);
  if (platform::text::strip(line).empty()) return;
  auto parsed = platform::json::parse(line);
  if (!parsed || !parsed->is_object()) {
    log->debug("non-JSON output: {}", platform::text::truncate(line, 100));
    return;
  }
  const Json& data = *parsed;
  const std::string type = whatsapp_member(data, "type");
  if (type == "qr") {
    if (!current) return;
    qr_code_ = whatsapp_member(data, "qr");
    log->info("QR code generated, waiting for scan...");
  } else if (type == "connected") {
    if (!current) return;
    connected_ = true;
    disconnect_reason_.clear();
    log->info("WhatsApp connected: {} ({})", whatsapp_member(data, "name"), whatsapp_member(data, "phone"));
  } else if (type == "disconnected") {
    if (!current) return;
    connected_ = false;
    std::string reason = whatsapp_member(data, "reason");
    disconnect_reason_ = reason.empty() ? "unknown" : reason;
    log->warn("WhatsApp disconnected: {}", disconnect_reason_);
  } else if (type == "message") {
    const std::string from = whatsapp_member(data, "from");
    const std::string text = whatsapp_member(data, "text");
    if (from.empty() || text.empty()) return;
    ChatMessage msg;
    msg.platform = "whatsapp";
    msg.chat_id = from;
    msg.user_id = from;
    msg.username = whatsapp_member(data, "pushname");
    if (msg.username.empty()) msg.username = from.substr(0, from.find('@'));
    msg.text = text;
    msg.is_group = from.find("@g.us") != std::string::npos;
    msg.raw_data = data;
    // Queued rather than answered here, so the reader goes on to the next line, which may be the
    // report on a send made by that answer.
    queues_.push(std::move(msg));
  } else if (type == "sent" || type == "error") {
    // A report on one of our sends, from a bridge that gives them: logged only.
    const std::string id = whatsapp_member(data, "id");
    std::optional<std::string> to;
    // At most 19 digits are let through. Any such number fits in 64 bits, so stoull cannot throw
    // on an id the bridge made up.
    if (!id.empty() && id.size() < 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      if (auto it = recent_sends_.find(std::stoull(id)); it != recent_sends_.end()) {
        to = it->second;
        recent_sends_.erase(it);
      }
    // Set after the entry has been erased, so that a waiting sends_reported finds the send gone
    // when it looks again.
    reported_.set();
    if (type == "error") {
      log->error("bridge error: {}", whatsapp_member(data, "error"));
      if (to) log->error("bridge send failed: the message to {} was not delivered", *to);
    } else if (to) {
      log->debug("bridge delivered the message to {}", *to);
    }
  }
}

platform::Task<std::string> WhatsAppBot::generate_qr_code() {
  if (!bridge_mode_) {
    logger()->info("Cloud API mode does not need QR code");
    co_return std::string();
  }
  const bool bridge_runs = bridge_process_ && !bridge_process_->exited();
  if (bridge_runs && !qr_code_.empty()) co_return qr_code_;
  // A running bridge that has shown no code has none to show (it is logged
  // in, or still starting): answered at once, never after a wait.
  if (bridge_runs) co_return std::string();
  if (!bridge_installed()) co_return std::string();
  // No bridge runs: one starts now, whether the watch is waiting to start
  // it again or nothing watches (the adapter gave up at its start).
  if (!running_) {
    // supervise_bridge loops only while running_ is true, so without this the supervisor spawned
    // below would return at once.
    running_ = true;
    stopped_.clear();
  }
  if (supervising_)
    wake_.set();
  else
    tasks_.spawn("whatsapp_bridge", supervise_bridge());
  // A bridge that is starting reports its code shortly: wait for it rather
  // than tell the user the login failed.
  for (int i = 0; i < 60; ++i) {
    // Sixty rounds of 500 ms make the 30 s limit. A bridge that connects with a saved login ends
    // the wait early with an empty answer.
    if (!qr_code_.empty()) co_return qr_code_;
    if (connected_) co_return std::string();
    co_await clock().sleep_for(std::chrono::milliseconds(500));
  }
  co_return qr_code_;
}

std::optional<std::string> WhatsAppBot::verify_webhook(const std::string& mode, const std::string& token,
                                                       const std::string& challenge) const {
  // An unset verify_token refuses every request; without the empty test a request with an empty
  // token could match it.
  const std::string expected = setting_text(config_, "verify_token");
  if (mode == "subscribe" && !expected.empty() && secure_equals(token, expected)) return challenge;
  return std::nullopt;
}

// Messages are collected first and handled afterwards. If a malformed part throws, those collected
// before it are still handled, and the error is logged last.
platform::Task<void> WhatsAppBot::handle_webhook_event(Json event_data) {
  std::vector<ChatMessage> messages;
  std::string failure;
  try {
    for (const auto& entry : event_data.value("entry", Json::array())) {
      for (const auto& change : entry.value("changes", Json::array())) {
        const Json value = change.value("value", Json::object());
        std::map<std::string, std::string> names;
        for (const auto& c : value.value("contacts", Json::array()))
          names[whatsapp_member(c, "wa_id")] = whatsapp_member(c.value("profile", Json::object()), "name");
        for (const auto& m : value.value("messages", Json::array())) {
          if (whatsapp_member(m, "type") != "text") continue;
          ChatMessage msg;
          msg.platform = "whatsapp";
          msg.chat_id = msg.user_id = whatsapp_member(m, "from");
          auto n = names.find(msg.user_id);
          // The contacts list of the same change supplies the name by wa_id; with no entry or an
          // empty name, the sender's id is shown instead.
          msg.username = n != names.end() && !n->second.empty() ? n->second : msg.user_id;
          msg.text = whatsapp_member(m.value("text", Json::object()), "body");
          msg.reply_to = whatsapp_member(m, "id");
          msg.raw_data = Json{{"timestamp", m.value("timestamp", Json())}, {"msg_id", m.value("id", Json())}};
          messages.push_back(std::move(msg));
        }
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  for (auto& msg : messages) co_await handle_message(std::move(msg));
  if (!failure.empty()) logger()->error("processing webhook event failed: {}", failure);
}

platform::Task<bool> WhatsAppBot::send_message(ChatResponse response) {
  if (response.chat_id.empty()) co_return false;
  if (!connected_) {
    logger()->error("WhatsApp send failed: the account is not connected{}",
                    disconnect_reason_.empty() ? std::string() : " (" + disconnect_reason_ + ")");
    co_return false;
  }
  if (bridge_mode_) co_return co_await send_via_bridge(response.chat_id, response.text);
  co_return co_await send_via_cloud_api(response.chat_id, response.text);
}

platform::Task<bool> WhatsAppBot::send_via_bridge(std::string to, std::string text) {
  auto log = logger();
  auto child = bridge_process_;
  if (!child || child->exited()) {
    log->error("bridge send failed: the bridge is not running");
    co_return false;
  }
  // Ids keep counting across bridges and restarts of the adapter, so a late report cannot match a
  // newer send. The map is ordered by id, so the oldest goes first: with 256 unreported sends
  // held, adding id 257 drops id 1.
  const std::uint64_t id = next_send_id_++;
  Json line = Json::object();
  line["action"] = "send";
  line["to"] = to;
  line["text"] = text;
  line["id"] = std::to_string(id);
  // Known before the line goes out: the bridge's report on it may be read
  // before this write resumes.
  recent_sends_[id] = to;
  while (recent_sends_.size() > kWhatsAppRecentSends) recent_sends_.erase(recent_sends_.begin());
  std::string failure;
  try {
    // Dumped without indentation, and JSON escapes line breaks inside the text, so one send is
    // exactly one line for the bridge.
    co_await child->write(platform::json::dumps(line, -1, true) + "\n");
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // The bridge will not report on a line it did not get; a leftover entry would make stop wait
    // for it in vain.
    recent_sends_.erase(id);
    log->error("bridge send failed: {}", failure);
    co_return false;
  }
  // Taken by the bridge: done. A report on it may follow, or not.
  co_return true;
}

// Pieces go out one after the other, each awaited, which keeps them in order. A text of 9000 code
// points needs at least three. The first failure ends the send with false, though earlier pieces
// may already have been delivered.
platform::Task<bool> WhatsAppBot::send_via_cloud_api(std::string to, std::string text) {
  auto log = logger();
  // A reply longer than one message is sent whole, in several messages.
  for (auto& piece : split_code_points(text, kCloudMaxLength)) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = graph_base_ + "/v18.0/" + phone_number_id_ + "/messages";
    request.timeout = std::chrono::seconds(30);
    request.set_bearer(token_);
    Json body = Json::object();
    body["messaging_product"] = "whatsapp";
    body["to"] = to;
    body["type"] = "text";
    body["text"] = Json{{"body", std::move(piece)}};
    request.set_json(body);
    auto r = co_await platform_request(std::move(request));
    // Status 0 stands for a request that got no HTTP answer, so the reason is in r.error rather
    // than in the body.
    if (r.status == 0) {
      log->error("Cloud API send failed: {}", scrubbed(r.error));
      co_return false;
    }
    if (r.status == 200) continue;
    log->error("WhatsApp send failed ({}): {}", r.status, scrubbed(platform::text::truncate(r.body, 200)));
    co_return false;
  }
  co_return true;
}

}  // namespace corvane::chatbot
