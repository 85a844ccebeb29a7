/*
 * Builds the ordered list of models for one agent turn and runs the turn against them until one
 * gives a usable reply. build_model_chain settles one primary entry and appends the record's
 * backups, reorder_model_chain_for_images can move image-capable entries to the front, and
 * try_model_chain sends each attempt through ChatServices::process_message. Each entry gets a
 * client of its own, made from the shared client's settings with the entry's values on top; the
 * shared client is only read. The ChatServices methods forward to optional ports and give an empty
 * result, or a failed reply, where a port is unset.
 */
#include "chat/model_chain.hpp"

#include "core/model_hint.hpp"

#include "platform/async.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "agents/base_agent.hpp"
#include "core/config.hpp"
#include "data/permissions.hpp"
#include "platform/logger.hpp"
#include "llm/image_model.hpp"
#include "llm/llm_client.hpp"
#include "platform/text.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/starter_reach.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::chat {

namespace text = platform::text;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> model_chain_log() { return platform::get_logger("corvane.api"); }

// The list is a function-local static, so the returned reference stays valid for the rest of the
// program; callers copy it into their entries.
const std::vector<std::string>& text_only() {
  static const std::vector<std::string> k{"text"};
  return k;
}

// Linear search where the first entry with the id wins. The pointer leads into cfg.models_library,
// so it holds only while that configuration lives and its library is unchanged. The enabled flag
// is not looked at: a record can name a disabled model and still get it.
const core::ModelEntry* library_entry(const core::AppConfig& cfg, const std::string& id) {
  for (const auto& m : cfg.models_library)
    if (m.id == id) return &m;
  return nullptr;
}

// backup_model_ids as stored (JSON text of a list) or already a list.
Json backup_ids(const Json& record) {
  auto it = record.find("backup_model_ids");
  if (it == record.end()) return Json::array();
  if (it->is_array()) return *it;
  // A stored text such as ["a","b"] gives a list of two. Text that does not parse becomes a
  // discarded value, and text that parses to something else, such as 5, is no array; both end in
  // the empty list, so a damaged record only loses its backups.
  if (it->is_string()) {
    Json parsed = platform::json::parse(it->get<std::string>()).value_or(Json(Json::value_t::discarded));
    if (!parsed.is_discarded() && parsed.is_array()) return parsed;
  }
  return Json::array();
}

// The entry's own modes win, then those of the library model with its id, then text alone. A
// record's free model has neither modes nor an id, so it counts as unable to read images.
std::vector<std::string> modes_of(const ModelChainEntry& e, const core::AppConfig& cfg) {
  if (e.input_modes) return *e.input_modes;
  if (!e.id.empty())
    if (auto* lib = library_entry(cfg, e.id)) return lib->input_modes.empty() ? text_only() : lib->input_modes;
  return text_only();
}

// Keeps one name per record, so the list agrees with the count printed before it: a record named
// a.png and one without a name give "a.png, Image" with the fallback "Image".
std::string names_of(const Json& records, const char* fallback) {
  std::vector<std::string> names;
  if (records.is_array())
    for (const auto& r : records) {
      std::string n = r.is_object() ? platform::json::string_or(r, "name") : std::string();
      names.push_back(n.empty() ? fallback : n);
    }
  return text::join(names, ", ");
}

// Keeps no result of its own: each call runs the function again, so callers get whatever
// configuration or client it returns at that moment. An unset function reads as null.
class FunctionModelAccess final : public ModelAccess {
 public:
  FunctionModelAccess(std::function<std::shared_ptr<core::AppConfig>()> config,
                      std::function<std::shared_ptr<llm::LLMClient>()> client)
      : config_(std::move(config)), client_(std::move(client)) {}
  std::shared_ptr<core::AppConfig> config() override { return config_ ? config_() : nullptr; }
  std::shared_ptr<llm::LLMClient> shared_client() override { return client_ ? client_() : nullptr; }

