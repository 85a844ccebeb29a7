/*
 * Turns the bytes of an attached file into text and joins such texts to a chat message.
 * extract_text_from_file picks a reader by name ending or MIME type, the first match winning; the
 * reader gives back text cut to kAttachmentTextLimit or a bracketed marker. Readers that open
 * files by path work on a TempCopy, and their std::exceptions end in a marker. attachment_entry
 * and with_attachment_text then wrap the results for the model.
 */
#include "chat/attachment_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "data/doc_reader_detail.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/office/docx_skills.hpp"

namespace corvane::chat {

namespace text = platform::text;
namespace fs = std::filesystem;

namespace {

// Compared with the lower-cased file name, so new entries must be lower case. This list is tried
// before any MIME type: an .svg sent as image/svg+xml is read as text, not answered with the image
// marker.
const char* const kTextEndings[] = {
    // plain text
    ".txt", ".md", ".csv", ".tsv", ".log", ".ini", ".cfg", ".conf", ".toml", ".yaml", ".yml", ".env", ".sh",
    ".bash", ".zsh", ".fish", ".bat", ".cmd", ".ps1",
    // source code
    ".py", ".js", ".ts", ".jsx", ".tsx", ".java", ".c", ".cpp", ".h", ".hpp", ".cs", ".go", ".rs", ".rb", ".php",
    ".swift", ".kt", ".scala", ".r", ".lua", ".sql", ".vim", ".el",
    // markup
    ".html", ".htm", ".xml", ".svg", ".css", ".scss", ".less",
    // data
    ".json", ".jsonl"};
const char* const kImageEndings[] = {".bmp", ".gif", ".ico", ".jpg", ".jpeg", ".png", ".webp"};

template <std::size_t N>
bool ends_with_any(const std::string& lower_name, const char* const (&endings)[N]) {
  for (auto* e : endings)
    if (text::ends_with(lower_name, e)) return true;
  return false;
}

std::string cut(std::string_view s) { return text::truncate(s, kAttachmentTextLimit); }

// Strict conversion through an ICU converter; nullopt on any invalid sequence.
std::optional<std::string> icu_decode(const char* charset, std::string_view data) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(charset, &status), ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  // By default ICU replaces bad bytes and reports success. The STOP callback makes them an error,
  // which is what lets decode_text_bytes move on to the next charset.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Two UTF-16 units per input byte and two spare, so 3 bytes get room for 8 units. Too small a
  // buffer would be an ICU error and look like a failed decoding.
  std::vector<UChar> wide(data.size() * 2 + 2);
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), data.data(),
                            static_cast<int32_t>(data.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair needs 4 for its two
  // units, so the text fits. With n = 2 the buffer has 10 bytes; two Chinese characters fill 6,
  // and the resize below drops the rest.
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The bytes in a private temporary file (the readers open files by path):
// 0600 in a 0700 folder of its own, so no other user reads the attachment.
class TempCopy {
 public:
  TempCopy(std::string_view data, const std::string& ending)
      : file_(data, "attachment" + ending, "corvane_attach_") {}
  std::string str() const { return file_.path().string(); }

 private:
  platform::fs::PrivateTempFile file_;
};

std::string pdf_text(const std::string& name, std::string_view data, platform::CommandRunner& runner) {
  platform::ProcessOptions opts;
  // The dashes make pdftotext read the PDF from stdin and write the text to stdout, so this
  // attempt needs no temporary file.
  opts.argv = {"pdftotext", "-", "-"};
  opts.inherit_env = true;
  opts.stdin_data = std::string(data);
  opts.timeout = std::chrono::seconds(30);
  opts.output_cap = 16u << 20;
  auto r = runner.run_sync(std::move(opts));
  if (r.ok()) {
    // Output of nothing but whitespace counts as no text and, like a failed run, leads on to the
    // built-in reader below.
    std::string out = text::strip(text::sanitize_utf8(r.out));
    if (!out.empty()) return cut(out);
  }
  try {
    TempCopy copy(data, ".pdf");
    std::vector<std::string> pages;
    // The reader keeps page-end form feeds; a page of only those yields no text.
    for (auto& page : data::doc_reader::detail::read_pdf_pages(copy.str())) {
      std::string t = text::strip(page);
      if (!t.empty()) pages.push_back(std::move(t));
    }
    if (!pages.empty()) return cut(text::join(pages, "\n"));
  } catch (const std::exception& e) {
    // Only logged: a reader that throws and one that finds no text both end in the same marker
    // below.
    platform::get_logger("corvane.api")->warn("PDF text reader failed for {}: {}", name, e.what());
  }
  return "[Cannot extract the text of PDF file " + name + " (the PDF may be scanned or encrypted)]";
}

// nullopt when the workbook holds no sheet with rows (the caller falls through).
std::optional<std::string> workbook_text(std::string_view data) {
  try {
    TempCopy copy(data, ".xlsx");
    auto wb = data::doc_reader::detail::read_xlsx(copy.str(), false);
    std::vector<std::string> sheets;
    for (const auto& sheet : wb.sheets) {
      // Rows as a streaming reader yields them: up to the last row that has
      // cells, gaps as empty rows; a sheet without such rows has none.
      if (sheet.rows.empty()) continue;
      // Takes the last element's number as the highest, so the rows must be in ascending order;
      // the forward-only index k below relies on that too.
      const std::int64_t last = sheet.rows.back().number;
      std::vector<std::string> rows;
      std::size_t k = 0;
      // Rows numbered 1 and 4 give four lines, the second and third standing for the gap. Gap rows
      // count towards kAttachmentSheetRows as well.
      for (std::int64_t r = 1; r <= last && rows.size() < kAttachmentSheetRows; ++r) {
        while (k < sheet.rows.size() && sheet.rows[k].number < r) ++k;
        const auto* row = (k < sheet.rows.size() && sheet.rows[k].number == r) ? &sheet.rows[k] : nullptr;
        rows.push_back(text::join(sheet.padded_row(row), "\t"));
      }
      sheets.push_back("[Sheet: " + sheet.name + "]\n" + text::join(rows, "\n"));
    }
    if (sheets.empty()) return std::nullopt;
    return cut(text::join(sheets, "\n"));
  } catch (const std::exception& e) {
    // A marker, not nullopt: the caller returns it at once, and only a workbook without rows goes
    // on to the later format tests.
    return "[Excel file read failed: " + std::string(e.what()) + "]";
  }
}

// What docx-read shows of the document: headers, paragraphs, tables and footers.
std::string word_text(const std::string& name, std::string_view data) {
  try {
    TempCopy copy(data, ".docx");
    std::string out = tools::office::word_document_text(data::doc_reader::detail::read_docx(copy.str(), name));
    // The stripped copy serves the emptiness test alone; the text returned keeps its outer
    // whitespace.
    if (text::strip(out).empty()) return "[Word document is empty]";
    return cut(out);
  } catch (const std::exception& e) {
    return "[Word file read failed: " + std::string(e.what()) + "]";
  }
}

}  // namespace

std::string attachment_entry(const std::string& name, const std::string& stored_path, const std::string& text) {
  std::string entry = "--- File: " + name + " ---";
  if (!stored_path.empty()) entry += "\nFile path: " + stored_path;
  return entry + "\n" + text;
}

std::string with_attachment_text(std::string message, const std::vector<std::string>& entries) {
  if (entries.empty()) return message;
  std::string attachment = text::join(entries, "\n\n");
  // Without a message the marker comes first, with no blank lines before it. A message "Hi"
  // becomes "Hi", an empty line, the marker line and then the entries.
  if (message.empty()) return "[attachmentContent]\n" + attachment;
  message += "\n\n[attachmentContent]\n";
  message += attachment;
  return message;
}

// The order matters, because Latin-1 accepts any byte and would hide the others if tried earlier.
// Bytes C4 E3 are not valid UTF-8 and decode as one GBK character; "caf" followed by a lone E9
// also fails as GBK, which lacks its second byte, and comes out of Latin-1 as "café".
std::string decode_text_bytes(std::string_view data) {
  if (text::valid_utf8(data)) return std::string(data);
  if (auto gbk = icu_decode("GBK", data)) return *gbk;
  if (auto latin = icu_decode("ISO-8859-1", data)) return *latin;
  // ISO-8859-1 maps every byte; this is only reached if ICU lacks the table.
  std::string out;
  // A Latin-1 byte equals its code point. The unsigned type keeps bytes from 0x80 up from turning
  // negative where char is signed.
  for (unsigned char c : data) text::append_utf8(out, c);
  return out;
}

std::string extract_text_from_file(const std::string& file_name, const std::string& mime_type,
                                    std::string_view data, platform::CommandRunner* runner) {
  const std::string lower = text::ascii_lower(file_name);
  if (ends_with_any(lower, kTextEndings)) return cut(decode_text_bytes(data));

  if (text::ends_with(lower, ".pdf") || text::contains(mime_type, "pdf"))
    return pdf_text(file_name, data, runner ? *runner : platform::system_command_runner());

  if (text::ends_with(lower, ".xlsx") || text::ends_with(lower, ".xls") || text::contains(mime_type, "excel") ||
      text::contains(mime_type, "spreadsheet")) {
    // A workbook without rows falls through; an .xlsx with its usual MIME type then ends at the
    // unsupported-format marker.
    if (auto t = workbook_text(data)) return *t;
  }

  if (text::ends_with(lower, ".docx") || text::contains(mime_type, "wordprocessingml")) return word_text(file_name, data);

  if (ends_with_any(lower, kImageEndings) || text::contains(mime_type, "image/"))
    return "[Image file: " + file_name + "]";

  return "[Unsupported file format: " + file_name + " (" + mime_type + ")]";
}

}  // namespace corvane::chat
