/*
 * Turns a JSON list of slides into a PPTX deck, and reads the text of an existing deck back. For
 * creation, run parses the list, settles the output place, and lets one PptDeck draw slide after
 * slide onto a shared writer, which is saved once at the end. A WriteLedger shared by run and
 * PptDeck counts the slides and collects whatever was left out or altered; run turns it into the
 * notes of the result message. Reading opens the checked file, gathers the shape texts per slide
 * and cuts the joined text to a character limit.
 */
#include "tools/office/ppt_skills.hpp"

#include <cmath>
#include <filesystem>

#include "data/doc_reader_detail.hpp"
#include "platform/logger.hpp"
#include "platform/ooxml/pptx_writer.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "tools/office/content_blocks.hpp"
#include "tools/office/office_common.hpp"

namespace corvane::tools::office {

namespace fs = std::filesystem;
namespace ooxml = platform::ooxml;
namespace text = platform::text;

namespace {

// The fields follow the order of PptTheme. The first row doubles as the fallback for unknown
// names, so it has to stay first. A bg other than "FFFFFF" makes PptDeck paint the page colour on
// every slide.
const PptTheme kPptThemes[] = {
    {"professional", "1A365D", "2B6CB0", "E53E3E", "EBF8FF", "FFFFFF", "1A202C", "718096"},
    {"modern", "553C9A", "805AD5", "ED8936", "FAF5FF", "FFFFFF", "1A202C", "718096"},
    {"nature", "22543D", "38A169", "D69E2E", "F0FFF4", "FFFFFF", "1A202C", "718096"},
    {"warm", "744210", "C05621", "DD6B20", "FFFFF0", "FFFFFF", "1A202C", "718096"},
    {"dark", "E2E8F0", "A0AEC0", "63B3ED", "2D3748", "1A202C", "E2E8F0", "A0AEC0"},
    {"minimal", "2D3748", "4A5568", "3182CE", "F7FAFC", "FFFFFF", "1A202C", "718096"},
};

// Slide size in EMU, 914400 to the inch: about 13.333 by 7.5 inches. The positions in PptDeck are
// inches chosen for this size, so a change here means checking all of them.
constexpr std::int64_t kPptSlideCx = 12191695;
constexpr std::int64_t kPptSlideCy = 6858000;
constexpr std::uintmax_t kPptImageLimit = 64ull * 1024 * 1024;

// Rounds to the nearest unit instead of truncating: 0.06 inch becomes 54864.
std::int64_t ppt_emu(double inches) { return static_cast<std::int64_t>(std::llround(inches * 914400.0)); }

ooxml::EmuBox ppt_box(double x, double y, double w, double h) {
  return {ppt_emu(x), ppt_emu(y), ppt_emu(w), ppt_emu(h)};
}

// Relative luminance of "RRGGBB", 0 (black) to 1 (white).
double ppt_luminance(const std::string& hex) {
  // Channel i is the digit pair at 2 * i, so i = 1 reads characters 2 and 3. std::stoi throws on
  // text that is not hexadecimal; the colours that reach it come from kPptThemes.
  auto channel = [&](int i) {
    double c = std::stoi(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16) / 255.0;
    // Undoes the sRGB gamma curve, which is linear near black and a power function above that. The
    // weights below add up to 1, so white gives 1.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

// Draws one slide list onto a writer.
class PptDeck {
 public:
  // The writer, theme, call and ledger are kept as references and must outlive the deck; only the
  // font is owned. With the 0.4 limit, "1A365D" (luminance about 0.04) stays the banner colour,
  // while the dark theme's "E2E8F0" (about 0.80) gives way to "2D3748".
  PptDeck(ooxml::PptxWriter& w, const PptTheme& t, std::string font, const SkillCall& call, WriteLedger& ledger)
      : w_(w), t_(t), font_(std::move(font)), call_(call), ledger_(ledger) {
    // White text goes on the banner colour: the primary colour, unless it is
    // too light to carry white text (the dark theme), then the theme's light
    // colour. A theme with a dark page colour paints every slide with it.
    banner_ = ppt_luminance(t.primary) < 0.4 ? t.primary : t.light;
    // Wrapped in std::string so that the characters are compared, not two pointers.
    dark_page_ = std::string(t.bg) != "FFFFFF";
  }

  // Position and size are in inches, while `size` is the font size. An empty `color` stands for
  // the theme's text colour, so callers pass one only to depart from it.
  void text_box(std::size_t s, double x, double y, double w, double h, const std::string& txt, double size,
                bool bold = false, const std::string& color = {}, const std::string& align = "l") {
    ooxml::TextBoxSpec spec;
    spec.box = ppt_box(x, y, w, h);
    spec.text = txt;
    spec.style = {size, bold, color.empty() ? std::string(t_.text) : color, font_};
    spec.align = align;
    w_.add_text_box(s, spec);
  }

  void accent_line(std::size_t s, double x, double y, double w) { w_.add_rect(s, ppt_box(x, y, w, 0.06), t_.accent); }
  void shape_bg(std::size_t s, const std::string& color) {
    w_.add_rect(s, {0, 0, kPptSlideCx, kPptSlideCy}, color, true);
  }

  // Adds one slide and fills it according to its "type"; a slide without a type is drawn as
  // "content". `position` counts from 1 and, with `total`, forms the "2/5" page number that every
  // type but the cover gets. It is also kept in position_, because where() puts it into the
  // ledger's messages.
  void draw(const Json& slide, std::size_t position, std::size_t total) {
    std::size_t s = w_.add_slide();
    // Counted before anything is drawn, so a slide of unknown type counts as written as well. run
    // derives the next slide's position from this count.
    ledger_.wrote();
    position_ = position;
    if (dark_page_) w_.set_background(s, t_.bg);
    std::string type = slide.contains("type") ? value_text(slide["type"]) : "content";
    if (type != "cover")
      text_box(s, 12.2, 7.0, 1, 0.4, std::to_string(position) + "/" + std::to_string(total), 10, false, t_.muted, "r");
    // The fallback replaces a missing or null field. An empty text that is present stays empty, so
    // a "toc" slide with an empty title does not get "Directory".
    auto field = [&](const char* key, const std::string& fallback) {
      return slide.contains(key) && !slide[key].is_null() ? value_text(slide[key]) : fallback;
    };
    auto list = [&](const char* key) { return text_list(slide, key); };
    if (type == "cover") {
      shape_bg(s, banner_);
      accent_line(s, 2, 3.0, 2);
      text_box(s, 2, 3.3, 9, 1.5, field("title", ""), 40, true, "FFFFFF");
      if (auto sub = field("subtitle", ""); !sub.empty()) text_box(s, 2, 5.0, 9, 0.8, sub, 18, false, "C8C8C8");
      if (auto author = field("author", ""); !author.empty()) text_box(s, 2, 6.0, 9, 0.6, author, 14, false, t_.muted);
    } else if (type == "toc") {
      text_box(s, 0.8, 0.5, 8, 0.8, field("title", "Directory"), 28, true, t_.primary);
      accent_line(s, 0.8, 1.4, 1.5);
      auto items = list("items");
      // Entries are 0.7 inch apart and numbered from 1: the third one sits at 2.0 + 0.7 * 2 = 3.4
      // and starts with "3.".
      for (std::size_t i = 0; i < items.size(); ++i)
        text_box(s, 1.2, 2.0 + 0.7 * static_cast<double>(i), 8, 0.6, std::to_string(i + 1) + ".  " + items[i], 18);
    } else if (type == "section") {
      shape_bg(s, banner_);
      text_box(s, 1, 2.5, 11, 2, field("title", ""), 36, true, "FFFFFF", "ctr");
    } else if (type == "content") {
      w_.add_rect(s, {0, 0, kPptSlideCx, ppt_emu(1.2)}, banner_);
      text_box(s, 0.8, 0.2, 11, 0.8, field("title", ""), 24, true, "FFFFFF");
      draw_content(s, slide);
    } else if (type == "summary") {
      text_box(s, 0.8, 0.5, 11, 0.8, field("title", "Summary"), 28, true, t_.primary);
      accent_line(s, 0.8, 1.4, 1.5);
      auto points = list("points");
      std::size_t i = 0;
      for (; i < points.size(); ++i) {
        double y = 2.0 + 0.8 * static_cast<double>(i);
        // Points are 0.8 inch apart, so the sixth sits at 6.0 and a seventh would sit at 6.8,
        // beyond the limit. Six fit.
        if (y > 6.5) break;
        text_box(s, 1.2, y, 10, 0.6, "\xE2\x9C\x93  " + points[i], 17);
      }
      // After the loop `i` is both the index of the first point left out and the number drawn.
      // Eight points are reported as "2 points not shown (room for 6)".
      if (i < points.size()) not_shown(points.size() - i, "points", i);
    } else {
      // The slide stays in the deck, so the numbers of the slides after it and the total remain
      // right.
      ledger_.missed(where() + "unknown type '" + type + "' (only its page number was drawn)");
    }
  }

 private:
  // A list field as texts; a text (not a list) gives one item per line, so a
  // body written as prose is shown too.
  static std::vector<std::string> text_list(const Json& slide, const char* key) {
    // List entries are taken one for one, empty ones included, while prose is split at line ends
    // with blank lines dropped: "One\n\n  Two " gives "One" and "Two". A missing or null field
    // gives an empty list, so callers need no test of their own.
    std::vector<std::string> out;
    auto it = slide.find(key);
    if (it == slide.end() || it->is_null()) return out;
    if (it->is_array()) {
      for (auto& v : *it) out.push_back(value_text(v));
    } else {
      for (auto& line : text::split(value_text(*it), "\n"))
        if (auto t = text::strip(line); !t.empty()) out.push_back(std::move(t));
    }
    return out;
  }

  std::string where() const { return "slide " + std::to_string(position_) + ": "; }

  void not_shown(std::size_t count, const char* what, std::size_t room) {
    ledger_.missed(where() + std::to_string(count) + " " + what + " not shown (room for " + std::to_string(room) + ")");
  }

  // Body, table and image are each optional and are handled independently, in that order. What
  // does not fit or cannot be loaded goes to the ledger, so one bad picture does not cost the user
  // the whole deck.
  void draw_content(std::size_t s, const Json& slide) {
    auto body = text_list(slide, "body");
    std::size_t shown = 0;
    for (; shown < body.size(); ++shown) {
      double y = 1.6 + 0.7 * static_cast<double>(shown);
      // Items are 0.7 inch apart from 1.6 down. The eighth sits at 6.5 and a ninth would sit at
      // 7.2, so eight fit and ten items are reported as two not shown.
      if (y > 6.8) break;
      text_box(s, 1.0, y, 11, 0.6, "\xE2\x97\x8F  " + body[shown], 16);
    }
    if (shown < body.size()) not_shown(body.size() - shown, "body items", shown);
    if (auto table = slide.find("table"); table != slide.end() && table->is_object()) {
      const Json& t = *table;
      if (t.contains("headers") && t["headers"].is_array() && !t["headers"].empty()) {
        const Json& headers = t["headers"];
        Json rows = t.contains("rows") && t["rows"].is_array() ? t["rows"] : Json::array();
        // A row wider than the headers widens the table: no cell is dropped.
        std::size_t columns = headers.size();
        // A row that is not a list counts as a single cell and cannot widen the table. With two
        // headers and a row of three values, `columns` becomes 3 and the third header cell is
        // filled with an empty text below.
        for (auto& row : rows)
          if (row.is_array()) columns = std::max(columns, row.size());
        if (columns > headers.size())
          ledger_.adjusted(where() + "table widened from " + std::to_string(headers.size()) + " to " +
                           std::to_string(columns) + " columns to keep every cell");
        std::vector<std::vector<ooxml::TableCellSpec>> cells;
        std::vector<ooxml::TableCellSpec> head;
        for (std::size_t c = 0; c < columns; ++c)
          head.push_back({c < headers.size() ? value_text(headers[c]) : std::string(), {12, true, "FFFFFF", font_}, banner_});
        cells.push_back(std::move(head));
        for (std::size_t r = 0; r < rows.size(); ++r) {
          std::vector<ooxml::TableCellSpec> row;
          // Shading alternates from the first data row: r = 0, 2, 4 take the theme's light colour.
          // The rows between take the page colour in a theme with a dark page, and an empty fill
          // otherwise.
          std::string fill = r % 2 == 0 ? std::string(t_.light) : (dark_page_ ? std::string(t_.bg) : std::string());
          // A bare value becomes a row of one cell; the loop below fills short rows with empty
          // cells, so every row handed to the writer has `columns` cells.
          Json values = rows[r].is_array() ? rows[r] : Json::array({rows[r]});
          for (std::size_t c = 0; c < columns; ++c) {
            std::string v = c < values.size() ? value_text(values[c]) : std::string();
            row.push_back({v, {11, false, t_.text, font_}, fill});
          }
          cells.push_back(std::move(row));
        }
        double rows_n = static_cast<double>(rows.size() + 1);
        // Half an inch per row, header included, plus half an inch: three data rows give 0.5 * 4 +
        // 0.5 = 2.5. The cap of 5.0 is reached at eight data rows, and from 1.6 down it ends at
        // 6.6, within the 7.5 inch slide.
        double height = std::min(0.5 * rows_n + 0.5, 5.0);
        w_.add_table(s, ppt_box(0.8, 1.6, 11.7, height), cells);
      }
    }
    if (auto image = slide.find("image"); image != slide.end() && image->is_object()) {
      const Json& img = *image;
      std::string raw = img.contains("path") ? value_text(img["path"]) : std::string();
      // A blank path is not reported as a missing picture; the caption is still drawn.
      if (!text::strip(raw).empty()) {
        fs::path path = expand_path(raw, call_);
        std::error_code ec;
        // The error_code overload answers false on a file system error instead of throwing, so
        // such a path ends in the ledger and not in a failed deck.
        if (fs::is_regular_file(path, ec)) {
          std::string reason = "cannot be read";
          bool drawn = false;
          // The bytes are read through the file that checked_open returned, not by opening `path`
          // again. `image` hides the iterator of the same name within this statement.
          if (const ModelFile image = checked_open(call_, path, raw); image.file) {
            if (auto bytes = read_small_file(image.file->fd_path(), kPptImageLimit, &reason)) {
              // Caught here because an exception that reached run would abandon the whole
              // presentation. `drawn` is set after add_picture returns, so a throw leads to the
              // placeholder text and the ledger entry below.
              try {
                // 9 inches wide, no lower than the caption line.
                w_.add_picture(s, *bytes, ppt_box(2, 1.8, 9, 4.4));
                drawn = true;
              } catch (const std::exception& e) {
                // The slide says so in place of the picture.
                reason = e.what();
                platform::get_logger("corvane.skills.ppt")->warn("Picture {} not placed: {}", path.string(), e.what());
              }
            }
          } else if (image.failure()) {
            reason = *image.failure();
          }
          if (!drawn) {
            text_box(s, 2, 3, 9, 1, "[ImageLoad failed]", 14, false, t_.muted, "ctr");
            ledger_.missed(where() + "image '" + raw + "' (" + reason + ")");
          }
        } else {
          ledger_.missed(where() + "image '" + raw + "' (" + (fs::exists(path, ec) ? "not a file" : "file does not exist") +
                         ")");
        }
      }
      std::string caption = img.contains("caption") ? value_text(img["caption"]) : std::string();
      // The caption starts at 6.2, exactly where the picture box ends (1.8 + 4.4). It is drawn
      // whether or not the picture was.
      if (!caption.empty()) text_box(s, 2, 6.2, 9, 0.6, caption, 12, false, t_.muted, "ctr");
    }
  }

  ooxml::PptxWriter& w_;
  const PptTheme& t_;
  std::string font_;
  const SkillCall& call_;
  WriteLedger& ledger_;
  std::size_t position_ = 0;
  std::string banner_;
  bool dark_page_ = false;
};

}  // namespace

// Names match exactly, including case. The reference points into the static table, so PptDeck can
// hold it for as long as it likes.
const PptTheme& ppt_theme(const std::string& name) {
  for (auto& t : kPptThemes)
    if (name == t.name) return t;
  return kPptThemes[0];
}

PPTCreateSkill::PPTCreateSkill() {
  name = "ppt-create";
  description =
      "Generates a PowerPoint (PPTX) presentation. Supports cover page, directory, section, content, table, image, "
      "summary and other slide types. slides is a JSON array, each item: {type, title, body/items/points...}. "
      "theme options: professional/modern/nature/warm/dark/minimal.";
  category = "doc";
  dangerous = true;
  std::vector<std::string> themes;
  // The choices offered follow the table by themselves, but the description above lists the theme
  // names by hand and has to be changed along with it.
  for (auto& t : kPptThemes) themes.emplace_back(t.name);
  parameters = {
      SkillParameter("slides", "string", "Slides JSON array. type: cover/toc/section/content/summary"),
      SkillParameter("output_path", "string", "Output PPTX file path"),
      SkillParameter("theme", "string", "Color theme", false, Json("professional"), themes),
      SkillParameter("font", "string", "Chinese font", false, Json("SimHei")),
  };
}

// `params` and `call` are taken by value and live in the coroutine while it waits, so the lambda
// can capture them by reference.
platform::Task<SkillResult> PPTCreateSkill::execute(Json params, SkillCall call) {
  // Files, and the uploads records the file rule reads, block: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult PPTCreateSkill::run(const Json& params, const SkillCall& call) const {
  Json slides;
  const Json given = params.is_object() && params.contains("slides") ? params["slides"] : Json();
  if (given.is_string()) {
    std::string reason;
    auto v = parse_json_text(given.get<std::string>(), &reason);
    if (!v) return SkillResult::failure("slides JSON Parse failed: " + reason);
    slides = std::move(*v);
  } else {
    slides = given;
  }
  // Anything other than a list becomes the title of a single content slide, so the code below
  // deals with lists only.
  if (!slides.is_array()) slides = Json::array({Json{{"type", "content"}, {"title", value_text(slides)}}});
  std::string theme_name = string_param(params, "theme", "professional");
  std::string font = string_param(params, "font", "SimHei");

  fs::path out;
  // Declared outside the try block so that the catch branch can still call drop_reserved on it.
  DocumentOutput target;
  WriteLedger ledger;
  std::vector<std::string> skipped;  // list positions of entries that are no slide object
  try {
    target = document_output(call, string_param(params, "output_path"), "ppt", ".pptx");
    if (target.place.refusal) return SkillResult::failure(*target.place.refusal);
    out = target.place.path;
    ooxml::PptxWriter writer(kPptSlideCx, kPptSlideCy);
    PptDeck deck(writer, ppt_theme(theme_name), font, call, ledger);
    // Slides are numbered as written: an entry that is no slide object gets no
    // slide and no number.
    std::size_t total = 0;
    // Counted ahead of the drawing because each page number already shows the total. For [slide,
    // "x", slide] the total is 2, the slides read 1/2 and 2/2, and the entry at position 2 is
    // reported as skipped.
    for (const Json& slide : slides) total += slide.is_object() ? 1 : 0;
    if (total == 0) {
      target.drop_reserved();
      return SkillResult::failure(slides.empty() ? "The slide list is empty, so no presentation was made"
                                                 : "No entry of slides is a slide object, so no presentation was made");
    }
    for (std::size_t i = 0; i < slides.size(); ++i) {
      if (slides[i].is_object())
        deck.draw(slides[i], ledger.written + 1, total);
      else
        skipped.push_back(std::to_string(i + 1));
    }
    // Saving is the last step, so an exception while drawing leaves this call unreached.
    target.place.save([&writer](const fs::path& where) { writer.save(where); });
  } catch (const std::exception& e) {
    target.drop_reserved();
    return SkillResult::failure(std::string("PPT Generation failed: ") + e.what());
  }
  SkillResult r;
  std::vector<std::string> notes;
  if (!skipped.empty())
    notes.push_back("skipped " + std::to_string(skipped.size()) + " " + (skipped.size() == 1 ? "entry" : "entries") +
                    " that " + (skipped.size() == 1 ? "is" : "are") + " no slide object (at " +
                    text::join(skipped, ", ") + ")");
  // Everything left out shares one note, while each adjustment gets a note of its own.
  if (!ledger.not_added.empty()) notes.push_back("not added: " + text::join(ledger.not_added, ", "));
  for (const auto& c : ledger.changed) notes.push_back(c);
  r.message = "PPT generated: " + out.string() + " (" + std::to_string(ledger.written) + " slides" +
              (notes.empty() ? "" : "; " + text::join(notes, "; ")) + ")";
  r.files = {out.string()};
  r.data = Json{{"path", out.string()}, {"slides", ledger.written}, {"theme", theme_name}};
  if (!ledger.not_added.empty()) r.data["not_added"] = ledger.not_added;
  return r;
}

PPTReadSkill::PPTReadSkill() {
  name = "ppt-read";
  description = "Read a PowerPoint (PPTX) file and extract its text content.";
  category = "doc";
  parameters = {
      SkillParameter("path", "string", "PPTX file path"),
      SkillParameter("max_chars", "integer", "Maximum characters", false, Json(30000)),
  };
}

platform::Task<SkillResult> PPTReadSkill::execute(Json params, SkillCall call) {
  // Files, and the uploads records the file rule reads, block: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult PPTReadSkill::run(const Json& params, const SkillCall& call) const {
  std::string raw = string_param(params, "path");
  long long max_chars = int_param(params, "max_chars", 30000);
  fs::path path;
  data::doc_reader::detail::Presentation deck;
  try {
    path = stored_file_or(raw, expand_path(raw, call));
    std::error_code ec;
    // An empty path is refused on its own account, whatever it was expanded to.
    if (raw.empty() || !fs::exists(path, ec)) return SkillResult::failure("File does not exist: " + raw);
    const ModelFile file = checked_open(call, path, raw);
    if (file.failure()) return SkillResult::failure(*file.failure());
    deck = data::doc_reader::detail::read_pptx(file.file->fd_path().string());
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("PPT Read failed: ") + e.what());
  }
  std::vector<std::string> lines;
  // Headings carry the slide's place in the deck. A slide without text is passed over but keeps
  // its number, so text on slides 1 and 3 gives the headings 1 and 3, while the message counts all
  // three slides.
  for (std::size_t i = 0; i < deck.slides.size(); ++i) {
    std::vector<std::string> texts;
    for (auto& t : deck.slides[i].shape_texts)
      if (auto s = text::strip(t); !s.empty()) texts.push_back(std::move(s));
    if (texts.empty()) continue;
    lines.push_back("--- Slide " + std::to_string(i + 1) + " ---");
    for (auto& t : texts) lines.push_back(std::move(t));
  }
  std::string out = text::join(lines, "\n");
  // The limit counts characters, not bytes, and a negative one means no limit. The "\n..." mark
  // comes on top of it, so a cut text can be four characters longer than max_chars.
  if (max_chars >= 0 && char_count(out) > static_cast<std::size_t>(max_chars)) out = cut_chars(out, max_chars) + "\n...";
  SkillResult r;
  r.message = "PPT read: " + path.filename().string() + " (" + std::to_string(deck.slides.size()) + " slides)";
  r.output = std::move(out);
  r.data = Json{{"path", path.string()}, {"slides", deck.slides.size()}};
  return r;
}

}  // namespace corvane::tools::office