 private:
  std::function<std::shared_ptr<core::AppConfig>()> config_;
  std::function<std::shared_ptr<llm::LLMClient>()> client_;
};

}  // namespace

// Used by ports that do not override it. A reference resolves only when its normalised form is the
// main agent's path; for others the answer is nullopt, without any record being read.
std::optional<std::string> AgentRecords::resolve(std::string_view reference) {
  const std::string ref = data::agent_reference(reference);
  if (ref == data::kMainAgentPath) return ref;
  return std::nullopt;
}

namespace {

// Overrides read alone, so resolve stays the base's: a reference to an agent other than the main
// one gives nullopt even where read would find its record.
class FunctionAgentRecords final : public AgentRecords {
 public:
  explicit FunctionAgentRecords(std::function<std::optional<Json>(const std::string&)> read) : read_(std::move(read)) {}
  std::optional<Json> read(const std::string& agent_path) override { return read_ ? read_(agent_path) : std::nullopt; }

 private:
  std::function<std::optional<Json>(const std::string&)> read_;
};

class FunctionUploadStore final : public UploadStore {
 public:
  using Save = std::function<std::pair<std::string, std::filesystem::path>(
      const std::string&, const std::string&, std::string_view, const data::UploadRecord&)>;
  explicit FunctionUploadStore(Save save) : save_(std::move(save)) {}
  std::pair<std::string, std::filesystem::path> save(const std::string& name, const std::string& mime,
                                                     std::string_view data, const data::UploadRecord& owner) override {
    // Needs a function to be set, since calling an empty std::function throws
    // std::bad_function_call. Having no storage is expressed by leaving ChatServices::uploads
    // unset.
    return save_(name, mime, data, owner);
  }

 private:
  Save save_;
};

}  // namespace

std::shared_ptr<ModelAccess> model_access(std::function<std::shared_ptr<core::AppConfig>()> config,
                                          std::function<std::shared_ptr<llm::LLMClient>()> shared_client) {
  return std::make_shared<FunctionModelAccess>(std::move(config), std::move(shared_client));
}

std::shared_ptr<AgentRecords> agent_records(std::function<std::optional<Json>(const std::string&)> read) {
  return std::make_shared<FunctionAgentRecords>(std::move(read));
}

std::shared_ptr<UploadStore> upload_store(
    std::function<std::pair<std::string, std::filesystem::path>(const std::string&, const std::string&,
                                                                std::string_view, const data::UploadRecord&)>
        save) {
  return std::make_shared<FunctionUploadStore>(std::move(save));
}

std::shared_ptr<core::AppConfig> ChatServices::config() const { return models ? models->config() : nullptr; }

std::shared_ptr<llm::LLMClient> ChatServices::shared_llm() const { return models ? models->shared_client() : nullptr; }

std::optional<Json> ChatServices::read_agent_config(const std::string& agent_path) const {
  return records ? records->read(agent_path) : std::nullopt;
}

// The empty path stands for "no folder"; ensure_knowledge_dir tests for it before creating
// anything.
std::filesystem::path ChatServices::knowledge_dir(const std::string& agent_path) const {
  return host ? host->knowledge_dir(agent_path) : std::filesystem::path();
}

std::string ChatServices::chat_context(const std::string& agent_path, const std::optional<Json>& record,
                                       const std::string& message, const std::vector<std::string>& started_by) const {
  if (!host) return std::string();
  // The excerpts are chosen by the message: with none, none are added. A
  // long text (a pasted log) chooses them by its beginning, so the search
  // costs what an ordinary message's does.
  constexpr std::size_t kExcerptQueryChars = 10000;
  // A starter without the right to read this agent's knowledge leaves the query empty. The host
  // still builds the rest of the prompt from the record; only the message that would select
  // excerpts is withheld.
  const bool private_reach = tools::starters_may_read(started_by, agent_path, tools::OwnData::knowledge);
  std::string query;
  if (private_reach) query = platform::text::head(message, kExcerptQueryChars);
  return host->chat_context(agent_path, record, query);
}

