// Configuration records, the configuration file and the process-wide manager.
//
// Typed fields and the JSON document: the typed records below are the only
// in-memory form of the configuration. Reading the file is lenient: a value whose
// JSON kind fits the field is stored unchanged (integers widen into number fields,
// numbers become text in text fields); a value that does not fit (a section given as
// text, a list given as an object, a word in a number field) is skipped and the
// field keeps its value. The validator and the export work on JSON objects: the
// validator on the document it is asked to write, the export on `to_json` of the
// live record. Top-level keys that no record knows (written by other components,
// e.g. "disabled_skills", "workspace") are never held in memory: `save` copies them
// over from the file it replaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/process_view.hpp"

namespace corvane::core {

inline constexpr const char* kDefaultOpenAIBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultOllamaBaseUrl = "http://localhost:11434";
inline constexpr const char* kDefaultRelayServerUrl = "wss://relay.ovix.chat/ws";

struct LLMConfig {
  std::string provider = "openai";
  std::string api_type = "openai-completions";
  std::string api_key;
  std::string base_url = kDefaultOpenAIBaseUrl;
  std::string model = "gpt-4";
  double temperature = 0.8;
  std::int64_t max_tokens = 10240;
  std::int64_t context_window = 200000;
  std::vector<std::string> input_modes{"text"};
  bool reasoning = false;
  std::int64_t timeout = 120;
  std::int64_t max_retries = 3;
  std::string anthropic_api_key;
  std::string ollama_base_url = kDefaultOllamaBaseUrl;
  std::string ollama_model = "llama3";
};

struct MemoryConfig {
  std::string db_path;
  std::int64_t max_session = 500;
  std::int64_t max_working = 100;
  bool auto_summarize = true;
  std::int64_t summarize_threshold = 20;
};

struct ExecutorConfig {
  std::int64_t timeout = 300;
  std::int64_t max_retries = 2;
  bool auto_fix = true;
  std::int64_t max_output_length = 50000;
  std::string execution_mode = "local";
  std::string sandbox_image = "python:3.12-slim";
  bool sandbox_network = false;
  std::string sandbox_memory = "512m";
  std::vector<std::string> allowed_dirs;
  // Lets auto-fix install a module a failed run was missing (with "pip"); an
  // admin choice, off by default.
  bool auto_install_packages = false;
  std::vector<std::string> blocked_commands{"rm -rf /", "format", "del /f /s /q C:\\", "mkfs",
                                            "dd if=/dev/zero"};
};

// The agent-runtime section; unrelated to the agent registry's per-agent record.
struct AgentConfig {
  std::int64_t max_iterations = 50;
  // Workers of the background task queue (read at start); not a limit on the
  // tools of one reply or on concurrent chats.
  std::int64_t max_parallel = 3;
  bool verbose = true;
};

struct TrayConfig {
  bool auto_start = false;
  bool show_notifications = true;
  std::string icon_path;
};

struct OrganizationConfig {
  bool enabled = false;
  std::vector<std::string> knowledge_admins;
};

struct CommunicationConfig {
  bool enabled = false;
  bool remote_enabled = false;
  std::string server_url = kDefaultRelayServerUrl;
  std::string agent_id;
  std::string private_key;
  std::int64_t max_friends = 200;
  bool auto_accept = false;
};

struct SearchConfig {
  std::string balance_strategy = "round_robin";
  std::int64_t cooldown_seconds = 300;
  bool fallback_on_failure = true;
  bool aggregate_results = false;
  std::int64_t max_engines_per_query = 2;
  std::vector<std::string> engine_order;
  std::vector<std::string> disabled_engines;
  std::vector<std::string> academic_source_order;
  std::vector<std::string> disabled_academic_sources;
  // Where each engine and source is reached (scheme, host, optional port).
  std::string duckduckgo_url = "https://html.duckduckgo.com";
  std::string bing_url = "https://www.bing.com";
  std::string google_url = "https://www.google.com";
  std::string baidu_url = "https://www.baidu.com";
  std::string scholar_url = "https://scholar.google.com";
  std::string arxiv_url = "http://export.arxiv.org";
  std::string semantic_scholar_url = "https://api.semanticscholar.org";
  // Market data services of the finance tools, and the access tokens the
  // East Money services expect (public defaults; never logged).
  std::string eastmoney_quote_url = "https://push2.eastmoney.com";
  std::string eastmoney_suggest_url = "https://searchapi.eastmoney.com";
  std::string eastmoney_data_url = "https://datacenter-web.eastmoney.com";
  std::string eastmoney_site_url = "https://data.eastmoney.com";
  std::string eastmoney_search_token = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
  std::string eastmoney_data_token = "0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f";
  std::string yahoo_finance_url = "https://query1.finance.yahoo.com";
  // Addresses a model, a tool argument or a workflow chooses (page and URL
  // readers, workflow API calls, attachment downloads, the controlled
  // browser) may reach private networks (10/8, 172.16/12, 192.168/16,
  // 100.64/10, fc00::/7) when set. Loopback, link-local and the other
  // internal ranges, and this service's own port, stay refused.
  bool allow_private_addresses = false;
  // What one download caused by a model, a workflow or a remote peer (page
  // and URL readers, workflow API calls, attachments sent over the agent
  // network) may bring in, in MiB; reading stops there and the result says so.
  std::int64_t max_download_mb = 20;
};

struct SMTPConfig {
  bool enabled = false;
  std::string provider;
  std::string smtp_host;
  std::int64_t smtp_port = 587;
  std::string smtp_user;
  std::string smtp_password;
  std::string smtp_from;
  bool use_tls = true;
  bool use_ssl = false;
};

struct ChatPlatformConfig {
  std::string id;
  bool enabled = false;
  std::string platform;
  std::string token;
  std::string app_id;
  std::string app_secret;
  std::string webhook_url;
  std::vector<std::string> allowed_users;
  Json extra = Json::object();
  std::string bind_agent;
  std::vector<std::string> bind_agents;
  std::string display_name;
};

struct ModelEntry {
  std::string id;
  std::string name;
  std::string provider;
  std::string api_type = "openai-completions";
  std::string model;
  std::string base_url;
  std::string api_key;
  std::int64_t max_tokens = 10240;
  double temperature = 0.8;
  std::int64_t context_window = 200000;
  std::vector<std::string> input_modes{"text"};
  bool reasoning = true;
  bool enabled = true;
  bool is_global_fallback = true;
};

// The web service's callers.
struct WebConfig {
  // Every caller presents the API token, this machine's too: for a service
  // behind a forwarder that makes every caller look local.
  bool local_callers_need_token = false;
};

struct AppConfig {
  LLMConfig llm;
  MemoryConfig memory;
  ExecutorConfig executor;
  AgentConfig agent;
  TrayConfig tray;
  OrganizationConfig organization;
  CommunicationConfig communication;
  SearchConfig search;
  SMTPConfig smtp;
  WebConfig web;
  std::vector<ChatPlatformConfig> chat_platforms;
  std::vector<ModelEntry> models_library;
  std::string log_level = "INFO";
  std::string data_dir;
  std::string language = "en";
  std::string timezone = "Asia/Shanghai";
  std::string public_url;
};

// --- JSON form (keys and order of the file) --------------------------------------
Json to_json(const LLMConfig&);
Json to_json(const MemoryConfig&);
Json to_json(const ExecutorConfig&);
Json to_json(const AgentConfig&);
Json to_json(const TrayConfig&);
Json to_json(const OrganizationConfig&);
Json to_json(const CommunicationConfig&);
Json to_json(const WebConfig&);
Json to_json(const SearchConfig&);
Json to_json(const SMTPConfig&);
Json to_json(const ChatPlatformConfig&);
Json to_json(const ModelEntry&);
Json to_json(const AppConfig&);

// The top-level keys and the section names, in file order.
const std::vector<std::string>& app_config_keys();
const std::vector<std::string>& app_config_sections();
bool is_app_config_key(std::string_view key);

// Dictionary application: lays a JSON object over a record (legacy names accepted,
// unknown keys skipped, lists replaced). Non-objects are ignored.
void apply_dict(AppConfig& target, const Json& data);
ChatPlatformConfig chat_platform_from_json(const Json& data);
ModelEntry model_entry_from_json(const Json& data);

// Sets one field of a section record from a JSON value when it fits the field.
// Returns false when the section has no such field or the value does not fit.
bool set_section_field(AppConfig& cfg, std::string_view section, std::string_view key,
                       const Json& value);
// The JSON form of one section of a record (empty object for an unknown name).
Json section_to_json(const AppConfig& cfg, std::string_view section);

// The one mask of a secret in answers and exports: nothing of a value under
// 16 characters, at most the last 4 of a longer one, and always "****" (a
// value holding it comes back as "keep the stored one"); empty stays empty.
std::string mask_secret(std::string_view value);
// The credential kinds' masks, all through mask_secret.
std::string mask_api_key(std::string_view value);
std::string mask_password(std::string_view value);
std::string mask_private_key(std::string_view value);
// Whether a text is a mask handed out for a credential (it holds "****"): a
// masked value that comes back keeps the stored credential.
bool looks_masked(std::string_view value);

// --- credentials ---------------------------------------------------------------------
// The one list of the credentials the configuration holds, by where they sit
// in the file's document: a field of a section ("llm", "smtp",
// "communication"), a field of every entry of a list ("chat_platforms",
// "models_library"), or a key of a chat platform entry's `extra` settings
// ("chat_platforms.extra"). Every answer that carries configuration masks
// them through this list, and every way a configuration comes back (safe
// save, import, the platform and model routes) puts the stored value back
// where a masked one arrives.
enum class CredentialMask { key, password, hidden };

struct CredentialField {
  std::string_view place;
  std::string_view key;
  CredentialMask mask;
};

const std::vector<CredentialField>& credential_fields();
// Whether `key` of `place` is a credential.
bool is_credential(std::string_view place, std::string_view key);
std::string mask_credential(std::string_view value, CredentialMask mask);

// Masks the credentials of a document in the file's shape (the whole
// configuration, or any part of it that carries the sections or lists).
void mask_credentials(Json& doc);
// Masks the credentials of one section or one list entry (`place` as in the
// list: "llm", "chat_platforms", "models_library", ...).
void mask_credentials_of(std::string_view place, Json& record);

// Where `proposed` (the file's shape) carries a masked credential, the value
// stored in `stored` (same shape; list entries matched by their id) takes its
// place. A mask with no stored counterpart is emptied: a mask is never kept
// as a credential.
void restore_credentials(Json& proposed, const Json& stored);
// The same for one section or one list entry.
void restore_credentials_of(std::string_view place, Json& record, const Json& stored);

// --- environment -----------------------------------------------------------------
// Looks up an environment variable; nullopt when unset (set-but-empty is "").
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// Environment overrides and chat platforms from the environment, then derived defaults.
void apply_env_overrides(AppConfig& cfg, const EnvLookup& env);
// The settings the environment overrides at every load: "llm.model" and the
// like (top-level keys as they are) to the variable that sets it.
std::map<std::string, std::string> env_overridden_settings(const EnvLookup& env);
void apply_env_platforms(AppConfig& cfg, const EnvLookup& env);
// A configuration about to be written as the file (`proposed`, the file's
// shape) keeps the file's own value (`file`; none where the file has none) of
// every setting the environment overrides at every load, so a value the
// environment set never outlives the variable. A chat platform's credential
// from the environment likewise keeps the file's, and an entry only the
// environment made is left out. Answers the settings kept so, each with its
// variable ("llm.model": "CORVANE_LLM_MODEL").
Json keep_file_values_for_env(Json& proposed, const Json& file, const EnvLookup& env);
void apply_derived_defaults(AppConfig& cfg, const std::filesystem::path& data_dir);
// A configuration about to be written as the file keeps the file's empty
// memory.db_path (or its absence) where the proposed one is only the default
// that an empty one stands for, so a configuration shown and saved back
// does not pin the data folder's path.
void keep_file_values_for_derived(Json& proposed, const Json& file, const std::filesystem::path& data_dir);

// Lays the settings `proposed` (the file's shape) changes against `held`
// (what the service holds, in the same shape) onto `file` (the file as it is
// now): a section field by field, a list of entries entry by entry (matched
// by id, else the list whole), any other key whole; what `proposed` leaves as
// held, or does not name, keeps what the file holds.
void lay_config_changes(Json& file, const Json& held, const Json& proposed);

// Fills an empty id and display name of one entry, counting over `list`.
void auto_platform_id(ChatPlatformConfig& cp, const std::vector<ChatPlatformConfig>& list);

// --- manager -----------------------------------------------------------------------

// A configuration file that exists but cannot be read as a JSON object (a
// hand edit with a typo): a reload refuses it and the live settings stay.
class ConfigFileUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigManager {
 public:
  static constexpr const char* kDirName = ".corvane";
  static constexpr const char* kFileName = "config.json";

