/*
 * Decides whether session ids, attachments and task plans may enter the chat runtime, and looks up
 * agents for it. The checks return nullopt for accepted input, or a sentence meant for the client.
 * The two agent lookups are coroutines that run the caller's function on the worker pool. The
 * attachment checks build on each other: presence of data comes first, then count, encoding and
 * total size.
 */
#include "chat/input_limits.hpp"

#include "core/one_line.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"

namespace corvane::chat {

bool valid_session_id(std::string_view sid) { return !session_id_problem(sid); }

std::optional<std::string> session_id_problem(std::string_view sid) {
  if (sid.empty()) return "session id is empty";
  if (sid.size() > kMaxSessionIdLength)
    return "session id is too long (at most " + std::to_string(kMaxSessionIdLength) + " characters)";
  // The bytes are read as unsigned so that the bytes of non-ASCII UTF-8 text, 0x80 and up, pass;
  // as negative signed chars they would compare below 0x20 and be refused.
  for (unsigned char c : sid)
    if (c <= 0x20 || c == 0x7F) return "session id may not hold blanks or control characters";
  return std::nullopt;
}

// Both parameters are taken by value: the coroutine frame keeps them alive while the worker runs
// the lambda, which holds only references to them.
platform::Task<bool> known_agent_off_loop(std::string agent_path,
                                          std::function<std::optional<Json>(const std::string&)> read_agent_config) {
  if (agent_path == "1" || !read_agent_config) co_return true;
  auto lookup = [&agent_path, &read_agent_config] { return read_agent_config(agent_path).has_value(); };
  co_return co_await platform::offload(lookup);
}

platform::Task<std::optional<Json>> read_agent_off_loop(
    std::string agent_path, std::function<std::optional<Json>(const std::string&)> read_agent_config) {
  // Without a lookup function there is no record to give, even for "1", whereas
  // known_agent_off_loop accepts every path in that case.
  if (!read_agent_config) co_return std::nullopt;
  auto lookup = [&agent_path, &read_agent_config] { return read_agent_config(agent_path); };
  co_return co_await platform::offload(lookup);
}

bool valid_base64(std::string_view data) {
  // Malformed text and text that decodes to nothing both end up as 0 and are refused; "QQ=="
  // decodes to one byte and passes.
  return platform::base64::decoded_size(data, {.skip_space = true}).value_or(0) > 0;
}

std::string shown_attachment_name(std::string_view name) { return core::shown_file_name(name); }

std::optional<std::string> attachment_without_data(const Json& images, const Json& files) {
  for (const Json* list : {&images, &files}) {
    // A list that is not an array, such as null, counts as having no attachments.
    if (!list->is_array()) continue;
    for (const auto& item : *list) {
      const Json& data = platform::json::member(item, "data");
      if (data.is_string() && !data.get_ref<const std::string&>().empty()) continue;
      std::string name = shown_attachment_name(platform::json::string_or(item, "name"));
      if (name.empty()) name = list == &images ? "image" : "file";
      return "attachment '" + std::string(platform::text::head(name, 100)) +
             "' carries no data: send its bytes in base64 in \"data\"";
    }
  }
  return std::nullopt;
}

std::optional<std::string> attachments_problem(const Json& images, const Json& files) {
  // Must run first: it ensures that each entry's "data" is a non-empty string, and get_ref below
  // throws on any other type.
  if (auto missing = attachment_without_data(images, files)) return missing;
  std::size_t count = 0, bytes = 0;
  for (const Json* list : {&images, &files}) {
    if (!list->is_array()) continue;
    count += list->size();
    // The count runs across both lists, so 15 images and 6 files make 21 and are refused before
    // any file is decoded.
    if (count > kMaxAttachments)
      return "too many attachments (at most " + std::to_string(kMaxAttachments) + " per message)";
    for (const auto& item : *list) {
      const std::string name = platform::json::string_or(item, "name", "attachment");
      const Json& data = platform::json::member(item, "data");
      if (!valid_base64(data.get_ref<const std::string&>()))
        return "attachment '" + std::string(platform::text::head(shown_attachment_name(name), 100)) +
               "' is not valid base64 data";
      // An estimate from the text length that also counts padding and blanks: the 8 characters of
      // "QUJDRA==" add 6, though they decode to 4 bytes.
      bytes += data.get_ref<const std::string&>().size() / 4 * 3;
    }
  }
  if (bytes > kMaxAttachmentBytes)
    return "attachments are too large (at most " + std::to_string(kMaxAttachmentBytes / (1024 * 1024)) +
           " MB per message)";
  return std::nullopt;
}

std::optional<std::string> task_plan_problem(const Json& tasks) {
  // The count comes first, which spares serializing an overlong list. A value that is not an array
  // is bounded by its JSON size alone.
  if (tasks.is_array() && tasks.size() > kMaxTaskPlanItems)
    return "task plan is too long (at most " + std::to_string(kMaxTaskPlanItems) + " items)";
  if (platform::json::dumps_compact(tasks).size() > kMaxTaskPlanBytes)
    return "task plan is too large (at most " + std::to_string(kMaxTaskPlanBytes / 1024) + " KB)";
  return std::nullopt;
}

}  // namespace corvane::chat
