/*
 * Writes PDF documents from JSON or Markdown content and extracts text from page ranges of
 * existing ones. Creation turns the content into a block array, asks the file rule about the
 * output and the pictures, then builds under one process-wide lock: output place, palette and
 * font, cover, blocks, save. A ledger passed along the blocks records what was written or left out
 * and feeds the result. Reading resolves and judges the path, opens the file once and reads
 * through that opened file. The execute methods move this work to the worker pool, while run does
 * it on the calling thread.
 */
#include "tools/office/pdf_skills.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/number_text.hpp"
#include "data/doc_reader.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/media_module.hpp"
#include "platform/text.hpp"
#include "tools/office/content_blocks.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/pdf_fonts.hpp"
#include "tools/office/pdf_markdown.hpp"
#include "tools/office/pdf_writer.hpp"
#include "tools/secret_files.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace {

namespace stdfs = std::filesystem;
namespace text = platform::text;

std::shared_ptr<spdlog::logger> pdfskill_log() { return platform::get_logger("corvane.skills.pdf"); }

// Colours by role, as hex text. primary paints h1, h2, the cover title and the table header;
// secondary paints h3, the subtitle and the callout frame; accent is used for the cover rules and
// bg fills the page.
struct PdfPalette {
  const char* primary;
  const char* secondary;
  const char* accent;
  const char* bg;
  const char* text;
  const char* muted;
};

const std::map<std::string, PdfPalette>& pdf_palettes() {
  // "report" must stay in this map, since build falls back to it without a further check. "dark"
  // has a light primary and light text, which is why table and callout texts go through
  // pdf_readable_on.
  static const std::map<std::string, PdfPalette> palettes{
      {"report", {"#1a365d", "#2b6cb0", "#e53e3e", "#ffffff", "#1a202c", "#718096"}},
      {"proposal", {"#22543d", "#38a169", "#d69e2e", "#ffffff", "#1a202c", "#718096"}},
      {"academic", {"#553c9a", "#805ad5", "#e53e3e", "#ffffff", "#1a202c", "#718096"}},
      {"minimal", {"#2d3748", "#4a5568", "#3182ce", "#ffffff", "#1a202c", "#718096"}},
      {"dark", {"#e2e8f0", "#a0aec0", "#63b3ed", "#1a202c", "#e2e8f0", "#a0aec0"}},
      {"warm", {"#744210", "#c05621", "#d69e2e", "#fffff0", "#1a202c", "#718096"}},
  };
  return palettes;
}

// Text form of a JSON value in a paragraph, list item or cell: texts as they
// are, null as nothing, anything else as compact JSON.
std::string pdf_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return platform::json::dumps(v, -1, false);
}

// A missing key and a null both give "", and other types become text: a title of 2024 is read as
// "2024".
std::string pdf_str_param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return {};
  return pdf_text_of(*it);
}

// Fractions are cut towards zero, so 3.9 gives 3. Text is read by std::stoll, which takes leading
// digits ("12 pages" gives 12) and throws on text without a number or out of range; both then give
// the fallback.
long long pdf_int_param(const Json& params, const char* key, long long fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(text::strip(it->get<std::string>()));
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

// The fallback serves a missing key, null, arrays and objects. Blank text is false, not the
// fallback, and text other than the listed words is true.
bool pdf_bool_param(const Json& params, const char* key, bool fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const std::string s = text::ascii_lower(text::strip(it->get<std::string>()));
    if (s == "false" || s == "0" || s == "no" || s == "") return false;
    return true;
  }
  return fallback;
}

// An empty result means "no usable number", which lets the callers keep their own default.
std::optional<double> pdf_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::parse_float_text(v.get<std::string>());
  return std::nullopt;
}

// "~" and "~/..." name the home folder.
stdfs::path pdf_expand_user(const std::string& raw) {
  if (raw == "~" || raw.starts_with("~/")) {
    try {
      // The slash after "~" must go: joining "/a" to a path would replace the home folder, while
      // "a" is added below it. A bare "~" leaves an empty rest.
      return platform::fs::home_dir() / raw.substr(raw.size() > 1 ? 2 : 1);
    } catch (const std::exception&) {
      // No home folder: the path stays as written.
    }
  }
  return stdfs::path(raw);
}

