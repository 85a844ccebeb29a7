#include "tools/email/email_access.hpp"

#include "platform/text.hpp"
#include "tools/office/office_common.hpp"
#include "tools/tool_params.hpp"

namespace corvane::tools::email {

namespace {

namespace text = platform::text;

// The attachment list as the send action reads it; nothing when it is absent
// or malformed (the send action reports that itself).
std::optional<Json> attachment_list(const Json& params) {
  auto it = params.find("attachments");
  if (it == params.end() || it->is_null()) return std::nullopt;
  Json list = *it;
  if (it->is_string()) {
    if (it->get<std::string>().empty()) return std::nullopt;
    auto parsed = platform::json::parse(it->get<std::string>());
    if (!parsed) return std::nullopt;
    list = *parsed;
  }
  if (!list.is_array()) return std::nullopt;
  return list;
}

}  // namespace

std::optional<std::string> caller_refusal(Json& params, const SkillCall& call, std::vector<OpenedFilePtr>& opened) {
  if (!params.is_object()) return std::nullopt;
  const std::string action = text::ascii_lower(text::strip(tool_params::text(params, "action")));
  // Saved settings decide where every agent's mail goes: saving them needs
  // what sending needs.
  const bool saving = action == "config_save" || action == "save";
  if (action != "send" && action != "test" && !saving) return std::nullopt;
  try {
    if (call.check_permission && !call.check_permission("network"))
      return std::string(saving ? "[Permission] Current Agent has no network permission, cannot save e-mail settings"
                                : "[Permission] Current Agent has no network permission, cannot send e-mail");
    if (saving) return std::nullopt;
    auto list = attachment_list(params);
    if (!list) return std::nullopt;
    Json checked = Json::array();
    for (const auto& item : *list) {
      // A path, or {"path": ..., "name": ...} naming the file as the mail shows it.
      const Json* given = &item;
      std::string shown_name;
      if (item.is_object()) {
        auto p = item.find("path");
        if (p == item.end() || !p->is_string())
          return std::string("Each attachment is a file path or {\"path\": ..., \"name\": ...}; one has no path");
        given = &*p;
        shown_name = tool_params::text(item, "name");
      } else if (!item.is_string()) {
        return std::string("Each attachment is a file path or {\"path\": ..., \"name\": ...}");
      }
      const std::string written = given->get<std::string>();
      const std::filesystem::path path = office::expand_path(written, call);
      office::ModelFile file = office::checked_open(call, path, written);
      if (file.refusal) return file.refusal;
      if (!file.file) {
        // Nothing opened (missing, unreadable): the send names it and stops.
        checked.push_back(path.string());
        continue;
      }
      if (text::strip(shown_name).empty()) shown_name = path.filename().string();
      checked.push_back(Json{{"path", file.file->fd_path().string()}, {"name", shown_name}});
      opened.push_back(file.file);
    }
    params["attachments"] = std::move(checked);
  } catch (const std::exception& e) {
    return "[Permission] Permission check failed, e-mail not sent: " + std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace corvane::tools::email
