#pragma once
// Text of a file a user attached to a chat message, for the model to read:
// text and source files decoded (UTF-8, else GBK, else Latin-1), PDFs through
// `pdftotext` or the built-in PDF reader, workbooks and Word documents
// through the document readers, short bracketed markers for images and for
// whatever cannot be read. Never fails on a bad file.
//
// Blocking (child process, document parsing): call it through offload.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::chat {

inline constexpr std::size_t kAttachmentTextLimit = 50000;  // code points
inline constexpr std::size_t kAttachmentSheetRows = 500;

// `runner` runs `pdftotext`; null: the real process runner.
std::string extract_text_from_file(const std::string& file_name, const std::string& mime_type,
                                    std::string_view data, platform::CommandRunner* runner = nullptr);

// One attached file's part of the turn's message: "--- File: <name> ---",
// "File path: <stored path>" when it was stored, then its text.
std::string attachment_entry(const std::string& name, const std::string& stored_path, const std::string& text);

// The message with the attached files' entries after it, under
// "[attachmentContent]"; the message unchanged when there is none.
std::string with_attachment_text(std::string message, const std::vector<std::string>& entries);

// Strict decoding of text bytes: UTF-8, else GBK, else Latin-1 (accepts anything).
std::string decode_text_bytes(std::string_view data);

}  // namespace corvane::chat
