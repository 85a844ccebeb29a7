/*
 * Finds the fonts a PDF can use, registers them with the process's font configuration and picks
 * the one for body text. Candidates come from a fixed per-platform path list, then from a scan of
 * font folders. Files that exist are registered through the media module, and the short names of
 * those that succeed are matched against a preference list. If no listed name was registered, the
 * result is Helvetica, with a warning when no known font covers Chinese. The path-to-family
 * registry is shared by the whole process and guarded by a mutex, so repeated searches don't
 * register a file twice.
 */
#include "tools/office/pdf_fonts.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/media_module.hpp"
#include "platform/text.hpp"

namespace corvane::tools {

namespace {

namespace stdfs = std::filesystem;

std::shared_ptr<spdlog::logger> pdffont_log() { return platform::get_logger("corvane.skills.pdf"); }

// Best first. Entries must equal a candidate's name exactly, case included; a registered font
// whose name isn't here, such as a bold cut or DejaVuSans, is never picked as body font.
const std::vector<std::string>& pdffont_preference() {
  static const std::vector<std::string> order{
      "PingFangSC", "SarasaMonoSC", "MicrosoftYaHei", "WQYZenHei", "DroidSansFallback", "LXGWWenKai",
      "NotoSerifSC", "STHeitiLight", "HiraginoSansGB", "SimHei", "SongtiSC"};
  return order;
}

// Must stay lower case, since they are looked up as substrings of lower-cased file names. A match
// only makes a file a candidate; the preference list still decides.
const std::vector<std::string>& pdffont_name_hints() {
  static const std::vector<std::string> hints{"sarasa", "noto",  "wqy",   "lxgw",   "wenkai",  "pingfang", "yahei",
                                              "simhei", "simsun", "heiti", "songti", "cjk", "chinese", "hans"};
  return hints;
}

std::filesystem::path pdffont_home() {
  try {
    return platform::fs::home_dir();
  } catch (const std::exception&) {
    // An empty path tells pdf_font_search_dirs to leave out the per-user folders.
    return {};
  }
}

// Fonts registered with the process's font configuration: path -> family.
struct PdfFontRegistry {
  std::mutex lock;
  std::map<std::string, std::string> families;
};

PdfFontRegistry& pdffont_registry() {
  // No owner: mirrors fontconfig's own process-wide font set, which nothing can unregister.
  static PdfFontRegistry r;
  return r;
}

// Registers one file (once per process) and answers its family; "" on failure.
std::string pdffont_register(const PdfFontCandidate& c, std::string& error) {
  auto& reg = pdffont_registry();
  // Held across the module call too, so two threads cannot both miss the lookup and register the
  // same file.
  std::lock_guard guard(reg.lock);
  // The path alone is the key: a later candidate with the same file but another face gets the
  // family stored first.
  if (auto it = reg.families.find(c.path); it != reg.families.end()) return it->second;
  // fontconfig lives in the media module, with the pango that draws the text.
  using FontAddFn = bool(const std::string& path, int face, std::string& family, std::string& error);
  std::string name;
  try {
    if (!platform::media_function<FontAddFn>("corvane_media_font_add")(c.path, c.face, name, error))
      return {};
  } catch (const platform::MediaModuleMissing& e) {
    error = e.what();
    return {};
  }
  // Stored only after success, so a file that failed is tried again on the next search.
  reg.families.emplace(c.path, name);
  return name;
}

// Whether any font the configuration knows has glyphs for Chinese text.
bool pdffont_any_cjk() {
  try {
    return platform::media_function<bool()>("corvane_media_font_any_cjk")();
  } catch (const platform::MediaModuleMissing&) {
    // Without the module no coverage can be confirmed, so the caller logs its missing-font
    // warning.
    return false;
  }
}

}  // namespace

std::vector<PdfFontCandidate> pdf_known_font_files() {
  std::vector<PdfFontCandidate> out;
#if defined(__APPLE__)
  out.push_back({"/System/Library/Fonts/PingFang.ttc", "PingFangSC", 0});
  out.push_back({"/System/Library/Fonts/PingFang.ttc", "PingFangSC-Semibold", 1});
  out.push_back({"/System/Library/Fonts/STHeiti Light.ttc", "STHeitiLight", 0});
  out.push_back({"/System/Library/Fonts/STHeiti Medium.ttc", "STHeitiMedium", 0});
  out.push_back({"/Library/Fonts/Songti.ttc", "SongtiSC", 0});
  out.push_back({"/System/Library/Fonts/Hiragino Sans GB.ttc", "HiraginoSansGB", 0});
  out.push_back({"/System/Library/Fonts/Helvetica.ttc", "HelveticaNative", 0});
  out.push_back({"/Library/Fonts/Arial.ttf", "ArialNative", 0});
#elif defined(_WIN32)
  const char* windir = std::getenv("WINDIR");
  // An unset or empty WINDIR falls back to the usual folder.
  const stdfs::path fonts = stdfs::path(windir && *windir ? windir : "C:\\Windows") / "Fonts";
  out.push_back({(fonts / "msyh.ttc").string(), "MicrosoftYaHei", 0});
  out.push_back({(fonts / "msyhbd.ttc").string(), "MicrosoftYaHei-Bold", 0});
  out.push_back({(fonts / "simhei.ttf").string(), "SimHei", 0});
  out.push_back({(fonts / "simsun.ttc").string(), "SimSun", 0});
#endif
  // Added on every platform; paths absent on this host are dropped later by the file check in
  // pdf_find_body_font.
  const std::vector<PdfFontCandidate> common{
      {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", "DroidSansFallback", 0},
      {"/usr/share/fonts/truetype/chinese/SarasaMonoSC-Regular.ttf", "SarasaMonoSC", 0},
      {"/usr/share/fonts/truetype/chinese/SarasaMonoSC-Bold.ttf", "SarasaMonoSC-Bold", 0},
      {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "WQYZenHei", 0},
      {"/usr/share/fonts/truetype/lxgw-wenkai/LXGWWenKai-Regular.ttf", "LXGWWenKai", 0},
      {"/usr/share/fonts/truetype/noto-serif-sc/NotoSerifSC-Regular.ttf", "NotoSerifSC", 0},
      {"/usr/share/fonts/truetype/noto-serif-sc/NotoSerifSC-Bold.ttf", "NotoSerifSC-Bold", 0},
      {"/usr/share/fonts/truetype/chinese/LiberationSerif-Regular.ttf", "LiberationSerif", 0},
      {"/usr/share/fonts/truetype/chinese/LiberationSans-Regular.ttf", "LiberationSans", 0},
      {"/usr/share/fonts/truetype/english/Carlito-Regular.ttf", "Carlito", 0},
      {"/usr/share/fonts/truetype/english/Carlito-Bold.ttf", "Carlito-Bold", 0},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "DejaVuSans", 0},
  };
  out.insert(out.end(), common.begin(), common.end());
  return out;
}

std::vector<std::filesystem::path> pdf_font_search_dirs() {
#if defined(_WIN32)
  return {};
#elif defined(__APPLE__)
  return {"/opt/homebrew/share/fonts", "/usr/local/share/fonts"};
#else
  std::vector<stdfs::path> dirs{"/usr/local/share/fonts"};
  const stdfs::path home = pdffont_home();
  if (!home.empty()) {
    dirs.push_back(home / ".fonts");
    dirs.push_back(home / ".local/share/fonts");
  }
  return dirs;
#endif
}

// Drops the last extension, spaces and hyphens but keeps case: "Noto Serif SC.ttf" becomes
// "NotoSerifSC", which the preference list can match.
std::string pdf_font_name_from_file(const std::string& file_name) {
  std::string stem = stdfs::path(file_name).stem().string();
  std::erase_if(stem, [](char c) { return c == ' ' || c == '-'; });
  return stem;
}

std::vector<PdfFontCandidate> pdf_search_font_dirs(const std::vector<std::filesystem::path>& dirs) {
  std::vector<PdfFontCandidate> found;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // The error_code form makes a missing or unreadable folder a skip instead of an exception.
    if (!stdfs::is_directory(dir, ec)) continue;
    std::vector<PdfFontCandidate> here;
    stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec), end;
    // A failed step sets ec and ends this folder's walk; files found before it are kept.
    for (; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      const std::string lower = platform::text::ascii_lower(file);
      if (!lower.ends_with(".ttf") && !lower.ends_with(".ttc")) continue;
      const auto& hints = pdffont_name_hints();
      if (std::none_of(hints.begin(), hints.end(), [&](const std::string& h) { return lower.find(h) != std::string::npos; }))
        continue;
      // Kept apart from ec, so one entry that cannot be examined doesn't stop the loop.
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      here.push_back({it->path().string(), pdf_font_name_from_file(file), 0});
    }
    // Directory order differs between file systems; sort for a stable choice.
    std::sort(here.begin(), here.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // Sorted per folder and then appended, so files of an earlier folder stay ahead of later ones.
    found.insert(found.end(), here.begin(), here.end());
  }
  return found;
}

