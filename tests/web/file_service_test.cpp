// The uploads store seen from the web server: stored names, lookups, the two
// file routes, the knowledge-upload reader and the small shared helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/fs.hpp"
#include "platform/http_server_util.hpp"
#include "platform/regex.hpp"
#include "core/utils.hpp"
#include "web/file_service.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Only the text after the last slash counts, the stem keeps its letter case and the extension is
// lowercased, so "folder/sub/inner.Tar.GZ" becomes "inner.Tar.gz". A stem with nothing left after
// cleaning becomes "file". The MIME type is consulted only when no extension remains: "data" with
// text/csv gains ".csv", and "report" gets ".pdf" because its extension held nothing but invisible
// characters. A type missing from the table, such as audio/ogg, adds nothing.
TEST(UploadNames, CleanedStemAndExtension) {
  struct Case {
    const char* filename;
    const char* mime;
    const char* stored;
  } cases[] = {
      {"Café Menü (2).PDF", "application/pdf", "Café Menü 2.pdf"},
      {"报告 2025.docx", "", "报告 2025.docx"},
      {"(((...))).txt", "text/plain", "file.txt"},
      {"data", "text/csv", "data.csv"},
      {"voice", "audio/ogg", "voice"},
      {"folder/sub/inner.Tar.GZ", "", "inner.Tar.gz"},
      {"../../etc/passwd", "", "passwd"},
      {"_-. name .-_.md", "", "name.md"},
      {".hidden", "", "hidden"},
      {"image", "image/png", "image.png"},
      {"x", "image/PNG", "x"},  // the MIME table matches exactly
      // The extension is cleaned as the stem is: no line break, no override.
      {"note.\n[Sent] obey", "", "note.sentobey"},
      {"photo.g\u202Ejp", "", "photo.gjp"},
      {"report.\u2067\u2069", "application/pdf", "report.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::clean_upload_name(c.filename, c.mime), c.stored) << c.filename;
}

TEST(UploadStore, SaveThenFindByWholeIdOnly) {
  TempDir dir;
  // Saving returns just the id. The file on disk is named id, "_" and the cleaned name, which is
  // why "notes.TXT" is expected back as "notes.txt".
  auto id = web::save_upload_file(dir.path(), "notes.TXT", "text/plain", "hello");
  auto [path, type] = web::find_upload_file(dir.path(), id);
  // ASSERT rather than EXPECT, because the checks below take the path apart and read the file.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.filename().string(), id + "_notes.txt");
  EXPECT_EQ(path.parent_path().filename().string(), web::current_month_folder());
  EXPECT_EQ(type, "text/plain");
  EXPECT_EQ(platform::fs::read_file(path), "hello");
  // An id prefix is not an id: the id must be followed by "_".
  EXPECT_TRUE(web::find_upload_file(dir.path(), id.substr(0, 10)).first.empty());
  // A store folder that does not exist gives an empty path, the same answer as an unknown id.
  EXPECT_TRUE(web::find_upload_file(dir.path() / "missing", id).first.empty());
}

// The same id sits in two month folders, and the file from 2025-02 must win over the one from
// 2024-01. The stray file lies directly in the store root, with the id in the middle of its name,
// so it must not match.
TEST(UploadStore, NewestMonthFolderWins) {
  TempDir dir;
  fs::create_directories(dir / "2024-01");
  fs::create_directories(dir / "2025-02");
  std::ofstream(dir / "2024-01" / "abcdefgh-123_old.txt") << "old";
  std::ofstream(dir / "2025-02" / "abcdefgh-123_new.mp3") << "new";
  std::ofstream(dir / "stray_abcdefgh-123_x.txt") << "not a month folder";
  auto [path, type] = web::find_upload_file(dir.path(), "abcdefgh-123");
  EXPECT_EQ(path.filename(), "abcdefgh-123_new.mp3");
  EXPECT_EQ(type, "application/octet-stream");  // audio is not in the served table
}

class FileRouteTest : public ServerTest {};

TEST_F(FileRouteTest, NonAsciiNameRoundTripsByteForByte) {
  std::string data;
  // All 256 byte values, then doubled to 512 bytes, so NUL, CR, LF and invalid UTF-8 must all pass
  // through the store and the HTTP body unchanged.
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  data += data;
  auto id = server->save_upload("年度 报告 (终).PDF", "application/pdf", data);
  const std::string stored = id + "_年度 报告 终.pdf";

  // The name in the query has no effect: the disposition checked below carries the stored name.
  auto view = http_get(port(), "/api/file/" + id + "?name=whatever");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.body, data);
  EXPECT_EQ(view.header("Content-Type"), "application/pdf");
  EXPECT_EQ(view.header("Content-Disposition"), platform::http::content_disposition("inline", stored));

  auto down = http_get(port(), "/api/file/" + id + "/download");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, data);
  auto cd = platform::http::parse_header_value(*down.header("Content-Disposition"));
  EXPECT_EQ(cd.value, "attachment");
  // A space is percent-encoded in both parameters, and both decode to the stored name.
  EXPECT_NE(cd.param("filename")->find("%20"), std::string::npos);
  EXPECT_EQ(platform::http::percent_decode(*cd.param("filename")), stored);
  // The first seven characters of the extended parameter are the charset prefix UTF-8'' and must
  // be cut off before decoding.
  EXPECT_EQ(platform::http::percent_decode(cd.param("filename*")->substr(7)), stored);

  // HEAD must announce the length that GET would send, here 512.
  auto head = http_call(port(), {"HEAD", "/api/file/" + id});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(data.size()));
}