// "~" expanded, relative paths taken from `base`, normalised with symbolic
// links resolved as far as the path exists.
stdfs::path pdf_absolute(const std::string& raw, const stdfs::path& base) {
  stdfs::path p = pdf_expand_user(raw);
  if (p.is_relative()) p = base / p;
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, as with a new output file.
  // If it fails, only "." and ".." are folded and links stay unresolved.
  stdfs::path canonical = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}

// Takes the last path part as a number in one plain form, so different spellings share a folder:
// "x/+0012" gives "12" and "000" gives "0". A part with other characters, or an empty one, gives
// nothing.
std::optional<std::string> pdf_agent_number(const std::string& agent_path) {
  std::string key = agent_path;
  if (auto slash = key.rfind('/'); slash != std::string::npos) key = key.substr(slash + 1);
  key = text::strip(key);
  if (!key.empty() && key[0] == '+') key.erase(0, 1);
  if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto nz = key.find_first_not_of('0');
  return nz == std::string::npos ? std::string("0") : key.substr(nz);
}

stdfs::path pdf_data_dir() { return core::get_config()->data_dir(); }

// Output folder of an agent (not created).
stdfs::path pdf_agent_userfiles_path(const std::string& agent_path) {
  const stdfs::path data = pdf_data_dir();
  // Agents without a number share the workspace folder directly below the data folder.
  if (auto n = pdf_agent_number(agent_path)) return data / "agents" / *n / "workspace" / "userfiles";
  return data / "workspace" / "userfiles";
}

// A path from the model: "~" expanded, relative paths taken from the
// request's working folder, else the agent's output folder.
stdfs::path pdf_resolve(const std::string& raw, const SkillCall& call) {
  // The test runs on the expanded text, so "~/a.pdf" counts as absolute and the empty base is
  // never joined to it.
  if (pdf_expand_user(raw).is_absolute()) return pdf_absolute(raw, {});
  return pdf_absolute(raw, call.request.work_dir.empty() ? pdf_agent_userfiles_path(office::output_agent(call))
                                                         : stdfs::path(call.request.work_dir));
}

bool pdf_allowed(const SkillCall& call, const char* capability) {
  // A call without a permission callback is not restricted here.
  if (!call.check_permission) return true;
  try {
    return call.check_permission(capability);
  } catch (const std::exception&) {
    return false;  // a failing check refuses
  }
}

// Empty when the asking agent may use `path` for writing (or reading), by the
// one file rule; else the refusal.
std::string pdf_access_refusal(const SkillCall& call, const stdfs::path& path, bool write) {
  auto refusal = office::access_refusal(call, path, write ? office::FileAccess::write : office::FileAccess::read);
  return refusal ? *refusal : std::string();
}

// Made once per document from the palette and passed as const to pdf_add_block, which copies the
// callout style before changing it.
struct PdfStyles {
  PdfParagraphStyle h1, h2, h3, body, bullet, cover_title, cover_sub, cover_author, callout;
  PdfTableStyle table;
};