  struct Options {
    std::filesystem::path config_dir;   // empty: ~/.corvane
    std::filesystem::path config_file;  // empty: the active configuration file
    EnvLookup env;                      // empty: the process environment
  };

  // Creates the folder layout; reads nothing. The file path is the one the process
  // was started with (`config_path()` of app/utils, set by --config), so throwaway
  // readers read the same file as the process-wide instance.
  ConfigManager();
  explicit ConfigManager(Options options);

  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // The live record. Hold `config_ptr()` to keep a record alive across a reload.
  AppConfig& config();
  std::shared_ptr<AppConfig> config_ptr() const;

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& logs_dir() const { return logs_dir_; }
  std::filesystem::path config_file() const;
  // Replaces the file path; on the process-wide instance it also becomes the
  // path every later ConfigManager and one-off reader uses (`set_config_path`).
  void set_config_file(const std::filesystem::path& path);

  // A missing file is written with the defaults; an unreadable one leaves the
  // held values and is kept (copied aside before anything replaces it); the
  // record then takes the machine's time zone, as a first file does.
  AppConfig& load();
  // Writes what the record changed since it last matched the file onto the
  // file as it is now: fields nobody here changed keep what the file holds,
  // so a change made to the file by another program is not undone. A missing
  // or unreadable file is written whole.
  void save();
  // The same, and each of `settings` (a top-level key such as "timezone", or
  // "<section>.<field>") is written into the file with the value given, also
  // where the record held that value already: a setting set on purpose
  // reaches the file whatever the file held.
  void save_with(const std::vector<std::pair<std::string, Json>>& settings);
  // Throws ConfigFileUnreadable, leaving the live record, when the file exists
  // but does not parse.
  std::shared_ptr<AppConfig> reload();

