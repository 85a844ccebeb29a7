#include "tools/shown_arguments.hpp"

#include "core/config.hpp"

namespace corvane::tools {
namespace {

constexpr const char* kMask = "****";

bool takes_credentials(std::string_view tool) {
  return tool == "workflow" || tool == "email" || tool == "admin-api";
}

bool credential_key(std::string_view key) {
  for (const auto& f : core::credential_fields())
    if (f.key == key) return true;
  return false;
}

void mask_key(Json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
    *it = kMask;
}

// Masks every credential key of the configuration, at any depth (a body may
// carry a section, a list entry or a whole configuration).
void mask_credential_keys(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (credential_key(it.key()) && !it.value().is_null() && !it.value().is_object() && !it.value().is_array()) {
        if (!(it.value().is_string() && it.value().get_ref<const std::string&>().empty())) it.value() = kMask;
      } else {
        mask_credential_keys(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask_credential_keys(item);
  }
}

}  // namespace

Json shown_tool_arguments(std::string_view tool, const Json& args) {
  if (!takes_credentials(tool) || !args.is_object()) return args;
  Json shown = args;
  if (tool == "workflow") {
    mask_key(shown, "secret_value");
  } else if (tool == "email") {
    mask_key(shown, "smtp_password");
    mask_key(shown, "password");
  } else {
    // admin-api: the body, as an object or as its text.
    auto body = shown.find("body");
    if (body == shown.end()) return shown;
    Json parsed = *body;
    const bool as_text = body->is_string();
    if (as_text) {
      auto read = platform::json::parse(body->get<std::string>());
      if (!read) {
        // Unreadable text could still hold a credential: it is not shown.
        *body = kMask;
        return shown;
      }
      parsed = std::move(*read);
    }
    mask_credential_keys(parsed);
    // A secret's value, on the secret routes.
    const std::string path = platform::json::text_of(shown, "path", "");
    if (path.find("/api/secrets") != std::string::npos && parsed.is_object()) mask_key(parsed, "value");
    *body = as_text ? Json(platform::json::dumps(parsed, -1, false)) : parsed;
  }
  return shown;
}

std::string shown_tool_arguments_text(std::string_view tool, const Json& args, const std::string& args_text) {
  if (!takes_credentials(tool)) return args_text;
  if (!args.is_object() || args.contains("raw_input")) return "{\"arguments\": \"not shown: they may hold a credential\"}";
  return platform::json::dumps(shown_tool_arguments(tool, args), -1, false);
}

}  // namespace corvane::tools