// The arguments are taken by value because the coroutine can suspend and must own them until it
// resumes. A missing host is answered with a failed reply instead of an exception, so a chain
// treats it like any other failed attempt.
platform::Task<TurnReply> ChatServices::process_message(std::string message, std::string session_id,
                                                        agents::RequestOverrides overrides) const {
  auto agents_host = host;  // the call may outlive a change of the port
  if (!agents_host) co_return TurnReply::failure("⚠️ Corvane not initialized");
  co_return co_await agents_host->process_message(std::move(message), std::move(session_id), std::move(overrides));
}

// The lambda holds its own shared_ptr to the port, so the function remains usable after this
// ChatServices is gone or its port replaced. Without a port the function is empty, which a caller
// can test before calling.
std::function<std::optional<Json>(const std::string&)> ChatServices::agent_reader() const {
  if (!records) return nullptr;
  return [port = records](const std::string& agent_path) { return port->read(agent_path); };
}

// Empty texts and numbers of zero or below mean "not set" in the library and are filled from the
// llm section: max_tokens 0 with a global 4096 gives 4096, while 1000 stays 1000. The entry is
// complete afterwards, so little is left for make_attempt_client to take from the shared client.
ModelChainEntry ModelChainEntry::from_library(const core::ModelEntry& m, const core::AppConfig& cfg, bool backup) {
  const auto& llm = cfg.llm;
  ModelChainEntry e;
  e.id = m.id;
  e.name = m.name;
  // Must be settled before the key, which is looked up by this resolved provider when the model
  // has none of its own.
  e.provider = m.provider.empty() ? llm.provider : m.provider;
  e.api_type = m.api_type.empty() ? llm.api_type : m.api_type;
  e.base_url = m.base_url.empty() ? llm.base_url : m.base_url;
  // A library model without a key of its own borrows the key of its provider.
  e.api_key = m.api_key.empty() ? core::provider_key(llm, *e.provider) : m.api_key;
  // A library model without a model name is requested by its library id.
  e.model = m.model.empty() ? m.id : m.model;
  e.temperature = m.temperature;
  e.max_tokens = m.max_tokens > 0 ? m.max_tokens : llm.max_tokens;
  e.context_window = m.context_window > 0 ? m.context_window : llm.context_window;
  e.input_modes = m.input_modes.empty() ? text_only() : m.input_modes;
  e.is_backup = backup;
  return e;
}

Json ModelChainEntry::to_json() const {
  Json j = {{"id", id}, {"name", name}};
  if (provider) j["provider"] = *provider;
  if (api_type) j["api_type"] = *api_type;
  if (model) j["model"] = *model;
  if (base_url) j["base_url"] = *base_url;
  if (temperature) j["temperature"] = *temperature;
  if (max_tokens) j["max_tokens"] = *max_tokens;
  if (context_window) j["context_window"] = *context_window;
  if (input_modes) j["input_modes"] = *input_modes;
  j["is_backup"] = is_backup;
  // Written only when true, unlike is_backup, which is present in every result.
  if (auto_vision) j["_auto_vision"] = true;
  return j;
}

// For logs. An entry with all values reads like "Fast (m1, local, text/image)"; a free model m1
// without a provider reads "m1 (m1, , text)".
std::string ModelChainEntry::label() const {
  return name + " (" + model.value_or("") + ", " + provider.value_or("") + ", " +
         text::join(input_modes.value_or(text_only()), "/") + ")";
}

