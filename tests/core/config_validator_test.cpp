/*
 * Checks the errors ConfigValidator reports for a configuration and how it treats the file on
 * disk. The first tests hand JSON straight to validate and compare the complete error list, so
 * both wording and order are fixed here. The fixture tests work on a real file in a temporary
 * directory and go through backup, safe_save, restore_latest and get_diff, with a clock they move
 * by hand because backup names carry a time stamp. What one step writes is often what the next one
 * reads, so the order of statements inside these tests matters.
 */
#include "core/config_validator.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Errors = std::vector<std::string>;

// Keeps the error list, the second half of the pair validate returns. The data to judge comes in
// as the argument, so the path need not exist.
Errors errors_of(const Json& data) {
  ConfigValidator v("/nonexistent/config.json");
  return v.validate(data).second;
}

TEST(ConfigValidatorTest, ErrorTexts) {
  struct Case {
    Json data;
    Errors errors;
  };
  // Rows with an empty list fix what must pass: a null temperature, an empty provider or timezone,
  // and "2G" although the pattern in the message shows lower case. Types are strict, so 10.0 is no
  // integer for max_tokens and true is no number for temperature. Rows with two faults fix their
  // order. In models_library the 5 at index 1 is reported, yet the two "a" entries keep their own
  // positions, 0 and 2, in the duplicate message.
  const Case cases[] = {
      {Json::object(), {}},
      {to_json(AppConfig{}), {}},  // the defaults, blocked commands included, pass
      {Json::array(), {"The configuration data must be an object"}},
      {{{"llm", "x"}}, {"llm must be an object"}},
      {{{"llm", {{"temperature", 2.5}}}}, {"llm.temperature must be between 0.0 and 2.0"}},
      {{{"llm", {{"temperature", true}}}}, {"llm.temperature must be a number"}},
      {{{"llm", {{"temperature", nullptr}}}}, {}},
      {{{"llm", {{"provider", 3}}}}, {"llm.provider must be a string"}},
      {{{"llm", {{"provider", ""}}}}, {}},
      {{{"llm", {{"provider", "acme"}}}},
       {"llm.provider value 'acme' is invalid; it must be one of: anthropic, custom, ollama, openai, zhipu"}},
      {{{"llm", {{"max_tokens", 128001}}}}, {"llm.max_tokens cannot exceed 128000"}},
      {{{"llm", {{"max_tokens", 0}}}}, {"llm.max_tokens must be a positive integer"}},
      {{{"llm", {{"max_tokens", 10.0}}}}, {"llm.max_tokens must be an integer"}},
      {{{"llm", {{"timeout", 601}}}}, {"llm.timeout cannot exceed 600"}},
      {{{"llm", {{"max_retries", 11}}}}, {"llm.max_retries must be between 0 and 10"}},
      {{{"llm", {{"max_retries", -1}}}}, {"llm.max_retries must be between 0 and 10"}},
      {{{"executor", {{"sandbox_memory", "2G"}}}}, {}},
      {{{"executor", {{"sandbox_memory", "2 GB"}}}},
       {"executor.sandbox_memory has an invalid format '2 GB'; it must match ^\\d+[bkmg]$ (e.g. 512m, 2g)"}},
      {{{"executor", {{"execution_mode", "docker"}}}},
       {"executor.execution_mode value 'docker' is invalid; it must be one of: local, sandbox"}},
      {{{"executor", {{"timeout", 3601}}}}, {"executor.timeout cannot exceed 3600"}},
      {{{"agent", {{"max_iterations", 201}, {"max_parallel", 21}}}},
       {"agent.max_iterations cannot exceed 200", "agent.max_parallel cannot exceed 20"}},
      {{{"models_library", Json::array({{{"id", "a"}}, 5, {{"id", "a"}}})}},
       {"models_library[1] must be an object", "Model ID in models_library 'a' is duplicated (indexes 0 and 2)"}},
      {{{"models_library", "x"}}, {"models_library must be a list"}},
      {{{"timezone", "Europe/Berlin"}}, {}},
      {{{"timezone", "UTC"}}, {}},
      {{{"timezone", ""}}, {}},
      {{{"timezone", "Mars/Olympus"}},
       {"timezone 'Mars/Olympus' is not a known time zone (use an IANA name such as Europe/Berlin or UTC)"}},
      {{{"timezone", 8}}, {"timezone must be a string"}},
      {{{"search", {{"allow_private_addresses", true}}}}, {}},
      {{{"search", {{"allow_private_addresses", "false"}}}}, {"search.allow_private_addresses must be true or false"}},
      {{{"search", {{"allow_private_addresses", 1}}}}, {"search.allow_private_addresses must be true or false"}},
      {{{"search", {{"max_download_mb", 50}}}}, {}},
      {{{"search", {{"max_download_mb", 0}}}}, {"search.max_download_mb must be a positive integer"}},
      {{{"search", {{"max_download_mb", 1025}}}}, {"search.max_download_mb cannot exceed 1024"}},
      {{{"search", {{"max_download_mb", "20"}}}}, {"search.max_download_mb must be an integer"}},
      {{{"executor", {{"blocked_commands", Json::array({"ls; rm -rf / ; sudo x"})}}}},
       {"Security risk: [executor.blocked_commands[0]] contains suspicious content: ...ls; rm -rf / ; sudo x..."}},
      {{{"workspace", "a/../b"}}, {"Security risk: [workspace] contains suspicious content: ...a/../b..."}},
      {{{"x", "rm -rf /"}}, {}},
      {{{"smtp", {{"smtp_port", 0}}}}, {"smtp.smtp_port value 0 is outside the valid port range (1-65535)"}},
      {{{"a", {{"support_level", 0}}}}, {"a.support_level value 0 is outside the valid port range (1-65535)"}},
      {{{"a", Json::array({{{"port", 70000.7}}})}}, {"a[0].port value 70000 is outside the valid port range (1-65535)"}},
      {{{"a", {{"port", "99999"}}}}, {}},
      {{{"web", {{"port", "8080"}}}}, {"web.port must be an integer"}},
      {{{"web", {{"ssl_port", 70000}}}}, {"web.ssl_port value 70000 is outside the valid port range (1-65535)"}},
      {{{"chat_platforms", Json::array({{{"platform", "tele gram"}}, {{"platform", "微信"}}})}},
       {"chat_platforms[0].platform 'tele gram' contains invalid characters (only letters, digits, "
        "underscores, hyphens and Chinese characters are allowed)"}},
      {{{"organization", {{"knowledge_admins", Json::array({"ok_1", "bad!"})}}}},
       {"organization.knowledge_admins 'bad!' contains invalid characters (only letters, digits, "
        "underscores, hyphens and Chinese characters are allowed)"}},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the JSON in the trace is what tells which row failed.
    SCOPED_TRACE(c.data.dump());
    EXPECT_EQ(errors_of(c.data), c.errors);
  }
}

