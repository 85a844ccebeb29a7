/*
 * Holds the program's settings as typed records and moves them between memory, a JSON file,
 * environment variables and import or export documents. Per-record field tables drive the
 * conversion both ways. Loading applies the file, then environment values, then derived defaults,
 * and keeps a JSON snapshot of the result in `synced_`. Saving lays the differences between the
 * live record and that snapshot over what the file holds now, so edits made there to other
 * settings survive. `file_lock_` spans a whole read-change-write and is taken again by nested
 * calls; `lock_` guards the record pointer and the file path.
 */
#include "core/config.hpp"

#include "core/machine_zone.hpp"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <variant>

#include "core/number_text.hpp"
#include "core/utils.hpp"
#include "platform/time.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::core {
namespace {

namespace text = platform::text;

// --- field tables ------------------------------------------------------------------
// One row per field, in file order; the member pointer says how a JSON value converts.

template <class R>
using MemberPtr = std::variant<std::string R::*, double R::*, std::int64_t R::*, bool R::*,
                               std::vector<std::string> R::*, Json R::*>;

// Pairs a JSON key with the member it fills. The variant's alternative picks the `convert` and
// `value_json` overloads at visit time, so a field of a new type needs an alternative in MemberPtr
// and both overloads.
template <class R>
struct Field {
  const char* name;
  MemberPtr<R> ptr;
};

// Declared without a general body: a record type takes part in reading and writing once it has a
// specialization below. A member left out of its table is neither read from JSON nor written to
// it.
template <class R>
const std::vector<Field<R>>& fields();

// The member's own name is turned into the JSON key, so renaming a member also renames its key in
// stored files, and values saved under the old name are no longer picked up.
#define CV_F(R, name) Field<R>{#name, &R::name}

template <>
const std::vector<Field<LLMConfig>>& fields() {
  // Built on the first call and kept until the process ends, which is what lets find_field hand
  // out pointers into the table. The same holds for the other tables below.
  static const std::vector<Field<LLMConfig>> f{
      CV_F(LLMConfig, provider),        CV_F(LLMConfig, api_type),
      CV_F(LLMConfig, api_key),         CV_F(LLMConfig, base_url),
      CV_F(LLMConfig, model),           CV_F(LLMConfig, temperature),
      CV_F(LLMConfig, max_tokens),      CV_F(LLMConfig, context_window),
      CV_F(LLMConfig, input_modes),     CV_F(LLMConfig, reasoning),
      CV_F(LLMConfig, timeout),         CV_F(LLMConfig, max_retries),
      CV_F(LLMConfig, anthropic_api_key), CV_F(LLMConfig, ollama_base_url),
      CV_F(LLMConfig, ollama_model)};
  return f;
}

template <>
const std::vector<Field<MemoryConfig>>& fields() {
  static const std::vector<Field<MemoryConfig>> f{
      CV_F(MemoryConfig, db_path), CV_F(MemoryConfig, max_session), CV_F(MemoryConfig, max_working),
      CV_F(MemoryConfig, auto_summarize), CV_F(MemoryConfig, summarize_threshold)};
  return f;
}

template <>
const std::vector<Field<ExecutorConfig>>& fields() {
  static const std::vector<Field<ExecutorConfig>> f{
      CV_F(ExecutorConfig, timeout),           CV_F(ExecutorConfig, max_retries),
      CV_F(ExecutorConfig, auto_fix),          CV_F(ExecutorConfig, max_output_length),
      CV_F(ExecutorConfig, execution_mode),    CV_F(ExecutorConfig, sandbox_image),
      CV_F(ExecutorConfig, sandbox_network),   CV_F(ExecutorConfig, sandbox_memory),
      CV_F(ExecutorConfig, allowed_dirs),      CV_F(ExecutorConfig, blocked_commands),
      CV_F(ExecutorConfig, auto_install_packages)};
  return f;
}

template <>
const std::vector<Field<AgentConfig>>& fields() {
  static const std::vector<Field<AgentConfig>> f{
      CV_F(AgentConfig, max_iterations), CV_F(AgentConfig, max_parallel), CV_F(AgentConfig, verbose)};
  return f;
}

template <>
const std::vector<Field<TrayConfig>>& fields() {
  static const std::vector<Field<TrayConfig>> f{
      CV_F(TrayConfig, auto_start), CV_F(TrayConfig, show_notifications), CV_F(TrayConfig, icon_path)};
  return f;
}

template <>
const std::vector<Field<OrganizationConfig>>& fields() {
  static const std::vector<Field<OrganizationConfig>> f{
      CV_F(OrganizationConfig, enabled), CV_F(OrganizationConfig, knowledge_admins)};
  return f;
}

template <>
const std::vector<Field<WebConfig>>& fields() {
  static const std::vector<Field<WebConfig>> f{CV_F(WebConfig, local_callers_need_token)};
  return f;
}

template <>
const std::vector<Field<CommunicationConfig>>& fields() {
  static const std::vector<Field<CommunicationConfig>> f{
      CV_F(CommunicationConfig, enabled),     CV_F(CommunicationConfig, remote_enabled),
      CV_F(CommunicationConfig, server_url),  CV_F(CommunicationConfig, agent_id),
      CV_F(CommunicationConfig, private_key), CV_F(CommunicationConfig, max_friends),
      CV_F(CommunicationConfig, auto_accept)};
  return f;
}

template <>
const std::vector<Field<SearchConfig>>& fields() {
  static const std::vector<Field<SearchConfig>> f{
      CV_F(SearchConfig, balance_strategy),      CV_F(SearchConfig, cooldown_seconds),
      CV_F(SearchConfig, fallback_on_failure),   CV_F(SearchConfig, aggregate_results),
      CV_F(SearchConfig, max_engines_per_query), CV_F(SearchConfig, engine_order),
      CV_F(SearchConfig, disabled_engines),      CV_F(SearchConfig, academic_source_order),
      CV_F(SearchConfig, disabled_academic_sources), CV_F(SearchConfig, duckduckgo_url),
      CV_F(SearchConfig, bing_url),              CV_F(SearchConfig, google_url),
      CV_F(SearchConfig, baidu_url),             CV_F(SearchConfig, scholar_url),
      CV_F(SearchConfig, arxiv_url),             CV_F(SearchConfig, semantic_scholar_url),
      CV_F(SearchConfig, eastmoney_quote_url),   CV_F(SearchConfig, eastmoney_suggest_url),
      CV_F(SearchConfig, eastmoney_data_url),    CV_F(SearchConfig, eastmoney_site_url),
      CV_F(SearchConfig, eastmoney_search_token), CV_F(SearchConfig, eastmoney_data_token),
      CV_F(SearchConfig, yahoo_finance_url),
      CV_F(SearchConfig, allow_private_addresses), CV_F(SearchConfig, max_download_mb)};
  return f;
}

template <>
const std::vector<Field<SMTPConfig>>& fields() {
  static const std::vector<Field<SMTPConfig>> f{
      CV_F(SMTPConfig, enabled),   CV_F(SMTPConfig, provider),      CV_F(SMTPConfig, smtp_host),
      CV_F(SMTPConfig, smtp_port), CV_F(SMTPConfig, smtp_user),     CV_F(SMTPConfig, smtp_password),
      CV_F(SMTPConfig, smtp_from), CV_F(SMTPConfig, use_tls),       CV_F(SMTPConfig, use_ssl)};
  return f;
}

template <>
const std::vector<Field<ChatPlatformConfig>>& fields() {
  static const std::vector<Field<ChatPlatformConfig>> f{
      CV_F(ChatPlatformConfig, id),          CV_F(ChatPlatformConfig, enabled),
      CV_F(ChatPlatformConfig, platform),    CV_F(ChatPlatformConfig, token),
      CV_F(ChatPlatformConfig, app_id),      CV_F(ChatPlatformConfig, app_secret),
      CV_F(ChatPlatformConfig, webhook_url), CV_F(ChatPlatformConfig, allowed_users),
      CV_F(ChatPlatformConfig, extra),       CV_F(ChatPlatformConfig, bind_agent),
      CV_F(ChatPlatformConfig, bind_agents), CV_F(ChatPlatformConfig, display_name)};
  return f;
}

template <>
const std::vector<Field<ModelEntry>>& fields() {
  static const std::vector<Field<ModelEntry>> f{
      CV_F(ModelEntry, id),           CV_F(ModelEntry, name),
      CV_F(ModelEntry, provider),     CV_F(ModelEntry, api_type),
      CV_F(ModelEntry, model),        CV_F(ModelEntry, base_url),
      CV_F(ModelEntry, api_key),      CV_F(ModelEntry, max_tokens),
      CV_F(ModelEntry, temperature),  CV_F(ModelEntry, context_window),
      CV_F(ModelEntry, input_modes),  CV_F(ModelEntry, reasoning),
      CV_F(ModelEntry, enabled),      CV_F(ModelEntry, is_global_fallback)};
  return f;
}

#undef CV_F

// --- value conversion ------------------------------------------------------------------

bool convert(const Json& v, std::string& out) {
  // Text is taken as it is and numbers are written out, so 42 becomes "42". Booleans, null, arrays
  // and objects are refused and leave `out` as it was; the other overloads also touch `out` on
  // success alone.
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  if (v.is_number_integer()) {
    out = v.dump();
    return true;
  }
  if (v.is_number_float()) {
    out = platform::json::float_repr(v.get<double>());
    return true;
  }
  return false;
}

bool convert(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool convert(const Json& v, std::int64_t& out) {
  // Unsigned values are tested first because is_number_integer holds for them too. Without this
  // branch a value above the signed maximum, such as 9223372036854775808, would wrap to a negative
  // number instead of being refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    // 10.0 is taken as 10; a fraction does not fit an integer field.
    double d = v.get<double>();
    // The limit of 9.0e18 lies a little under 2^63 (about 9.22e18), so the cast below cannot leave
    // the range of the integer. 10.5, infinity and 9.1e18 are refused here.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool convert(const Json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return true;
  }
  // A number counts as a switch: 0 is false, while 1, -1 and 0.5 are true. Text such as "true" is
  // refused here; the environment's words are handled in apply_env_overrides.
  if (v.is_number()) {
    out = v.get<double>() != 0.0;
    return true;
  }
  return false;
}

bool convert(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  // Built aside and moved in at the end, so the old list is replaced rather than extended.
  // Elements that cannot become text are dropped: ["a", 7, null] gives "a" and "7".
  std::vector<std::string> result;
  for (const auto& e : v) {
    std::string s;
    if (convert(e, s)) result.push_back(std::move(s));
  }
  out = std::move(result);
  return true;
}

bool convert(const Json& v, Json& out) {
  // A field that holds free-form JSON takes objects alone, so code that looks up keys in it does
  // not meet an array or plain text that came from a file.
  if (!v.is_object()) return false;
  out = v;
  return true;
}

Json value_json(const std::string& v) { return v; }
Json value_json(double v) { return v; }
Json value_json(std::int64_t v) { return v; }
Json value_json(bool v) { return v; }
Json value_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
Json value_json(const Json& v) { return v; }

// Writes a record through its table, whatever the values are, so two records of one type give
// objects with the same keys. The comparisons made when saving rely on that: a field missing on
// one side would look like a change.
template <class R>
Json record_json(const R& r) {
  Json j = Json::object();
  for (const auto& f : fields<R>()) {
    std::visit([&](auto p) { j[f.name] = value_json(r.*p); }, f.ptr);
  }
  return j;
}

// Looks through the table in order and returns null for a key it does not know. The pointer refers
// to the static table, not to a record, so it outlives the record it is used on.
template <class R>
const Field<R>* find_field(std::string_view key) {
  for (const auto& f : fields<R>()) {
    if (key == f.name) return &f;
  }
  return nullptr;
}

// False stands for two cases, an unknown key and a value of a kind the field does not take. In
// both the field keeps the value it had.
template <class R>
bool set_field(R& r, std::string_view key, const Json& v) {
  const Field<R>* f = find_field<R>(key);
  if (!f) return false;
  return std::visit([&](auto p) { return convert(v, r.*p); }, f->ptr);
}

// An unknown key gives JSON null. The import compares this result with an incoming value to leave
// out settings that already match.
template <class R>
Json field_json(const R& r, std::string_view key) {
  const Field<R>* f = find_field<R>(key);
  if (!f) return nullptr;
  return std::visit([&](auto p) { return value_json(r.*p); }, f->ptr);
}

// Results of set_field are dropped on purpose of layering: an unknown key or an unfit value is
// passed over and the remaining keys still apply. Fields the object does not name keep what the
// record already holds, so objects can be applied one after another.
template <class R>
void apply_object(R& r, const Json& obj) {
  for (auto it = obj.begin(); it != obj.end(); ++it) set_field(r, it.key(), it.value());
}

// Judges a value of any kind: null, false, 0, "" and empty arrays or objects are false, anything
// else is true. The text "0" or "false" is therefore true, as it is not empty.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Takes the singular key `knowledge_admin` as a source for the list, but just where
// `knowledge_admins` is absent or empty. {"knowledge_admin": "a1"} gives a list of one, an array
// is converted as usual, and another non-empty kind such as true clears the list. The singular key
// has no table row, so apply_object passes over it.
void apply_organization(OrganizationConfig& org, const Json& obj) {
  apply_object(org, obj);
  auto legacy = obj.find("knowledge_admin");
  if (legacy == obj.end() || !truthy(*legacy)) return;
  auto current = obj.find("knowledge_admins");
  if (current != obj.end() && truthy(*current)) return;
  if (legacy->is_string()) {
    org.knowledge_admins = {legacy->get<std::string>()};
  } else if (legacy->is_array()) {
    convert(*legacy, org.knowledge_admins);
  } else {
    org.knowledge_admins.clear();
  }
}

// Dispatches one section by name; `fn` receives the section record.
template <class Fn>
bool with_section(AppConfig& cfg, std::string_view name, Fn&& fn) {
  // The comma runs `fn` and then yields true, so the result says whether the name is a section,
  // not whether `fn` did anything. For an unknown name `fn` is not called. Each section has its
  // own type, so `fn` must compile for all of them.
  if (name == "llm") return fn(cfg.llm), true;
  if (name == "memory") return fn(cfg.memory), true;
  if (name == "executor") return fn(cfg.executor), true;
  if (name == "agent") return fn(cfg.agent), true;
  if (name == "tray") return fn(cfg.tray), true;
  if (name == "organization") return fn(cfg.organization), true;
  if (name == "communication") return fn(cfg.communication), true;
  if (name == "search") return fn(cfg.search), true;
  if (name == "smtp") return fn(cfg.smtp), true;
  if (name == "web") return fn(cfg.web), true;
  return false;
}

// Reuses the dispatch above instead of repeating its list of names. The cast removes const just
// for the lookup; the wrapper puts it back before `fn` sees the record, so `fn` cannot write to
// it.
template <class Fn>
bool with_section(const AppConfig& cfg, std::string_view name, Fn&& fn) {
  return with_section(const_cast<AppConfig&>(cfg), name, [&](auto& s) { fn(std::as_const(s)); });
}

// Points into `cfg`, so the result is good as long as that record lives; null means the key is not
// a plain text setting. A new setting of this kind also belongs in to_json and app_config_keys, or
// it is read but not written.
std::string* top_level_text(AppConfig& cfg, std::string_view key) {
  if (key == "log_level") return &cfg.log_level;
  if (key == "data_dir") return &cfg.data_dir;
  if (key == "language") return &cfg.language;
  if (key == "timezone") return &cfg.timezone;
  if (key == "public_url") return &cfg.public_url;
  return nullptr;
}

std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  std::size_t pos = 0;
  // Moves `pos` past the first whole character, so a multi-byte letter is not cut in two.
  // "telegram" becomes "Telegram" and "qq" becomes "Qq".
  text::decode_next(s, pos);
  return text::upper(s.substr(0, pos)) + text::lower(s.substr(pos));
}

