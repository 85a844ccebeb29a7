/*
 * Admits inbound chat messages by allow-list, runs the application's handler on them, and accounts
 * for those a stop or a crash leaves unanswered. A message handed to the handler is listed in
 * in_flight_ and, for adapters that keep records, also saved on disk until its turn ends.
 * tell_stopped reads that list to find whom to notify during a stop, while take_interrupted and
 * then tell_interrupted work from the saved records at the next start. The stopping_ flag links
 * the two halves: while it is set, handle_message parks new messages instead of starting turns.
 */
#include "chatbot/base_chat_bot.hpp"

#include <spdlog/logger.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "chatbot/pending_turns.hpp"
#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

namespace {
const char* const kAllowHint =
    "add the user id to allowed_users of this chat platform, or \"*\" to admit everyone";
}  // namespace

platform::Task<std::optional<std::string>> ChatReplyTarget::send_file(ChatResponse, std::string, std::string) {
  co_return std::optional<std::string>("this chat platform's connection sends no files");
}

// A config that is not a JSON object is replaced by an empty one, so later lookups by key always
// meet an object.
BaseChatBot::BaseChatBot(BotSettings settings)
    : token_(std::move(settings.token)),
      allowed_users_(settings.allowed_users.begin(), settings.allowed_users.end()),
      message_handler_(std::move(settings.message_handler)),
      config_(settings.config.is_object() ? std::move(settings.config) : Json::object()),
      child_records_(std::move(settings.child_records)),
      pending_dir_(std::move(settings.pending_dir)),
      clock_(settings.clock ? settings.clock : &platform::system_clock()) {}

BaseChatBot::~BaseChatBot() = default;

std::shared_ptr<spdlog::logger> BaseChatBot::logger() const {
  return platform::get_logger("corvane.chatbot." + platform_name());
}

bool BaseChatBot::is_user_allowed(const std::string& user_id) const {
  return allowed_users_.contains("*") || allowed_users_.contains(user_id);
}

void BaseChatBot::set_allowed_users(const std::vector<std::string>& users) {
  allowed_users_ = std::set<std::string>(users.begin(), users.end());
}

// Everyone in a group shares one session, while a direct chat is keyed by its user: chat 7 on
// "telegram" gives "telegram_group_7", and a private message from user 42 gives "telegram_dm_42".
std::string BaseChatBot::generate_session_id(const ChatMessage& message) const {
  if (message.is_group) return platform_name() + "_group_" + message.chat_id;
  return platform_name() + "_dm_" + message.user_id;
}

void BaseChatBot::warn_if_nobody_allowed() const {
  if (allowed_users_.empty())
    logger()->warn("No user is allowed yet, so every message will be refused: {}", kAllowHint);
}

// A token shorter than four characters is not searched for, so with an empty or very short one the
// text comes back unchanged.
std::string BaseChatBot::scrubbed(std::string text) const {
  if (token_.size() >= 4) text = platform::text::replace_all(text, token_, core::mask_api_key(token_));
  return text;
}

void BaseChatBot::give_up(std::string why) {
  problem_ = scrubbed(std::move(why));
  logger()->error("{}", problem_);
}

platform::Task<std::string> BaseChatBot::generate_qr_code() { co_return std::string(); }

