#include "admin/models.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "admin/config_write.hpp"
#include "core/config.hpp"
#include "core/model_hint.hpp"
#include "core/outbound_policy.hpp"
#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace {

namespace text = platform::text;
using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> models_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

bool has_mode(const std::vector<std::string>& modes, std::string_view mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

std::vector<std::string> modes_field(const Json& body) {
  std::vector<std::string> out;
  auto it = body.find("input_modes");
  if (it == body.end() || !it->is_array()) return {"text"};
  for (const auto& m : *it)
    if (m.is_string()) out.push_back(m.get<std::string>());
  return out;
}

Json model_json(const core::ModelEntry& m) {
  Json j = core::to_json(m);
  core::mask_credentials_of("models_library", j);
  j["has_api_key"] = !m.api_key.empty();
  return j;
}

core::ModelEntry* find_model(core::AppConfig& cfg, const std::string& id) {
  for (auto& m : cfg.models_library)
    if (m.id == id) return &m;
  return nullptr;
}

std::string not_found(const std::string& id) { return "Model '" + id + "' Not found"; }

void run_reload(const ModelsDeps& deps) {
  if (deps.hot_reload_llm) deps.hot_reload_llm();
}

// What a guarded test may tell of a failure: the status, or this side's own
// words (a refusal, a connection or time-out failure), never text the remote
// address sent.
std::string remote_free_error(const std::string& error, const char* fallback) {
  if (error.empty()) return fallback;
  for (const char* own : {"Refused: ", "Connection error: ", "Request timeout: ", "Could not resolve host",
                          "Invalid address", "No host in the address"})
    if (error.starts_with(own)) return error;
  if (error.starts_with("Error code: ")) {
    const std::string status = error.substr(12, error.find_first_not_of("0123456789", 12) - 12);
    return "Error code: " + status + " (the answer's text is not shown for an address checked by the outbound guard)";
  }
  return std::string(fallback) + " (the answer's text is not shown for an address checked by the outbound guard)";
}

std::string trimmed_url(std::string url);

// The connection test. Every failure is reported in the body with ok false.
// With `guard`, the model's address goes through the outbound guard and no
// failure text carries what the address answered.
platform::Task<Json> run_connection_test(const Json& body, core::AppConfig cfg, platform::Clock* clock,
                                         std::optional<platform::outbound::Policy> guard) {
  std::string model = web::text_field(body, "model", "");
  if (model.empty()) co_return Json{{"ok", false}, {"error", "Missing model parameter"}};
  std::string api_key = web::text_field(body, "api_key", "");
  std::string base_url = web::text_field(body, "base_url", "");
  std::string api_type = web::text_field(body, "api_type", "");
  std::string id = web::text_field(body, "id", "");
  std::string provider = web::text_field(body, "provider", "");
  if (!id.empty()) {
    // A library entry is tested as stored: what the body leaves out is the
    // entry's, its address above all.
    if (const core::ModelEntry* stored = find_model(cfg, id)) {
      if (api_key.empty() || core::looks_masked(api_key)) {
        // A stored key goes only to the address it was stored with; a test
        // that points it elsewhere would hand the key to that address.
        if (!base_url.empty() && trimmed_url(base_url) != trimmed_url(stored->base_url))
          co_return Json{{"ok", false},
                         {"error", "The stored key of model '" + id + "' is only sent to its own base URL"}};
        api_key = stored->api_key;
      }
      if (base_url.empty()) base_url = stored->base_url;
      if (provider.empty()) provider = stored->provider;
      if (api_type.empty()) api_type = stored->api_type;
    }
  }
  // A masked key is no key: it is never sent anywhere.
  if (core::looks_masked(api_key)) api_key.clear();
  const bool guessed = provider.empty();
  if (guessed) provider = guess_test_provider(api_type, base_url);
  std::vector<std::string> modes = modes_field(body);

  llm::LLMSettings s;
  s.provider = provider;
  s.api_key = api_key;
  s.base_url = base_url;
  s.model = model;
  s.temperature = web::number_field(body, "temperature").value_or(0.8);
  s.timeout = 30;
  s.max_retries = 1;
  if (provider == "anthropic") s.extra["anthropic_api_key"] = api_key;
  llm::LLMClient client(s, clock);
  client.outbound = guard;
  auto shown_error = [&guard](const std::string& error, const char* fallback) {
    if (guard) return remote_free_error(error, fallback);
    return error.empty() ? std::string(fallback) : error;
  };

  std::vector<llm::Message> text_msgs{llm::Message::user("Hi, reply OK")};
  llm::LLMResponse reply = co_await client.chat(std::move(text_msgs));
  if (!reply.success) co_return Json{{"ok", false}, {"error", shown_error(reply.error, "LLM invocation failed")}};
  // A model that answers with nothing is no working model (an address that
  // speaks another dialect may well answer 200 with no text in it).
  if (text::strip(reply.content).empty()) {
    std::string error = "The model answered with empty text, so it cannot be used";
    if (guessed)
      error += " (no provider was given, so it was asked with the " + provider +
               " API; name the provider, for example \"openai\" for an OpenAI-compatible server)";
    co_return Json{{"ok", false}, {"error", error}};
  }
  std::string text_response = text::truncate(reply.content, 100);
  Json tests = {{"text", true}};
  std::vector<std::string> failures;

  if (has_mode(modes, "image")) {
    std::string image_error;
    bool image_ok = false;
    std::string image_response;
    try {
      Json content = Json::array();
      content.push_back({{"type", "text"}, {"text", "Please describe the color and content of this image, answer briefly."}});
      content.push_back({{"type", "image_url"},
                         {"image_url", {{"url", "data:image/png;base64," + platform::base64::encode(vision_probe_png())}}}});
      std::vector<llm::Message> image_msgs{llm::Message::user(std::move(content))};
      llm::LLMResponse image_reply = co_await client.chat(std::move(image_msgs));
      image_ok = image_reply.success && !text::strip(image_reply.content).empty();
      if (image_ok) image_response = text::truncate(image_reply.content, 100);
      else if (image_reply.success) image_error = "The model answered the image with empty text";
      else image_error = shown_error(image_reply.error, "Image recognition failed");
    } catch (const std::exception& e) {
      image_error = shown_error(e.what(), "Image recognition failed");
    }
    if (image_ok) {
      tests["image"] = true;
      tests["image_response"] = image_response;
    } else {
      tests["image"] = false;
      tests["image_error"] = image_error;
      failures.push_back("Image: " + image_error);
    }
  }
  if (has_mode(modes, "video")) {
    tests["video"] = nullptr;
    tests["video_note"] = "Video testing needs a real uploaded video file; automatic testing is not supported yet";
  }
  if (has_mode(modes, "audio")) {
    tests["audio"] = nullptr;
    tests["audio_note"] = "Audio testing needs a real uploaded audio file; automatic testing is not supported yet";
  }
  if (!failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
    co_return Json{{"ok", false},
                   {"text_ok", true},
                   {"text_response", text_response},
                   {"tests", tests},
                   {"error", "Partial test not passed: " + joined},
                   {"detail", joined}};
  }
  co_return Json{{"ok", true}, {"text_ok", true}, {"text_response", text_response}, {"tests", tests}};
}

// A stored key goes only where it was stored for: when a change moves the
// base URL and brings no key of its own, the stored one is dropped (the
// answer says so, so the user can enter it again).
constexpr const char* kKeyDroppedNote =
    "The base URL changed, so the stored API key was removed: enter the API key again for the new address";

constexpr const char* kOpenAiNeedsKeyNote =
    "The openai provider needs an API key: send it as api_key. For an OpenAI-compatible server that takes no key, "
    "use the provider \"custom\" with its base_url";

bool brings_key(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() && !it->get<std::string>().empty() &&
         !core::looks_masked(it->get<std::string>());
}

std::string trimmed_url(std::string url) {
  url = std::string(text::strip(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool moves_base_url(const Json& body, const std::string& stored) {
  auto it = body.find("base_url");
  return it != body.end() && it->is_string() && trimmed_url(it->get<std::string>()) != trimmed_url(stored);
}

// A number or truth value of the wrong JSON type is refused naming the field
// (a null is left to the readers, which keep the stored value).
void refuse_mistyped_fields(const Json& body, const Json& defaults) {
  for (auto it = body.begin(); it != body.end(); ++it) {
    auto d = defaults.find(it.key());
    if (d == defaults.end() || it.value().is_null()) continue;
    if (d->is_boolean() && !it.value().is_boolean())
      throw web::ClientError(400, it.key() + " must be true or false");
    if (d->is_number() && (!it.value().is_number() || it.value().is_boolean()))
      throw web::ClientError(400, it.key() + " must be a number");
    if (d->is_number_integer() && it.value().is_number_float()) {
      const double v = it.value().get<double>();
      if (v != static_cast<double>(static_cast<std::int64_t>(v)))
        throw web::ClientError(400, it.key() + " must be a whole number");
    }
  }
}

// The configuration assistant administers the models of the agents, never
// agent 1's: what decides the model agent 1 answers with (the `llm` section,
// the library's global fallback, an entry agent 1's record names) is agent
// 1's to change. Other agents reach these routes only holding every right
// agent 1 holds, on this machine, as for changing agent 1.
bool config_assistant_call(const Request& r) {
  const platform::RequestPrincipal* p = web::acting_agent(r);
  return p && web::same_agent(p->id, web::kConfigHelperAgent);
}

[[noreturn]] void refuse_main_agents_model(const std::string& what) {
  throw web::ClientError(403, "[Permission] the configuration assistant does not change agent 1: " + what +
                                  " decides the model agent 1 answers with");
}

// The library entries agent 1's record names (its model and backups); read on
// the worker pool. A store that cannot be read names every entry.
platform::Task<std::optional<std::vector<std::string>>> main_agents_entries(web::AppCore& app) {
  auto registry = app.agent_stores().registry;
  if (!registry) co_return std::vector<std::string>{};
  auto read = [registry]() -> std::optional<std::vector<std::string>> {
    try {
      std::vector<std::string> ids;
      auto rec = registry->get("1");
      if (!rec) return ids;
      if (!text::strip(rec->model_id).empty()) ids.push_back(std::string(text::strip(rec->model_id)));
      if (auto list = platform::json::parse(rec->backup_model_ids))
        for (auto& id : data::backup_model_list(*list)) ids.push_back(std::string(text::strip(id)));
      return ids;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  co_return co_await platform::offload(read);
}

// Refuses the configuration assistant a change of library entry `id` that
// decides agent 1's model: the entry is the global fallback or becomes one,
// or agent 1's record names it.
platform::Task<void> refuse_assistant_on_main_entry(web::AppCore& app, const Request& r, std::string id,
                                                    bool was_fallback, bool becomes_fallback, std::string what) {
  if (!config_assistant_call(r)) co_return;
  if (was_fallback || becomes_fallback) refuse_main_agents_model(what + " (the global fallback entry)");
  const auto named = co_await main_agents_entries(app);
  if (!named) refuse_main_agents_model(what + " (agent 1's record could not be read)");
  if (std::find(named->begin(), named->end(), id) != named->end())
    refuse_main_agents_model(what + " (an entry agent 1's record names)");
}

}  // namespace

std::string vision_probe_png() {
  std::string raw;
  for (int row = 0; row < 8; ++row) {
    raw.push_back('\0');
    for (int px = 0; px < 8; ++px) raw += std::string("\xFF\x00\x00\xFF", 4);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  packed.resize(size);

  std::string ihdr;
  put_u32(ihdr, 8);
  put_u32(ihdr, 8);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

std::string guess_test_provider(const std::string& api_type, const std::string& base_url) {
  if (api_type == "anthropic") return "anthropic";
  if (api_type == "ollama") return "ollama";
  auto has = [&](std::string_view part) { return base_url.find(part) != std::string::npos; };
  if (has("zhipu") || has("bigmodel")) return "zhipu";
  if (has("anthropic")) return "anthropic";
  if (has("ollama") || has("localhost") || has("127.0.0.1")) return "ollama";
  if (has("dashscope") || has("modelscope") || text::lower(base_url).find("qwen") != std::string::npos) return "custom";
  return "openai";
}

void install_models_routes(web::APIServer& server, ModelsDeps& deps) {
  web::AppCore& app = server.core;

  server.set_handler("handle_get_llm", [&app](Request&) -> platform::Task<Response> {
    auto cfg = app.config_mgr().config_ptr();
    const auto& l = cfg->llm;
    // What the chats use: the Anthropic dialect and key for an Anthropic
    // model, whatever the general fields hold.
    const std::string api_type = l.provider == "anthropic" ? std::string("anthropic") : l.api_type;
    co_return web::json(Json{{"provider", l.provider},
                             {"api_type", api_type},
                             {"model", l.model},
                             {"base_url", l.base_url},
                             {"temperature", l.temperature},
                             {"max_tokens", l.max_tokens},
                             {"context_window", l.context_window},
                             {"input_modes", l.input_modes},
                             {"reasoning", l.reasoning},
                             {"timeout", l.timeout},
                             {"max_retries", l.max_retries},
                             {"api_key_set", !core::provider_key(l, l.provider).empty()}});
  });

  server.set_handler("handle_update_llm", [&app, &deps](Request& r) -> platform::Task<Response> {
    if (config_assistant_call(r)) refuse_main_agents_model("changing the llm settings");
    Json body = web::json_body(r);
    Json fields = Json::object();
    const Json llm_fields = core::to_json(core::LLMConfig{});
    refuse_mistyped_fields(body, llm_fields);
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!llm_fields.contains(it.key())) continue;
      if (it.key() == "api_key" || it.key() == "anthropic_api_key") {
        // An empty or masked key keeps the stored one.
        if (!it.value().is_string() || it.value().get<std::string>().empty() ||
            core::looks_masked(it.value().get<std::string>()))
          continue;
      }
      fields[it.key()] = it.value();
    }
    auto& mgr = app.config_mgr();
    // A setting an environment variable sets is set again from it at every
    // start and reload: the saved value holds only until then.
    Json env_wins = Json::object();
    for (const auto& [key, variable] : core::env_overridden_settings(mgr.env()))
      if (key.starts_with("llm.") && fields.contains(key.substr(4))) env_wins[key.substr(4)] = variable;
    bool dropped = false, removed = false;
    change_and_save(mgr, [&](core::AppConfig& cfg) {
      if (moves_base_url(body, cfg.llm.base_url)) {
        for (const char* key : {"api_key", "anthropic_api_key"}) {
          if (brings_key(body, key)) continue;
          std::string& stored = key == std::string_view("api_key") ? cfg.llm.api_key : cfg.llm.anthropic_api_key;
          removed = removed || !stored.empty();
          fields[key] = "";
        }
      }
      core::apply_dict(cfg, Json{{"llm", fields}});
      // The user is asked for a key only when the model is left without the
      // one its provider uses (a key given with the change is kept).
      dropped = removed && cfg.llm.provider != "ollama" && core::provider_key(cfg.llm, cfg.llm.provider).empty();
    });
    run_reload(deps);
    auto cfg = mgr.config_ptr();
    models_log()->info("LLM config hot-reloaded: provider={}, model={}", cfg->llm.provider, cfg->llm.model);
    Json answer{{"hot_reload", true}};
    if (removed) {
      answer["api_key_cleared"] = true;
      models_log()->info("LLM base URL changed without a key: the stored key was removed");
    }
    if (dropped) {
      answer["message"] = kKeyDroppedNote;
    } else if (cfg->llm.provider == "openai" && core::provider_key(cfg->llm, "openai").empty()) {
      // Without a key the "openai" provider cannot answer; a server that takes
      // no key is set up as "custom".
      answer["message"] = kOpenAiNeedsKeyNote;
    }
    if (!env_wins.empty()) {
      std::string named;
      for (auto it = env_wins.begin(); it != env_wins.end(); ++it)
        named += std::string(named.empty() ? "" : ", ") + it.key() + " (" + it.value().get<std::string>() + ")";
      answer["env_overrides"] = env_wins;
      answer["env_warning"] = "Saved and in use now, but the environment wins: it sets " + named +
                              " again at every start and configuration reload of the service, so the next one "
                              "brings its value back. Unset the variable to keep this setting.";
    }
    // An enabled global fallback of the library answers chats before these
    // settings: say so, or the change looks applied while chats go elsewhere.
    if (const core::ModelEntry* shadow = core::global_fallback_entry(*cfg)) {
      answer["shadowed_by"] = shadow->id;
      answer["warning"] = "Chats of agents without a model of their own use the model library entry '" + shadow->id +
                          "' (the global fallback), not these settings; switch its is_global_fallback off "
                          "(PUT /api/models/" + shadow->id + ") to use them";
    }
    co_return web::ok(answer);
  });

  server.set_handler("handle_test_llm", [&app, &deps](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    core::AppConfig cfg = *app.config_mgr().config_ptr();
    // An agent's test goes through the outbound guard; the administrator may
    // test a model on this machine or the home network (a local Ollama).
    std::optional<platform::outbound::Policy> guard;
    if (web::acting_agent(r)) guard = deps.outbound_policy ? deps.outbound_policy() : core::outbound_policy();
    Json result;
    try {
      result = co_await run_connection_test(body, std::move(cfg), deps.clock, std::move(guard));
    } catch (const std::exception& e) {
      result = Json{{"ok", false}, {"error", web::acting_agent(r) ? remote_free_error(e.what(), "LLM invocation failed")
                                                                   : std::string(e.what())}};
    }
    co_return web::json(result);
  });

  server.set_handler("handle_llm_usage", [&deps](Request&) -> platform::Task<Response> {
    std::shared_ptr<llm::LLMClient> client = deps.shared_llm ? deps.shared_llm() : nullptr;
    co_return web::json(client ? client->get_usage_stats() : Json::object());
  });

  server.set_handler("handle_list_models", [&app](Request&) -> platform::Task<Response> {
    auto cfg = app.config_mgr().config_ptr();
    Json out = Json::array();
    for (const auto& m : cfg->models_library) out.push_back(model_json(m));
    co_return web::json(out);
  });

  server.set_handler("handle_add_model", [&app, &deps](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    refuse_mistyped_fields(body, core::to_json(core::ModelEntry{}));
    std::string id = text::strip(web::text_field(body, "id", ""));
    if (id.empty()) throw web::ClientError(400, "Model ID cannot be empty");
    auto& mgr = app.config_mgr();
    if (find_model(mgr.config(), id)) throw web::ClientError(409, "Model '" + id + "' already exists");
    core::ModelEntry m;
    m.id = id;
    m.name = web::text_field(body, "name", id);
    m.provider = web::text_field(body, "provider", "openai");
    m.api_type = web::text_field(body, "api_type", "openai-completions");
    m.model = web::text_field(body, "model", id);
    m.base_url = web::text_field(body, "base_url", "");
    m.api_key = web::text_field(body, "api_key", "");
    m.max_tokens = web::int_field(body, "max_tokens", 10240);
    m.temperature = web::number_field(body, "temperature").value_or(0.8);
    m.context_window = web::int_field(body, "context_window", 200000);
    if (body.contains("input_modes")) m.input_modes = modes_field(body);
    m.reasoning = web::bool_field(body, "reasoning", false);
    m.enabled = web::bool_field(body, "enabled", true);
    // A new entry answers the chats of agents without a model of their own
    // only when asked to: made the fallback silently, one unreachable entry
    // would move every such chat off a working `llm` section.
    m.is_global_fallback = web::bool_field(body, "is_global_fallback", false);
    co_await refuse_assistant_on_main_entry(app, r, id, false, m.is_global_fallback, "adding model '" + id + "'");
    change_and_save(mgr, [&](core::AppConfig& cfg) { cfg.models_library.push_back(m); });
    run_reload(deps);
    models_log()->info("Added model to library: {}", id);
    co_return web::ok(Json{{"id", id}, {"hot_reload", true}});
  });

  server.set_handler("handle_update_model", [&app, &deps](Request& r) -> platform::Task<Response> {
    std::string id = r.param("model_id");
    Json body = web::json_body(r);
    auto& mgr = app.config_mgr();
    const core::ModelEntry* current = find_model(mgr.config(), id);
    if (!current) throw web::ClientError(404, not_found(id));
    refuse_mistyped_fields(body, core::to_json(core::ModelEntry{}));
    const bool becomes_fallback = body.contains("is_global_fallback") && body["is_global_fallback"].is_boolean() &&
                                  body["is_global_fallback"].get<bool>();
    co_await refuse_assistant_on_main_entry(app, r, id, current->is_global_fallback, becomes_fallback,
                                            "changing model '" + id + "'");
    Json fields = Json::object();
    for (const char* key : {"name", "provider", "api_type", "model", "base_url", "max_tokens", "temperature",
                            "context_window", "input_modes", "reasoning", "enabled", "is_global_fallback"})
      if (body.contains(key)) fields[key] = body[key];
    if (auto key = web::text_field(body, "api_key"); key && !core::looks_masked(*key))
      fields["api_key"] = *key;
    bool dropped = false;
    change_and_save(mgr, [&](core::AppConfig& cfg) {
      core::ModelEntry* m = find_model(cfg, id);
      if (moves_base_url(body, m->base_url) && !brings_key(body, "api_key")) {
        dropped = !m->api_key.empty();
        fields["api_key"] = "";
      }
      Json merged = core::to_json(*m);
      for (auto it = fields.begin(); it != fields.end(); ++it) merged[it.key()] = it.value();
      *m = core::model_entry_from_json(merged);
      m->id = id;
    });
    run_reload(deps);
    models_log()->info("Updated model library: {}", id);
    Json answer{{"hot_reload", true}};
    if (dropped) {
      answer["api_key_cleared"] = true;
      answer["message"] = kKeyDroppedNote;
      models_log()->info("Base URL of model {} changed without a key: the stored key was removed", id);
    }
    co_return web::ok(answer);
  });

  server.set_handler("handle_delete_model", [&app, &deps](Request& r) -> platform::Task<Response> {
    std::string id = r.param("model_id");
    auto& mgr = app.config_mgr();
    const core::ModelEntry* current = find_model(mgr.config(), id);
    if (!current) throw web::ClientError(404, not_found(id));
    co_await refuse_assistant_on_main_entry(app, r, id, current->is_global_fallback, false,
                                            "deleting model '" + id + "'");
    change_and_save(mgr, [&](core::AppConfig& cfg) {
      std::erase_if(cfg.models_library, [&](const core::ModelEntry& m) { return m.id == id; });
    });
    run_reload(deps);
    models_log()->info("Deleted model from library: {}", id);
    co_return web::ok(Json{{"hot_reload", true}});
  });
}

}  // namespace corvane::admin