// Stops at the first character that is not an ASCII digit: "12345:abc" gives "12345" and "abc"
// gives an empty string. Both are ordinary answers that auto_platform_id tells apart.
std::string leading_digits(std::string_view s) {
  std::string d;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    d.push_back(c);
  }
  return d;
}

// Puts one credential into the first entry of a platform and switches that entry on, or makes an
// entry where there is none. Called twice for one platform it fills the same entry: with no entry
// to begin with, an app id makes "feishu_0", and the app secret that follows is stored in it.
void ensure_chat_platform(AppConfig& cfg, const std::string& platform,
                          std::string ChatPlatformConfig::*field, const std::string& value) {
  for (auto& cp : cfg.chat_platforms) {
    if (cp.platform == platform) {
      cp.*field = value;
      cp.enabled = true;
      return;
    }
  }
  ChatPlatformConfig cp;
  cp.platform = platform;
  cp.*field = value;
  cp.enabled = true;
  // Runs after the credential is set, since the id can be built from the token, and before the
  // entry joins the list, so the list it is checked against holds the other entries alone.
  auto_platform_id(cp, cfg.chat_platforms);
  cfg.chat_platforms.push_back(std::move(cp));
}

std::string local_iso_now() { return platform::time::iso_local_naive(std::chrono::system_clock::now()); }

std::string host_name() {
  // gethostname need not end a cut-off name with a zero. The buffer starts as zeros and one byte
  // less than its size is offered, so the text is terminated in that case too.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::filesystem::path default_config_dir() {
  return platform::fs::home_dir() / ConfigManager::kDirName;
}

// The top-level keys that hold a list of entries with ids.
bool is_entry_list(std::string_view key) { return key == "chat_platforms" || key == "models_library"; }

// An empty id matches nothing, so entries without one are not taken for each other. The result
// points into `list` and must be looked up again after the list grows or shrinks.
const Json* entry_with_id(const Json& list, const Json& id) {
  if (!list.is_array() || !id.is_string() || id.get_ref<const std::string&>().empty()) return nullptr;
  for (const auto& e : list)
    if (e.is_object() && e.contains("id") && e["id"] == id) return &e;
  return nullptr;
}

// Whether every entry of each list has its own non-empty id, so entries can
// be matched across the lists by id.
bool ids_match_entries(std::initializer_list<const Json*> lists) {
  for (const Json* list : lists) {
    if (!list->is_array()) return false;
    std::vector<std::string> seen;
    for (const auto& e : *list) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) return false;
      const std::string& id = e["id"].get_ref<const std::string&>();
      if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) return false;
      seen.push_back(id);
    }
  }
  return true;
}

