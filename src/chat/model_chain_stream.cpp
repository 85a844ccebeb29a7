// The streamed model chain: one streaming agent turn per attempt.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "agents/frame_sink.hpp"
#include "core/config.hpp"
#include "llm/image_model.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "chat/model_chain.hpp"
#include "chat/streamed_agent_turn.hpp"

namespace corvane::chat {

namespace text = platform::text;

namespace {

std::string no_vision_text(const core::AppConfig& cfg) {
  std::vector<std::string> names;
  for (const auto& m : cfg.models_library) {
    if (!m.enabled || !llm::reads_images(m.input_modes)) continue;
    names.push_back(m.name.empty() ? m.id : m.name);
  }
  if (names.size() > 5) names.resize(5);
  if (!names.empty())
    return "⚠️ The bound model does not support image recognition, and no usable image model was found to switch to.\n\n"
           "📋 Image-capable models in the model library: " +
           text::join(names, ", ") +
           "\n\nIn the agent settings, bind one of them as the model or a backup model so images can be recognised.";
  return "⚠️ The bound model does not support image recognition, and the model library has no image-capable model.\n\n"
         "Add a vision model to models_library (input_modes including \"image\"), then bind it to this "
         "agent.";
}

// The streamed reply can no longer be preceded once its text has gone out:
// the note follows it, in the frames and in the stored row alike.
std::string auto_vision_note(const ModelChainEntry& entry) {
  std::string n = !entry.name.empty() ? entry.name : entry.model.value_or("");
  if (n.empty()) n = "?";
  return "💡 The bound model does not support images, so this was handled by " + n + " instead.";
}

}  // namespace

platform::Task<TurnReply> try_model_chain_stream_inner(ChatServices& services, const ModelChain& chain,
                                                        StreamTurnRequest request, agents::FrameSink& sink) {
  auto log = platform::get_logger("corvane.api");
  auto shared = services.shared_llm();
  const std::string agent_path = request.agent_path;  // the last attempt takes the request
  const bool has_images = request.images.is_array() && !request.images.empty();
  std::string last_failed;
  const auto cfg = services.config();
  const std::vector<std::shared_ptr<llm::LLMClient>> clients = attempt_clients(chain, shared.get());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto& entry = chain[i];
    agents::RequestOverrides ov;
    ov.request.llm_client = clients[i];
    // The conversation's earlier pictures go again only to a model that takes them.
    if (cfg) ov.model_reads_images = reads_images(entry, *cfg);
    ov.backup_models.assign(clients.begin() + static_cast<std::ptrdiff_t>(i) + 1, clients.end());
    ov.request.allowed_tools = request.allowed_tools;
    request.marks.apply(ov);
    TurnReply reply;
    try {
      // The last attempt takes the request (and its attachments) without a copy.
      const bool last = i + 1 == chain.size();
      ov.backup_follows = !last;
      StreamTurnRequest attempt = last ? std::move(request) : request;
      if (entry.auto_vision && has_images) attempt.reply_note = auto_vision_note(entry);
      // A failure that the next model may still answer is no reply of the
      // session: kept out of its rows, so the next model does not read it.
      attempt.store_failed_reply = attempt.store_failed_reply && last;
      reply = co_await stream_process_message(services, std::move(attempt), sink, std::move(ov));
    } catch (const std::exception& e) {
      log->warn("Streamed attempt with {} raised: {}", entry.label(), e.what());
      throw;
    }
    // After tools ran the turn went on with the later models itself: its
    // failure is final, and no model runs it again from its start.
    if (reply.tools_ran && failed_attempt(reply)) co_return reply;
    if (!failed_attempt(reply)) {
      if (entry.is_backup) log->warn("Backup model {} answered for agent '{}'", entry.label(), agent_path);
      co_return reply;
    }
    log->warn("Streamed attempt with {} failed for agent '{}', trying the next", entry.label(), agent_path);
    if (!text::strip(reply.text).empty()) last_failed = reply.text;
  }
  // Every model answered with nothing: a failed turn, told as the plain chain tells it.
  if (last_failed.empty())
    co_return TurnReply::failure("All models failed to respond (total: " + std::to_string(chain.size()) +
                                 "). Last error: every model gave an empty reply");
  if (has_images && text::contains(last_failed, "does not support images")) {
    auto cfg = services.config();
    co_return TurnReply::failure(cfg ? no_vision_text(*cfg) : last_failed);
  }
  co_return TurnReply::failure(last_failed);
}

platform::Task<TurnReply> try_model_chain_stream(ChatServices& services, const ModelChain& chain,
                                                  StreamTurnRequest request, agents::FrameSink& sink) {
  if (chain.empty()) {
    agents::RequestOverrides none;
    none.request.allowed_tools = request.allowed_tools;
    request.marks.apply(none);
    TurnReply reply = co_await services.process_message(request.message, request.session_id, std::move(none));
    try {
      Json frame = {{"type", "text"}, {"content", reply.text}};
      co_await sink.write(agents::chat_event_frame(frame));
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      platform::get_logger("corvane.api")->warn("Reply of session {} not sent to the client: {}", request.session_id, e.what());
    }
    co_return reply;
  }
  TurnReply reply = co_await try_model_chain_stream_inner(services, chain, std::move(request), sink);
  co_return reply;
}

}  // namespace corvane::chat