  ChatPlatformConfig* get_chat_platform(std::string_view platform);
  ChatPlatformConfig* get_chat_platform_by_id(std::string_view platform_id);
  std::vector<ChatPlatformConfig> get_enabled_platforms() const;
  void auto_platform_id(ChatPlatformConfig& cp);

  // `fields` is an object of field name to value; unknown names are skipped.
  AppConfig& update_llm(const Json& fields);
  AppConfig& update_executor(const Json& fields);

  // The configuration the service holds, each setting as the file holds it
  // where the service only derived it (an empty memory.db_path stays empty,
  // where it stands for this home's own store), so it can be carried to
  // another home. The export form carries it (masked unless secrets are asked for).
  Json held_settings() const;
  Json export_config(bool include_secrets = false) const;
  // The environment this manager reads overrides from.
  EnvLookup env() const;
  // Lays an export (or a bare configuration) over the configuration. What
  // belongs to the home it came from is left out and listed in the answer's
  // `left_out` (key, value where it is no secret, why, how to set it on
  // purpose): a memory.db_path outside this home, and the network identity
  // (communication.agent_id and private_key) unless the file carries both.
  Json import_config(const Json& data, bool overwrite = false);
  // Whether `path` lies inside this manager's configuration folder (the home
  // of its stores).
  bool inside_home(const std::string& path) const;
  Json get_full_config() const { return export_config(false); }