// Brightness from 0 for black to 1 for white, as the weights add up to 1; green counts most.
double pdf_luminance(const PdfColor& c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// `preferred` when it stands out on `fill`, else dark or white text, whichever
// reads on that fill (light palettes' texts on the light boxes of tables and
// callouts stay as they are; dark palettes' light texts would vanish there).
PdfColor pdf_readable_on(const PdfColor& fill, const PdfColor& preferred) {
  // White on the "report" primary #1a365d differs by about 0.80 and stays. On the "dark" primary
  // #e2e8f0, about 0.91 bright, the difference is only 0.09, so the dark text is taken.
  if (std::abs(pdf_luminance(fill) - pdf_luminance(preferred)) >= 0.4) return preferred;
  return pdf_luminance(fill) > 0.5 ? PdfColor::hex("#1a202c") : PdfColor{1, 1, 1};
}

PdfStyles pdf_make_styles(const PdfPalette& pal) {
  const PdfColor primary = PdfColor::hex(pal.primary);
  const PdfColor secondary = PdfColor::hex(pal.secondary);
  const PdfColor body_text = PdfColor::hex(pal.text);
  const PdfColor muted = PdfColor::hex(pal.muted);
  PdfStyles s;
  auto make = [](double size, double leading, PdfColor color, PdfAlign align, double before, double after) {
    PdfParagraphStyle p;
    p.size = size;
    p.leading = leading;
    p.color = color;
    p.align = align;
    p.space_before = before;
    p.space_after = after;
    return p;
  };
  s.h1 = make(22, 28, primary, PdfAlign::Left, 20, 12);
  s.h2 = make(16, 22, primary, PdfAlign::Left, 16, 8);
  s.h3 = make(13, 18, secondary, PdfAlign::Left, 12, 6);
  s.body = make(10.5, 17, body_text, PdfAlign::Justify, 0, 6);
  // 21 is twice the text size of 10.5, an indent of two full-width characters.
  s.body.first_line_indent = 21;
  s.bullet = make(10.5, 17, body_text, PdfAlign::Left, 0, 3);
  s.bullet.left_indent = 20;
  s.cover_title = make(28, 36, primary, PdfAlign::Center, 0, 12);
  s.cover_sub = make(14, 20, secondary, PdfAlign::Center, 0, 8);
  s.cover_author = make(11, 16, muted, PdfAlign::Center, 0, 6);
  s.callout = make(10, 16, body_text, PdfAlign::Left, 8, 8);
  s.callout.left_indent = 12;
  s.callout.right_indent = 12;
  s.callout.border = secondary;
  s.callout.border_width = 1;
  s.callout.border_padding = 8;
  s.table.header = make(10, 12, pdf_readable_on(primary, PdfColor{1, 1, 1}), PdfAlign::Center, 0, 0);
  // Judged against white alone; the other row colour, #f7fafc, is close enough to white for the
  // same text colour to serve both.
  s.table.cell = make(9.5, 11.4, pdf_readable_on(PdfColor{1, 1, 1}, body_text), PdfAlign::Left, 0, 0);
  s.table.header_background = primary;
  s.table.row_backgrounds = {PdfColor{1, 1, 1}, PdfColor::hex("#f7fafc")};
  s.table.grid = PdfColor::hex("#cbd5e0");
  return s;
}

// "info" and every unlisted style share the last colour.
PdfColor pdf_callout_background(const std::string& style) {
  if (style == "warning") return PdfColor::hex("#fffbeb");
  if (style == "error") return PdfColor::hex("#fff5f5");
  if (style == "success") return PdfColor::hex("#f0fff4");
  return PdfColor::hex("#ebf8ff");
}

// A single value counts as a list of one, so "items": "a" works like ["a"]. A missing key or null
// gives an empty list, which the callers report as missing.
std::vector<std::string> pdf_text_list(const Json& block, const char* key) {
  std::vector<std::string> out;
  auto it = block.find(key);
  if (it == block.end()) return out;
  if (it->is_array()) {
    for (const auto& v : *it) out.push_back(pdf_text_of(v));
  } else if (!it->is_null()) {
    out.push_back(pdf_text_of(*it));
  }
  return out;
}

// Adds one block; the ledger counts it when it put content in, and names
// what was left out.
void pdf_add_block(PdfWriter& w, const Json& block, const PdfStyles& s, const SkillCall& call,
                   office::WriteLedger& ledger, int& tables) {
  // A block without a type is body text. Branches that put nothing in return early, so that
  // ledger.wrote() at the end counts only real content.
  const std::string type = block.contains("type") ? pdf_text_of(block["type"]) : std::string("body");
  auto text_field = [&] { return block.contains("text") ? pdf_text_of(block["text"]) : std::string(); };
  // Room shared by table columns, and the default picture width: a page 612 wide gives 532.
  const double column_room = w.page().width - 80;
  if (type == "h1") {
    w.paragraph(text_field(), s.h1);
  } else if (type == "h2") {
    w.paragraph(text_field(), s.h2);
  } else if (type == "h3") {
    w.paragraph(text_field(), s.h3);
  } else if (type == "body") {
    w.paragraph(text_field(), s.body);
  } else if (type == "bullet" || type == "numbered") {
    const auto items = pdf_text_list(block, "items");
    if (items.empty()) {
      ledger.missed(type + " list without items");
      return;
    }
    // The count belongs to this block, so each numbered block starts again at 1.
    int n = 0;
    for (const auto& item : items)
      w.paragraph((type == "bullet" ? std::string("\u2022") : std::to_string(++n) + ".") + "  " + item, s.bullet);
  } else if (type == "table") {
    // Counted before the header check, so that the notes number tables by their place in the
    // content, including those left out.
    ++tables;
    auto headers = pdf_text_list(block, "headers");
    if (headers.empty()) {
      ledger.missed("table " + std::to_string(tables) + " without headers");
      return;
    }
    std::vector<std::vector<std::string>> rows;
    // A row that is not an array becomes a row with one cell. When "rows" itself is missing or not
    // an array, the table is drawn with headers only.
    if (auto it = block.find("rows"); it != block.end() && it->is_array())
      for (const auto& row : *it) {
        std::vector<std::string> cells;
        if (row.is_array())
          for (const auto& c : row) cells.push_back(pdf_text_of(c));
        else
          cells.push_back(pdf_text_of(row));
        rows.push_back(std::move(cells));
      }
    // A row wider than the headers widens the table: no cell is dropped.
    if (std::size_t wide = office::widest_row(rows); wide > headers.size()) {
      ledger.adjusted(office::table_widened_note(tables, headers.size(), wide));
      // The added headers are empty texts. With 2 headers and a row of 4 cells on a page 612 wide,
      // each column gets 532 / 4 = 133. The early return above keeps this divisor from being 0.
      headers.resize(wide);
    }
    w.table(headers, rows, column_room / static_cast<double>(headers.size()), s.table);
  } else if (type == "image") {
    const std::string path = block.contains("path") ? pdf_text_of(block["path"]) : std::string();
    if (text::strip(path).empty()) {
      ledger.missed("image without a path");
      return;
    }
    // Must resolve exactly as check_access does, or the path judged there would not be the path
    // drawn here.
    const stdfs::path resolved = pdf_resolve(path, call);
    std::error_code ec;
    if (!stdfs::is_regular_file(resolved, ec)) {
      ledger.missed("image '" + path + "' (" + (stdfs::exists(resolved, ec) ? "not a file" : "file does not exist") +
                    ")");
      return;
    }
    double width = column_room;
    // A width that is zero, negative or no number leaves the full column room.
    if (auto it = block.find("width"); it != block.end())
      if (auto v = pdf_number(*it); v && *v > 0) width = *v;
    std::string error;
    // The height passed is three quarters of the width: 532 gives 399. On failure a line in the
    // document marks the spot, but the block is recorded as missed and not as written.
    if (!w.image(resolved.string(), width, width * 0.75, error)) {
      w.paragraph("[Image load failed: " + error + "]", s.body);
      ledger.missed("image '" + path + "' (" + error + ")");
      return;
    }
  } else if (type == "divider") {
    w.rule(w.text_width(), 0.5, PdfColor::hex("#cbd5e0"), 8, 8);
  } else if (type == "pagebreak") {
    w.page_break();
  } else if (type == "spacer") {
    double height = 20;
    if (auto it = block.find("height"); it != block.end())
      if (auto v = pdf_number(*it)) height = *v;
    w.spacer(height);
  } else if (type == "callout") {
    // A copy, because the shared style must stay unchanged for the next callout. The text colour
    // is chosen after the background, since it depends on it: the light text of "dark" turns dark
    // on these pale boxes.
    PdfParagraphStyle st = s.callout;
    st.background = pdf_callout_background(block.contains("style") ? pdf_text_of(block["style"]) : "info");
    st.color = pdf_readable_on(*st.background, st.color);
    w.paragraph(text_field(), st);
  } else {
    return;  // an unknown type: named by the survey of the blocks
  }
  ledger.wrote();
}

}  // namespace