// Lays the fields `ours` changed since `base` onto `theirs` (all three objects
// of one record's fields).
void lay_changed_fields(Json& theirs, const Json& base, const Json& ours) {
  // Fields equal to `base` are left as `theirs` has them. With base {timeout 30, max_retries 3},
  // ours {60, 3} and theirs {30, 5}, the result is {60, 5}: this side's timeout and the other
  // side's retries. Where both changed one field, this side wins. List fields are compared and
  // replaced whole.
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    auto was = base.find(it.key());
    if (was == base.end() || *was != it.value()) theirs[it.key()] = it.value();
  }
}

// The same for a list of entries matched by id: entries this side added or
// changed (field by field) and removed. Without usable ids the list is this
// side's when it changed it at all.
void lay_changed_entries(Json& theirs, const Json& base, const Json& ours) {
  // Comes before the test of the ids: a list this side did not touch stays as the other side has
  // it, even when its entries have no usable ids.
  if (base == ours) return;
  if (!ids_match_entries({&theirs, &base, &ours})) {
    theirs = ours;
    return;
  }
  for (const auto& entry : ours) {
    const Json* before = entry_with_id(base, entry["id"]);
    // Looked up anew in each turn, because push_back below may move the entries. The const comes
    // from the shared helper; `theirs` itself may be changed.
    Json* there = const_cast<Json*>(entry_with_id(theirs, entry["id"]));
    if (before && *before == entry) continue;
    // The entry is new here, or it was changed here and removed there; either way it is appended,
    // so a change on this side outweighs a removal on the other.
    if (!there) {
      theirs.push_back(entry);
    } else if (!before) {
      *there = entry;
    } else {
      lay_changed_fields(*there, *before, entry);
    }
  }
  // With base ids a, b, ours a, c and theirs a, b, d, the loop above appends c and this one
  // removes b, leaving a, d, c. Entry d is in neither `base` nor `ours`, so it is left alone.
  for (const auto& entry : base) {
    if (entry_with_id(ours, entry["id"])) continue;
    for (auto it = theirs.begin(); it != theirs.end(); ++it) {
      if ((*it)["id"] == entry["id"]) {
        theirs.erase(it);
        // Erasing invalidates the iterator, and ids are unique at this point, so the search ends
        // with the first match.
        break;
      }
    }
  }
}

// The whole document: each top-level key, a section field by field.
void lay_changes(Json& theirs, const Json& base, const Json& ours) {
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    const std::string& key = it.key();
    const Json& mine = it.value();
    auto was = base.find(key);
    if (was != base.end() && *was == mine) continue;
    // Adds the key as null when the file lacks it. Null is neither an object nor an array, so such
    // a key falls to the last branch and takes this side's whole value.
    Json& there = theirs[key];
    if (mine.is_object() && was != base.end() && was->is_object() && there.is_object()) {
      lay_changed_fields(there, *was, mine);
    } else if (is_entry_list(key) && was != base.end() && was->is_array() && there.is_array()) {
      lay_changed_entries(there, *was, mine);
    } else {
      there = mine;
    }
  }
}

}  // namespace

// Lays the differences between `held` and `proposed` onto the raw content of a file, which is
// changed in place. With held llm {model "a", timeout 60}, proposed {model "b", timeout 60} and no
// llm section in the file, the file gains {model "b"} and nothing else.
void lay_config_changes(Json& file, const Json& held, const Json& proposed) {
  if (!file.is_object()) file = Json::object();
  if (!proposed.is_object()) return;
  // A section the file lacks gets only the changed fields, not the whole
  // section as held (the environment's values and defaults included).
  std::vector<std::string> made;
  for (auto it = proposed.begin(); it != proposed.end(); ++it) {
    const auto was = held.find(it.key());
    if (it.value().is_object() && was != held.end() && was->is_object() &&
        (!file.contains(it.key()) || file[it.key()].is_null())) {
      // An empty object makes lay_changes go field by field. Left as null, the section would be
      // copied whole. Each section made here is remembered, so it can be taken out again if it
      // stays empty.
      file[it.key()] = Json::object();
      made.push_back(it.key());
    }
  }
  lay_changes(file, held, proposed);
  // A section made here that nothing was laid into stays out of the file.
  for (const auto& key : made)
    if (file[key].empty()) file.erase(key);
}

// --- JSON form -------------------------------------------------------------------------

Json to_json(const LLMConfig& r) { return record_json(r); }
Json to_json(const MemoryConfig& r) { return record_json(r); }
Json to_json(const ExecutorConfig& r) { return record_json(r); }
Json to_json(const AgentConfig& r) { return record_json(r); }
Json to_json(const TrayConfig& r) { return record_json(r); }
Json to_json(const OrganizationConfig& r) { return record_json(r); }
Json to_json(const CommunicationConfig& r) { return record_json(r); }
Json to_json(const WebConfig& r) { return record_json(r); }
Json to_json(const SearchConfig& r) { return record_json(r); }
Json to_json(const SMTPConfig& r) { return record_json(r); }
Json to_json(const ChatPlatformConfig& r) { return record_json(r); }
Json to_json(const ModelEntry& r) { return record_json(r); }

// The complete document, in the form that is saved and compared. A key added here must also be in
// app_config_keys: save_with copies keys it does not find there from the old file over this
// document, so a new value would be replaced by the old one.
Json to_json(const AppConfig& c) {
  Json j = Json::object();
  j["llm"] = to_json(c.llm);
  j["memory"] = to_json(c.memory);
  j["executor"] = to_json(c.executor);
  j["agent"] = to_json(c.agent);
  j["tray"] = to_json(c.tray);
  j["organization"] = to_json(c.organization);
  j["communication"] = to_json(c.communication);
  j["search"] = to_json(c.search);
  j["smtp"] = to_json(c.smtp);
  j["web"] = to_json(c.web);
  Json platforms = Json::array();
  for (const auto& cp : c.chat_platforms) platforms.push_back(to_json(cp));
  j["chat_platforms"] = std::move(platforms);
  Json models = Json::array();
  for (const auto& m : c.models_library) models.push_back(to_json(m));
  j["models_library"] = std::move(models);
  j["log_level"] = c.log_level;
  j["data_dir"] = c.data_dir;
  j["language"] = c.language;
  j["timezone"] = c.timezone;
  j["public_url"] = c.public_url;
  return j;
}

// Decides which top-level keys belong to the program. save_with carries other keys over from the
// file untouched, and import_config refuses a document that holds none of these.
const std::vector<std::string>& app_config_keys() {
  static const std::vector<std::string> keys{
      "llm",    "memory", "executor",       "agent",          "tray",      "organization",
      "communication", "search", "smtp",    "web", "chat_platforms", "models_library", "log_level",
      "data_dir", "language", "timezone", "public_url"};
  return keys;
}

// The names with_section accepts, which leaves out the two entry lists and the plain text
// settings.
const std::vector<std::string>& app_config_sections() {
  static const std::vector<std::string> keys{"llm",          "memory",        "executor",
                                             "agent",        "tray",          "organization",
                                             "communication", "search",       "smtp",
                                             "web"};
  return keys;
}

bool is_app_config_key(std::string_view key) {
  for (const auto& k : app_config_keys()) {
    if (k == key) return true;
  }
  return false;
}

// Data that is not an object gives an entry with its default values rather than an error. No id is
// derived here; that waits until the entry can be compared with the rest of its list.
ChatPlatformConfig chat_platform_from_json(const Json& data) {
  ChatPlatformConfig cp;
  if (data.is_object()) apply_object(cp, data);
  return cp;
}

ModelEntry model_entry_from_json(const Json& data) {
  ModelEntry m;
  if (!data.is_object()) return m;
  Json e = data;
  static const std::pair<const char*, const char*> renames[] = {
      {"input", "input_modes"}, {"baseUrl", "base_url"}, {"apiKey", "api_key"}};
  for (const auto& [old_name, new_name] : renames) {
    // Works on a copy of the input. The older spelling is used where the current one is absent;
    // with both present the current one wins, and the older is then passed over as a key without a
    // table row.
    if (e.contains(old_name) && !e.contains(new_name)) e[new_name] = e[old_name];
  }
  // The bool conversion refuses text, so the value is first reduced to true or false: "high"
  // becomes true, while "" and null become false.
  if (e.contains("reasoning") && !e["reasoning"].is_boolean()) e["reasoning"] = truthy(e["reasoning"]);
  apply_object(m, e);
  return m;
}

// Lays a document over a record, in the document's own order. Keys it lacks leave the record as it
// is, sections are merged field by field, and the two lists are replaced whole. Values of the
// wrong kind are passed over without an error, so the outcome of a partly damaged document is a
// mix of its good values and the earlier ones.
void apply_dict(AppConfig& target, const Json& data) {
  if (!data.is_object()) return;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    // Handled ahead of the general dispatch, which would also accept this name but knows nothing
    // of the older singular key.
    if (key == "organization") {
      if (value.is_object()) apply_organization(target.organization, value);
      continue;
    }
    bool handled = with_section(target, key, [&](auto& section) {
      if (value.is_object()) apply_object(section, value);
    });
    // True for a known section even when its value was not an object, so {"llm": 5} ends here
    // without effect and is not tried as one of the other kinds of setting.
    if (handled) continue;
    if (key == "chat_platforms") {
      if (!value.is_array()) continue;
      // Gathered aside and then swapped in: elements that are not objects are dropped, and an
      // empty array empties the list. A value that is not an array left the loop above and keeps
      // the old list.
      std::vector<ChatPlatformConfig> list;
      for (const auto& e : value) {
        if (e.is_object()) list.push_back(chat_platform_from_json(e));
      }
      target.chat_platforms = std::move(list);
      continue;
    }
    if (key == "models_library") {
      if (!value.is_array()) continue;
      std::vector<ModelEntry> list;
      for (const auto& e : value) {
        if (e.is_object()) list.push_back(model_entry_from_json(e));
      }
      target.models_library = std::move(list);
      continue;
    }
    if (std::string* field = top_level_text(target, key)) convert(value, *field);
  }
}