// Each source is asked only while the chain is still empty: the record's library model, its free
// model name, the library's global fallback, then the llm section. A model_id the library lacks
// therefore falls through to the next source instead of failing. The result always has at least
// one entry, with the primary first; otherwise ModelChainConfigError is thrown.
ModelChain build_model_chain(const core::AppConfig& cfg, const std::optional<Json>& record,
                              const std::string& agent_path) {
  ModelChain chain;
  if (record && record->is_object()) {
    std::string model_id = platform::json::string_or(*record, "model_id");
    if (!model_id.empty())
      if (auto* m = library_entry(cfg, model_id)) chain.push_back(ModelChainEntry::from_library(*m, cfg, false));
    std::string free_model = platform::json::string_or(*record, "model");
    // Only the name and model are set. Provider, address, key and limits stay unset on purpose of
    // the lookup order: make_attempt_client then keeps the shared client's values for them.
    if (chain.empty() && !free_model.empty()) {
      ModelChainEntry e;
      e.name = free_model;
      e.model = free_model;
      chain.push_back(std::move(e));
    }
  }
  if (chain.empty()) {
    for (const auto& m : cfg.models_library)
      if (m.is_global_fallback && m.enabled) {
        chain.push_back(ModelChainEntry::from_library(m, cfg, false));
        break;
      }
  }
  if (chain.empty()) {
    if (auto global = core::global_model(cfg)) {
      const auto& llm = cfg.llm;
      ModelChainEntry e;
      e.id = "default";
      e.name = global->model;
      e.model = global->model;
      e.provider = global->provider;
      e.base_url = global->base_url;
      e.api_key = global->api_key;
      e.temperature = llm.temperature;
      e.max_tokens = llm.max_tokens;
      e.context_window = llm.context_window;
      e.api_type = llm.api_type.empty() ? "openai-completions" : llm.api_type;
      e.input_modes = llm.input_modes.empty() ? text_only() : llm.input_modes;
      model_chain_log()->info("Agent '{}' uses the global llm configuration ({})", agent_path, global->model);
      chain.push_back(std::move(e));
    }
  }
  if (chain.empty()) {
    std::string advice = core::no_model_message(cfg);
    std::string msg = "Agent '" + agent_path + "' has no model, and no global model is set. " + advice;
    // When a key is what is missing, the text must not claim that no global model is set, so the
    // sentence is replaced. The advice is kept apart from both, since it goes into the exception
    // without the agent's name.
    if (core::missing_key_message(cfg)) msg = "Agent '" + agent_path + "' has no model of its own. " + advice;
    model_chain_log()->error("{}", msg);
    throw ModelChainConfigError(msg, std::move(advice));
  }
  // Backups follow whichever primary was found, also a global one. Blank ids, values that are no
  // text and ids the library lacks are skipped silently; the stored order is kept and repeated ids
  // are not merged.
  if (record && record->is_object()) {
    for (const auto& id : backup_ids(*record)) {
      if (!id.is_string() || text::strip(id.get<std::string>()).empty()) continue;
      if (auto* m = library_entry(cfg, id.get<std::string>()))
        chain.push_back(ModelChainEntry::from_library(*m, cfg, true));
    }
  }
  return chain;
}

ModelChain reorder_model_chain_for_images(ModelChain chain, bool has_images, const core::AppConfig& cfg) {
  if (!has_images || chain.empty()) return chain;
  ModelChain vision, plain;
  // Entries are copied, not moved, because the chain is still needed whole when no entry reads
  // images. The split keeps the order within each group: text A, image B, text C, image D becomes
  // B, D, A, C. The is_backup flags travel along, so a backup can end up first.
  for (auto& e : chain) (llm::reads_images(modes_of(e, cfg)) ? vision : plain).push_back(e);
  if (!vision.empty()) {
    for (auto& e : plain) vision.push_back(std::move(e));
    return vision;
  }
  // With no image reader in the chain, the first enabled one from the library is put in front and
  // the old chain stays behind it as its backups. auto_vision marks it, so that the reply can tell
  // the user which model stepped in.
  for (const auto& m : cfg.models_library) {
    bool in_chain = std::any_of(chain.begin(), chain.end(), [&](const ModelChainEntry& e) { return e.id == m.id; });
    if (in_chain || !m.enabled || !llm::reads_images(m.input_modes)) continue;
    auto e = ModelChainEntry::from_library(m, cfg, true);
    e.auto_vision = true;
    model_chain_log()->warn("No model of the chain reads images; trying {} first", e.label());
    chain.insert(chain.begin(), std::move(e));
    return chain;
  }
  std::vector<std::string> listed;
  for (const auto& e : chain) listed.push_back(e.name + " [" + e.id + "] " + text::join(modes_of(e, cfg), "/"));
  model_chain_log()->warn("The message has images but no model reads them: {}", text::join(listed, "; "));
  return chain;
}