TEST(ConfigValidatorTest, SuspiciousContextIsClippedToTwentyCharacters) {
  std::string before(30, 'x'), after(30, 'y');
  // Thirty characters on each side exceed the twenty that are kept, so both ends are cut: 20 x,
  // the match $(id) in full, 20 y. The dots appear even when nothing is cut, as in the a/../b row
  // above.
  Errors e = errors_of({{"v", before + "$(id)" + after}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], "Security risk: [v] contains suspicious content: ..." + std::string(20, 'x') + "$(id)" +
                      std::string(20, 'y') + "...");
}

TEST(ConfigValidatorTest, OversizedConfigurationIsRefused) {
  // The string alone is 10 * 1024 * 1024 characters. The key, quotes and braces push the JSON just
  // past the limit, while two decimals still print 10.00.
  Errors e = errors_of({{"blob", std::string(10485760, 'a')}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], "The configuration file is 10.00 MB as JSON, over the limit of 10 MB");
}

// GoogleTest builds a new fixture object for each test, so directory, file and clock start afresh
// and no backups carry over.
class ValidatorFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "cfg");
    write(R"({"llm": {"model": "a"}})");
  }
  fs::path file() const { return tmp_.path() / "cfg" / "config.json"; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next step reads it.
  void write(const std::string& text) { std::ofstream(file()) << text; }
  ConfigValidator validator() {
    // The lambda reads now_ when called instead of copying it, so a test can move the time after
    // the validator is built. It captures this, so the validator must not outlive the fixture.
    return ConfigValidator(file(), {}, [this] { return now_; });
  }

  corvane::test::TempDir tmp_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1735689600);
};

TEST_F(ValidatorFilesTest, BackupsInOneSecondAreNumberedAndPrivate) {
  auto v = validator();
  // The initializers run from left to right, so b1 is the oldest copy and b3 the newest, all at
  // the same clock time.
  auto b1 = v.backup(), b2 = v.backup(), b3 = v.backup();
  // Skips the 7 characters of "config_" and takes the 15 of the stamp. Reading it from the real
  // name spares the test an expected time of its own.
  std::string stamp = b1.filename().string().substr(7, 15);
  EXPECT_EQ(b1.filename().string(), "config_" + stamp + ".json");
  EXPECT_EQ(b2.filename().string(), "config_" + stamp + "_1.json");
  EXPECT_EQ(b3.filename().string(), "config_" + stamp + "_2.json");
  // The temporary directory may be reached through a symbolic link; resolving it makes the two
  // paths comparable.
  EXPECT_EQ(b1.parent_path(), fs::weakly_canonical(tmp_.path() / "cfg" / "backups"));
  struct stat st {};
  ::stat(b1.c_str(), &st);
  // The mask covers the group and other bits only; the owner's bits are left open here, while the
  // directory below must be exactly 0700.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ::stat(b1.parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(platform::fs::read_file(b1), platform::fs::read_file(file()));
  Json list = v.list_backups();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["filename"], b3.filename().string());
  EXPECT_EQ(list[2]["filename"], b1.filename().string());
}