// False covers an unknown section, an unknown field and a value that does not convert; the record
// is unchanged in those cases. Nothing is saved here.
bool set_section_field(AppConfig& cfg, std::string_view section, std::string_view key,
                       const Json& value) {
  bool ok = false;
  with_section(cfg, section, [&](auto& s) { ok = set_field(s, key, value); });
  return ok;
}

// An unknown section gives an empty object, the same kind as a known one, so a caller can look up
// keys in it without a test. Credentials are not masked here.
Json section_to_json(const AppConfig& cfg, std::string_view section) {
  Json out = Json::object();
  with_section(cfg, section, [&](const auto& s) { out = record_json(s); });
  return out;
}

// --- masks -----------------------------------------------------------------------------

std::string mask_secret(std::string_view value) {
  if (value.empty()) return "";
  const std::size_t n = text::length(value);
  // Two masks of one value never add up to more than these 4 characters.
  if (n < 16) return "****";
  // A value of 16 characters that ends in "wxyz" becomes "****wxyz"; one of 15 shows no part of
  // itself. The length is counted by the text helper rather than in bytes.
  return "****" + text::slice(value, n - 4, 4);
}

std::string mask_api_key(std::string_view value) { return mask_secret(value); }

std::string mask_password(std::string_view value) { return mask_secret(value); }

// Shows whether a key is set and nothing more: not even the last characters appear, whatever its
// length.
std::string mask_private_key(std::string_view value) { return value.empty() ? "" : "****"; }

// Finds the four stars anywhere in the text, so both forms of mask are recognised, with and
// without the ending. Restoring and importing use it to tell a mask sent back from a new value.
bool looks_masked(std::string_view value) { return value.find("****") != std::string_view::npos; }

// --- credentials -------------------------------------------------------------------------

const std::vector<CredentialField>& credential_fields() {
  using M = CredentialMask;
  // Masking, restoring and the merging import read this one table, so a row covers a credential in
  // the three places at once. `place` is a section, an entry list, or "chat_platforms.extra" for
  // keys one level down.
  static const std::vector<CredentialField> fields{
      {"llm", "api_key", M::key},
      {"llm", "anthropic_api_key", M::key},
      {"smtp", "smtp_password", M::password},
      {"communication", "private_key", M::hidden},
      {"chat_platforms", "token", M::key},
      {"chat_platforms", "app_secret", M::key},
      // The chat platforms' own settings: webhook and callback tokens, and
      // the keys a platform signs or encrypts its messages with.
      {"chat_platforms.extra", "callback_token", M::key},
      {"chat_platforms.extra", "verify_token", M::key},
      {"chat_platforms.extra", "verification_token", M::key},
      {"chat_platforms.extra", "encrypt_key", M::key},
      {"chat_platforms.extra", "app_secret", M::key},
      {"models_library", "api_key", M::key},
  };
  return fields;
}

bool is_credential(std::string_view place, std::string_view key) {
  for (const auto& f : credential_fields())
    if (f.place == place && f.key == key) return true;
  return false;
}

std::string mask_credential(std::string_view value, CredentialMask mask) {
  switch (mask) {
    case CredentialMask::key:
      return mask_api_key(value);
    case CredentialMask::password:
      return mask_password(value);
    case CredentialMask::hidden:
      return mask_private_key(value);
  }
  // Reached when the value is none of the named kinds; it then gets the mask that shows least.
  return mask_private_key(value);
}

// Changes the record in place, so callers pass a copy and not the settings in use. Null is left as
// null and an empty text stays empty, so a reader can still tell an unset credential from a set
// one.
void mask_credentials_of(std::string_view place, Json& record) {
  if (!record.is_object()) return;
  for (const auto& f : credential_fields()) {
    if (f.place != place) continue;
    auto it = record.find(f.key);
    if (it == record.end() || it->is_null()) continue;
    // A value of another kind is masked as its text: nothing of it is shown.
    *it = mask_credential(it->is_string() ? it->get<std::string>() : it->dump(), f.mask);
  }
  if (place == "chat_platforms") {
    // Goes one level down under a place name of its own, since the same key, such as `app_secret`,
    // can occur in the entry and in its extra settings.
    auto extra = record.find("extra");
    if (extra != record.end()) mask_credentials_of("chat_platforms.extra", *extra);
  }
}

// The key of a section is also its place name in the table; for the two lists each entry is
// treated as a record. Plain text settings are not objects and pass through unchanged.
void mask_credentials(Json& doc) {
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (is_entry_list(it.key())) {
      if (!it.value().is_array()) continue;
      for (auto& entry : it.value()) mask_credentials_of(it.key(), entry);
    } else {
      mask_credentials_of(it.key(), it.value());
    }
  }
}

// Undoes the masks in a record that was shown and sent back. A field that does not look masked is
// a new value and stays. A masked one takes the stored value; with nothing stored it becomes "",
// or is removed in the extra settings, so a mask is not saved as if it were a credential.
void restore_credentials_of(std::string_view place, Json& record, const Json& stored) {
  if (!record.is_object()) return;
  for (const auto& f : credential_fields()) {
    if (f.place != place) continue;
    // Found afresh for each row of the table, because the removal further down invalidates the
    // iterator.
    auto it = record.find(f.key);
    if (it == record.end() || !it->is_string() || !looks_masked(it->get_ref<const std::string&>())) continue;
    if (stored.is_object() && stored.contains(f.key)) {
      *it = stored[std::string(f.key)];
    } else if (place == "chat_platforms.extra") {
      record.erase(it);  // a setting that was never stored stays unset
    } else {
      *it = "";
    }
  }
  if (place == "chat_platforms") {
    auto extra = record.find("extra");
    if (extra == record.end()) return;
    const Json none = Json::object();
    const Json& stored_extra = stored.is_object() && stored.contains("extra") ? stored["extra"] : none;
    restore_credentials_of("chat_platforms.extra", *extra, stored_extra);
  }
}

void restore_credentials(Json& proposed, const Json& stored) {
  if (!proposed.is_object()) return;
  const Json none = Json::object();
  for (auto it = proposed.begin(); it != proposed.end(); ++it) {
    const Json& counterpart = stored.is_object() && stored.contains(it.key()) ? stored[it.key()] : none;
    if (is_entry_list(it.key())) {
      if (!it.value().is_array()) continue;
      for (auto& entry : it.value()) {
        // Entries are paired by id and not by position, so reordering or deleting entries does not
        // give one the credential of another. An entry without an id, or with one not stored, has
        // nothing to restore from, and its masks are emptied.
        const Json* before = entry.is_object() && entry.contains("id") ? entry_with_id(counterpart, entry["id"]) : nullptr;
        restore_credentials_of(it.key(), entry, before ? *before : none);
      }
    } else {
      restore_credentials_of(it.key(), it.value(), counterpart);
    }
  }
}

// --- environment -------------------------------------------------------------------------

EnvLookup process_env() {
  // Copies the text out, as the pointer getenv returns may be changed by a later change to the
  // environment. A variable set to nothing gives an empty string, which is not the same answer as
  // an absent one.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// The variables that override settings, with the setting each one sets.
struct EnvOverrideRow {
  const char* var;
  const char* key;  // "<section>.<field>" or a top-level key
  std::string* text;
  double* number;
  std::int64_t* integer;
  bool* flag = nullptr;
};

std::vector<EnvOverrideRow> env_override_rows(AppConfig& cfg) {
  return {
      {"CORVANE_LLM_PROVIDER", "llm.provider", &cfg.llm.provider, nullptr, nullptr},
      {"CORVANE_LLM_API_KEY", "llm.api_key", &cfg.llm.api_key, nullptr, nullptr},
      {"CORVANE_LLM_BASE_URL", "llm.base_url", &cfg.llm.base_url, nullptr, nullptr},
      {"CORVANE_LLM_MODEL", "llm.model", &cfg.llm.model, nullptr, nullptr},
      {"CORVANE_LLM_TEMPERATURE", "llm.temperature", nullptr, &cfg.llm.temperature, nullptr},
      {"CORVANE_LLM_MAX_TOKENS", "llm.max_tokens", nullptr, nullptr, &cfg.llm.max_tokens},
      {"CORVANE_ANTHROPIC_API_KEY", "llm.anthropic_api_key", &cfg.llm.anthropic_api_key, nullptr, nullptr},
      {"CORVANE_OLLAMA_BASE_URL", "llm.ollama_base_url", &cfg.llm.ollama_base_url, nullptr, nullptr},
      {"CORVANE_OLLAMA_MODEL", "llm.ollama_model", &cfg.llm.ollama_model, nullptr, nullptr},
      {"CORVANE_LOG_LEVEL", "log_level", &cfg.log_level, nullptr, nullptr},
      {"CORVANE_LANGUAGE", "language", &cfg.language, nullptr, nullptr},
      {"OPENAI_API_KEY", "llm.api_key", &cfg.llm.api_key, nullptr, nullptr},
      {"ANTHROPIC_API_KEY", "llm.anthropic_api_key", &cfg.llm.anthropic_api_key, nullptr, nullptr},
      {"CORVANE_LOCAL_CALLERS_NEED_TOKEN", "web.local_callers_need_token", nullptr, nullptr, nullptr,
       &cfg.web.local_callers_need_token},
  };
}

// The generic vendor variables stand in only where the program's own is
// not set: a key set for this program is never replaced by one that the
// environment holds for other tools (and would then go to this program's
// provider, whoever that is).
bool env_override_shadowed(const EnvLookup& env, std::string_view var) {
  // has_value is also true for an empty text, so setting the program's own variable to nothing is
  // enough to keep the generic one out.
  if (var == "OPENAI_API_KEY") return env("CORVANE_LLM_API_KEY").has_value();
  if (var == "ANTHROPIC_API_KEY") return env("CORVANE_ANTHROPIC_API_KEY").has_value();
  return false;
}

}  // namespace

