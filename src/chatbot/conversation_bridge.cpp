#include "chatbot/conversation_bridge.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "chat/conversation_runtime.hpp"
#include "chat/model_chain.hpp"
#include "platform/logger.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::chatbot {

namespace {

std::shared_ptr<spdlog::logger> conversation_bridge_log() { return platform::get_logger("corvane"); }

// What a turn's file sends reach: the chat of the message the turn answers,
// while the turn runs (no tool of it sends to the chat once it has ended).
struct ChatOfTurn {
  ChatReplyTarget* bot;
  ChatResponse where;
};

platform::Task<std::optional<std::string>> send_to_chat(std::shared_ptr<ChatOfTurn> chat, tools::ChatFile file) {
  if (!chat->bot) co_return std::optional<std::string>("the turn that answered the chat has ended");
  co_return co_await chat->bot->send_file(chat->where, std::move(file.path), std::move(file.name));
}

}  // namespace

ConversationBridge::ConversationBridge(chat::ConversationRuntime& runtime,
                                       std::function<std::string()> public_base_url)
    : runtime_(runtime), public_base_url_(std::move(public_base_url)) {
  if (!public_base_url_) public_base_url_ = [] { return tools::get_public_base_url(); };
  runtime_.add_clear_listener(*this);
}

ConversationBridge::~ConversationBridge() { runtime_.remove_clear_listener(*this); }

void ConversationBridge::conversation_cleared(const std::string& session_id) {
  if (!forward_clears_) return;
  // The platforms name a conversation by their own id: one moved off an id
  // another agent holds is still the platform chat's under that id, and
  // that id's own conversation is not the platform chat's.
  for (const auto& id : runtime_.ids_of_conversation(session_id, {})) forward_clears_(id);
}

MessageHandler ConversationBridge::handler() {
  return [this](ChatMessage message, ChatReplyTarget& bot) { return handle(std::move(message), bot); };
}

platform::Task<void> ConversationBridge::handle(ChatMessage message, ChatReplyTarget& bot) {
  const std::string session_id = bot.generate_session_id(message);
  if (message.text == kClearCommand) {
    // The user's own conversation, also where its turns went when another
    // agent held the id first; that agent's conversation is never cleared.
    if (std::optional<std::string> conversation = co_await runtime_.conversation_of(session_id, {}))
      co_await runtime_.clear(*conversation);
    ChatResponse r;
    r.chat_id = message.chat_id;
    r.text = "🗑️ Conversation history cleared.";
    co_await bot.send_message(std::move(r));
    co_return;
  }

  chat::TurnRequest turn;
  turn.origin = chat::TurnOrigin::chat_platform;
  turn.session_id = session_id;
  turn.message = message.text;
  // Accepted now: a /clear that comes after it takes it with it.
  turn.accepted_at = runtime_.accepted_at(session_id);
  // The running turn takes the message at its next step when it can;
  // otherwise the user hears that the session is busy. Never silently.
  turn.when_busy = chat::WhenBusy::inject;
  // The files the turn sends go to this chat, while the turn runs.
  auto chat_of_turn = std::make_shared<ChatOfTurn>(ChatOfTurn{&bot, reply_to(message, std::string())});
  struct TurnEnds {
    std::shared_ptr<ChatOfTurn> chat;
    ~TurnEnds() { chat->bot = nullptr; }
  } turn_ends{chat_of_turn};
  turn.send_file_to_chat = [chat_of_turn](tools::ChatFile file) { return send_to_chat(chat_of_turn, std::move(file)); };
  chat::TurnResult result;
  std::string failure;
  try {
    result = co_await runtime_.run(std::move(turn));
  } catch (const boost::system::system_error& e) {
    // Cancellation is how the adapter is stopped; it must go on up.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Whoever writes to the bot may be a stranger: the model's error (its
  // server's address among it) goes to the log, the user hears an apology.
  if (failure.empty() && result.status == chat::TurnStatus::session_taken) failure = result.reply;
  if (failure.empty() && result.status == chat::TurnStatus::answered &&
      (result.failed || platform::text::strip(result.reply).empty()))
    failure = result.reply.empty() ? std::string("no reply") : result.reply;
  if (!failure.empty()) {
    conversation_bridge_log()->error("Message of session {} got no answer: {}", session_id, failure);
    co_await bot.send_message(reply_to(message, kFailureReply));
    co_return;
  }
  switch (result.status) {
    case chat::TurnStatus::injected:
      conversation_bridge_log()->info("Message for busy session {} was taken by its running turn", session_id);
      co_return;
    case chat::TurnStatus::cleared:
      conversation_bridge_log()->info("Message for session {} not answered: the conversation was cleared after it",
                                      session_id);
      co_await bot.send_message(reply_to(message, kClearedReply));
      co_return;
    case chat::TurnStatus::agent_disabled:
      conversation_bridge_log()->info("Message for session {} not answered: {}", session_id, result.reply);
      co_await bot.send_message(reply_to(message, result.reply));
      co_return;
    case chat::TurnStatus::session_busy:
    case chat::TurnStatus::agent_busy:
      conversation_bridge_log()->info("Message for busy session {} not processed: session busy", session_id);
      co_await bot.send_message(reply_to(message, kBusyReply));
      co_return;
    case chat::TurnStatus::answered:
    case chat::TurnStatus::session_taken:
      break;
  }
  if (co_await bot.send_message(reply_to(message, fix_file_urls(result.reply, public_base_url_())))) co_return;
  // The platform did not take it: the reply does not stand as answered.
  conversation_bridge_log()->warn("The reply to session {} was not sent: the chat platform did not take it",
                                  session_id);
  co_await runtime_.note_reply_not_sent(result, kNotSentNote);
}

std::string ConversationBridge::fix_file_urls(const std::string& text, const std::string& base_url) {
  if (base_url.empty()) return text;
  static const platform::Regex markdown(R"(\[([^\]]*)\]\((/api/file/[^)]*)\))");
  static const platform::Regex attribute(R"(((?:href|src)\s*=\s*)(["'])(/api/file/[^"']*))");
  static const platform::Regex bare(R"((?<!["(/A-Za-z])/api/file/[0-9a-f]{8}-[0-9a-f]{3}(?:/download)?)");
  std::string out = markdown.replace(text, [&](const platform::Regex::Match& m) {
    return "[" + m.str(1) + "](" + base_url + m.str(2) + ")";
  });
  out = attribute.replace(out, [&](const platform::Regex::Match& m) { return m.str(1) + m.str(2) + base_url + m.str(3); });
  const std::string subject = out;
  return bare.replace(subject, [&](const platform::Regex::Match& m) {
    std::string_view before(subject.data(), m.start());
    if (before.ends_with(base_url)) return m.str();
    return base_url + m.str();
  });
}

}  // namespace corvane::chatbot
