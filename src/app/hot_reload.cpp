/*
 * Copies the current configuration onto objects that are already running. The reload functions
 * fetch target and record through the callbacks and overwrite fields in place, so whoever shares
 * the object sees the new values. The two coroutines go on to asynchronous work: one passes the
 * communication settings to the channels, the other sets up the chat adapters and then starts
 * runners that are still missing.
 */
#include "app/hot_reload.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "agents/context_builder.hpp"
#include "core/config.hpp"
#include "core/model_hint.hpp"
#include "platform/logger.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "tools/executor/execution_engine.hpp"

namespace corvane::app {

namespace {
std::shared_ptr<spdlog::logger> hot_reload_log() { return platform::get_logger("corvane.api"); }
}  // namespace

// Adapter, task and crash lookups share this key, so two entries without an id on the same
// platform collide.
std::string platform_key(const core::ChatPlatformConfig& entry) {
  return entry.id.empty() ? entry.platform : entry.id;
}

void hot_reload_llm(const HotReloadTargets& t) {
  // An unset callback counts as a missing target; calling an empty std::function would throw.
  auto client = t.llm ? t.llm() : nullptr;
  if (!client || !t.config) return;
  auto cfg = t.config();
  if (!cfg) return;
  const auto& s = cfg->llm;
  client->provider = s.provider;
  client->model = s.model;
  client->base_url = s.base_url;
  // For "ollama" a global model, when there is one, replaces the address and model just copied;
  // the remaining fields still come from `s`.
  if (auto g = core::global_model(*cfg); g && s.provider == "ollama") {
    client->base_url = g->base_url;
    client->model = g->model;
  }
  client->api_key = s.api_key;
  client->temperature = s.temperature;
  client->max_tokens = s.max_tokens;
  client->timeout = s.timeout;
  client->max_retries = s.max_retries;
  client->reasoning = s.reasoning;
  // A value that is no object is replaced so that the key can be set; an existing object keeps its
  // other keys.
  if (!client->extra.is_object()) client->extra = Json::object();
  client->extra["anthropic_api_key"] = s.anthropic_api_key;
  client->context_window = s.context_window;
  // The next call builds its connection from the copied values.
  client->reset_client();
  if (t.context_builders) {
    for (auto& [name, builder] : t.context_builders()) {
      if (!builder) continue;
      builder->context_window = s.context_window;
      hot_reload_log()->debug("Agent {} context_window synced to {}", name.empty() ? "?" : name, s.context_window);
    }
  }
  hot_reload_log()->info("LLM client hot-reloaded (context_window={})", s.context_window);
}

void hot_reload_executor(const HotReloadTargets& t) {
  auto* engine = t.engine ? t.engine() : nullptr;
  if (!engine || !t.config) return;
  auto cfg = t.config();
  if (!cfg) return;
  const auto& s = cfg->executor;
  engine->timeout = s.timeout;
  engine->max_retries = s.max_retries;
  engine->auto_fix = s.auto_fix;
  engine->max_output_length = s.max_output_length;
  // An empty image, memory limit or mode keeps the engine's present value, so clearing the setting
  // does not undo an earlier one.
  if (!s.sandbox_image.empty()) engine->sandbox_image = s.sandbox_image;
  // Both ways: turning network access off must take effect without a restart.
  engine->sandbox_network = s.sandbox_network;
  if (!s.sandbox_memory.empty()) engine->sandbox_memory = s.sandbox_memory;
  if (!s.execution_mode.empty()) engine->set_execution_mode(s.execution_mode);
  hot_reload_log()->info("Execution engine hot-reloaded");
}

void hot_reload_communication(const HotReloadTargets& t) {
  auto* rec = t.communication ? t.communication() : nullptr;
  if (!rec || !t.config) return;
  auto cfg = t.config();
  if (!cfg) return;
  rec->enabled = cfg->communication.enabled;
  rec->server_url = cfg->communication.server_url;
  rec->max_friends = cfg->communication.max_friends;
  rec->auto_accept = cfg->communication.auto_accept;
  hot_reload_log()->info("Communication manager hot-reloaded");
}

platform::Task<void> hot_reload_communication_channels(const HotReloadTargets& t) {
  hot_reload_communication(t);
  if (!t.apply_communication || !t.config) co_return;
  auto cfg = t.config();
  if (!cfg) co_return;
  // A copy of its own, so the settings handed over do not alias the shared record.
  core::CommunicationConfig wanted = cfg->communication;
  try {
    co_await t.apply_communication(std::move(wanted));
  } catch (const std::exception& e) {
    // Cancellation has to reach the awaiting task; other standard exceptions end here in the log.
    if (platform::is_operation_aborted(e)) throw;
    hot_reload_log()->error("Communication channels do not follow the new settings: {}", e.what());
  }
}

platform::Task<void> hot_reload_chat_platforms(const HotReloadTargets& t) {
  auto* host = t.chat_platforms;
  if (!host || !t.config) co_return;
  auto cfg = t.config();
  if (!cfg) co_return;
  if (!host->has_manager()) {
    host->create_manager();
    hot_reload_log()->info("Chat platform manager lazily created");
  }
  // The manager's own handler wins over the application's. With neither, setup still runs after a
  // warning.
  auto source = ChatPlatformHost::HandlerSource::none;
  if (host->manager_has_handler())
    source = ChatPlatformHost::HandlerSource::manager;
  else if (host->application_has_handler())
    source = ChatPlatformHost::HandlerSource::application;
  else
    hot_reload_log()->warn("Chat platform message handler is missing; platforms may not be able to process messages");
  // The loop after the await walks this same list, even if the record changes while setup is
  // suspended.
  std::vector<core::ChatPlatformConfig> platforms = cfg->chat_platforms;
  co_await host->setup_platforms(platforms, source);

  platform::Clock& clock = t.clock ? *t.clock : platform::system_clock();
  // Epoch seconds, to match last_crash(); read after setup, so time spent there counts towards the
  // cooldown.
  double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  for (const auto& entry : platforms) {
    if (!entry.enabled) continue;
    std::string key = platform_key(entry);
    // Without an adapter there is nothing to run, and a key that has a task must not get a second
    // runner.
    if (!host->has_adapter(key) || host->has_task(key)) continue;
    // With a cooldown of 5.0 and a crash at 100.0, a reload at 103.0 skips the key (3.0 < 5.0) and
    // one at 105.0 starts it. No retry is scheduled here for a skipped key.
    if (auto crashed = host->last_crash(key); crashed && now - *crashed < host->restart_cooldown()) {
      hot_reload_log()->info("Chat platform {} in cooldown period, skipping restart", key);
      continue;
    }
    host->start_runner(key);
    hot_reload_log()->info("Late-starting chat platform: {}", key);
  }
  hot_reload_log()->info("Chat platform config hot-reloaded");
}

}  // namespace corvane::app