// The preference order decides, not the order of registration: {"SimHei", "WQYZenHei"} gives
// "WQYZenHei". Empty when nothing matches.
std::string pdf_choose_body_font(const std::vector<std::string>& registered) {
  for (const auto& name : pdffont_preference())
    if (std::find(registered.begin(), registered.end(), name) != registered.end()) return name;
  return {};
}

PdfBodyFont pdf_find_body_font(const std::vector<PdfFontCandidate>& candidates) {
  PdfBodyFont out;
  std::map<std::string, std::string> family_of;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!stdfs::is_regular_file(c.path, ec)) continue;
    std::string error;
    std::string family = pdffont_register(c, error);
    if (family.empty()) {
      pdffont_log()->warn("PDF font registration failed: {} ({}): {}", c.name, c.path, error);
      continue;
    }
    pdffont_log()->debug("PDF CJK font registered: {} ({})", c.name, c.path);
    out.registered.push_back(c.name);
    // emplace keeps the first family for a repeated name, so the earlier candidate wins.
    family_of.emplace(c.name, family);
  }
  out.name = pdf_choose_body_font(out.registered);
  if (!out.name.empty()) {
    // The name came from out.registered, so its entry exists and is not empty.
    out.family = family_of[out.name];
    return out;
  }
  // Also reached when fonts were registered but none is on the preference list; out.registered
  // still names them.
  out.name = "Helvetica";
  out.family = "Helvetica";
  // The text layout falls back per character to any installed font, so CJK
  // text only lacks glyphs when no font on the host covers it.
  if (!pdffont_any_cjk())
    pdffont_log()->warn(
        "PDF: no CJK font could be registered, using Helvetica (Chinese text will show as garbled "
        "characters or empty boxes)");
  return out;
}

PdfBodyFont pdf_find_body_font() {
  auto candidates = pdf_known_font_files();
  auto searched = pdf_search_font_dirs(pdf_font_search_dirs());
  // Known files go first, so they win over a scanned file of the same name.
  candidates.insert(candidates.end(), searched.begin(), searched.end());
  return pdf_find_body_font(candidates);
}

}  // namespace corvane::tools
