// How an agent record maps to its row and back: the field table, the rights
// columns, the conversion of loosely typed values, and the enciphering of the
// platform credentials on disk (deciphered when read). Also the JSON <-> row
// helpers that every file of the registry shares.
#include "data/agent_storage.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <limits>

#include "core/number_text.hpp"
#include "data/agent_storage_detail.hpp"
#include "data/permissions.hpp"
#include "data/secret_cipher.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::data {

namespace {

// Turns whatever type a caller sent into field text: null becomes empty text, true becomes "True",
// 7 becomes "7", and floats, lists and objects become their JSON text. A JSON string is returned
// without quotes, which json_text would not do.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  return detail::json_text(v);
}

// Null, lists, objects and text that parse_int_text gives no number for yield `fallback`, so a bad
// value never throws here for those types. Flags count as 1 or 0, and a float loses its fraction:
// 2.9 becomes 2.
int int_of(const Json& v, int fallback) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int>();
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  if (v.is_string()) {
    auto n = core::parse_int_text(v.get<std::string>());
    // The range is checked before narrowing, so text such as "3000000000" gives the fallback
    // instead of a wrapped number.
    if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) return static_cast<int>(*n);
  }
  return fallback;
}

// Text that does not look like a token is taken as a plain credential and returned unchanged, so
// rows holding either form can be read. A token the cipher cannot decrypt becomes empty text: the
// ciphertext is not passed on as if it were the credential, and the result looks the same as a
// credential that was not set.
std::string plain_credential(const std::string& stored, SecretCipher& cipher) {
  if (!fernet::looks_like_token(stored)) return stored;
  auto plain = cipher.decrypt(stored);
  return plain ? *plain : std::string();
}

// The given cipher (a registry's); none given only where no registry is at
// hand (a folder mirror read on its own): the process's.
SecretCipher& resolve(SecretCipher* cipher, std::shared_ptr<SecretCipher>& keep) {
  // The default cipher is fetched only when none was given. `keep` then shares ownership of it, so
  // the caller's `keep` must outlive the returned reference.
  if (cipher) return *cipher;
  keep = default_secret_cipher();
  return *keep;
}

// Assigns field `name` of `rec` from a JSON value (texts, flags and overrides converted).
void assign_field(AgentConfig& rec, const std::string& name, const Json& v) {
  // Conversion waits until a text branch matches, so flags and overrides are not turned into text
  // first. A name with no branch below leaves the record unchanged without any error, so a new
  // field needs a branch here as well as entries in field_names and to_dict.
  auto t = [&] { return text_of(v); };
  if (name == "path") rec.path = t();
  else if (name == "id") rec.id = t();
  else if (name == "name") rec.name = t();
  else if (name == "description") rec.description = t();
  else if (name == "avatar_color") rec.avatar_color = t();
  else if (name == "avatar_emoji") rec.avatar_emoji = t();
  else if (name == "avatar_image") rec.avatar_image = t();
  else if (name == "execution_mode") rec.execution_mode = t();
  else if (name == "enabled") rec.enabled = detail::truthy(v);
  else if (name == "system") rec.system = detail::truthy(v);
  else if (name == "system_prompt") rec.system_prompt = t();
  else if (name == "model") rec.model = t();
  else if (name == "parent") rec.parent = t();
  else if (name == "platform") rec.platform = t();
  else if (name == "platform_token") rec.platform_token = t();
  else if (name == "platform_app_id") rec.platform_app_id = t();
  else if (name == "platform_app_secret") rec.platform_app_secret = t();
  else if (name == "model_id") rec.model_id = t();
  else if (name == "backup_model_ids") rec.backup_model_ids = t();
  else if (name == "perm_execution") rec.perm_execution = int_of(v, -1);
  else if (name == "perm_file_read") rec.perm_file_read = int_of(v, -1);
  else if (name == "perm_file_write") rec.perm_file_write = int_of(v, -1);
  else if (name == "perm_network") rec.perm_network = int_of(v, -1);
  else if (name == "perm_local_comm") rec.perm_local_comm = int_of(v, -1);
  else if (name == "perm_remote_comm") rec.perm_remote_comm = int_of(v, -1);
  else if (name == "work_dir") rec.work_dir = t();
  else if (name == "department") rec.department = t();
  else if (name == "enabled_tools") rec.enabled_tools = t();
  else if (name == "created_at") rec.created_at = t();
  else if (name == "updated_at") rec.updated_at = t();
}

}  // namespace

// ---- detail helpers ------------------------------------------------------------

namespace detail {

// For text only emptiness counts: "0" and "false" are both true, while the number 0, an empty list
// and an empty object are false.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::string json_text(const Json& v) { return platform::json::dumps(v, -1, false); }

// Types are narrowed to what SQLite stores, so a round trip through row_to_json does not restore
// them all: true comes back as the integer 1, and a list comes back as a string of JSON text that
// the reader must parse.
void bind_json(SQLite::Statement& st, int index, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: st.bind(index); break;
    case Json::value_t::boolean: st.bind(index, v.get<bool>() ? 1 : 0); break;
    case Json::value_t::number_integer: st.bind(index, static_cast<int64_t>(v.get<long long>())); break;
    case Json::value_t::number_unsigned: st.bind(index, static_cast<int64_t>(v.get<unsigned long long>())); break;
    case Json::value_t::number_float: st.bind(index, v.get<double>()); break;
    case Json::value_t::string: st.bind(index, v.get_ref<const std::string&>()); break;
    default: st.bind(index, json_text(v)); break;
  }
}