// Brings every accepted form of content to one array. The elements are not checked here;
// check_access and build each pass over those that are not objects.
Json pdf_content_blocks(const Json& content) {
  Json value;
  if (content.is_string()) {
    const std::string t = text::strip(content.get<std::string>());
    // Text that is valid JSON as a whole is taken as JSON even when it is a scalar: "42" becomes a
    // number and then one body block reading 42.
    if (auto whole = platform::json::parse(t)) {
      value = std::move(*whole);
    } else {
      // A block list (or object) followed by other words: the words are a
      // remark. A leading scalar ("2024 was...") or a list without any block
      // ("[1] Introduction") is prose and goes to the Markdown reading.
      auto lead = platform::json::parse_leading(t);
      bool structured = lead && (lead->is_object() || (lead->is_array() && std::any_of(lead->begin(), lead->end(),
                                                                                          [](const Json& e) {
                                                                                            return e.is_object();
                                                                                          })));
      value = structured ? std::move(*lead) : markdown_to_blocks(t);
    }
  } else {
    value = content;
  }
  if (value.is_array()) return value;
  // Reached by scalars, null and single objects; an object shows up as its compact JSON text.
  return Json::array({Json{{"type", "body"}, {"text", pdf_text_of(value)}}});
}

std::filesystem::path pdf_agent_userfiles_dir(const std::string& agent_path) {
  const stdfs::path dir = pdf_agent_userfiles_path(agent_path);
  // An existing folder is no error; a folder that cannot be made throws to the caller.
  stdfs::create_directories(dir);
  return dir;
}

