/*
 * Holds an Office package in memory as a list of named parts, reads and writes it as a zip archive
 * through libzip, and builds the XML that such packages share. open() loads every part up front,
 * so later edits through put() and remove() touch only memory until to_bytes() or save() writes a
 * new archive. The XML helpers pass names and text through xml_text(), which makes them fit for
 * element content and attributes.
 */
#include "platform/ooxml/package.hpp"

#include <zip.h>

#include <ctime>
#include <memory>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::platform::ooxml {
namespace {

// A few kilobytes of zip can inflate to gigabytes; no office file this
// system makes or edits needs parts this large.
constexpr zip_uint64_t kPackageMaxPartBytes = 256ull * 1024 * 1024;
// Limits for the whole archive, checked in open(): entries before anything is read, and the
// inflated total of 1 GiB after each part.
constexpr zip_int64_t kPackageMaxParts = 20000;
constexpr std::size_t kPackageMaxTotalBytes = 1024ull * 1024 * 1024;

// Copies the message into a string before zip_error_fini releases the storage behind it.
std::string zip_error_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

// Discards instead of closing, since the archive is only read; this also covers each throw in
// open().
struct PackageZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

}  // namespace

Package Package::open(const std::filesystem::path& path) {
  int err = 0;
  std::unique_ptr<zip_t, PackageZipCloser> zip(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!zip) throw OoxmlError("cannot open " + path.string() + ": " + zip_error_text(err));
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0 || count > kPackageMaxParts) throw OoxmlError("too many parts in " + path.string());
  Package pkg;
  std::size_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), index, 0, &st) != 0) throw OoxmlError("cannot read the archive index");
    std::string name = st.name ? st.name : "";
    if (name.empty() || name.back() == '/') continue;  // folder entries carry nothing
    // Refuses early on the size the archive declares. That size may be missing or wrong, so the
    // loop below also counts the bytes really inflated.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kPackageMaxPartBytes) throw OoxmlError("part too large: " + name);
    zip_file_t* f = zip_fopen_index(zip.get(), index, 0);
    if (!f) throw OoxmlError("cannot read part " + name + ": " + zip_strerror(zip.get()));
    std::string data;
    // Read in pieces of 64 KiB, so an oversized part is stopped soon after it crosses the limit
    // instead of being inflated whole.
    char buf[65536];
    while (true) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        // The entry handle is a plain pointer, so each way out of the loop has to close it by
        // hand.
        zip_fclose(f);
        throw OoxmlError("damaged part " + name);
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kPackageMaxPartBytes) {
        zip_fclose(f);
        throw OoxmlError("part too large: " + name);
      }
    }
    zip_fclose(f);
    total += data.size();
    if (total > kPackageMaxTotalBytes) throw OoxmlError("package too large: " + path.string());
    pkg.parts_.emplace_back(std::move(name), std::move(data));
  }
  return pkg;
}

// Names are compared exactly, including case. The pointer leads into the list, so do not keep it
// across put() or remove().
const std::string* Package::find(std::string_view name) const {
  for (auto& [n, d] : parts_)
    if (n == name) return &d;
  return nullptr;
}

const std::string& Package::get(std::string_view name) const {
  if (auto* d = find(name)) return *d;
  throw OoxmlError("missing part " + std::string(name));
}

// Replacing keeps the part's place in the list, and a new part goes to the end; to_bytes() writes
// in that order.
void Package::put(std::string_view name, std::string data) {
  for (auto& [n, d] : parts_)
    if (n == name) {
      d = std::move(data);
      return;
    }
  parts_.emplace_back(std::string(name), std::move(data));
}

// A name that is not present leaves the package unchanged.
void Package::remove(std::string_view name) {
  std::erase_if(parts_, [&](const auto& p) { return p.first == name; });
}