// Reads the row the statement stands on and does not step it, so the caller must have stepped to a
// row first. When two columns share a name, the later one wins; a join needs aliases to keep both.
Json row_to_json(SQLite::Statement& st) {
  Json row = Json::object();
  for (int i = 0; i < st.getColumnCount(); ++i) {
    SQLite::Column c = st.getColumn(i);
    std::string name = st.getColumnName(i);
    if (c.isNull()) row[name] = nullptr;
    else if (c.isInteger()) row[name] = c.getInt64();
    else if (c.isFloat()) row[name] = c.getDouble();
    else row[name] = c.getString();
  }
  return row;
}

std::string local_iso_now() { return platform::time::iso_local_naive(std::chrono::system_clock::now()); }

// The result refers into `map` or to `fallback` itself, so both must outlive its use, and a
// temporary passed as fallback would dangle. A key present with null returns that null, not the
// fallback.
const Json& value_or(const Json& map, const char* key, const Json& fallback) {
  if (map.is_object()) {
    auto it = map.find(key);
    if (it != map.end()) return *it;
  }
  return fallback;
}

// Blanks are stripped only for the alias test. Any other path comes back exactly as given, so " 7
// " keeps its blanks and is a different key from "7".
std::string owner_key(const std::string& agent_path) {
  return is_main_agent_alias(platform::text::strip(agent_path)) ? std::string(kMainAgentPath) : agent_path;
}

}  // namespace detail

// ---- AgentConfig ---------------------------------------------------------------

const std::vector<std::string>& AgentConfig::field_names() {
  // from_fields and from_db_row walk this list, so a field left out of it is not loaded by either,
  // even when assign_field has a branch for it.
  static const std::vector<std::string> names = {
      "path", "id", "name", "description", "avatar_color", "avatar_emoji", "avatar_image",
      "execution_mode", "enabled", "system", "system_prompt", "model", "parent", "platform",
      "platform_token", "platform_app_id", "platform_app_secret", "model_id", "backup_model_ids",
      "perm_execution", "perm_file_read", "perm_file_write", "perm_network", "perm_local_comm",
      "perm_remote_comm", "work_dir", "department", "enabled_tools", "created_at", "updated_at"};
  return names;
}

// The credentials appear here as the record holds them, which after from_db_row or from_json means
// deciphered. Use to_db_row for anything that goes to disk.
Json AgentConfig::to_dict() const {
  Json d = Json::object();
  d["path"] = path;
  d["id"] = id;
  d["name"] = name;
  d["description"] = description;
  d["avatar_color"] = avatar_color;
  d["avatar_emoji"] = avatar_emoji;
  d["avatar_image"] = avatar_image;
  d["execution_mode"] = execution_mode;
  d["enabled"] = enabled;
  d["system"] = system;
  d["system_prompt"] = system_prompt;
  d["model"] = model;
  d["parent"] = parent;
  d["platform"] = platform;
  d["platform_token"] = platform_token;
  d["platform_app_id"] = platform_app_id;
  d["platform_app_secret"] = platform_app_secret;
  d["model_id"] = model_id;
  d["backup_model_ids"] = backup_model_ids;
  d["perm_execution"] = perm_execution;
  d["perm_file_read"] = perm_file_read;
  d["perm_file_write"] = perm_file_write;
  d["perm_network"] = perm_network;
  d["perm_local_comm"] = perm_local_comm;
  d["perm_remote_comm"] = perm_remote_comm;
  d["work_dir"] = work_dir;
  d["department"] = department;
  d["enabled_tools"] = enabled_tools;
  d["created_at"] = created_at;
  d["updated_at"] = updated_at;
  return d;
}

// Enciphers in the copy made by to_dict, so the record itself keeps its readable credentials and
// stays usable after a save.
Json AgentConfig::to_db_row(SecretCipher* cipher) const {
  std::shared_ptr<SecretCipher> keep;
  Json d = to_dict();
  for (const char* key : {"platform_token", "platform_app_secret"}) {
    const auto& v = d[key].get_ref<const std::string&>();
    // Empty credentials stay empty, and a value that already looks like a token is left alone,
    // since enciphering it again would make one decryption yield a token instead of the
    // credential.
    if (!v.empty() && !fernet::looks_like_token(v)) d[key] = resolve(cipher, keep).encrypt(v);
  }
  return d;
}

