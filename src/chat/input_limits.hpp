#pragma once
// Bounds on what one request may hand the chat runtime: session ids, the
// attachments of a message and the size of a task plan. Each check returns
// the client-facing reason when the input is refused.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/json.hpp"

namespace corvane::chat {

// Session ids name rows, locks and queues: "web_<hex>", "tg_-100123", ...
inline constexpr std::size_t kMaxSessionIdLength = 128;
// Not empty, at most kMaxSessionIdLength bytes, no blanks or control characters.
bool valid_session_id(std::string_view sid);
// nullopt for an acceptable id, else why it is refused.
std::optional<std::string> session_id_problem(std::string_view sid);

// The main agent "1" always; another path when the registry has its record
// (no lookup function: every path). The registry is a database, so the
// lookup runs on the worker pool; read_agent_off_loop gives the record.
platform::Task<bool> known_agent_off_loop(std::string agent_path,
                                          std::function<std::optional<Json>(const std::string&)> read_agent_config);
platform::Task<std::optional<Json>> read_agent_off_loop(
    std::string agent_path, std::function<std::optional<Json>(const std::string&)> read_agent_config);

// Images and files of one message.
inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::size_t kMaxAttachmentBytes = 40u * 1024 * 1024;  // decoded, all together
// Strict standard base64 (blanks and line breaks allowed, padding only at the
// end) that decodes to at least one byte.
bool valid_base64(std::string_view data);
// Checks count, encoding and total size of the "images" and "files" lists,
// and that each entry carries its data (attachment_without_data).
std::optional<std::string> attachments_problem(const Json& images, const Json& files);
// The refusal of the first entry of the lists that carries no data (none,
// an empty text, or an entry that is no object), naming it: such an entry
// would store nothing, yet be listed with its message.
std::optional<std::string> attachment_without_data(const Json& images, const Json& files);

// An attachment's name as it is shown and kept with its message
// (core::shown_file_name: without direction controls, control characters and
// line breaks becoming one blank; the stored file's own name drops them too).
std::string shown_attachment_name(std::string_view name);

// A task plan kept per agent or session.
inline constexpr std::size_t kMaxTaskPlanItems = 200;
inline constexpr std::size_t kMaxTaskPlanBytes = 256u * 1024;  // its JSON text
std::optional<std::string> task_plan_problem(const Json& tasks);

}  // namespace corvane::chat