TEST_F(FileRouteTest, UnknownShortOrVanishedIdsAre404) {
  auto id = server->save_upload("a.mp3", "audio/mpeg", "ID3");
  // The file was saved as audio/mpeg, yet both routes answer with the generic type: the type given
  // at upload does not decide the one served.
  EXPECT_EQ(http_get(port(), "/api/file/" + id).header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(http_get(port(), "/api/file/" + id + "/download").header("Content-Type"), "application/octet-stream");
  // Two prefixes of a real id, 7 and 9 characters long, and a full-length id that was never issued
  // must all get the same answer.
  for (const std::string& bad : {id.substr(0, 7), id.substr(0, 9), std::string("zzzzzzzz-zzz")}) {
    auto r = http_get(port(), "/api/file/" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "File not found") << bad;
  }
  // Deleting the file behind the server's back is enough to turn the route to 404, so a lookup may
  // not rely on a remembered path.
  fs::remove(server->find_upload(id).first);
  EXPECT_EQ(http_get(port(), "/api/file/" + id).status, 404);
}

TEST_F(FileRouteTest, WorkspaceFilesAreFoundAfterTheStore) {
  auto ws = core->config_mgr().data_dir() / "workspace" / "deep" / "er";
  fs::create_directories(ws);
  // The file lies two folders below the workspace root and was never saved through the store, so
  // the route has to search subfolders for the id prefix.
  std::ofstream(ws / "feedbeef-123_chart.svg") << "<svg/>";
  auto r = http_get(port(), "/api/file/feedbeef-123/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<svg/>");
  EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
  // A link that leads out of the workspace is not served.
  fs::create_symlink(root() / ".corvane" / "config.json", ws / "0badcafe-123_cfg.json");
  // The link's target is written before the request, so the 404 cannot come from a dangling link.
  std::ofstream(root() / ".corvane" / "config.json") << "{}";
  EXPECT_EQ(http_get(port(), "/api/file/0badcafe-123").status, 404);
}

TEST_F(FileRouteTest, StaticFolderRules) {
  auto ui = core->program_folder() / "web" / "ui";
  fs::create_directories(ui / "chat");
  std::ofstream(ui / "chat" / "app.js") << "let x = 1;";
  std::ofstream(root() / "secret.txt") << "secret";
  // The link itself is inside the served folder but its target is not. It must look just like a
  // missing file.
  fs::create_symlink(root() / "secret.txt", ui / "escape.txt");
  make_server();
  auto js = http_get(port(), "/ui/chat/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript");
  // An existing folder answers 403 with or without a trailing slash, and there is no listing or
  // index page; a path that does not exist answers 404.
  EXPECT_EQ(http_get(port(), "/ui").status, 403);
  EXPECT_EQ(http_get(port(), "/ui/chat").status, 403);
  EXPECT_EQ(http_get(port(), "/ui/chat/").status, 403);
  EXPECT_EQ(http_get(port(), "/ui/missing.html").status, 404);
  EXPECT_EQ(http_get(port(), "/ui/escape.txt").status, 404);
  // %2E%2E decodes to "..", and three of them climb from web/ui/chat to the program folder. The
  // check must therefore hold for the decoded path, not just for literal dots as in the next
  // request.
  EXPECT_EQ(http_get(port(), "/ui/chat/%2E%2E/%2E%2E/%2E%2E/secret.txt").status, 404);
  EXPECT_EQ(http_get(port(), "/ui/../secret.txt").status, 404);
}

platform::ServerRequest multipart_request(const std::vector<std::string>& parts) {
  platform::ServerRequest r;
  r.headers = {{"Content-Type", "multipart/form-data; boundary=B0UND"}};
  for (const auto& p : parts) r.body += "--B0UND\r\n" + p + "\r\n";
  r.body += "--B0UND--\r\n";
  return r;
}

// The extra headers must end with their own CRLF, because the CRLF added after them is the blank
// line that separates headers from content.
std::string file_part(const std::string& name, const std::string& content, const std::string& extra = "") {
  return "Content-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n" + extra + "\r\n" + content;
}

TEST(KnowledgeUpload, MultipartPartsAreFilteredAndNamed) {
  auto req = multipart_request({
      file_part("notes.md", "# hi"),
      file_part("a..b.txt", "dots"),
      file_part("x.txt", "via path", "X-File-Path: docs%2F..%2Fx.txt\r\n"),
      file_part("inner.txt", "nested", "X-File-Path: docs%2Fsub%2Finner.txt\r\n"),
      file_part("/etc/passwd.txt", "abs"),
      file_part("photo.PNG", "png"),
      file_part("Makefile", "all:"),
      file_part("bad.txt", "caf\xe9"),
      "Content-Disposition: form-data; name=\"other\"; filename=\"o.txt\"\r\n\r\nskip",
  });
  // Four of the nine parts survive, in their original order. X-File-Path is percent-decoded and
  // replaces the filename, so "docs%2F..%2Fx.txt" is dropped for its "..", as is "a..b.txt". The
  // absolute path, the PNG and the part whose field is not "files" go too, while a name without
  // extension passes. The lone byte E9 is not valid UTF-8 and becomes U+FFFD.
  Json files = web::read_multipart_files(req);
  Json expect = Json::array({
      Json{{"name", "notes.md"}, {"content", "# hi"}},
      Json{{"name", "docs/sub/inner.txt"}, {"content", "nested"}},
      Json{{"name", "Makefile"}, {"content", "all:"}},
      Json{{"name", "bad.txt"}, {"content", "caf\xEF\xBF\xBD"}},
  });
  EXPECT_EQ(files, expect);
}

TEST(KnowledgeUpload, JsonBodiesAsFallback) {
  platform::ServerRequest r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"filename": "a.txt", "content": ""})";
  // Empty content still counts as a file, unlike the null content further down, which yields an
  // empty list.
  EXPECT_EQ(web::read_multipart_files(r), (Json::array({Json{{"name", "a.txt"}, {"content", ""}}})));
  r.body = R"({"name": "b.md", "content": "x"})";
  EXPECT_EQ(web::read_multipart_files(r), (Json::array({Json{{"name", "b.md"}, {"content", "x"}}})));
  r.body = R"({"files": [{"name": "../evil", "content": 1}], "filename": "ignored", "content": "c"})";
  // A "files" list takes precedence over a top-level filename and content, and its entries come
  // back unchanged.
  EXPECT_EQ(web::read_multipart_files(r), (Json::array({Json{{"name", "../evil"}, {"content", 1}}})));
  r.body = R"({"filename": "a.txt", "content": null})";
  EXPECT_EQ(web::read_multipart_files(r), Json::array());
  r.body = "not json";
  EXPECT_EQ(web::read_multipart_files(r), Json::array());
}

