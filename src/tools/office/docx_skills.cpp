/*
 * Turns JSON content blocks into a Word file, and a Word file back into marked plain text. Both
 * execute methods hand the blocking work to run. Creating goes from parsing the content through a
 * survey of the block types and a checked output place to a DocxWriter filled block by block,
 * while a WriteLedger records what went in; the save comes last, so content that fails earlier
 * puts no half-made document in place. Reading resolves and checks the path, reads through the
 * opened descriptor and lets word_document_text lay out the result before it is cut to length.
 */
#include "tools/office/docx_skills.hpp"

#include <filesystem>

#include "data/doc_reader_detail.hpp"
#include "platform/ooxml/docx_writer.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "tools/office/content_blocks.hpp"
#include "tools/office/office_common.hpp"

namespace corvane::tools::office {

namespace fs = std::filesystem;
namespace ooxml = platform::ooxml;
namespace text = platform::text;

namespace {

// 64 MiB, or 67108864 bytes; a picture of exactly that size still passes read_small_file.
constexpr std::uintmax_t kDocxImageLimit = 64ull * 1024 * 1024;

// A block's text field: missing or null is empty, anything but text fails.
std::string docx_field_text(const Json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' must be text, got " + value_text(*it));
  return it->get<std::string>();
}

// Missing or null items give an empty list, which run() records as not added, while a wrong type
// throws and so fails the whole document.
std::vector<std::string> docx_items(const Json& block) {
  std::vector<std::string> out;
  auto it = block.find("items");
  if (it == block.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::invalid_argument("'items' must be a list");
  for (auto& item : *it) {
    if (!item.is_string()) throw std::invalid_argument("list items must be text, got " + value_text(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Adds a picture block; what could not be added is named in the ledger (a
// picture that fails to load also leaves a note in the document).
void docx_add_image(ooxml::DocxWriter& doc, const Json& block, const SkillCall& call, WriteLedger& ledger) {
  std::string raw = block.contains("path") ? value_text(block["path"]) : std::string();
  if (text::strip(raw).empty()) {
    ledger.missed("image without a path");
    return;
  }
  // Does not count the block as written, so a document holding only failed pictures is still
  // refused by nothing_written_refusal, even where a placeholder paragraph was added.
  auto failed = [&](const std::string& reason, bool placeholder = true) {
    if (placeholder) doc.add_paragraph("[ImageLoad failed: " + reason + "]");
    ledger.missed("image '" + raw + "' (" + reason + ")");
  };
  fs::path path = expand_path(raw, call);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    failed(fs::exists(path, ec) ? "not a file" : "file does not exist", false);
    return;
  }
  std::string reason;
  // Widths are in EMU, 914400 to the inch, so the default of 5.5 inches is 5029200. A given width
  // is taken in the same unit; its fraction is cut off, and zero or less keeps the default.
  std::int64_t width = static_cast<std::int64_t>(5.5 * ooxml::kEmuPerInch);
  if (auto it = block.find("width"); it != block.end() && !it->is_null()) {
    if (!it->is_number()) {
      failed("width must be a number");
      return;
    }
    auto w = static_cast<std::int64_t>(it->get<double>());
    if (w > 0) width = w;
  }
  // The picture is read from the file that was judged, not by name again.
  const ModelFile image = checked_open(call, path, raw);
  if (image.failure()) {
    failed(*image.failure());
    return;
  }
  // fd_path stands for the open descriptor that image holds, so image must outlive this read.
  auto bytes = read_small_file(image.file->fd_path(), kDocxImageLimit, &reason);
  if (!bytes) {
    failed(reason);
    return;
  }
  // A picture the writer rejects costs only this block; without this catch the exception would
  // reach run() and end the whole document.
  try {
    doc.add_picture(*bytes, width);
    ledger.wrote();
  } catch (const std::exception& e) {
    failed(e.what());
  }
}

// Maps a style name to the mark put before the paragraph: "Heading 2" gives "[##] ", "Heading"
// without a number "[#] ", "List Bullet" "  * " and "List Number" "  - "; names with none of these
// words give nothing. Bullet is tested before List because "List Bullet" contains both.
std::string docx_read_prefix(const std::string& style) {
  if (style.find("Heading") != std::string::npos) {
    std::string rest = text::strip(text::replace_all(style, "Heading", ""));
    bool digits = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      // Word knows nine heading levels; a longer number must not blow up the text.
      std::size_t n = rest.size() > 2 ? 9 : std::min<std::size_t>(std::stoul(rest), 9);
      return "[" + std::string(n, '#') + "] ";
    }
    return "[#] ";
  }
  if (style.find("Bullet") != std::string::npos) return "  * ";
  if (style.find("Number") != std::string::npos || style.find("List") != std::string::npos) return "  - ";
  return {};
}

}  // namespace

// The default font given here is repeated as a fallback in run(), and the type names in the
// description match kKnownTypes there; change them together.
DOCXCreateSkill::DOCXCreateSkill() {
  name = "docx-create";
  description =
      "Generates a Word (DOCX) document. Supports multi-level headings, paragraphs, lists, tables, images, etc. "
      "content is a JSON array, each item: {type, text/items/headers/rows/path...}. type options: "
      "h1/h2/h3/body/bullet/numbered/table/image/pagebreak/spacer.";
  category = "doc";
  dangerous = true;
  parameters = {
      SkillParameter("content", "string",
                     R"(Content blocks JSON array. Example: [{"type":"h1","text":"Report"},{"type":"body","text":"Body"}])"),
      SkillParameter("output_path", "string", "Output DOCX file path"),
      SkillParameter("title", "string", "Document title", false, Json("")),
      SkillParameter("author", "string", "Author", false, Json("")),
      SkillParameter("font", "string", "Chinese font", false, Json("SimHei")),
  };
}

// The lambda may capture params and call by reference because they are by-value parameters of this
// coroutine and live in its frame, which stays until the awaited work has ended.
platform::Task<SkillResult> DOCXCreateSkill::execute(Json params, SkillCall call) {
  // Files, and the uploads records the file rule reads, block: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult DOCXCreateSkill::run(const Json& params, const SkillCall& call) const {
  // 1. The content list.
  Json content;
  const Json* given = params.is_object() && params.contains("content") ? &params["content"] : nullptr;
  if (given && !given->is_string() && !given->is_null()) {
    content = *given;
  } else {
    std::string raw = text::strip(given && given->is_string() ? given->get<std::string>() : std::string());
    std::string reason;
    // parse_leading gets a chance when the full parse fails; if it yields nothing either, the
    // message carries the reason of the first attempt.
    if (auto v = parse_json_text(raw, &reason)) {
      content = std::move(*v);
    } else if (auto lead = platform::json::parse_leading(raw)) {
      content = std::move(*lead);
    } else {
      return SkillResult::failure("content JSON Parse failed: " + reason);
    }
  }
  // Anything but a list becomes one body block: 42 turns into [{"type":"body","text":"42"}], and a
  // lone object appears as its JSON text.
  if (!content.is_array()) content = Json::array({Json{{"type", "body"}, {"text", value_text(content)}}});
  // A document of nothing but unknown blocks would be written empty.
  static const std::vector<std::string> kKnownTypes = {"h1",       "h2",    "h3",    "body",      "bullet",
                                                       "numbered", "table", "image", "pagebreak", "spacer"};
  // kKnownTypes must match the branches in the block loop below: a listed type without a branch
  // would pass the survey and then be neither written nor recorded.
  const BlockSurvey survey = survey_blocks(content, kKnownTypes);
  if (auto refusal = unknown_blocks_refusal(survey, kKnownTypes)) return SkillResult::failure(*refusal);

  std::string font = string_param(params, "font", "SimHei");
  fs::path out;
  // Declared outside the try so that the catch can remove a file reserved under a default name.
  DocumentOutput target;
  WriteLedger ledger;
  try {
    // 2. The output path.
    target = document_output(call, string_param(params, "output_path"), "doc", ".docx");
    // Nothing needs dropping here: a refused default output has already removed its reserved file,
    // and a path given by the caller reserves none.
    if (target.place.refusal) return SkillResult::failure(*target.place.refusal);
    out = target.place.path;
    // 3-4. Template, properties, styles.
    ooxml::DocxWriter doc;
    if (auto t = string_param(params, "title"); !t.empty()) doc.set_title(t);
    if (auto a = string_param(params, "author"); !a.empty()) doc.set_author(a);
    doc.set_style_font("Normal", font, 11);
    const std::pair<const char*, double> headings[] = {{"Heading 1", 22}, {"Heading 2", 16}, {"Heading 3", 13}};
    for (auto& [style, size] : headings)
      if (doc.has_style(style)) doc.set_style_font(style, font, size, "1A365D");
    // 5. Blocks in order.
    int tables = 0;
    for (const Json& block : content) {
      if (!block.is_object()) continue;
      std::string type = block.contains("type") ? value_text(block["type"]) : "body";
      if (type == "h1" || type == "h2" || type == "h3") {
        // "h2" without its first letter is "2", which gives the style "Heading 2".
        doc.add_paragraph(docx_field_text(block, "text"), "Heading " + type.substr(1));
        ledger.wrote();
      } else if (type == "body") {
        ooxml::ParagraphFormat body;
        body.first_line_indent_twips = 420;  // 0.74 cm
        body.line_spacing = 1.5;
        doc.add_paragraph(docx_field_text(block, "text"), "", body);
        ledger.wrote();
      } else if (type == "bullet" || type == "numbered") {
        std::string style = type == "bullet" ? "List Bullet" : "List Number";
        auto items = docx_items(block);
        // Each item is a paragraph of its own, but the block counts once in the ledger: a list of
        // five items adds 1 to written.
        for (auto& item : items) doc.add_paragraph(item, style);
        if (items.empty()) ledger.missed(type + " list without items");
        else ledger.wrote();
      } else if (type == "table") {
        // Counted before the header test, so the number in a note is the table's place among the
        // table blocks, even after one that was left out.
        ++tables;
        std::vector<std::string> headers;
        if (auto h = block.find("headers"); h != block.end() && h->is_array())
          for (auto& v : *h) headers.push_back(value_text(v));
        if (headers.empty()) {
          ledger.missed("table " + std::to_string(tables) + " without headers");
          continue;
        }
        std::vector<std::vector<std::string>> rows;
        if (auto r = block.find("rows"); r != block.end() && r->is_array()) {
          for (auto& row : *r) {
            std::vector<std::string> cells;
            if (row.is_array()) {
              for (auto& v : row) cells.push_back(value_text(v));
            } else {
              cells.push_back(value_text(row));
            }
            rows.push_back(std::move(cells));
          }
        }
        // A row wider than the headers widens the table: no cell is dropped.
        if (std::size_t wide = widest_row(rows); wide > headers.size()) {
          // The note needs the old header count, so it comes before the resize, which pads with
          // empty headings. For the first table, 2 headers and a row of 4 cells give "table 1
          // widened from 2 to 4 columns to keep every cell".
          ledger.adjusted(table_widened_note(tables, headers.size(), wide));
          headers.resize(wide);
        }
        doc.add_table(headers, rows, "Light Grid Accent 1");
        ledger.wrote();
      } else if (type == "image") {
        docx_add_image(doc, block, call, ledger);
      } else if (type == "pagebreak") {
        doc.add_page_break();
        ledger.wrote();
      } else if (type == "spacer") {
        doc.add_paragraph("");
        ledger.wrote();
      }
    }
    // Has to run before the save: the survey only looked at types, and each known block may since
    // have failed.
    if (auto refusal = nothing_written_refusal(survey, ledger)) {
      target.drop_reserved();
      return SkillResult::failure(*refusal);
    }
    // 6. Save.
    target.place.save([&doc](const fs::path& where) { doc.save(where); });
  } catch (const std::exception& e) {
    target.drop_reserved();
    return SkillResult::failure(std::string("DOCX Generation failed: ") + e.what());
  }
  SkillResult r;
  // The total counts every entry of the list, skipped ones included. Changed blocks are named only
  // in this message, not in data.
  r.message = "Word document generated: " + out.string() + written_blocks_note(survey, ledger, content.size());
  r.files = {out.string()};
  r.data = Json{{"path", out.string()}, {"blocks", ledger.written}};
  if (survey.skipped > 0) r.data["skipped_types"] = survey.skipped_types;
  if (!ledger.not_added.empty()) r.data["not_added"] = ledger.not_added;
  return r;
}

// Each body entry holds an index into either paragraphs or tables, chosen by its table flag, which
// keeps the two kinds in document order. Blank paragraphs and tables without rows add no line.
std::string word_document_text(const data::doc_reader::detail::WordDocument& doc) {
  std::vector<std::string> lines;
  if (!doc.headers.empty()) {
    lines.push_back("[Header]");
    lines.insert(lines.end(), doc.headers.begin(), doc.headers.end());
  }
  // Paragraphs and tables where they stand.
  for (const auto& block : doc.body) {
    if (!block.table) {
      const auto& p = doc.paragraphs[block.index];
      std::string t = text::strip(p.text);
      if (!t.empty()) lines.push_back(docx_read_prefix(p.style) + t);
      continue;
    }
    const auto& table = doc.tables[block.index];
    // Numbered by place in doc.tables, so if the first table is empty and left out, the next one
    // still reads [Table 2].
    const std::size_t number = block.index + 1;
    if (table.rows.empty()) continue;
    auto row_line = [](const std::vector<std::string>& row) {
      std::vector<std::string> cells;
      for (auto& c : row) cells.push_back(text::strip(c));
      return text::join(cells, " | ");
    };
    std::string first = row_line(table.rows[0]);
    lines.push_back("\n[Table " + std::to_string(number) + "]");
    lines.push_back(first);
    if (table.rows.size() > 1) {
      // As long as the first row in characters, not bytes, and added only when more rows follow.
      lines.push_back(std::string(char_count(first), '-'));
      for (std::size_t i = 1; i < table.rows.size(); ++i) lines.push_back(row_line(table.rows[i]));
    }
  }
  if (!doc.footers.empty()) {
    lines.push_back("\n[Footer]");
    lines.insert(lines.end(), doc.footers.begin(), doc.footers.end());
  }
  return text::join(lines, "\n");
}

DOCXReadSkill::DOCXReadSkill() {
  name = "docx-read";
  description = "Read a Word (DOCX) file and extract its text content. Supports extracting table data.";
  category = "doc";
  parameters = {
      SkillParameter("path", "string", "DOCX file path"),
      SkillParameter("max_chars", "integer", "Maximum characters", false, Json(50000)),
  };
}

platform::Task<SkillResult> DOCXReadSkill::execute(Json params, SkillCall call) {
  // Files, and the uploads records the file rule reads, block: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult DOCXReadSkill::run(const Json& params, const SkillCall& call) const {
  std::string raw = string_param(params, "path");
  long long max_chars = int_param(params, "max_chars", 50000);
  fs::path path;
  data::doc_reader::detail::WordDocument doc;
  try {
    path = stored_file_or(raw, expand_path(raw, call));
    std::error_code ec;
    // An empty path expands to the base folder, which exists, so it needs a test of its own.
    if (raw.empty() || !fs::exists(path, ec)) return SkillResult::failure("File does not exist: " + raw);
    const ModelFile file = checked_open(call, path, raw);
    if (file.failure()) return SkillResult::failure(*file.failure());
    // Failures name the file as its user gave it, not the descriptor read.
    doc = data::doc_reader::detail::read_docx(file.file->fd_path().string(), raw);
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("DOCX Read failed: ") + e.what());
  }
  std::string out = word_document_text(doc);
  std::size_t total = char_count(out);
  // The length is taken before the cut, so a text of 60000 characters with the limit 50000 keeps
  // 50000 and reports 60000. A negative max_chars turns the limit off; 0 leaves only the note.
  if (max_chars >= 0 && total > static_cast<std::size_t>(max_chars))
    out = cut_chars(out, max_chars) + "\n\n... (Truncated, total " + std::to_string(total) + " characters)";
  SkillResult r;
  r.message = "Word document read: " + path.filename().string();
  r.output = std::move(out);
  // Counts what the file holds, including blank paragraphs and empty tables that the text leaves
  // out.
  r.data = Json{{"path", path.string()},
                {"paragraphs", doc.paragraphs.size()},
                {"tables", doc.tables.size()}};
  return r;
}

}  // namespace corvane::tools::office
