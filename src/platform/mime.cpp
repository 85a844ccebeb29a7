/*
 * Maps file names to MIME types and back through one constant table. A name is first reduced to a
 * lower-case extension, which is compared with the rows in turn; the reverse lookup scans the same
 * rows by type, so row order decides its answer. Nothing here is modified after start, so calls
 * share no changing state.
 */
#include "platform/mime.hpp"

#include <filesystem>

#include "platform/text.hpp"

namespace corvane::platform::mime {

namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Where a type has several extensions, the first row gives its usual one.
constexpr TypeRow kTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".csv", "text/csv"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar.gz", "application/gzip"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/opus"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".amr", "audio/amr"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".3gp", "video/3gpp"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

}  // namespace

std::string extension_of(std::string_view file_name) {
  const std::string name = text::ascii_lower(std::filesystem::path(file_name).filename().string());
  // The size test demands a stem: "a.tar.gz" has 8 characters and gives ".tar.gz", while the bare
  // name ".tar.gz" has 7, falls through and gives ".gz".
  if (name.size() > 7 && name.ends_with(".tar.gz")) return ".tar.gz";
  return std::filesystem::path(name).extension().string();
}

std::optional<std::string> known_type(std::string_view file_name) {
  const std::string ext = extension_of(file_name);
  // A name ending in a dot passes this check, since its extension is ".", but matches no row and
  // so has no known type either.
  if (ext.empty()) return std::nullopt;
  for (const auto& row : kTypes)
    if (row.extension == ext) return std::string(row.type);
  return std::nullopt;
}

std::string type_for(std::string_view file_name, std::string_view fallback) {
  return known_type(file_name).value_or(std::string(fallback));
}

// The first matching row wins: "image/jpeg" gives ".jpg", not ".jpeg", and "application/gzip"
// gives ".gz". Inserting a row above these can change the result.
std::string extension_for(std::string_view mime_type) {
  for (const auto& row : kTypes)
    if (row.type == mime_type) return std::string(row.extension);
  return {};
}

}  // namespace corvane::platform::mime