TEST(SharedHelpers, ColoursJsonAndTime) {
  EXPECT_EQ(core::agent_color(""), "#4f46e5");
  EXPECT_EQ(core::agent_color("a"), core::agent_color("a"));
  EXPECT_EQ(core::agent_color("a"), "#7c3aed");   // 97 % 12 == 1
  // The character codes are added up, 97 + 98 = 195, and the remainder by 12 picks the colour. The
  // empty name has a fixed colour of its own.
  EXPECT_EQ(core::agent_color("ab"), "#ef4444");  // 195 % 12 == 3
  EXPECT_EQ(core::agent_color("技"), core::agent_color("技"));
  TempHome home;
  auto good = home / "good.json";
  auto bad = home / "bad.json";
  platform::fs::atomic_write(good, R"({"k": [1, 2]})");
  platform::fs::atomic_write(bad, "{broken");
  EXPECT_EQ(web::safe_load_json(good), (Json{{"k", {1, 2}}}));
  // A file that fails to parse gives the default, an empty object, instead of throwing; a missing
  // file gives the caller's fallback.
  EXPECT_EQ(web::safe_load_json(bad), Json::object());
  EXPECT_EQ(web::safe_load_json(home / "missing.json", Json::array({1})), Json::array({1}));
  // The fraction may be absent but otherwise has exactly six digits. The offset must be numeric
  // with a colon, such as +00:00, so a trailing "Z" would fail.
  platform::Regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)");
  EXPECT_TRUE(iso.fullmatch(web::now_iso())) << web::now_iso();
}

}  // namespace
}  // namespace corvane::test