// Absent keys keep the defaults of AgentConfig, whereas a key present with null is converted: text
// becomes empty, a flag false, an override -1. Credentials are copied as given, without
// deciphering.
AgentConfig AgentConfig::from_fields(const Json& fields) {
  AgentConfig rec;
  if (!fields.is_object()) return rec;
  for (const auto& name : field_names()) {
    auto it = fields.find(name);
    if (it != fields.end()) assign_field(rec, name, *it);
  }
  return rec;
}

// A missing column is read as empty text instead of keeping the member's default, so a row without
// `enabled` gives a disabled agent, where from_json would give an enabled one.
AgentConfig AgentConfig::from_db_row(const Json& row, SecretCipher* cipher) {
  AgentConfig rec;
  // Static because value_or hands back a reference to it.
  static const Json kEmpty = "";
  for (const auto& name : field_names()) {
    if (name == "department") continue;  // no such column: always empty when read
    const Json& v = detail::value_or(row, name.c_str(), kEmpty);
    assign_field(rec, name, v);
  }
  std::shared_ptr<SecretCipher> keep;
  // The token test comes before resolve so that the default cipher is not fetched for a record
  // whose credentials are plain or empty.
  if (!rec.platform_token.empty() && fernet::looks_like_token(rec.platform_token)) {
    rec.platform_token = plain_credential(rec.platform_token, resolve(cipher, keep));
  }
  if (!rec.platform_app_secret.empty() && fernet::looks_like_token(rec.platform_app_secret)) {
    rec.platform_app_secret = plain_credential(rec.platform_app_secret, resolve(cipher, keep));
  }
  return rec;
}

// The path comes from the argument, and a "path" key in `data` is ignored. With path "7" and an
// empty object the result is named "7", in "sandbox" mode, enabled and not a system agent.
// Permission overrides, `department` and `enabled_tools` are not read from `data` and keep their
// defaults.
AgentConfig AgentConfig::from_json(std::string_view path, const Json& data, SecretCipher* cipher) {
  AgentConfig rec;
  rec.path = std::string(path);
  static const Json kNull = nullptr;
  // Must be asked before each data[...] below: indexing a const Json by a key it lacks is
  // undefined behaviour, not a null.
  auto has = [&](const char* k) { return data.is_object() && data.contains(k); };
  rec.name = has("name") ? text_of(data["name"]) : rec.path;
  rec.execution_mode = has("execution_mode") ? text_of(data["execution_mode"]) : "sandbox";
  rec.enabled = has("enabled") ? detail::truthy(data["enabled"]) : true;
  rec.system = has("system") ? detail::truthy(data["system"]) : false;
  for (const char* key : {"id", "description", "avatar_color", "avatar_emoji", "avatar_image",
                          "system_prompt", "model", "parent", "platform", "platform_token",
                          "platform_app_id", "platform_app_secret", "model_id", "work_dir",
                          "created_at", "updated_at"}) {
    if (has(key)) assign_field(rec, key, data[key]);
  }
  // Accepts a real list as well as text that already holds one: the list is written as JSON text,
  // while the text is kept without a second layer of quotes.
  if (has("backup_model_ids")) {
    const Json& b = data["backup_model_ids"];
    rec.backup_model_ids = b.is_array() ? detail::json_text(b) : text_of(b);
  }
  std::shared_ptr<SecretCipher> keep;
  if (fernet::looks_like_token(rec.platform_token)) {
    rec.platform_token = plain_credential(rec.platform_token, resolve(cipher, keep));
  }
  if (fernet::looks_like_token(rec.platform_app_secret)) {
    rec.platform_app_secret = plain_credential(rec.platform_app_secret, resolve(cipher, keep));
  }
  return rec;
}

namespace {

// The override column of a capability in a record, const or not.
template <class Record>
auto* perm_column(Record& rec, std::string_view capability) {
  // Carries the pointer type, int* or const int* by the constness of the record. All returns must
  // deduce the same type, which a bare nullptr would break.
  decltype(&rec.perm_execution) none = nullptr;
  if (capability == "execution") return &rec.perm_execution;
  if (capability == "file_read") return &rec.perm_file_read;
  if (capability == "file_write") return &rec.perm_file_write;
  if (capability == "network") return &rec.perm_network;
  if (capability == "local_comm") return &rec.perm_local_comm;
  if (capability == "remote_comm") return &rec.perm_remote_comm;
  return none;
}

}  // namespace

// Nothing means the capability name is unknown. A known capability whose stored value is -1 still
// returns -1, so callers must tell the two apart.
std::optional<int> AgentConfig::perm(std::string_view capability) const {
  if (const int* slot = perm_column(*this, capability)) return *slot;
  return std::nullopt;
}

// Points into this record, so writing through it changes the override directly and the pointer
// lasts only as long as the record. It is null for an unknown capability; check before writing.
int* AgentConfig::perm_slot(std::string_view capability) { return perm_column(*this, capability); }

// Applies the same test as to_db_row, for a credential stored on its own, but with this registry's
// cipher.
std::string AgentStorage::to_stored_credential(const std::string& value) const {
  if (value.empty() || fernet::looks_like_token(value)) return value;
  return cipher().encrypt(value);
}

}  // namespace corvane::data