TEST_F(ValidatorFilesTest, OnlyTheNewestTwentyBackupsRemain) {
  auto v = validator();
  fs::path first;
  // One backup per second gives 21 different stamps, one more than is kept, so the very first copy
  // has to go.
  for (int i = 0; i < 21; ++i) {
    auto b = v.backup();
    if (i == 0) first = b;
    now_ += std::chrono::seconds(1);
  }
  EXPECT_EQ(v.list_backups().size(), 20u);
  EXPECT_FALSE(fs::exists(first));
}

// Within one second, a name the pruning freed is not taken again: the copy
// made last has the highest number, is listed first and is kept.
TEST_F(ValidatorFilesTest, BackupsOfOneSecondPastTheLimitKeepGrowingNames) {
  auto v = validator();
  fs::path last;
  // The clock stands still, so the names run from the one without a number through _1 to _22. Of
  // these 23 the last 20 stay, _3 to _22.
  for (int i = 0; i < 23; ++i) last = v.backup();
  const std::string stamp = last.filename().string().substr(7, 15);
  EXPECT_EQ(last.filename().string(), "config_" + stamp + "_22.json");
  EXPECT_TRUE(fs::exists(last));
  Json list = v.list_backups();
  ASSERT_EQ(list.size(), 20u);
  // The order has to follow the number, not the text: compared as strings, "_9" would come after
  // "_22" and take the first place.
  EXPECT_EQ(list[0]["filename"], last.filename().string());
  EXPECT_EQ(list[19]["filename"], "config_" + stamp + "_3.json");
  EXPECT_FALSE(fs::exists(last.parent_path() / ("config_" + stamp + ".json")));
}

TEST_F(ValidatorFilesTest, BackupOfMissingFileFails) {
  fs::remove(file());
  auto v = validator();
  try {
    v.backup();
    // Reached only when backup returns normally; FAIL then ends the test, so a missing exception
    // cannot pass unnoticed.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "ConfigurationFiledoes not exist: " + v.config_file().string());
  }
}

TEST_F(ValidatorFilesTest, SafeSaveBacksUpValidatesAndWrites) {
  auto v = validator();
  Json bad = {{"llm", {{"temperature", 9}}}};
  Json r = v.safe_save(bad);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["errors"], Json::array({"llm.temperature must be between 0.0 and 2.0"}));
  EXPECT_EQ(v.list_backups().size(), 1u);  // the backup of the refused save stays
  // A refused save leaves the file as SetUp wrote it.
  EXPECT_EQ(Json::parse(*platform::fs::read_file(file()))["llm"]["model"], "a");

  Json good = {{"llm", {{"model", "b"}}}, {"language", "中文"}};
  r = v.safe_save(good);
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(fs::exists(r["backup_path"].get<std::string>()));
  std::string text = *platform::fs::read_file(file());
  EXPECT_EQ(Json::parse(text), good);
  EXPECT_NE(text.find("中文"), std::string::npos);
  struct stat st {};
  ::stat(file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no file there is nothing to copy. The save still succeeds, and the empty backup_path
  // tells the caller that no backup was made.
  fs::remove(file());
  r = v.safe_save(good);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["backup_path"], "");
}

TEST_F(ValidatorFilesTest, RestoreLatestCopiesTheNewestBackup) {
  auto v = validator();
  EXPECT_EQ(v.restore_latest(), (Json{{"ok", false}, {"error", "No usable backup file"}}));
  v.backup();
  write(R"({"llm": {"model": "second"}})");
  now_ += std::chrono::seconds(5);
  auto newest = v.backup();
  // Neither this content nor that of the first backup holds "second", so finding it later proves
  // that the newest copy was restored.
  write("{}");
  Json r = v.restore_latest();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["restored_from"], newest.string());
  EXPECT_EQ(Json::parse(*platform::fs::read_file(file()))["llm"]["model"], "second");
}

TEST_F(ValidatorFilesTest, DiffReportsSortedPaths) {
  write(R"({"llm": {"model": "a", "provider": "openai"}, "list": [1, 2], "old": 1, "arr": [1, {"x": 1}]})");
  // The file is the old side and the argument the new one. Lists of equal length are compared item
  // by item, which gives arr[1].x, while [1, 2] against [1] is reported as a whole under "list".
  Json r = validator().get_diff(
      {{"llm", {{"model", "b"}, {"provider", "openai"}}}, {"list", {1}}, {"new", true}, {"arr", {1, {{"x", 2}}}}});
  EXPECT_EQ(r["changed_keys"], Json::array({"arr[1].x", "list", "llm.model"}));
  EXPECT_EQ(r["added_keys"], Json::array({"new"}));
  EXPECT_EQ(r["removed_keys"], Json::array({"old"}));

  fs::remove(file());
  // A difference at the top level has no key to name, so it is reported as "root".
  r = validator().get_diff(Json::array({1}));
  EXPECT_EQ(r["changed_keys"], Json::array({"root"}));
}

}  // namespace
}  // namespace corvane::core