// The record serves just to build the rows; nothing is read from it or written to it. With
// OPENAI_API_KEY set and the program's own variable absent, the result holds "llm.api_key" with
// the value "OPENAI_API_KEY".
std::map<std::string, std::string> env_overridden_settings(const EnvLookup& env) {
  AppConfig unused;
  std::map<std::string, std::string> out;
  for (const auto& row : env_override_rows(unused))
    if (env(row.var) && !env_override_shadowed(env, row.var)) out[row.key] = row.var;
  return out;
}

// Text is stored as given, including an empty one. A number that does not parse leaves the setting
// at its earlier value, so the order of calls matters: the file has to be applied first. load and
// reload both do it that way.
void apply_env_overrides(AppConfig& cfg, const EnvLookup& env) {
  for (const auto& row : env_override_rows(cfg)) {
    auto v = env(row.var);
    if (!v || env_override_shadowed(env, row.var)) continue;
    if (row.text) {
      *row.text = *v;
    } else if (row.number) {
      if (auto d = parse_float_text(*v)) *row.number = *d;
    } else if (row.integer) {
      if (auto i = parse_int_text(*v)) *row.integer = *i;
    } else if (row.flag) {
      // Trimmed and lowered before the comparison, so " Yes " counts as yes. A word in neither
      // group leaves the switch as it was.
      const std::string word = platform::text::lower(platform::text::strip(*v));
      if (word == "1" || word == "true" || word == "yes" || word == "on") *row.flag = true;
      if (word == "0" || word == "false" || word == "no" || word == "off") *row.flag = false;
    }
  }
}

namespace {

// The variables that set a chat platform's credential (and enable it, making
// the entry where the file has none), with the entry's key they set.
struct EnvPlatformRow {
  const char* var;
  const char* platform;
  const char* key;
  std::string ChatPlatformConfig::*field;
};

// `key` is the JSON name of the member that `field` points to, and the two must agree: the pointer
// is used for filling the record, the name for keeping the value out of the file. Rows are applied
// from top to bottom.
constexpr EnvPlatformRow kEnvPlatformRows[] = {
    {"CORVANE_TELEGRAM_TOKEN", "telegram", "token", &ChatPlatformConfig::token},
    {"CORVANE_DISCORD_TOKEN", "discord", "token", &ChatPlatformConfig::token},
    {"CORVANE_FEISHU_APP_ID", "feishu", "app_id", &ChatPlatformConfig::app_id},
    {"CORVANE_FEISHU_APP_SECRET", "feishu", "app_secret", &ChatPlatformConfig::app_secret},
    {"CORVANE_QQ_TOKEN", "qq", "token", &ChatPlatformConfig::token},
    {"CORVANE_WECHAT_TOKEN", "wechat", "token", &ChatPlatformConfig::token},
    {"CORVANE_WHATSAPP_TOKEN", "whatsapp", "token", &ChatPlatformConfig::token},
};

// The first entry of `platform` in a list of chat platforms (the one the
// environment's credential goes to); null when there is none.
Json* first_platform_entry(Json& list, const std::string& platform) {
  if (!list.is_array()) return nullptr;
  for (auto& entry : list)
    if (entry.is_object() && entry.value("platform", "") == platform) return &entry;
  return nullptr;
}

// `key` of `to` set to what `from` holds, or taken out where `from` has none.
void copy_or_erase(Json& to, const Json& from, const std::string& key) {
  if (from.is_object() && from.contains(key))
    to[key] = from[key];
  else
    to.erase(key);
}

}  // namespace

void apply_env_platforms(AppConfig& cfg, const EnvLookup& env) {
  for (const auto& row : kEnvPlatformRows) {
    auto v = env(row.var);
    // An empty variable counts as absent here, unlike in apply_env_overrides; otherwise it would
    // switch on a platform that has no credential.
    if (!v || v->empty()) continue;
    ensure_chat_platform(cfg, row.platform, row.field, *v);
  }
}

// Prepares `proposed` for writing: what the environment supplied is swapped for the file's own
// value, or removed where the file has none. The returned object maps each setting handled this
// way to its variable, such as "llm.model" to "CORVANE_LLM_MODEL". Settings `proposed` does not
// name are not reported.
Json keep_file_values_for_env(Json& proposed, const Json& file, const EnvLookup& env) {
  Json kept = Json::object();
  if (!proposed.is_object()) return kept;
  const Json stored = file.is_object() ? file : Json::object();
  for (const auto& [key, variable] : env_overridden_settings(env)) {
    // Without a dot the name is a top-level key such as `log_level`; with one, the part before it
    // is the section and the part after it the field.
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      if (!proposed.contains(key)) continue;
      copy_or_erase(proposed, stored, key);
    } else {
      const std::string section = key.substr(0, dot), field = key.substr(dot + 1);
      if (!proposed.contains(section) || !proposed[section].is_object() || !proposed[section].contains(field))
        continue;
      copy_or_erase(proposed[section], stored.contains(section) ? stored[section] : Json::object(), field);
    }
    kept[key] = variable;
  }
  // A chat platform's credential from the environment: the file keeps its own
  // credential and switch, and an entry only the environment made is not written.
  Json stored_list = stored.contains("chat_platforms") ? stored["chat_platforms"] : Json::array();
  for (const auto& row : kEnvPlatformRows) {
    auto v = env(row.var);
    if (!v || v->empty() || !proposed.contains("chat_platforms")) continue;
    Json& list = proposed["chat_platforms"];
    Json* entry = first_platform_entry(list, row.platform);
    if (!entry) continue;
    const std::string id = entry->value("id", "");
    // Named by the entry's id, or by the platform when it has none, as in
    // "chat_platforms.telegram_12345.token". It is recorded before the entry may be erased below,
    // after which `entry` no longer points to it.
    kept["chat_platforms." + (id.empty() ? std::string(row.platform) : id) + "." + row.key] = row.var;
    if (const Json* own = first_platform_entry(stored_list, row.platform)) {
      copy_or_erase(*entry, *own, row.key);
      // The switch goes back along with the credential, since ensure_chat_platform turned the
      // entry on. Otherwise an entry that is off in the file would be saved as on.
      copy_or_erase(*entry, *own, "enabled");
    } else {
      // Erasing needs an iterator and the lookup gave a pointer, so the entry is found again by
      // its address. The loop ends at once, as erasing invalidates the iterators.
      for (auto it = list.begin(); it != list.end(); ++it)
        if (&*it == entry) {
          list.erase(it);
          break;
        }
    }
  }
  return kept;
}

namespace {

bool platform_id_taken(const std::vector<ChatPlatformConfig>& list, const std::string& id) {
  for (const auto& e : list)
    if (e.id == id) return true;
  return false;
}

// A number that stands in for a missing bot or phone id: the count given,
// or the next one that no instance holds yet, so that two instances never
// share a derived id.
std::string free_platform_number(const std::vector<ChatPlatformConfig>& list, const std::string& prefix,
                                 std::size_t n) {
  while (platform_id_taken(list, prefix + std::to_string(n))) ++n;
  // With two entries in the list, one of them "telegram_2", counting from 2 finds that id taken
  // and the answer is "3". The list is finite, so a free number is reached.
  return std::to_string(n);
}

}  // namespace

// Gives an entry an id and a display name, and leaves an id it already has alone, so calling it
// again changes nothing. `cp` may itself be an element of `list`: its id is still empty during the
// search and does not count as taken. What the id is built from depends on the platform and on
// whether there is a token.
void auto_platform_id(ChatPlatformConfig& cp, const std::vector<ChatPlatformConfig>& list) {
  if (cp.id.empty()) {
    const std::string& p = cp.platform;
    const std::string& token = cp.token;
    if (p == "telegram" && !token.empty()) {
      std::string digits = leading_digits(token);
      // The digits count as the bot's id just when a colon follows: "12345:abc" gives
      // "telegram_12345", while "12345" alone gets a free number. The length is compared first, so
      // the index stays inside the token.
      std::string bot_id = (!digits.empty() && token.size() > digits.size() && token[digits.size()] == ':')
                               ? digits
                               : free_platform_number(list, "telegram_", list.size());
      cp.id = "telegram_" + bot_id;
      cp.display_name = "Telegram:" + bot_id;
    } else if (p == "whatsapp" && !token.empty()) {
      std::string digits = leading_digits(token);
      // Leading digits are enough here, with no colon needed after them. A token that begins with
      // a letter falls back to a free number.
      std::string phone_id = !digits.empty() ? digits : free_platform_number(list, "whatsapp_", list.size());
      cp.id = "whatsapp_" + phone_id;
      cp.display_name = "WhatsApp:" + phone_id;
    } else if (!token.empty()) {
      std::string head = text::truncate(token, 8);
      cp.id = p + "_" + head;
      cp.display_name = capitalize(p) + ":" + head;
    } else {
      // Without a token the id is a count of the platform's entries, raised until it is free. For
      // an entry not yet in the list, with "slack_0" already there, this gives "slack_1" and the
      // name "Slack 2", as names count from 1.
      std::size_t n = 0;
      for (const auto& e : list) {
        if (e.platform == p) ++n;
      }
      while (platform_id_taken(list, p + "_" + std::to_string(n))) ++n;
      cp.id = p + "_" + std::to_string(n);
      cp.display_name = capitalize(p) + " " + std::to_string(n + 1);
    }
  }
  // An entry that came with an id but no name of its own is shown by that id.
  if (cp.display_name.empty()) cp.display_name = cp.id.empty() ? cp.platform : cp.id;
}

