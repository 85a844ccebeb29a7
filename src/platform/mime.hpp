#pragma once
// The one table of file types by extension, and its reverse.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::mime {

inline constexpr std::string_view kUnknownType = "application/octet-stream";

// The extension a name is typed by: the last one of its file name, ASCII
// letters lower-cased, with its dot (".tar.gz" counts as one). Empty for a
// name without one (a leading dot alone, as in ".bashrc", is none).
std::string extension_of(std::string_view file_name);

// The type of a file name by its extension; nothing for one the table does
// not know.
std::optional<std::string> known_type(std::string_view file_name);
// The same, with `fallback` for an unknown extension.
std::string type_for(std::string_view file_name, std::string_view fallback = kUnknownType);

// The usual extension (with its dot) of a MIME type, matched exactly as
// written; empty for a type the table does not know.
std::string extension_for(std::string_view mime_type);

}  // namespace corvane::platform::mime