bool reads_images(const ModelChainEntry& entry, const core::AppConfig& cfg) { return llm::reads_images(modes_of(entry, cfg)); }

// Works in two layers: the shared client's settings first, then each value the entry has. With a
// shared temperature of 0.7 and an entry's 0.2 the attempt uses 0.2, while an unset max_tokens
// keeps the shared one.
std::shared_ptr<llm::LLMClient> make_attempt_client(const ModelChainEntry& entry, const llm::LLMClient* shared) {
  llm::LLMSettings s;
  if (shared) {
    s.provider = shared->provider;
    s.model = shared->model;
    s.base_url = shared->base_url;
    s.api_key = shared->api_key;
    s.temperature = shared->temperature;
    s.max_tokens = shared->max_tokens;
    s.timeout = shared->timeout;
    s.max_retries = shared->max_retries;
    s.reasoning = shared->reasoning;
    s.reasoning_effort = shared->reasoning_effort;
    s.context_window = shared->context_window;
    // The checks come before the index because reading a missing key from a const JSON object is
    // undefined.
    s.extra["api_type"] = shared->extra.is_object() && shared->extra.contains("api_type") ? shared->extra["api_type"] : Json("");
    // An entry without a key of its own is the shared client's model: it
    // speaks with that client's keys, the Anthropic one included. An entry
    // with its own key never gets the shared Anthropic key, which the client
    // would prefer to the entry's.
    if (!entry.api_key && shared->extra.is_object())
      for (const char* name : {"anthropic_api_key", "anthropic_base_url"})
        if (auto it = shared->extra.find(name); it != shared->extra.end()) s.extra[name] = *it;
  } else {
    s.reasoning = false;
    s.reasoning_effort = "medium";
    s.context_window = 200000;
    s.extra["api_type"] = "";
  }
  if (entry.provider) s.provider = *entry.provider;
  if (entry.model) s.model = *entry.model;
  if (entry.base_url) s.base_url = *entry.base_url;
  if (entry.api_key) s.api_key = *entry.api_key;
  if (entry.temperature) s.temperature = *entry.temperature;
  if (entry.max_tokens) s.max_tokens = *entry.max_tokens;
  if (entry.context_window) s.context_window = *entry.context_window;
  if (entry.api_type) s.extra["api_type"] = *entry.api_type;
  platform::Clock* clock = shared ? &shared->clock() : nullptr;
  return std::make_shared<llm::LLMClient>(std::move(s), clock);
}

// Text of blanks or line breaks alone is stripped to nothing and counts as failed, even when the
// reply is not marked so.
bool failed_attempt(const TurnReply& reply) { return reply.failed || text::strip(reply.text).empty(); }

// Position i belongs to chain[i], which try_model_chain_inner relies on. All clients are made
// before the first attempt because each attempt also carries the clients of the later ones.
std::vector<std::shared_ptr<llm::LLMClient>> attempt_clients(const ModelChain& chain, const llm::LLMClient* shared) {
  std::vector<std::shared_ptr<llm::LLMClient>> out;
  out.reserve(chain.size());
  for (const auto& entry : chain) out.push_back(make_attempt_client(entry, shared));
  return out;
}

// The path is validated before it is used to form a folder name. Failures are logged and returned
// as nullopt, so the turn goes on without a working folder.
std::optional<fs::path> ensure_agent_workspace(const fs::path& data_dir, const std::string& agent_path) {
  if (!agents::is_valid_agent_path(agent_path)) {
    model_chain_log()->warn("Refusing a working folder for the invalid agent path '{}'", agent_path);
    return std::nullopt;
  }
  try {
    return tools::office::agent_workspace(data_dir, agent_path);
  } catch (const std::exception& e) {
    model_chain_log()->warn("No working folder for agent '{}': {}", agent_path, e.what());
    return std::nullopt;
  }
}