// ---------------------------------------------------------------------------------------------
// pdf-create

PDFCreateSkill::PDFCreateSkill() {
  name = "pdf-create";
  description =
      "Generate a PDF document with an optional cover page, headings, paragraphs, lists, tables, images and "
      "callout frames. content is a JSON array or Markdown or plain text, recognised automatically. Each JSON "
      "item: {type, text/items/headers/rows/path...}, type one of "
      "h1/h2/h3/body/bullet/numbered/table/image/divider/pagebreak/spacer/callout. A model's Markdown output can "
      "be passed in directly and is parsed into PDF blocks. Color schemes: report/proposal/academic/minimal/dark/"
      "warm.";
  category = "pdf";
  dangerous = true;
  // The palette names here must match the keys of pdf_palettes, and the defaults repeat the
  // fallbacks in build: "report", a cover, A4. Change them together.
  parameters = {
      SkillParameter("content", "string",
                     R"(PDF content: a JSON array or Markdown/plain text (recognised automatically). JSON example: )"
                     R"([{"type":"h1","text":"Title"},{"type":"body","text":"Body text"}]. Markdown example: )"
                     R"(# Title\nBody text\n- List item)",
                     true),
      SkillParameter("output_path", "string", "Output PDF file path (e.g. /tmp/report.pdf)", true),
      SkillParameter("title", "string", "Document title (for the cover)", false, Json("")),
      SkillParameter("subtitle", "string", "Subtitle (for the cover)", false, Json("")),
      SkillParameter("author", "string", "Author", false, Json("")),
      SkillParameter("palette", "string", "Color scheme", false, Json("report"),
                     std::vector<std::string>{"report", "proposal", "academic", "minimal", "dark", "warm"}),
      SkillParameter("cover", "boolean", "Whether to generate a cover page", false, Json(true)),
      SkillParameter("page_size", "string", "Page size", false, Json("A4"), std::vector<std::string>{"A4", "Letter"}),
  };
}