// Fills in what is still empty, so it can be run again after an import. Entries are handled in
// order, and an id given to one is seen when the next is checked.
void apply_derived_defaults(AppConfig& cfg, const std::filesystem::path& data_dir) {
  for (auto& cp : cfg.chat_platforms) auto_platform_id(cp, cfg.chat_platforms);
  if (cfg.memory.db_path.empty()) cfg.memory.db_path = (data_dir / "memory.db").string();
  // Taken just while base_url is empty. The model is replaced together with the address, so a
  // model set on its own beside an empty address gives way to `ollama_model`.
  if (cfg.llm.provider == "ollama" && cfg.llm.base_url.empty()) {
    cfg.llm.base_url = cfg.llm.ollama_base_url;
    cfg.llm.model = cfg.llm.ollama_model;
  }
}

// The opposite of filling in the memory path: a path that merely equals this home's default
// becomes "" again, so it is not pinned. For a data folder /h/data, "/h/data/memory.db" turns into
// "" unless the file itself spells out a path, in which case it stays.
void keep_file_values_for_derived(Json& proposed, const Json& file, const std::filesystem::path& data_dir) {
  if (!proposed.is_object()) return;
  auto memory = proposed.find("memory");
  if (memory == proposed.end() || !memory->is_object()) return;
  auto path = memory->find("db_path");
  if (path == memory->end() || !path->is_string() || *path != (data_dir / "memory.db").string()) return;
  const Json* file_memory = file.is_object() && file.contains("memory") ? &file["memory"] : nullptr;
  const bool file_has_path = file_memory && file_memory->is_object() && file_memory->contains("db_path");
  if (file_has_path && !((*file_memory)["db_path"].is_string() && (*file_memory)["db_path"].get_ref<const std::string&>().empty()))
    return;
  *path = "";
}

// --- process-wide instance ----------------------------------------------------------------

std::shared_ptr<ConfigManager> get_config_shared() { return ConfigView::required("configuration manager"); }

std::shared_ptr<ConfigManager> get_config() { return get_config_shared(); }

// Constructing the manager already makes its folders, and loading may write a first file, so this
// is more than a read.
std::shared_ptr<ConfigManager> load_config_manager() {
  auto mgr = std::make_shared<ConfigManager>();
  mgr->load();
  return mgr;
}

// The first configuration file takes the machine's time zone, so log stamps,
// reminders and timers read the clock the user sees.
static std::string first_file_zone(const EnvLookup& env) {
  MachineZoneSources sources;
  sources.getenv = env;
  return machine_time_zone(sources);
}

// --- ConfigManager -----------------------------------------------------------------------

ConfigManager::ConfigManager() : ConfigManager(Options{}) {}

ConfigManager::ConfigManager(Options options) : env_(std::move(options.env)) {
  config_dir_ = options.config_dir.empty() ? default_config_dir() : options.config_dir;
  // An explicit file wins over a folder, a given folder uses the standard file name inside it, and
  // with neither the path comes from config_path().
  if (!options.config_file.empty()) {
    config_file_ = options.config_file;
  } else if (!options.config_dir.empty()) {
    config_file_ = config_dir_ / kFileName;
  } else {
    config_file_ = config_path();
  }
  data_dir_ = config_dir_ / "data";
  logs_dir_ = config_dir_ / "logs";
  // Set before anything is loaded, so config_ptr() gives a record of defaults, not null, on a
  // manager that has not read its file.
  config_ = std::make_shared<AppConfig>();

  // The folder holds keys: private to the user.
  std::error_code ec;
  if (!std::filesystem::exists(config_dir_, ec)) {
    // Parents are made in the ordinary way and the last folder alone is made private. A folder
    // that already exists keeps the permissions it has.
    std::filesystem::create_directories(config_dir_.parent_path(), ec);
    platform::fs::create_private_dir(config_dir_);
  }
  std::filesystem::create_directories(data_dir_, ec);
  std::filesystem::create_directories(logs_dir_, ec);
  std::filesystem::create_directories(data_dir_ / "workspace" / "userfiles", ec);
  std::filesystem::create_directories(data_dir_ / "uploads", ec);
}

// A lookup given in the options replaces the process environment entirely; the two are not
// combined.
EnvLookup ConfigManager::env() const { return env_ ? env_ : process_env(); }

// The reference belongs to the current record. reload and an overwriting import put another record
// in its place, and the old one then lives just as long as somebody holds it. Code that works
// across such a call should keep the result of config_ptr() instead.
AppConfig& ConfigManager::config() { return *config_ptr(); }

// The lock protects the pointer and not the fields behind it. A caller gets a share in the record,
// which stays alive after a swap.
std::shared_ptr<AppConfig> ConfigManager::config_ptr() const {
  std::lock_guard lk(lock_);
  return config_;
}

std::filesystem::path ConfigManager::config_file() const {
  std::lock_guard lk(lock_);
  return config_file_;
}

void ConfigManager::set_config_file(const std::filesystem::path& path) {
  {
    std::lock_guard lk(lock_);
    config_file_ = path;
  }
  // The process's own manager moves the path every one-off reader uses.
  if (ConfigView::get().get() == this) set_config_path(path);
}

// Gives three outcomes that callers tell apart: no file (`exists` false), a usable object, or a
// file that exists with `error` set and no object. The last must not be treated as absent, or the
// user's text would be overwritten without a copy.
ConfigManager::RawRead ConfigManager::read_raw() const {
  RawRead r;
  std::filesystem::path file = config_file();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return r;
  r.exists = true;
  auto content = platform::fs::read_file(file);
  if (!content) {
    r.error = "cannot read " + file.string();
    return r;
  }
  if (!text::valid_utf8(*content)) {
    r.error = "invalid UTF-8 in " + file.string();
    return r;
  }
  auto doc = platform::json::parse(*content, &r.error);
  if (!doc) return r;
  // A file can be valid JSON and still be unusable: [1, 2] parses but has no settings to look up,
  // so it is reported like a parse error.
  if (!doc->is_object()) {
    r.error = "the top level of " + file.string() + " is not a JSON object";
    return r;
  }
  r.object = std::move(*doc);
  return r;
}

void ConfigManager::write_file(const Json& doc) {
  std::filesystem::path file = config_file();
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // A file that does not parse is the user's text with a typo in it: it is
  // copied aside before the new one replaces it, never simply lost.
  if (RawRead raw = read_raw(); raw.exists && !raw.object) {
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::filesystem::path copy = file;
    // The seconds since the epoch are added to the full file name, so copies made at different
    // times stand side by side. Within one second the later copy replaces the earlier.
    copy += ".unreadable-" + std::to_string(stamp);
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
    // Thrown before the new file is written, so without a copy the unreadable text stays where it
    // is.
    if (ec) throw std::runtime_error("cannot keep a copy of the unreadable " + file.string() + ": " + ec.message());
    std::cout << "[CONFIG] The unreadable configuration file was kept as " << copy.string() << std::endl;
  }
  // Holds API keys: private to the user from the first byte.
  platform::fs::write_private_file(file, platform::json::dumps(doc, 2, false));
  // Stamps follow the zone of the file as it is now (a replaced unreadable
  // file's zone was cached before this file existed).
  if (is_process_config_file()) clear_tz_cache();
}

bool ConfigManager::is_process_config_file() const {
  std::error_code ec;
  // Resolves links and relative parts and accepts a path that does not exist yet, so two spellings
  // of one file compare as equal. If either path cannot be resolved, the answer is no.
  const std::filesystem::path mine = std::filesystem::weakly_canonical(config_file(), ec);
  if (ec) return false;
  const std::filesystem::path process = std::filesystem::weakly_canonical(config_path(), ec);
  return !ec && mine == process;
}

AppConfig ConfigManager::record_of_file(const Json& doc) const {
  AppConfig record;
  // Goes through a record of defaults, so the resulting JSON has the same fields as the snapshot
  // and the live record, whatever the file leaves out. The environment is not applied, which keeps
  // its values out of what is written.
  apply_dict(record, doc);
  // Entries get their ids, so changes are laid over the right entry. Values
  // that only stand for a default (the memory store's path in this data
  // folder, the Ollama address) stay as the file has them: written out, a
  // moved or copied home would go on using the old one.
  for (auto& cp : record.chat_platforms) core::auto_platform_id(cp, record.chat_platforms);
  return record;
}

