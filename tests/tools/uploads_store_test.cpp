/*
 * Exercises storing a local file as an uploaded copy, and the id and base URL rules that the
 * resulting record depends on. The fixture writes source files under a temporary home, store_file
 * copies them into a month folder, and the tests compare the returned JSON with what is on disk.
 * Failures such as a missing path come back as a record with "success" false, so tests check that
 * flag or the error text. One test replaces the random source and must put it back before it ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/random_id.hpp"
#include "platform/regex.hpp"
#include "support/temp_home.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

class UploadsStoreTest : public corvane::test::TempHomeTest {
 protected:
  fs::path file(const std::string& name, const std::string& content = "data") {
    fs::path p = home() / "src" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps the byte count equal to the content
    // length.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Built while the fixture is constructed, before SetUp runs, so home() must be usable as soon as
  // the base class exists.
  UploadsStore store{home() / "uploads", [] { return std::string(); }};
};

TEST_F(UploadsStoreTest, StoresCopyWithRecord) {
  const fs::path src = file("report.pdf", "12345");
  ::chmod(src.c_str(), 0640);
  const Json r = store.store_file(src.string());
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  const std::string id = r["file_id"];
  EXPECT_EQ(r["name"], "report.pdf");
  EXPECT_EQ(r["type"], "application/pdf");
  EXPECT_EQ(r["size"], 5);
  EXPECT_EQ(r["description"], "File: report.pdf");
  EXPECT_EQ(r["url"], "/api/file/" + id + "?name=report.pdf");
  EXPECT_EQ(r["download_url"], "/api/file/" + id + "/download?name=report.pdf");
  // The record holds the resolved path, so the expectation is canonicalized too; otherwise a
  // symlink in the temporary folder's path would break the match.
  EXPECT_EQ(r["_source_path"], fs::canonical(src).string());
  const fs::path stored = r["stored_path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), store.month_dir());
  EXPECT_EQ(stored.filename().string(), id + "_report.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions copied
  // from the source.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(fs::last_write_time(stored), fs::last_write_time(src));
}

TEST_F(UploadsStoreTest, QuotedAndPaddedPaths) {
  const fs::path src = file("a b 文件.txt");
  // Single quotes, double quotes and surrounding spaces must all lead to the same file, while the
  // spaces within its name survive.
  for (const std::string& written : {"'" + src.string() + "'", "\"" + src.string() + "\"", "  " + src.string() + " "}) {
    const Json r = store.store_file(written, "desc");
    ASSERT_TRUE(r["success"].get<bool>()) << written;
    EXPECT_EQ(r["name"], "a b 文件.txt");
    EXPECT_EQ(r["description"], "desc");
    EXPECT_NE(r["url"].get<std::string>().find("?name=a b 文件.txt"), std::string::npos);
  }
  const Json missing = store.store_file("'/no/such/file.txt'");
  EXPECT_FALSE(missing["success"].get<bool>());
  // The error repeats the argument as it was written, quotes included, not the stripped path.
  EXPECT_EQ(missing["error"], "File does not exist: '/no/such/file.txt'");
  const Json folder = store.store_file((home() / "src").string());
  EXPECT_EQ(folder["error"], "Not a file: " + (home() / "src").string());
}

TEST_F(UploadsStoreTest, HomeShorthandExpands) {
  file("x.md");
  const Json r = store.store_file("~/src/x.md");
  ASSERT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(r["type"], "text/markdown");
}

TEST_F(UploadsStoreTest, TwoCallsTwoCopies) {
  const fs::path src = file("same.txt");
  const Json a = store.store_file(src.string());
  const Json b = store.store_file(src.string());
  // The id prefixes the stored file name, so distinct ids keep two copies of one source from
  // colliding.
  EXPECT_NE(a["file_id"], b["file_id"]);
  EXPECT_TRUE(fs::exists(a["stored_path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(b["stored_path"].get<std::string>()));
}

TEST_F(UploadsStoreTest, BaseUrlMakesAbsoluteLinks) {
  // Both trailing slashes are dropped from the base, leaving the leading slash of the path as the
  // only separator.
  UploadsStore pub(home() / "uploads", [] { return compute_public_base_url(std::string("https://x.example//"), {}); });
  const Json r = pub.store_file(file("p.png").string());
  EXPECT_EQ(r["url"], "https://x.example/api/file/" + r["file_id"].get<std::string>() + "?name=p.png");
}

TEST_F(UploadsStoreTest, RecordTypeFollowsTheName) {
  // Matching ignores case and goes by the end of the name: "X.TAR.GZ" gives gzip. An unlisted
  // extension, or none as in "README", falls back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.PDF", "application/pdf"},        {"x.tar.gz", "application/gzip"}, {"X.TAR.GZ", "application/gzip"},
      {"doc.rtf", "application/octet-stream"}, {"README", "application/octet-stream"}, {"a.JPEG", "image/jpeg"},
      {"s.flac", "audio/flac"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(store.store_file(file(name).string())["type"], type) << name;
}

TEST(UploadsStoreRules, FileIdShape) {
  // Eight hex digits, a hyphen and three more make 12 characters, with the hyphen at index 8.
  const platform::Regex shape(R"([0-9a-f]{8}-[0-9a-f]{3})");
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_file_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id[8], '-');
    EXPECT_TRUE(shape.fullmatch(id)) << id;
  }
}

TEST_F(UploadsStoreTest, UploadsLiveInTheDataFolderUnderHome) {
  EXPECT_EQ(uploads_dir(), home() / ".corvane" / "data" / "uploads");
  UploadsStore by_default;
  EXPECT_EQ(by_default.root(), home() / ".corvane" / "data" / "uploads");
}

TEST_F(UploadsStoreTest, AFailingRandomSourceStoresNothingUnderAGuessableId) {
  // The override applies beyond this store, so it is cleared before the remaining checks.
  // new_file_id throws when the source fails, whereas store_file must turn that into an
  // unsuccessful record.
  platform::set_random_source([](void*, std::size_t) { return false; });
  EXPECT_THROW(new_file_id(), platform::RandomSourceError);
  const Json r = store.store_file(file("a.txt").string());
  platform::set_random_source(nullptr);
  EXPECT_EQ(r["success"], false);
  // The month folder may be absent or present but empty. Existence is tested first because
  // is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(store.month_dir()) && !fs::is_empty(store.month_dir()));
}

TEST(UploadsStoreRules, PublicBaseUrlSources) {
  // A non-empty setting wins over the callback and loses its outer spaces and trailing slash. An
  // empty one falls through to the callback, whose result is trimmed of slashes likewise.
  EXPECT_EQ(compute_public_base_url(std::string(" https://a.example/ "), [] { return std::string("https://b"); }),
            "https://a.example");
  EXPECT_EQ(compute_public_base_url(std::string(""), [] { return std::string("https://b.example//"); }),
            "https://b.example");
  // A throwing callback and an absent one both end in an empty base instead of an error.
  EXPECT_EQ(compute_public_base_url(std::nullopt, []() -> std::string { throw std::runtime_error("bad"); }), "");
  EXPECT_EQ(compute_public_base_url(std::nullopt, {}), "");
}

}  // namespace
}  // namespace corvane::tools