// The worker's lambda holds params, blocks and call by reference. They live in this coroutine's
// frame, which stays alive until the awaited work is done.
platform::Task<SkillResult> PDFCreateSkill::execute(Json params, SkillCall call) {
  // Replaces anything but an object, because the parameter helpers look values up by key.
  if (!params.is_object()) params = Json::object();
  Json blocks = pdf_content_blocks(params.contains("content") ? params["content"] : Json(""));
  // The file rule reads the file system and the uploads records: on the worker pool.
  co_return co_await platform::offload([this, &params, &blocks, &call] {
    // The check comes first, so a refused call reserves no output name and lays out nothing.
    if (auto refusal = check_access(blocks, params, call); !refusal.empty()) return SkillResult::failure(refusal);
    return build(params, blocks, call);
  });
}

// The same three steps as execute, on the calling thread; a change to one belongs in the other.
SkillResult PDFCreateSkill::run(const Json& params, const SkillCall& call) {
  const Json blocks = pdf_content_blocks(params.contains("content") ? params["content"] : Json(""));
  if (auto refusal = check_access(blocks, params, call); !refusal.empty()) return SkillResult::failure(refusal);
  return build(params, blocks, call);
}

// Answers "" when the call may go on, else the first refusal found. One refused picture refuses
// the whole document; it is not merely left out.
std::string PDFCreateSkill::check_access(const Json& blocks, const Json& params, const SkillCall& call) {
  if (!call.check_permission) return {};
  const std::string requested = text::strip(pdf_str_param(params, "output_path"));
  if (!requested.empty()) {
    if (auto refusal = pdf_access_refusal(call, pdf_resolve(requested, call), true); !refusal.empty()) return refusal;
  } else if (!pdf_allowed(call, "file_write")) {
    return "[Permission] Current Agent has no file write permission";
  }
  // Pictures are read from disk: the same rules as reading a file.
  for (const auto& block : blocks) {
    if (!block.is_object() || !block.contains("type") || block["type"] != "image") continue;
    const std::string path = block.contains("path") ? pdf_text_of(block["path"]) : std::string();
    // A picture without a path is not a matter of access; pdf_add_block reports it as missed.
    if (path.empty()) continue;
    if (auto refusal = pdf_access_refusal(call, pdf_resolve(path, call), false); !refusal.empty()) return refusal;
  }
  return {};
}

