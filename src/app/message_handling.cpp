// Turning one user message into the main agent's reply: the shared entry
// process_message, and the chat-platform handler with its per-session locks
// and link fixing.
#include <spdlog/logger.h>

#include <algorithm>

#include "app/corvane_app.hpp"
#include "platform/async.hpp"
#include "platform/regex.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::app {

using platform::Task;

namespace {

constexpr std::size_t kMaxSessionLocks = 100;

const char* kBusyReply =
    "⏳ Your previous message in this conversation is still being processed. Please send this one again once the "
    "reply has arrived.";

}  // namespace

Task<std::optional<std::string>> MainAgentService::process_turn(std::string, std::string) { co_return std::nullopt; }

Task<std::string> CorvaneApp::process_message(std::string user_message, std::string session_id) {
  if (!main_agent) co_return std::string("⚠️ Corvane not initialized");
  std::string session = session_id.empty() ? _session_id : session_id;
  std::optional<std::string> reply = co_await main_agent->process_turn(std::move(user_message), session);
  if (!reply) co_return std::string("⚠️ Failed to generate response");
  co_return *reply;
}

Task<std::shared_ptr<platform::AsyncMutex>> CorvaneApp::get_session_lock(std::string session_id) {
  auto guard = co_await session_locks_mutex->scoped_lock();
  for (const auto& [id, lock] : session_locks)
    if (id == session_id) co_return lock;
  auto lock = std::make_shared<platform::AsyncMutex>();
  session_locks.emplace_back(session_id, lock);
  co_return lock;
}

void CorvaneApp::cleanup_session_locks() {
  // Oldest first; a lock still held belongs to a running turn, and dropping it
  // would let the session's next message run beside that turn.
  for (auto it = session_locks.begin(); session_locks.size() > kMaxSessionLocks && it != session_locks.end();) {
    if (it->second->locked()) {
      ++it;
    } else {
      it = session_locks.erase(it);
    }
  }
}

std::string CorvaneApp::fix_file_urls_for_platform(const std::string& text) const {
  return fix_file_urls_for_platform(text, tools::get_public_base_url());
}

std::string CorvaneApp::fix_file_urls_for_platform(const std::string& text, const std::string& base_url) {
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

Task<void> CorvaneApp::handle_chat_message(ChatMessage message, ChatBotAdapter& bot) {
  const std::string session_id = bot.generate_session_id(message);
  if (message.text == "__cmd_clear__") {
    if (memory) memory->clear_conversation(session_id);
    ChatResponse r;
    r.chat_id = message.chat_id;
    r.text = "🗑️ Conversation history cleared.";
    co_await bot.send_message(std::move(r));
    co_return;
  }

  auto lock = co_await get_session_lock(session_id);
  // Check and take in one step: nothing of this session can come between.
  if (!lock->try_lock()) {
    // The running turn takes the message at its next step when it can;
    // otherwise the user hears that the session is busy. Never silently.
    if (main_agent && main_agent->inject_message(session_id, message.text)) {
      if (logger) logger->info("Message for busy session {} queued for its running turn", session_id);
      co_return;
    }
    if (logger) logger->info("Message for busy session {} not processed: session busy", session_id);
    ChatResponse r;
    r.chat_id = message.chat_id;
    r.user_id = message.user_id;
    r.text = kBusyReply;
    r.metadata["is_group"] = message.is_group;
    co_await bot.send_message(std::move(r));
    co_return;
  }
  platform::AsyncMutex::Guard held(*lock);

  std::string reply;
  std::exception_ptr failure;
  try {
    reply = co_await process_message(message.text, session_id);
  } catch (...) {
    failure = std::current_exception();
  }
  held.unlock();
  cleanup_session_locks();
  if (failure) std::rethrow_exception(failure);

  ChatResponse r;
  r.chat_id = message.chat_id;
  r.user_id = message.user_id;
  r.text = fix_file_urls_for_platform(reply);
  r.metadata["is_group"] = message.is_group;
  co_await bot.send_message(std::move(r));
}

}  // namespace corvane::app
