// The streamed model turn of BaseAgent. Kept apart from base_agent.cpp: the
// coroutine body is the expensive part to compile.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <stdexcept>

#include "agents/base_agent.hpp"
#include "agents/frame_sink.hpp"
#include "agents/streamed_model_turn.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "llm/dialects.hpp"
#include "llm/llm_client.hpp"

namespace corvane::agents {

// With a stream, the messages are converted to wire form and the other overload does the work.
// Without one they go straight to call_llm, which spares the conversion there and back.
platform::Task<llm::LLMResponse> BaseAgent::call_llm_stream(const RequestOverrides& overrides,
                                                             std::vector<llm::Message> messages, Json tools,
                                                             FrameSink* stream_response,
                                                             DeltaCallback text_delta_callback,
                                                             DeltaCallback reasoning_delta_callback, Json settings,
                                                             std::shared_ptr<const llm::ToolList> tool_list) {
  if (!stream_response) {
    llm::ChatOptions options;
    options.tools = std::move(tools);
    options.tool_list = std::move(tool_list);
    // Settings that are not an object, such as null, are replaced by an empty object, so call_llm
    // receives an object in either case.
    options.settings = settings.is_object() ? std::move(settings) : Json::object();
    llm::LLMResponse plain = co_await call_llm(overrides, std::move(messages), std::move(options));
    co_return plain;
  }
  llm::LLMResponse streamed =
      co_await call_llm_stream(overrides, llm::to_wire(std::move(messages)), std::move(tools), stream_response,
                                std::move(text_delta_callback), std::move(reasoning_delta_callback),
                                std::move(settings), std::move(tool_list));
  co_return streamed;
}

// Builds the request, opens the stream and feeds each piece to a StreamTurn, which also produces
// the final response. Errors after the client is found come back as a failed response; an aborted
// operation is the exception and is thrown on to the caller.
platform::Task<llm::LLMResponse> BaseAgent::call_llm_stream(const RequestOverrides& overrides, Json wire_messages,
                                                             Json tools, FrameSink* stream_response,
                                                             DeltaCallback text_delta_callback,
                                                             DeltaCallback reasoning_delta_callback, Json settings,
                                                             std::shared_ptr<const llm::ToolList> tool_list) {
  if (!wire_messages.is_array()) wire_messages = Json::array();
  // Dropping an empty list here lets the request fall back to `tools` further down, since the
  // shared list is otherwise preferred.
  if (tool_list && tool_list->empty()) tool_list = nullptr;
  if (!stream_response) {
    std::vector<llm::Message> messages;
    for (const auto& m : wire_messages) messages.push_back(llm::Message::from_dict(m));
    llm::ChatOptions options;
    options.tools = std::move(tools);
    options.tool_list = std::move(tool_list);
    options.settings = settings.is_object() ? std::move(settings) : Json::object();
    llm::LLMResponse plain = co_await call_llm(overrides, std::move(messages), std::move(options));
    co_return plain;
  }

  auto client = model_client(overrides);
  if (!client) co_return llm::LLMResponse::failure("LLM not initialized");
  auto log = platform::get_logger(logger_name());

  // co_await is not allowed inside a catch handler, so the handlers only store the text and the
  // awaiting cleanup runs after the try block.
  std::string failure;
  // Outside the try: a call that fails still ends what it announced.
  std::optional<StreamTurn> turn;
  try {
    std::string create_error;
    if (!client->ensure_client(&create_error)) throw std::runtime_error(create_error);
    const llm::Dialect dialect = llm::dialect_of(client->provider);
    // Returns before the turn exists, so no early tool start has been announced and nothing needs
    // to be cancelled.
    if (dialect == llm::Dialect::unknown) co_return llm::LLMResponse::failure("Unknown provider, streaming not supported");

    Json request = Json::object();
    request["model"] = client->model;
    request["messages"] = std::move(wire_messages);
    request["temperature"] = client->temperature;
    request["max_tokens"] = client->max_tokens;
    request["stream"] = true;
    if (tool_list) {
      request["tools"] = nullptr;  // the shared list's place, filled as the body is written
      request["tool_choice"] = "auto";
    } else if (tools.is_array() && !tools.empty()) {
      request["tools"] = std::move(tools);
      request["tool_choice"] = "auto";
    }
    // Raises a small reply limit for reasoning models: 4096 becomes 8192, while 16000 stays as it
    // is.
    if (client->reasoning && (llm::is_openai_compatible(client->provider) || client->provider == "zhipu")) {
      request["reasoning_effort"] = client->reasoning_effort;
      if (client->max_tokens < 8192) request["max_tokens"] = 8192;
    }
    // Applied last so that the caller's values replace the built ones. A max_tokens of 2000 given
    // here wins even over the 8192 set just above.
    if (settings.is_object()) {
      for (auto it = settings.begin(); it != settings.end(); ++it) request[it.key()] = it.value();
    }
    // Read after the settings, which may have changed the model, and before request is moved away
    // below. Usage and result are then filed under the model really asked for.
    const std::string model = request["model"].is_string() ? request["model"].get<std::string>() : client->model;

    // Early tool frames only where tool calls arrive piece by piece with
    // their names first (the OpenAI-style dialect).
    turn.emplace(stream_response, std::move(text_delta_callback), std::move(reasoning_delta_callback),
                 dialect == llm::Dialect::openai);
    llm::ModelStream stream = client->open_stream(std::move(request), std::move(tool_list));
    while (auto piece = co_await stream.next()) {
      using Kind = llm::StreamPiece::Kind;
      // Thrown outside the inner try, so an error piece ends the call for the ollama dialect too
      // instead of being skipped as a bad line.
      if (piece->kind == Kind::error) throw std::runtime_error(piece->text);
      if (piece->kind == Kind::usage) {
        // Usage pieces never reach the turn; for the anthropic dialect they are passed over
        // without being recorded here.
        if (dialect != llm::Dialect::anthropic) client->record_usage(piece->usage, model);
        continue;
      }
      if (dialect != llm::Dialect::ollama) {
        co_await turn->feed(*piece);
        continue;
      }
      // A local model's line that cannot be handled is skipped, callbacks included.
      try {
        co_await turn->feed(*piece);
      } catch (const boost::system::system_error& e) {
        // Without this test a cancelled turn would count as a bad line and the loop would keep
        // reading.
        if (platform::is_operation_aborted(e)) throw;
        log->debug("Skipped a streamed line: {}", e.what());
      } catch (const std::exception& e) {
        log->debug("Skipped a streamed line: {}", e.what());
      }
    }
    co_await turn->finish();
    co_return turn->result(model);
  } catch (const boost::system::system_error& e) {
    // Cancellation leaves as an exception and so bypasses the error log and the cleanup below.
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log->error("LLM streaming call failed: {}", failure);
  // turn is empty when the failure came before the stream was set up, for example from
  // ensure_client. Otherwise the tool starts already announced are ended with the failure text.
  if (turn) co_await turn->cancel_early_starts(failure);
  co_return llm::LLMResponse::failure(failure);
}

}  // namespace corvane::agents