SkillResult PDFCreateSkill::build(const Json& params, const Json& blocks, const SkillCall& call) {
  // Fonts registered for the process and the layout libraries' shared
  // configuration are not safe to change while another document is laid out.
  // No owner: guards the libraries' process-wide state below; holds no data.
  static std::mutex build_lock;
  // A document of nothing but unknown blocks would be written empty.
  static const std::vector<std::string> kKnownTypes = {"h1",    "h2",    "h3",      "body",      "bullet", "numbered",
                                                       "table", "image", "divider", "pagebreak", "spacer", "callout"};
  // The list above must name the same types as the branches of pdf_add_block, or a type that can
  // be drawn would be surveyed as unknown. This runs before the lock is taken, so a refusal does
  // not wait for another document.
  const office::BlockSurvey survey = office::survey_blocks(blocks, kKnownTypes);
  if (auto refusal = office::unknown_blocks_refusal(survey, kKnownTypes)) return SkillResult::failure(*refusal);
  std::lock_guard guard(build_lock);
  const std::string requested = text::strip(pdf_str_param(params, "output_path"));

  stdfs::path out;
  // Declared outside the try block so that the catch can still give back a reserved output name.
  office::DocumentOutput target;
  try {
    if (requested.empty()) {
      target = office::default_document_output(call, "doc", ".pdf");
    } else {
      target.place = office::checked_output(call, pdf_resolve(requested, call), requested);
    }
    const office::OutputPlace& place = target.place;
    if (place.refusal) return SkillResult::failure(*place.refusal);
    out = place.path;

    std::string palette_name = pdf_str_param(params, "palette");
    auto pit = pdf_palettes().find(palette_name);
    // An unknown, empty or missing name ends here.
    if (pit == pdf_palettes().end()) pit = pdf_palettes().find("report");
    const PdfPalette& pal = pit->second;

    PdfPageSetup page;
    // A missing page_size keeps the size PdfPageSetup starts with. Any given value other than A4,
    // in either case, means Letter: 8.5 by 11 inches at 72 points each, so 612 by 792.
    if (text::ascii_upper(pdf_str_param(params, "page_size")) != "A4" && params.contains("page_size")) {
      page.width = 612;
      page.height = 792;
    }
    page.margin = 30;
    page.background = PdfColor::hex(pal.bg);

    // Registers fonts with the process, so it has to stay below the lock. The writer takes the
    // family and not the preferred name, since layout asks for fonts by family.
    const PdfBodyFont font = pdf_find_body_font();
    const PdfStyles styles = pdf_make_styles(pal);
    PdfWriter w(page, font.family);

    const std::string title = pdf_str_param(params, "title");
    // Without a title there is no cover, even when one is asked for; subtitle and author are then
    // not printed.
    const bool cover = pdf_bool_param(params, "cover", true) && !title.empty();
    if (cover) {
      const PdfColor accent = PdfColor::hex(pal.accent);
      // Moves the title block down by 30 percent of the page height, 237.6 on a page 792 high.
      w.spacer(page.height * 0.3);
      w.rule(w.text_width() * 0.4, 3, accent, 0, 20);
      w.paragraph(title, styles.cover_title);
      if (auto sub = pdf_str_param(params, "subtitle"); !sub.empty()) w.paragraph(sub, styles.cover_sub);
      if (auto author = pdf_str_param(params, "author"); !author.empty()) w.paragraph(author, styles.cover_author);
      w.rule(w.text_width() * 0.4, 3, accent, 20, 0);
      // Keeps the first content block off the cover page.
      w.page_break();
    }
    office::WriteLedger ledger;
    int tables = 0;
    // Elements that are not objects, such as bare strings, are passed over. The table count runs
    // across all blocks.
    for (const auto& block : blocks)
      if (block.is_object()) pdf_add_block(w, block, styles, call, ledger, tables);
    // A cover alone is still a document; with no cover, nothing written is refused.
    if (auto refusal = office::nothing_written_refusal(survey, ledger); refusal && !cover) {
      // This return throws nothing, so the catch below does not run and the reserved name must be
      // given back here.
      target.drop_reserved();
      return SkillResult::failure(*refusal);
    }
    int pages = 0;
    // The writer must use the path that save hands over and not `out`, as the place decides where
    // the bytes go. finish also gives the page count reported below.
    place.save([&w, &pages](const stdfs::path& where) { pages = w.finish(where.string()); });

    SkillResult r;
    r.message =
        "PDF document generated: " + out.string() + office::written_blocks_note(survey, ledger, blocks.size());
    r.files = {out.string()};
    r.data = Json{{"path", out.string()}, {"pages", pages}, {"blocks", ledger.written}};
    // These two keys appear only when there is something to report.
    if (survey.skipped > 0) r.data["skipped_types"] = survey.skipped_types;
    if (!ledger.not_added.empty()) r.data["not_added"] = ledger.not_added;
    return r;
  } catch (const std::exception& e) {
    // Errors from choosing the place, from layout and from saving all end here as a failed result,
    // after the reserved name is given back.
    target.drop_reserved();
    pdfskill_log()->warn("PDF generation failed: {}", e.what());
    return SkillResult::failure(std::string("PDF generation failed: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// pdf-read

PDFReadSkill::PDFReadSkill() {
  name = "pdf-read";
  description = "Read a PDF file and extract its text content. Supports extracting a given page range.";
  category = "pdf";
  dangerous = false;
  // run repeats these defaults as its own fallbacks (1, 0 and 50000); keep both in step.
  parameters = {
      SkillParameter("path", "string", "PDF file path", true),
      SkillParameter("page_start", "integer", "Start page (from 1)", false, Json(1)),
      SkillParameter("page_end", "integer", "End page (0 = all)", false, Json(0)),
      SkillParameter("max_chars", "integer", "Maximum characters", false, Json(50000)),
  };
}

platform::Task<SkillResult> PDFReadSkill::execute(Json params, SkillCall call) {
  if (!params.is_object()) params = Json::object();
  // The file rule reads the file system and the uploads records: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult PDFReadSkill::run(const Json& params, const SkillCall& call) {
  const std::string raw = pdf_str_param(params, "path");
  const stdfs::path path = office::stored_file_or(raw, pdf_resolve(raw, call));
  // The file rule is asked before the reader check and before the file is opened.
  if (auto refusal = pdf_access_refusal(call, path, false); !refusal.empty()) return SkillResult::failure(refusal);
  if (!data::doc_reader::pdf_reader_available())
    return SkillResult::failure(std::string("PDF reading needs the media module ") + platform::kMediaModuleName +
                                 ", which was not found next to the program; rebuild or reinstall it");
  // An empty path has by now resolved to the base folder itself, so it is turned away by its raw
  // text.
  if (raw.empty()) return SkillResult::failure("File does not exist: " + raw);
  // The document is read from the file that was judged, never by name again.
  const office::ModelFile file = office::checked_open(call, path, raw);
  if (file.failure()) return SkillResult::failure(*file.failure());

  const long long page_start = pdf_int_param(params, "page_start", 1);
  const long long page_end = pdf_int_param(params, "page_end", 0);
  long long max_chars = pdf_int_param(params, "max_chars", 50000);
  // Also needed for the later cast to std::size_t, where -1 would turn into a huge limit and
  // nothing would be cut.
  if (max_chars < 0) max_chars = 0;
  try {
    long long start = 0, end = 0;
    auto pages = data::doc_reader::read_pdf_page_range(file.file->fd_path().string(), [&](std::int64_t total) {
      // Turns the page numbers, counted from 1, into a range from 0 whose end is not included,
      // once the total is known. Of 10 pages, 3 to 5 gives start 2 and end 5. A start of 99 is
      // held at 9, the last page, and a document of 0 pages gives 0.
      start = std::max<long long>(0, std::min<long long>(std::max(page_start, 1LL) - 1, total - 1));
      end = page_end > 0 ? page_end : total;
      // An end before the start gives an empty range: pages 5 to 2 become start 4 and end 4. An
      // end past the last page is held at the total.
      end = std::max<long long>(start, std::min<long long>(end, total));
      return std::pair<std::int64_t, std::int64_t>(start, end);
    });
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < pages.pages.size(); ++i)
      parts.push_back("--- Page " + std::to_string(start + static_cast<long long>(i) + 1) + " ---\n" +
                      text::sanitize_utf8(pages.pages[i]));
    std::string output = text::join(parts, "\n\n");
    // Measured before the cut, so the note gives the full length of the chosen pages with their
    // "--- Page" lines. The note itself comes on top of max_chars.
    const std::size_t length = text::length(output);
    if (length > static_cast<std::size_t>(max_chars))
      output = text::truncate(output, static_cast<std::size_t>(max_chars)) + "\n\n... (Truncated, total " +
               std::to_string(length) + " characters)";
    SkillResult r;
    r.message = "Read PDF: " + stdfs::path(raw).filename().string() + " (pages " + std::to_string(start + 1) + "-" +
                std::to_string(end) + "/" + std::to_string(pages.total_pages) + ")";
    r.output = std::move(output);
    // "path" is the resolved path, while the message shows just the file name the caller gave.
    r.data = Json{{"path", path.string()}, {"total_pages", pages.total_pages}, {"pages_read", pages.pages.size()}};
    return r;
  } catch (const std::exception& e) {
    // The reader was handed the opened file by its descriptor: its words name
    // the file the caller gave.
    std::string why = e.what();
    const std::string opened = file.file->fd_path().string();
    // The search goes on behind the inserted text, so the loop ends even if the given name
    // contains the text being replaced.
    for (auto at = why.find(opened); at != std::string::npos; at = why.find(opened, at + raw.size()))
      why.replace(at, opened.size(), raw);
    return SkillResult::failure("PDF read failed: " + why);
  }
}

}  // namespace corvane::tools
