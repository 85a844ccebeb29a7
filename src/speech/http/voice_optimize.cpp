/*
 * Rewrites dictated text with one call to a language model, and gives back the tidied text, or
 * nothing when the input should stand. The returned coroutine reads history rows and the agent's
 * record on the worker pool, turns the rows into labelled context lines, builds a system and a
 * user message, then picks a client and sends them. A failed history read only costs the context,
 * while a failed or empty model answer yields nullopt.
 */
#include "speech/http/voice_optimize.hpp"

#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "llm/llm_client.hpp"
#include "llm/message.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "chat/model_chain.hpp"

namespace corvane::speech {

std::vector<std::string> voice_optimize_context(const ChatRows& rows) {
  std::vector<std::string> kept;
  for (const auto& [role, content] : rows) {
    if ((role != "user" && role != "assistant") || content.empty()) continue;
    kept.push_back(std::string(role == "user" ? "[User] " : "[Assistant] ") + content);
  }
  // Filtering comes before the cap, so rows of other roles take none of the eight places. With ten
  // lines kept, the first two are erased and the newest eight stay, still oldest first.
  if (kept.size() > 8) kept.erase(kept.begin(), kept.end() - 8);
  return kept;
}

std::vector<llm::Message> voice_optimize_messages(const std::string& text, const std::vector<std::string>& context) {
  std::string system =
      "You are an assistant that tidies up text dictated by voice. The text came from speech recognition, so "
      "expect recognition errors, spoken phrasing and missing punctuation.\n"
      "Rules:\n"
      "1. Fix speech recognition errors.\n"
      "2. Add suitable punctuation.\n"
      "3. Turn spoken phrasing into written language while keeping it natural.\n"
      "4. Do not change the user's meaning or intent.\n"
      "5. Keep technical terms, code and commands exactly as they are.\n"
      "6. Output only the tidied text, without explanation, prefix or suffix.\n"
      "7. If the original text is already clear, keep it as it is or make minimal changes.";
  std::string user = "Please optimize the following voice-transcribed text:\n\n" + text;
  if (!context.empty())
    user += "\n\nThe most recent conversation, for reference:\n" + platform::text::join(context, "\n");
  return {llm::Message::system(std::move(system)), llm::Message::user(std::move(user))};
}

std::function<platform::Task<std::optional<std::string>>(VoiceOptimizeRequest)> make_voice_optimizer(
    VoiceOptimizeServices services) {
  // The body reads services out of the closure, also while the worker job runs, so the returned
  // function object has to outlive each task it starts.
  return [services](VoiceOptimizeRequest req) -> platform::Task<std::optional<std::string>> {
    const auto log = platform::get_logger("corvane.speech.http");
    chat::ChatServices& chat = *services.chat;
    // The conversation so far and the agent's record come from the stores:
    // read on the worker pool, never on the loop.
    ChatRows rows;
    std::optional<Json> record;
    // The job captures locals by reference; they live in the coroutine frame, which stays
    // suspended until the job is done.
    auto read = [&services, &chat, &req, &rows, &record, &log] {
      if (services.recent_rows) {
        try {
          // Ten rows are asked for and at most eight used, so two rows without usable content can
          // drop out before a context line is lost.
          rows = services.recent_rows(req.session_id, req.agent_path, 10);
        } catch (const std::exception& e) {
          log->debug("Voice optimize: history not read: {}", e.what());
        }
      }
      record = chat.read_agent_config(req.agent_path);
    };
    co_await platform::offload(read);
    auto messages = voice_optimize_messages(req.text, voice_optimize_context(rows));

    std::shared_ptr<llm::LLMClient> shared = chat.shared_llm();
    std::shared_ptr<core::AppConfig> cfg = chat.config();
    chat::ModelChain chain;
    if (cfg) {
      try {
        chain = chat::build_model_chain(*cfg, record, req.agent_path);
      } catch (const chat::ModelChainConfigError&) {
        chain.clear();  // no model of its own: the shared client answers
      }
    }
    std::shared_ptr<llm::LLMClient> client;
    // Just the first entry of the chain is tried; a failed call does not move on to the next one.
    if (!chain.empty()) {
      // A client of its own, so the shared one is never changed.
      client = chat::make_attempt_client(chain.front(), shared.get());
      client->temperature = 0.3;
      client->max_tokens = 1024;
    } else {
      client = shared;
    }
    if (!client) co_return std::nullopt;

    llm::LLMResponse resp;
    try {
      resp = co_await client->chat(std::move(messages));
    } catch (const std::exception& e) {
      // A model failure is never the caller's problem: the input stands.
      log->warn("Voice optimize model call failed: {}", e.what());
      co_return std::nullopt;
    }
    if (!resp.success || resp.content.empty()) co_return std::nullopt;
    co_return resp.content;
  };
}

}  // namespace corvane::speech
