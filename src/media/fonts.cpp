// Fonts for the PDF writer through fontconfig: the program's font
// configuration, which pango in this module draws with.

#include <fontconfig/fontconfig.h>

#include <string>

#include "media/media_exports.hpp"

// Adds face `face` of the font file at `path` to the configuration; its family
// in `family`, or false and why in `error`.
CORVANE_MEDIA_EXPORT bool corvane_media_font_add(const std::string& path, int face, std::string& family,
                                                 std::string& error) {
  if (!FcInit()) {
    error = "font configuration unavailable";
    return false;
  }
  const auto* file = reinterpret_cast<const FcChar8*>(path.c_str());
  int count = 0;
  FcPattern* pattern = FcFreeTypeQuery(file, static_cast<unsigned>(face), nullptr, &count);
  if (!pattern) {
    error = "not a readable font file";
    return false;
  }
  FcChar8* name = nullptr;
  family.clear();
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &name) == FcResultMatch && name)
    family = reinterpret_cast<const char*>(name);
  FcPatternDestroy(pattern);
  if (family.empty()) {
    error = "font has no family name";
    return false;
  }
  if (!FcConfigAppFontAddFile(nullptr, file)) {
    error = "font configuration refused the file";
    return false;
  }
  return true;
}

// Whether any font the configuration knows has glyphs for Chinese text.
CORVANE_MEDIA_EXPORT bool corvane_media_font_any_cjk() {
  if (!FcInit()) return false;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* chars = FcCharSetCreate();
  FcCharSetAddChar(chars, 0x4E2D);
  FcCharSetAddChar(chars, 0x6587);
  FcPatternAddCharSet(pattern, FC_CHARSET, chars);
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  const bool found = set && set->nfont > 0;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcCharSetDestroy(chars);
  FcPatternDestroy(pattern);
  return found;
}