namespace {

std::optional<std::string> ensure_knowledge_dir(ChatServices& services, const std::string& agent_path) {
  if (!agents::is_valid_agent_path(agent_path)) return std::nullopt;
  fs::path dir = services.knowledge_dir(agent_path);
  if (dir.empty()) return std::nullopt;
  // The error_code overload keeps a failed creation from throwing; the path is returned either
  // way.
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir.string();
}

}  // namespace

// Without a main agent or an agent path the binding stays empty. Each folder is created only when
// the main agent has the part that uses it: the executor for the working folder, the context
// builder for the knowledge folder.
AgentBinding bind_agent(ChatServices& services, const std::string& agent_path, const std::optional<Json>& record) {
  AgentBinding out;
  if (!services.main_agent || agent_path.empty()) return out;
  if (services.main_agent->has_executor())
    if (auto ws = ensure_agent_workspace(services.data_dir, agent_path)) out.work_dir = ws->string();
  if (record && record->is_object()) {
    out.agent_name = record->contains("name") ? platform::json::string_or(*record, "name") : agent_path;
    std::string desc = platform::json::string_or(*record, "description");
    // An agent without a description is described by the beginning of its system prompt, cut at
    // 200. If that is empty too, agent_desc stays unset.
    if (desc.empty()) desc = text::truncate(platform::json::string_or(*record, "system_prompt"), 200);
    if (!desc.empty()) out.agent_desc = desc;
  }
  if (services.main_agent->has_context_builder())
    if (auto kd = ensure_knowledge_dir(services, agent_path)) out.knowledge_dir = *kd;
  return out;
}