// Fills the existing record in place, so holders of config_ptr() see the new values, and settings
// the file lacks keep what the record had. An unreadable file is reported and the program goes on,
// whereas reload throws.
AppConfig& ConfigManager::load() {
  std::lock_guard file_lk(file_lock_);
  auto cfg = config_ptr();
  RawRead raw = read_raw();
  if (!raw.exists) {
    cfg->timezone = first_file_zone(env());
    // Written before the environment is applied, so the first file holds defaults and the zone but
    // no keys from variables. `file_lock_` is taken a second time inside, so it must be one a
    // thread may lock again.
    save();
    // The zone may have been read (as the default) before the file existed.
    clear_tz_cache();
  } else if (raw.object) {
    apply_dict(*cfg, *raw.object);
  } else {
    std::cout << "[CONFIG] Failed to read config file, using defaults: " << raw.error << std::endl;
    // Nothing was read from a file yet: the file that replaces this one (it
    // is copied aside first) is a first file and takes the machine's zone.
    if (synced_.is_null()) {
      cfg->timezone = first_file_zone(env());
      // Until that file is written, stamps use the zone it will hold, not
      // the default the unreadable file gives them.
      if (is_process_config_file()) set_unreadable_config_tz(cfg->timezone);
      else clear_tz_cache();
    }
  }
  EnvLookup e = env();
  // The order matters: variables outrank the file, and derived defaults come last because they
  // depend on both. A provider of "ollama" from the environment, for instance, decides whether the
  // address is filled in.
  apply_env_overrides(*cfg, e);
  apply_env_platforms(*cfg, e);
  apply_derived_defaults(*cfg, data_dir_);
  // Taken after the environment and the derived values are in. They are then part of the snapshot,
  // do not count as changes of this record, and save does not write them to the file.
  synced_ = to_json(*cfg);
  return *cfg;
}

void ConfigManager::save() { save_with({}); }

// Saves the record, and with it single settings named "section.field" or by a top-level key. These
// go to the file alone: the live record does not take them on until the file is read again.
void ConfigManager::save_with(const std::vector<std::pair<std::string, Json>>& settings) {
  std::lock_guard file_lk(file_lock_);
  const Json ours = to_json(*config_ptr());
  RawRead raw = read_raw();
  Json doc;
  // Merging needs a readable file and a snapshot. If the snapshot has timeout 30, the record 60,
  // and someone raised max_retries in the file, the result has both changes. Without either one
  // there is nothing to compare, and the whole record is written.
  if (raw.object && !synced_.is_null()) {
    // What the file holds now (without the environment's values), with this
    // record's own changes laid over it.
    doc = to_json(record_of_file(*raw.object));
    lay_changes(doc, synced_, ours);
  } else {
    doc = ours;
  }
  if (raw.object) {
    for (auto it = raw.object->begin(); it != raw.object->end(); ++it) {
      // Top-level keys the program does not know are carried over, so saving does not strip what
      // somebody else keeps in the file.
      if (!is_app_config_key(it.key())) doc[it.key()] = it.value();
    }
  }
  // Applied last, so a setting given here wins over both the record and the file. Its value is
  // stored as it comes, without the conversion the field tables do.
  for (const auto& [key, value] : settings) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      doc[key] = value;
      continue;
    }
    Json& section = doc[key.substr(0, dot)];
    // A section that is missing or of another kind becomes an empty object first, since a field
    // cannot be added to it otherwise.
    if (!section.is_object()) section = Json::object();
    section[key.substr(dot + 1)] = value;
  }
  write_file(doc);
  // Reached when the write did not throw. After a failure the old snapshot stays, so the next save
  // still sees the same changes. It holds `ours` and not `doc`, as the next comparison is made
  // against this record.
  synced_ = ours;
}

std::shared_ptr<AppConfig> ConfigManager::reload() {
  std::lock_guard file_lk(file_lock_);
  Json data = Json::object();
  RawRead raw = read_raw();
  if (!raw.exists) {
    const std::string zone = first_file_zone(env());
    config_ptr()->timezone = zone;
    save();
    clear_tz_cache();
    data["timezone"] = zone;
  } else if (raw.object) {
    data = std::move(*raw.object);
  } else {
    // Leaves before anything is replaced, so the settings in use stay in force while the file is
    // unreadable.
    throw ConfigFileUnreadable(raw.error);
  }
  // Starts from defaults, so a setting deleted from the file goes back to its default, unlike in
  // load. The new record is finished before it is put in place, and those holding the old one keep
  // a consistent view.
  auto fresh = std::make_shared<AppConfig>();
  apply_dict(*fresh, data);
  EnvLookup e = env();
  apply_env_overrides(*fresh, e);
  apply_env_platforms(*fresh, e);
  apply_derived_defaults(*fresh, data_dir_);
  {
    std::lock_guard lk(lock_);
    config_ = fresh;
  }
  synced_ = to_json(*fresh);
  return fresh;
}

// The first entry of the platform; where there may be several, the lookup by id tells them apart.
// The pointer leads into the live record and ends with a change to the list or a reload. Null
// means none was found.
ChatPlatformConfig* ConfigManager::get_chat_platform(std::string_view platform) {
  for (auto& cp : config().chat_platforms) {
    if (cp.platform == platform) return &cp;
  }
  return nullptr;
}

ChatPlatformConfig* ConfigManager::get_chat_platform_by_id(std::string_view platform_id) {
  for (auto& cp : config().chat_platforms) {
    if (cp.id == platform_id) return &cp;
  }
  return nullptr;
}

// Returns copies, so the caller can go through them while the live list changes. Edits made to
// them do not reach the configuration.
std::vector<ChatPlatformConfig> ConfigManager::get_enabled_platforms() const {
  std::vector<ChatPlatformConfig> out;
  auto cfg = config_ptr();
  for (const auto& cp : cfg->chat_platforms) {
    if (cp.enabled) out.push_back(cp);
  }
  return out;
}

void ConfigManager::auto_platform_id(ChatPlatformConfig& cp) {
  core::auto_platform_id(cp, config().chat_platforms);
}

// Changes the live record in place and then saves. Unknown fields and unfit values are passed over
// without a message, and saving happens even when nothing applied. update_executor works in the
// same way.
AppConfig& ConfigManager::update_llm(const Json& fields) {
  AppConfig& cfg = config();
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) set_field(cfg.llm, it.key(), it.value());
  }
  save();
  return cfg;
}

AppConfig& ConfigManager::update_executor(const Json& fields) {
  AppConfig& cfg = config();
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) set_field(cfg.executor, it.key(), it.value());
  }
  save();
  return cfg;
}

// The settings in use, environment values included, with a merely derived memory path shown as "".
// An unreadable file counts as an empty one. Export and import both start from this view, so they
// agree on what counts as a difference.
Json ConfigManager::held_settings() const {
  Json cfg = to_json(*config_ptr());
  RawRead raw = read_raw();
  keep_file_values_for_derived(cfg, raw.object.value_or(Json::object()), data_dir_);
  return cfg;
}

bool ConfigManager::inside_home(const std::string& path) const {
  const std::filesystem::path given(path);
  // A relative path is refused because its meaning depends on the folder the process runs in.
  if (path.empty() || !given.is_absolute()) return false;
  std::error_code ec;
  std::filesystem::path home = std::filesystem::weakly_canonical(config_dir_, ec);
  if (ec) home = config_dir_.lexically_normal();
  std::filesystem::path where = std::filesystem::weakly_canonical(given, ec);
  if (ec) where = given.lexically_normal();
  auto h = home.begin();
  auto w = where.begin();
  for (; h != home.end(); ++h, ++w) {
    if (h->empty()) continue;  // a trailing separator
    // Compared part by part and not as text: with a home of /u/app, the path /u/app2/x shares its
    // first letters but differs in its second name.
    if (w == where.end() || *h != *w) return false;
  }
  return w != where.end();
}

Json ConfigManager::export_config(bool include_secrets) const {
  Json cfg = held_settings();
  // Masks a copy made for the export; the live record keeps its values.
  if (!include_secrets) mask_credentials(cfg);
  Json out = Json::object();
  // The details about the export sit beside "config", and the import reads just what is under
  // "config", so they are not taken for settings.
  out["_meta"] = Json{{"version", "1.0"},
                      {"exported_at", local_iso_now()},
                      {"hostname", host_name()},
                      {"include_secrets", include_secrets}};
  out["config"] = std::move(cfg);
  return out;
}

