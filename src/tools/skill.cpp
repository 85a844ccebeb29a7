/*
 * Turns a skill's declared parameters into the JSON shown to models and listings, and checks
 * incoming arguments against the same declarations. Validation works in two passes over one
 * object: the first fills defaults and tests for missing or disallowed values, the second converts
 * texts to the declared type. It has to run before a skill executes, because it changes the
 * arguments in place and the skill reads them afterwards. The schema and listing builders only
 * read the declaration.
 */
#include "tools/skill.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/text.hpp"

namespace corvane::tools {

namespace text = platform::text;

Json SkillParameter::to_dict() const {
  Json d = Json::object();
  d["name"] = name;
  d["type"] = type;
  d["description"] = description;
  d["required"] = required;
  // Left out when unset, so a declared null default stays distinguishable from no default.
  if (default_value) d["default"] = *default_value;
  if (has_enum()) d["enum"] = *enum_values;
  return d;
}

Json SkillResult::to_dict() const {
  Json d = Json::object();
  d["success"] = success;
  d["data"] = data;
  d["message"] = message;
  d["error"] = error;
  d["output"] = output;
  d["files"] = files;
  // Readers can rely on an object here even if a skill overwrote the field with null or a list.
  d["metadata"] = metadata.is_object() ? metadata : Json::object();
  return d;
}

std::string SkillResult::to_json() const { return platform::json::dumps(to_dict(), 2, false); }

namespace {

// Whole number as Python's int() reads a text: blanks around, optional sign, digits.
std::optional<long long> parse_int(const std::string& raw) {
  std::string s = text::strip(raw);
  if (s.empty()) return std::nullopt;
  // Skips one sign; a lone "+" or "-" then has no digits left and is refused below.
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // With only digits left, strtoll consumes the whole text, so its end pointer needs no check.
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // Text beyond the 64-bit range, such as "9223372036854775808", is refused instead of being
  // clamped to the limit.
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<double> parse_float(const std::string& raw) {
  std::string s = text::strip(raw);
  // strtod would read "0x10" as 16, so a text with an x is refused up front.
  if (s.empty() || s.find_first_of("xX") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The number must span the whole text: "1e3" gives 1000, while "1.5kg" gives nothing.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Stops at the first problem, by which time defaults of earlier parameters may already be in
// params. Undeclared names are left untouched.
ParamCheck Skill::validate_params(Json& params) const {
  if (!params.is_object()) params = Json::object();
  for (const auto& p : parameters) {
    if (!params.contains(p.name)) {
      if (p.default_value) {
        // A default goes through the enum test and the conversion below like a value the caller
        // sent.
        params[p.name] = *p.default_value;
      } else if (p.required) {
        return {false, "Missing required parameter: " + p.name};
      }
    }
    if (params.contains(p.name) && p.has_enum()) {
      const Json& value = params[p.name];
      bool found = false;
      for (const auto& e : *p.enum_values) {
        // Compared as text and before any conversion: with "1" and "2" allowed, "1" passes but the
        // number 1 does not.
        if (value == Json(e)) {
          found = true;
          break;
        }
      }
      if (!found) {
        Json list = *p.enum_values;
        return {false, "Parameter " + p.name + " has an invalid value; allowed: " + platform::json::repr(list)};
      }
    }
  }
  for (auto it = params.begin(); it != params.end(); ++it) {
    Json& value = it.value();
    // Null and "" stay as they are, so an empty text for a boolean does not become false.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    const SkillParameter* decl = nullptr;
    for (const auto& p : parameters) {
      if (p.name == it.key()) {
        decl = &p;
        break;
      }
    }
    if (!decl || !value.is_string()) continue;
    const std::string s = value.get<std::string>();
    if (decl->type == "integer") {
      // Text that does not parse stays text: " 42 " becomes 42, "42x" reaches the skill unchanged.
      if (auto v = parse_int(s)) value = *v;
    } else if (decl->type == "float") {
      if (auto v = parse_float(s)) value = *v;
    } else if (decl->type == "boolean") {
      std::string l = text::lower(s);
      // Unlike the numbers, a boolean text is converted in any case: "Yes" gives true, and "off"
      // or an unknown word gives false.
      value = (l == "true" || l == "1" || l == "yes" || l == "on");
    }
  }
  return {true, ""};
}

Json Skill::get_schema() const {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : parameters) {
    Json prop = Json::object();
    prop["type"] = p.type;
    prop["description"] = p.description;
    if (p.has_enum()) prop["enum"] = *p.enum_values;
    if (p.default_value) prop["default"] = *p.default_value;
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  params["required"] = std::move(required);
  Json fn = Json::object();
  fn["name"] = name;
  fn["description"] = description;
  fn["parameters"] = std::move(params);
  Json schema = Json::object();
  schema["type"] = "function";
  schema["function"] = std::move(fn);
  return schema;
}

Json Skill::to_skill_info() const {
  Json info = Json::object();
  info["name"] = name;
  info["description"] = description;
  info["category"] = category;
  Json ps = Json::array();
  for (const auto& p : parameters) ps.push_back(p.to_dict());
  info["parameters"] = std::move(ps);
  info["dangerous"] = dangerous;
  return info;
}

}  // namespace corvane::tools