 private:
  // Reads the file: nullopt when absent; a failure message when unreadable.
  struct RawRead {
    bool exists = false;
    std::optional<Json> object;
    std::string error;
  };
  RawRead read_raw() const;
  void write_file(const Json& doc);
  // Whether this manager's file is the one the time zone is read from.
  bool is_process_config_file() const;
  // The record a file document gives before the environment is applied.
  AppConfig record_of_file(const Json& doc) const;
  // Takes out of an import's configuration what belongs to the home it came
  // from (an overwrite keeps this home's values there instead) and answers
  // what was left out, each as {key, value (no secret), why, how}.
  Json leave_out_other_home(Json& incoming, const Json& held, bool overwrite) const;

  std::filesystem::path config_dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path logs_dir_;
  std::filesystem::path config_file_;
  EnvLookup env_;
  mutable std::mutex lock_;
  std::shared_ptr<AppConfig> config_;
  // Serialises the reads and writes of the file (load, reload, save, import).
  std::recursive_mutex file_lock_;
  // The record as it was when it last matched the file (after a load, a
  // reload or a save; null before any): a save writes onto the file as it is
  // now only what the record changed since, so a change another program (the
  // set-up wizard, an editor) made to the file meanwhile is kept.
  Json synced_;
};

// The process's manager: its owner (the application, a program's entry point,
// a test) builds it and installs it here for as long as it lives. Both
// accessors throw std::logic_error when no owner installed one. The pointer
// keeps the manager alive while the caller holds it: a coroutine keeps it in a
// local across its awaits rather than a reference into it.
using ConfigView = platform::ProcessView<ConfigManager>;
std::shared_ptr<ConfigManager> get_config();
std::shared_ptr<ConfigManager> get_config_shared();
// A manager on the default file (config_path()), loaded.
std::shared_ptr<ConfigManager> load_config_manager();

}  // namespace corvane::core