// Writes the archive into a growing memory source, closes it, then reads the finished bytes back
// from that source.
std::string Package::to_bytes() const {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw OoxmlError("cannot create archive: " + msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    throw OoxmlError("cannot create archive: " + msg);
  }
  zip_error_fini(&err);
  // The opened archive owns one reference to src and gives it up when closed or discarded. This
  // second reference keeps the buffer alive for reading, and each path below must free it once.
  zip_source_keep(src);  // still read after the archive is closed
  // Takes the message before zip_discard destroys the archive that holds it, then frees the kept
  // reference. It always throws, so the code after a call to it does not run.
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw OoxmlError(msg);
  };
  for (auto& [name, data] : parts_) {
    // The 0 tells libzip not to free the data, which is not copied. It is read only in zip_close,
    // so the parts must stay unchanged until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s) fail("cannot add part " + name);
    if (zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // The archive takes over the source only when adding succeeds; after a failure it is still
      // ours to free.
      zip_source_free(s);
      fail("cannot add part " + name);
    }
  }
  // Compression and writing happen here. A failed close leaves the archive open, so fail() can
  // still read its error and discard it.
  if (zip_close(za) != 0) fail("cannot write archive");

  std::string out;
  if (zip_source_open(src) != 0) {
    zip_source_free(src);
    throw OoxmlError("cannot read the written archive");
  }
  char buf[65536];
  while (true) {
    zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(src);
      zip_source_free(src);
      throw OoxmlError("cannot read the written archive");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

// The bytes are complete before the target is touched, so an archive error leaves an existing file
// as it was. File errors are turned into OoxmlError, giving callers one type to catch.
void Package::save(const std::filesystem::path& path) const {
  std::string bytes = to_bytes();
  try {
    platform::fs::atomic_write(path, bytes);
  } catch (const std::system_error& e) {
    throw OoxmlError("cannot save " + path.string() + ": " + e.what());
  }
}

// Drops characters that XML 1.0 forbids even when escaped, such as 0x01, because a single one
// makes the whole part unreadable. Tab, line feed and carriage return are the control characters
// below 0x20 that stay.
std::string xml_clean(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    char32_t cp = text::decode_next(in, pos);
    bool allowed = cp == U'\t' || cp == U'\n' || cp == U'\r' || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    if (allowed) text::append_utf8(out, cp);
  }
  return out;
}

// Cleans first and escapes second, so the result can go straight into markup. Do not pass it text
// that is already escaped, or "&amp;" turns into "&amp;amp;".
std::string xml_text(std::string_view in) { return text::xml_escape(xml_clean(in)); }

// Defaults go by file extension and overrides by part name; an override wins for its part. Part
// names come without a leading slash, which is added here because the format requires it.
std::string content_types_xml(const std::vector<std::pair<std::string, std::string>>& defaults,
                              const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  for (auto& [ext, type] : defaults)
    x += "<Default Extension=\"" + xml_text(ext) + "\" ContentType=\"" + xml_text(type) + "\"/>";
  for (auto& [part, type] : overrides)
    x += "<Override PartName=\"/" + xml_text(part) + "\" ContentType=\"" + xml_text(type) + "\"/>";
  x += "</Types>";
  return x;
}

std::string relationships_xml(const std::vector<Relationship>& rels) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (auto& r : rels)
    x += "<Relationship Id=\"" + xml_text(r.id) + "\" Type=\"" + xml_text(r.type) + "\" Target=\"" +
         xml_text(r.target) + "\"/>";
  x += "</Relationships>";
  return x;
}

// An empty title or creator leaves its element out. The time goes in as given and must be in the
// W3CDTF form that utc_timestamp() returns; it serves as both created and modified.
std::string core_properties_xml(std::string_view title, std::string_view creator, std::string_view now) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  if (!title.empty()) x += "<dc:title>" + xml_text(title) + "</dc:title>";
  if (!creator.empty()) x += "<dc:creator>" + xml_text(creator) + "</dc:creator>";
  x += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + std::string(now) + "</dcterms:created>";
  x += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + std::string(now) + "</dcterms:modified>";
  x += "</cp:coreProperties>";
  return x;
}

std::string app_properties_xml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
         "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
         "<Application>Corvane</Application></Properties>";
}

// Uses gmtime_r, which fills a local struct and so shares no static buffer between threads. The Z
// at the end marks UTC, as in 2024-01-31T08:05:00Z.
std::string utc_timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

}  // namespace corvane::platform::ooxml