platform::Task<void> BaseChatBot::handle_message(ChatMessage message) {
  auto log = logger();
  if (!is_user_allowed(message.user_id)) {
    log->warn("user denied: {} ({}); {}", message.username, message.user_id, kAllowHint);
    co_return;
  }
  log->info("[{}] received message: {}: {}", platform_name(), message.username,
            platform::text::truncate(message.text, 100));
  // The hold comes before the message enters in_flight_, so a message arriving during a stop is
  // counted among the parked ones only.
  if (!message_handler_ || hold_for_stop_notice(message)) co_return;
  // Known while its handler runs, however that ends (cancelled at a stop too).
  struct InFlight {
    std::list<ChatMessage>& list;
    std::optional<std::list<ChatMessage>::iterator> at;
    // Erasing through the stored iterator is sound because a std::list iterator survives
    // insertions and removals of other elements, so overlapping turns may finish in any order.
    ~InFlight() {
      if (at) list.erase(*at);
    }
  } in_flight{in_flight_, std::nullopt};
  // The list gets its own copy, since the original is moved into the handler below. For a clear
  // command the iterator stays empty and the destructor erases nothing.
  if (message.text != kClearCommandText) in_flight.at = in_flight_.insert(in_flight_.end(), message);
  // On record while its turn runs: a service that dies meanwhile leaves it
  // for the next start to tell the sender. (A turn a stop cancels keeps it too.)
  std::optional<PendingTurns> record;
  if (keeps_turns_on_record() && message.text != kClearCommandText) {
    record.emplace(pending_dir_);
    // Captures by reference hold across the co_await because the record and the message live in
    // this coroutine's frame.
    auto save = [&record, &message] { record->save(message); };
    try {
      co_await platform::offload(save);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      log->warn("The message of {} is not on record while it is answered: {}", generate_session_id(message), e.what());
      // A failed save does not stop the turn; with the record gone, the removal at the end is
      // skipped.
      record.reset();
    }
  }
  // Copied now because the message is moved away before the record is removed by this id.
  const std::string message_id = message.id;
  std::string failure;
  try {
    co_await message_handler_(std::move(message), *this);
  } catch (const boost::system::system_error& e) {
    // Cancellation is how the adapter is stopped; it must go on up.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log->error("message processing failed: {}", scrubbed(failure));
  // Reached after a handler failure too, so a turn that failed by itself is not reported as
  // interrupted at the next start.
  if (record) {
    auto drop = [&record, &message_id] { record->remove(message_id); };
    co_await platform::offload(drop);
  }
}

platform::Task<std::vector<ChatMessage>> BaseChatBot::take_interrupted() {
  std::vector<ChatMessage> cut;
  if (!keeps_turns_on_record()) co_return cut;
  // The folder is captured by value, so the offloaded work does not touch this object.
  auto take = [dir = pending_dir_] { return PendingTurns(dir).take_all(); };
  try {
    cut = co_await platform::offload(take);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    logger()->warn("The messages an earlier run left unanswered were not read: {}", e.what());
  }
  co_return cut;
}

platform::Task<void> BaseChatBot::tell_interrupted(std::vector<ChatMessage> cut) {
  for (const auto& message : cut) {
    const bool told = co_await send_message(reply_to(message, kInterruptedNote));
    logger()->warn("The message of {} ({}) was not answered: the service stopped during its turn; {}",
                   generate_session_id(message), message.timestamp,
                   told ? "its sender is told so" : "its sender could not be told");
  }
}

platform::Task<void> BaseChatBot::tell_senders(std::vector<ChatMessage> messages, std::string note) {
  for (const auto& message : messages) co_await send_message(reply_to(message, note));
}

// True tells the caller to start no turn, whether the message was parked or its sender refused.
bool BaseChatBot::hold_for_stop_notice(const ChatMessage& message) {
  if (!stopping_) return false;
  if (!is_user_allowed(message.user_id)) {
    logger()->warn("user denied: {} ({}); {}", message.username, message.user_id, kAllowHint);
    return true;
  }
  logger()->warn("A message of {} came while the {} adapter stops: it is not answered", generate_session_id(message),
                 platform_name());
  came_while_stopping_.push_back(message);
  return true;
}

platform::Task<void> BaseChatBot::tell_stopped_senders(std::vector<ChatMessage> waiting) {
  // Then those that came while the notices went, until none is left.
  while (!waiting.empty()) {
    co_await tell_senders(std::move(waiting), kStoppedNote);
    // The exchange empties the member before the next round of sends, so messages arriving during
    // those sends collect in a fresh batch.
    waiting = std::exchange(came_while_stopping_, {});
  }
}

platform::Task<void> BaseChatBot::tell_stopped(std::vector<ChatMessage> queued) {
  // From here on a message that comes starts no turn: it is told with the rest.
  stopping_ = true;
  // Resets the state on every way out, exceptions and cancellation included; whatever is still
  // parked then, as after a timeout, is dropped.
  struct Reset {
    BaseChatBot& bot;
    ~Reset() {
      bot.stopping_ = false;
      bot.came_while_stopping_.clear();
    }
  } reset{*this};
  // Handed to a running turn: behind an earlier message of its conversation still in flight.
  std::vector<ChatMessage> waiting;
  std::set<std::string> running;
  // The first message of each session in arrival order counts as the running one, and later ones
  // as waiting: with A1, B1, A2 in flight, only A2 is added.
  for (const auto& message : in_flight_)
    if (!running.insert(generate_session_id(message)).second) waiting.push_back(message);
  // Only queued messages need the check here, as those in flight passed it in handle_message.
  for (auto& message : queued)
    if (is_user_allowed(message.user_id)) waiting.push_back(std::move(message));
  if (waiting.empty()) co_return;
  std::map<std::string, int> per_session;
  for (const auto& message : waiting) ++per_session[generate_session_id(message)];
  for (const auto& [session_id, n] : per_session)
    logger()->warn("{} waiting messages of {} are not answered: the {} adapter stops", n, session_id, platform_name());
  // One limit covers all notices together, including those for messages that arrive meanwhile.
  if (!co_await platform::with_timeout(tell_stopped_senders(std::move(waiting)), kStopNoticeLimit))
    logger()->warn("Not every sender of a waiting message could be told within {} s", kStopNoticeLimit.count());
}

}  // namespace corvane::chatbot
