// chat_sync: a model call from code that is not a coroutine.
#include <boost/asio/io_context.hpp>

#include <exception>
#include <thread>

#include "llm/llm_client.hpp"
#include "llm/llm_log.hpp"
#include "platform/async.hpp"

namespace corvane::llm {

LLMResponse LLMClient::chat_sync(std::vector<Message> messages, ChatOptions options) {
  auto run = [&]() -> LLMResponse {
    try {
      boost::asio::io_context ctx;
      return platform::run_until_complete(ctx, chat(std::move(messages), std::move(options)));
    } catch (const std::exception& e) {
      return LLMResponse::failure(e.what());
    }
  };
  // Blocking the loop thread while the call needs a loop would dead-lock:
  // the call gets a private loop on a thread of its own.
  if (platform::loop().get_executor().running_in_this_thread()) {
    LLMResponse out;
    std::thread worker([&] { out = run(); });
    worker.join();
    return out;
  }
  return run();
}

}  // namespace corvane::llm