// Only a failed or blank reply leads to the next model. An exception ends the chain, and so does a
// failure after tools ran, since a second run would repeat their effects. The services, the chain
// and the binding behind `bound` are held by reference or pointer, so the caller must keep them
// alive until the task finishes.
platform::Task<TurnReply> try_model_chain_inner(ChatServices& services, const ModelChain& chain,
                                                 std::string message, std::string session_id,
                                                 std::string agent_path, std::string agent_system_prompt,
                                                 std::string, Json images, Json files, ToolLimit allowed_tools,
                                                 TurnMarks marks, const AgentBinding* bound) {
  auto shared = services.shared_llm();
  // Decided once for the whole chain: a single entry with such an api_type drops the image note
  // from every attempt.
  const bool any_vision_api = std::any_of(chain.begin(), chain.end(), [](const ModelChainEntry& e) {
    return e.api_type && text::starts_with(*e.api_type, "vision");
  });
  // Folders and the registry, the same for every attempt: on the worker pool, once.
  AgentBinding binding;
  if (bound) {
    binding = *bound;
  } else if (services.main_agent && !agent_path.empty()) {
    // Capturing by reference works because this coroutine awaits the call at once, and its frame
    // keeps agent_path alive until the worker is done.
    auto read_binding = [&services, &agent_path] {
      return bind_agent(services, agent_path, services.read_agent_config(agent_path));
    };
    binding = co_await platform::offload(read_binding);
  }
  std::string last_error;
  const auto cfg = services.config();
  const std::vector<std::shared_ptr<llm::LLMClient>> clients = attempt_clients(chain, shared.get());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto& entry = chain[i];
    agents::RequestOverrides ov;
    ov.request.llm_client = clients[i];
    if (cfg) ov.model_reads_images = reads_images(entry, *cfg);
    // With three models, attempt 0 has a backup and carries clients 1 and 2, attempt 1 carries
    // client 2, and attempt 2 has no backup and an empty list.
    ov.backup_follows = i + 1 < chain.size();
    ov.backup_models.assign(clients.begin() + static_cast<std::ptrdiff_t>(i) + 1, clients.end());
    ov.request.session_id = session_id;
    ov.request.allowed_tools = allowed_tools;
    marks.apply(ov);
    ov.agent_prompt = agent_system_prompt;
    ov.agent_path = agent_path;
    if (!binding.work_dir.empty()) ov.request.work_dir = binding.work_dir;
    if (binding.agent_name) ov.agent_name = binding.agent_name;
    if (binding.agent_desc) ov.agent_desc = binding.agent_desc;
    if (!binding.knowledge_dir.empty()) ov.request.knowledge_dir = binding.knowledge_dir;

    // Each attempt's turn takes a message of its own; the last one takes this
    // one (a single model's turn holds a long text once, not twice).
    std::string turn_message = i + 1 < chain.size() ? message : std::move(message);
    // Two images, one unnamed, put "[User sent 2 image(s): a.png, Image]" and a blank line before
    // the text. The file note is added afterwards and so stands above the image note.
    if (images.is_array() && !images.empty() && !any_vision_api)
      turn_message = "[User sent " + std::to_string(images.size()) + " image(s): " + names_of(images, "Image") +
                     "]\n\n" + turn_message;
    if (files.is_array() && !files.empty())
      turn_message = "[User sent " + std::to_string(files.size()) + " file(s): " + names_of(files, "File") + "]\n\n" +
                     turn_message;

    TurnReply reply;
    try {
      reply = co_await services.process_message(std::move(turn_message), session_id, std::move(ov));
    } catch (const std::exception& e) {
      model_chain_log()->warn("Model chain attempt {} raised: {}", entry.label(), e.what());
      throw;
    }
    // After tools ran the turn went on with the later models itself: its
    // failure is final, and no model runs it again from its start.
    if (reply.tools_ran && failed_attempt(reply)) co_return reply;
    if (!failed_attempt(reply)) {
      if (entry.is_backup) model_chain_log()->warn("Backup model {} answered for agent '{}'", entry.label(), agent_path);
      if (entry.auto_vision) {
        std::string n = !entry.name.empty() ? entry.name : entry.model.value_or("");
        if (n.empty()) n = "?";
        reply.text = "💡 The bound model does not support images, so this was handled by " + n + " instead.\n\n" +
                     reply.text;
      }
      co_return reply;
    }
    model_chain_log()->warn("Model {} failed for agent '{}', trying the next", entry.label(), agent_path);
    // Only the latest failure is kept for the final message; a blank reply leaves that part blank.
    last_error = reply.text;
  }
  co_return TurnReply::failure("All models failed to respond (total: " + std::to_string(chain.size()) +
                               "). Last error: " + last_error);
}

// An empty chain is not an error here: the turn runs once with no client in its overrides,
// carrying only the tool limit and the marks. The agent's path and prompt are not passed on in
// that case.
platform::Task<TurnReply> try_model_chain(ChatServices& services, const ModelChain& chain, std::string message,
                                           std::string session_id, std::string agent_path,
                                           std::string agent_system_prompt, std::string chat_mode,
                                           ToolLimit allowed_tools, TurnMarks marks, const AgentBinding* bound) {
  // Arguments are named values: temporaries inside co_await trip g++ 12.
  if (chain.empty()) {
    agents::RequestOverrides none;
    none.request.allowed_tools = std::move(allowed_tools);
    marks.apply(none);
    co_return co_await services.process_message(std::move(message), std::move(session_id), std::move(none));
  }
  // Both lists stay empty, so this entry point never adds attachment notes; callers with
  // attachments use the inner function.
  Json images = Json::array(), files = Json::array();
  co_return co_await try_model_chain_inner(services, chain, std::move(message), std::move(session_id),
                                            std::move(agent_path), std::move(agent_system_prompt),
                                            std::move(chat_mode), std::move(images), std::move(files),
                                            std::move(allowed_tools), std::move(marks), bound);
}

}  // namespace corvane::chat