// Removes from `incoming` what is bound to the home it came from and returns a list saying what
// was left out, why, and how to set it on purpose. It must run before the values are applied, as
// it edits the document and not the record. The two subjects are the path of the memory store and
// the network identity.
Json ConfigManager::leave_out_other_home(Json& incoming, const Json& held, bool overwrite) const {
  Json left_out = Json::array();
  const Json none = Json::object();
  // One setting out: an overwrite keeps this home's value, a merge leaves it alone.
  auto keep_own = [&](const std::string& section, const std::string& key) {
    Json& fields = incoming[section];
    const Json& own = held.contains(section) && held[section].is_object() ? held[section] : none;
    if (overwrite && own.contains(key))
      fields[key] = own[key];
    else
      fields.erase(key);
  };

  // The memory store: "" stands for this home's own; the path it stands for
  // in this home is the same setting; a path inside this home is taken.
  if (auto memory = incoming.find("memory"); memory != incoming.end() && memory->is_object()) {
    auto path = memory->find("db_path");
    if (path != memory->end() && path->is_string()) {
      const std::string given = path->get<std::string>();
      if (given == (data_dir_ / "memory.db").string()) {
        *path = "";
      } else if (!given.empty() && !inside_home(given)) {
        left_out.push_back(Json{
            {"key", "memory.db_path"},
            {"value", given},
            {"why", "the memory store " + given + " is outside this service's home (" + config_dir_.string() +
                        "): it is the store of the home the file came from, and this service keeps its own chats "
                        "in its own store"},
            {"how", "to use that store on purpose, POST /api/config/set {\"key\": \"memory.db_path\", \"value\": \"" +
                        given + "\"} and restart the service"}});
        keep_own("memory", "db_path");
      }
    }
  }

  // The network identity: its public id and private key go together. A file
  // without the key (exported without secrets: masked or absent) cannot move
  // the identity; the id alone would no longer match this home's key.
  if (auto comm = incoming.find("communication"); comm != incoming.end() && comm->is_object()) {
    const Json& own = held.contains("communication") && held["communication"].is_object() ? held["communication"] : none;
    auto differs = [&](const char* key) {
      // A field the incoming document does not carry is no difference. One it carries and this
      // home lacks is.
      return comm->contains(key) && (!own.contains(key) || own[key] != (*comm)[key]);
    };
    const Json& key = comm->contains("private_key") ? (*comm)["private_key"] : Json();
    const bool key_carried = key.is_string() && !key.get_ref<const std::string&>().empty() &&
                             !looks_masked(key.get_ref<const std::string&>());
    const Json& id = comm->contains("agent_id") ? (*comm)["agent_id"] : Json();
    const bool id_given = id.is_string() && !id.get_ref<const std::string&>().empty();
    const bool key_changes = key_carried && differs("private_key");
    // Left out when something would change and the pair is incomplete. A different id with a
    // masked key is refused; the same id with a masked key changes nothing and passes; a different
    // id with its real key is accepted.
    if ((differs("agent_id") || key_changes) && !(key_carried && id_given)) {
      const std::string why =
          key_carried ? "the file carries the network identity's private key without its id (agent_id), which "
                        "go together"
                      : "the file does not carry the network identity's private key (it was exported without "
                        "secrets), and an id without its key would not match this service's key";
      const std::string how =
          "this service keeps its own network identity; to move one, import a file exported with "
          "{\"include_secrets\": true}, which carries communication.agent_id and communication.private_key together";
      if (differs("agent_id")) {
        left_out.push_back(Json{{"key", "communication.agent_id"}, {"value", id}, {"why", why}, {"how", how}});
        keep_own("communication", "agent_id");
      }
      if (key_changes) {
        // The entry has no value, unlike the one for the id, so the private key does not appear in
        // the answer.
        left_out.push_back(Json{{"key", "communication.private_key"}, {"why", why}, {"how", how}});
        keep_own("communication", "private_key");
      }
    }
  }

  // An overwrite starts from defaults: what belongs to this home and the file
  // does not carry (no identity with its key, no store) stays this home's own.
  if (overwrite) {
    const Json& comm = incoming.contains("communication") ? incoming["communication"] : none;
    const bool identity_carried = comm.is_object() && comm.contains("agent_id") && comm["agent_id"].is_string() &&
                                  !comm["agent_id"].get_ref<const std::string&>().empty() &&
                                  comm.contains("private_key") && comm["private_key"].is_string() &&
                                  !comm["private_key"].get_ref<const std::string&>().empty() &&
                                  !looks_masked(comm["private_key"].get_ref<const std::string&>());
    // A file holding just {"llm": {...}} comes through here: the section is made and this home's
    // id and key are put into it, or nothing where this home has none.
    if (!identity_carried) {
      if (!incoming["communication"].is_object()) incoming["communication"] = Json::object();
      keep_own("communication", "agent_id");
      keep_own("communication", "private_key");
    }
    if (!incoming["memory"].is_object()) incoming["memory"] = Json::object();
    // An incoming "" counts as present and stays, as it stands for this home's own store.
    if (!incoming["memory"].contains("db_path")) keep_own("memory", "db_path");
  }
  return left_out;
}

// Takes an export or a bare settings object and applies it in one of two ways. An overwrite builds
// a new record from defaults and the document; a merge changes the live record field by field.
// Refusals return "ok" false before the record or the file is touched. `file_lock_` is held
// throughout, so a load or save on another thread cannot come between.
Json ConfigManager::import_config(const Json& data, bool overwrite) {
  std::lock_guard file_lk(file_lock_);
  const Json* cfg_data = nullptr;
  // A "config" key is taken as the wrapper of an export; without one the whole object is read as
  // settings. The name is not a setting itself, so the two forms do not clash.
  if (data.is_object() && data.contains("config")) {
    cfg_data = &data["config"];
  } else if (data.is_object()) {
    cfg_data = &data;
  } else {
    return Json{{"ok", false}, {"message", "Invalid config format"}};
  }
  if (!cfg_data->is_object()) return Json{{"ok", false}, {"message", "Config data must be a dict"}};
  // A file that holds none of the configuration's settings (an export nested
  // once more, another program's file) changes nothing; replacing with it
  // would put every default in place of the settings.
  bool recognised = false;
  for (auto it = cfg_data->begin(); it != cfg_data->end() && !recognised; ++it)
    recognised = is_app_config_key(it.key());
  if (!recognised) {
    // Keys beginning with "_" are the request's switches (`_overwrite`), not the file's.
    std::vector<std::string> keys;
    for (auto it = cfg_data->begin(); it != cfg_data->end(); ++it)
      if (!it.key().starts_with("_")) keys.push_back(it.key());
    const std::string found = keys.empty() ? "the file holds no settings"
                                           : "none of the file's keys (" + platform::text::join(keys, ", ") +
                                                 ") is a setting of the configuration";
    return Json{{"ok", false},
                {"message", "Nothing was imported: " + found +
                                ". An exported file holds the settings in \"config\" at its top level"}};
  }

  // Taken before anything changes, as it is the state the incoming values are compared with.
  const Json held = held_settings();
  Json incoming = *cfg_data;
  const Json left_out = leave_out_other_home(incoming, held, overwrite);

  Json changed = Json::array();
  if (overwrite) {
    // A misspelt zone would follow every time stamp and lock after the next start.
    if (auto tz = incoming.find("timezone"); tz != incoming.end() && !tz->is_null()) {
      // Null and "" pass, since they name no zone to check. Anything but text is refused, and so
      // is a name valid_zone does not know; the settings are still untouched at this point.
      if (!tz->is_string() || (!tz->get_ref<const std::string&>().empty() &&
                               !platform::time::valid_zone(tz->get_ref<const std::string&>())))
        return Json{{"ok", false},
                    {"message", "Unknown time zone " + tz->dump() + ": use an IANA zone name such as Europe/Berlin or UTC"}};
    }
    // An export made without secrets carries masks, never keys: keep the real ones.
    restore_credentials(incoming, to_json(*config_ptr()));
    auto fresh = std::make_shared<AppConfig>();
    apply_dict(*fresh, incoming);
    for (auto it = cfg_data->begin(); it != cfg_data->end(); ++it) changed.push_back(it.key());
    // Held just for the swap. The masks were restored from the old record before this, and the
    // guard ends with the block, before config() takes `lock_` again further down.
    std::lock_guard lk(lock_);
    config_ = fresh;
  } else {
    AppConfig& live = config();
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
      const std::string& section = it.key();
      // A merge looks at sections alone: the two lists and plain text settings are not objects and
      // are passed over, as are switches that begin with an underscore.
      if (section.starts_with("_") || !it.value().is_object()) continue;
      const Json none = Json::object();
      const Json& held_section = held.contains(section) && held[section].is_object() ? held[section] : none;
      with_section(live, section, [&](auto& rec) {
        for (auto f = it.value().begin(); f != it.value().end(); ++f) {
          // The generic lambda is compiled once for each section type, and decay_t gives the plain
          // record type whose table is searched.
          if (!find_field<std::decay_t<decltype(rec)>>(f.key())) continue;
          // A masked credential is skipped, so the key in use stays. Other fields may contain
          // stars as ordinary text.
          if (is_credential(section, f.key()) && f.value().is_string() &&
              looks_masked(f.value().get_ref<const std::string&>()))
            continue;
          // Compared with the setting as an export shows it (a derived value as the file holds it).
          if (held_section.contains(f.key()) && held_section[f.key()] == f.value()) continue;
          // The live value can differ from the exported form: for the memory path, `held` has ""
          // where the record has a full path. Both comparisons are needed so that an equal setting
          // is not listed as changed.
          if (field_json(rec, f.key()) == f.value()) continue;
          // Listed just when the value converted, as "section.field". An overwrite lists top-level
          // keys instead.
          if (set_field(rec, f.key(), f.value())) changed.push_back(section + "." + f.key());
        }
      });
    }
  }
  // The import may have brought an empty memory path or entries without ids. They are filled in
  // before saving, so the record is complete when it goes back into use.
  apply_derived_defaults(config(), data_dir_);
  save();
  std::string message = "Config imported (" + std::to_string(changed.size()) + " items changed)";
  Json answer = Json{{"ok", true}, {"message", message}, {"changed_keys", changed}};
  // The import still counts as successful: what was left out is added as a warning beside "ok",
  // with the full list under "left_out".
  if (!left_out.empty()) {
    std::vector<std::string> keys;
    for (const auto& one : left_out) keys.push_back(one["key"].get<std::string>());
    answer["left_out"] = left_out;
    answer["warning"] = "Not imported, as they belong to the home the file came from: " + platform::text::join(keys, ", ") +
                        ". This service keeps its own; left_out says why and how to set each on purpose.";
  }
  return answer;
}

}  // namespace corvane::core
