/*
 * Tests the marketplace client along its two routes, plain HTTP against a fake server and a fake
 * command line tool found through a search path. Both routes end in the same state on disk: a
 * package folder under cfg/skills, an entry in _installed.json and a link under aiskills, and most
 * checks compare these three with the returned JSON. The rest cover refusals, the download limit
 * and failed listings, where the point is what must be left untouched and which reason the caller
 * is told. The fake server records its requests, so a test can also show that nothing was asked of
 * it.
 */
#include "tools/clawhub_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "support/installed_config.hpp"
#include "support/temp_home.hpp"
#include "tools/fake_clawhub.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;
using platform::run_until_complete;

class ClawHubClientTest : public ::testing::Test {
 protected:
  // The server has to be up before a client is made, since make() copies its base URL into the
  // options.
  void SetUp() override { corvane::test::start_fake_clawhub(market); }

  // A client over the fake marketplace; with `with_cli` it finds the fake
  // tool, otherwise an empty search path hides every tool.
  ClawHubClient make(bool with_cli) {
    // No download limit is set here, so these clients fall back to the configured one.
    ClawHubOptions opts;
    opts.registry = market.base_url();
    opts.skills_dir = dir / "cfg" / "skills";
    opts.aiskills_dir = dir / "aiskills";
    opts.clock = &clock;
    if (with_cli) {
      corvane::test::write_fake_clawhub_cli(dir / "bin");
      opts.cli_search_path = (dir / "bin").string();
    } else {
      // The folder does not exist, so a clawhub tool installed on the machine cannot be picked up
      // by accident.
      opts.cli_search_path = (dir / "nothing").string();
    }
    return ClawHubClient(opts);
  }
  // Gives a null Json while no record file has been written, which a test can tell apart from a
  // file that holds no entries.
  Json records() const {
    auto text = platform::fs::read_file(dir / "cfg" / "skills" / "_installed.json");
    return text ? Json::parse(*text) : Json();
  }

  corvane::test::TempDir dir;
  corvane::test::FakeHttpServer market;
  platform::FakeClock clock;
};

TEST(ClawHubClientStatic, SlugsAndToolOutput) {
  // A slug becomes a folder name, so separators and the two dot names are refused; a dot inside a
  // name, as in "a.b", is fine.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x"}) EXPECT_FALSE(ClawHubClient::valid_slug(bad)) << bad;
  for (const char* good : {"alpha", "a.b", "my-skill_2"}) EXPECT_TRUE(ClawHubClient::valid_slug(good)) << good;

  // A JSON line is taken as it stands, with its extra fields. In a text line the first word is
  // both slug and name, and the rest, joined by single spaces, is the description. The blank line
  // and "lonely", which has no description, give no result, so four lines make two entries.
  auto results = ClawHubClient::parse_cli_output("  {\"slug\":\"x\",\"extra\":1}\n\nbeta Beta  does things\nlonely\n");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Json{{"slug", "x"}, {"extra", 1}}));
  EXPECT_EQ(results[1], (Json{{"slug", "beta"}, {"name", "beta"}, {"description", "Beta does things"}, {"score", 0}}));

  EXPECT_TRUE(ClawHubClient::moderation_flagged(Json{{"flagged", true}}));
  // The verdict alone is enough, and its capital letter does not matter.
  EXPECT_TRUE(ClawHubClient::moderation_flagged(Json{{"verdict", "Malicious"}}));
  EXPECT_FALSE(ClawHubClient::moderation_flagged(Json{{"verdict", "clean"}, {"flagged", false}}));
  // No moderation data counts as not flagged.
  EXPECT_FALSE(ClawHubClient::moderation_flagged(Json(nullptr)));
}

TEST_F(ClawHubClientTest, HttpSearchExploreAndDetails) {
  auto client = make(false);
  // Confirms that the tests below really take the HTTP route.
  EXPECT_FALSE(client.cli());
  auto found = run_until_complete(client.search("pdf tools", 5));
  ASSERT_EQ(found.size(), 1u);
  // The fake server puts the query it received into the description, so this shows that the space
  // survived the URL encoding.
  EXPECT_EQ(found[0]["description"], "q=pdf tools");
  EXPECT_EQ(market.last_request().query_param("limit"), "5");

  auto browsed = run_until_complete(client.explore("popular", 7));
  ASSERT_EQ(browsed.size(), 1u);
  // Exploring is a search with an empty query; the requested order, "popular", is not sent as a
  // "sort" parameter.
  EXPECT_EQ(browsed[0]["description"], "q=");
  EXPECT_FALSE(market.last_request().query_param("sort"));

  auto info = run_until_complete(client.get_skill_info("alpha"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["version"], "1.2.0");
  EXPECT_EQ(market.last_request().header("Accept"), "application/json");
  // An unknown slug and an invalid one both give an empty result rather than an exception.
  EXPECT_FALSE(run_until_complete(client.get_skill_info("gone")));
  EXPECT_FALSE(run_until_complete(client.get_skill_info("..")));
  auto mod = run_until_complete(client.get_moderation("alpha"));
  ASSERT_TRUE(mod);
  EXPECT_EQ((*mod)["verdict"], "clean");
}

TEST_F(ClawHubClientTest, HttpInstallWritesPackageLinksAndRecords) {
  auto client = make(false);
  auto res = run_until_complete(client.install("alpha", "", false));
  ASSERT_TRUE(res["ok"].get<bool>()) << res.dump();
  const fs::path pkg = dir / "cfg" / "skills" / "alpha";
  EXPECT_EQ(res["version"], "1.2.0");
  // The result names the package folder itself, not the link to it.
  EXPECT_EQ(res["path"], pkg.string());
  EXPECT_EQ(res["moderation"]["verdict"], "clean");
  EXPECT_TRUE(fs::exists(pkg / "SKILL.md"));
  EXPECT_TRUE(fs::exists(pkg / "skill.json"));
  EXPECT_TRUE(fs::exists(pkg / "references" / "guide.md"));
  // A listed path that climbed two levels out of cfg/skills/alpha would land here.
  EXPECT_FALSE(fs::exists(dir / "cfg" / "evil.md"));
  EXPECT_FALSE(fs::exists(pkg / "notes.txt"));
  // Such a path must not even be requested, so the recorded queries are checked as well as the
  // disk.
  for (const auto& r : market.requests())
    EXPECT_EQ(r.query_param("path").value_or("").find(".."), std::string::npos) << r.target;
  EXPECT_TRUE(fs::is_symlink(dir / "aiskills" / "alpha"));
  EXPECT_EQ(fs::read_symlink(dir / "aiskills" / "alpha"), pkg);

  Json rec = records()["alpha"];
  EXPECT_EQ(rec["source"], "clawhub-api");
  EXPECT_EQ(rec["version"], "1.2.0");
  // The fake clock has not been advanced yet, so this is its starting time in seconds.
  EXPECT_DOUBLE_EQ(rec["installed_at"].get<double>(), 1735689600.0);

  // Installed again without force: refused before any network use.
  market.clear_requests();
  auto again = run_until_complete(client.install("alpha", "", false));
  EXPECT_FALSE(again["ok"].get<bool>());
  EXPECT_EQ(again["error"], "Skill alpha already installed, use force=true to overwrite");
  // The refusal comes from local state alone.
  EXPECT_EQ(market.request_count(), 0u);

  // With force the old folder is replaced whole.
  std::ofstream(pkg / "stale.txt") << "old";
  clock.advance(std::chrono::seconds(10));
  // The requested version is reported in place of the 1.2.0 the marketplace gave before.
  auto forced = run_until_complete(client.install("alpha", "9.9", true));
  ASSERT_TRUE(forced["ok"].get<bool>());
  EXPECT_EQ(forced["version"], "9.9");
  // A file the new package does not contain must go, which shows that the folder was replaced and
  // not merged.
  EXPECT_FALSE(fs::exists(pkg / "stale.txt"));

  auto listed = client.list_installed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["skill_name"], "alpha-skill");
  EXPECT_EQ(listed[0]["description"], "Does alpha things");
  EXPECT_TRUE(listed[0]["exists"].get<bool>());
  auto external = client.get_all_external_skills();
  ASSERT_EQ(external.size(), 1u);
  EXPECT_EQ(external[0]["category"], "clawhub");
  EXPECT_EQ(external[0]["source"], "clawhub-api");

  // A folder deleted by hand is listed as deleted; uninstall still succeeds.
  fs::remove_all(pkg);
  listed = client.list_installed();
  // The entry outlives its folder because the list is built from the records; the external skills
  // below leave it out.
  EXPECT_FALSE(listed[0]["exists"].get<bool>());
  EXPECT_EQ(listed[0]["description"], "(Deleted)");
  EXPECT_TRUE(client.get_all_external_skills().empty());
  auto gone = run_until_complete(client.uninstall("alpha"));
  // Uninstalling has to work without the folder, or a package deleted by hand could not be cleared
  // from the records.
  EXPECT_EQ(gone, (Json{{"ok", true}, {"slug", "alpha"}}));
  EXPECT_FALSE(fs::exists(dir / "aiskills" / "alpha"));
  EXPECT_TRUE(records().empty());
  // With the entry gone, a second uninstall is an error and not a silent success.
  EXPECT_EQ(run_until_complete(client.uninstall("alpha"))["error"], "Skill alpha not installed");
}

TEST_F(ClawHubClientTest, RefusalsWithoutTheTool) {
  auto client = make(false);
  // The moderation data is returned with the refusal, so the caller can show the reason.
  auto flagged = run_until_complete(client.install("flagged", "", false));
  EXPECT_FALSE(flagged["ok"].get<bool>());
  EXPECT_TRUE(flagged["moderation"]["flagged"].get<bool>());
  EXPECT_FALSE(fs::exists(dir / "cfg" / "skills" / "flagged"));

  EXPECT_EQ(run_until_complete(client.install("gone", "", false))["error"], "Skill does not exist: gone");
  // Force is set to show that it overrides an existing install but not the slug check.
  for (const char* bad : {"..", "a/b", ""}) {
    EXPECT_FALSE(run_until_complete(client.install(bad, "", true))["ok"].get<bool>()) << bad;
    EXPECT_FALSE(run_until_complete(client.uninstall(bad))["ok"].get<bool>()) << bad;
  }
  // A malformed slug is refused by name before the tool is looked for. An empty slug passes that
  // check and fails only because there is no tool.
  EXPECT_NE(run_until_complete(client.update("a/b"))["error"].get<std::string>().find("a/b"), std::string::npos);
  EXPECT_EQ(run_until_complete(client.update(""))["error"], "clawhub CLI unavailable, cannot update");

  // A real folder in the package folder is never replaced by a link.
  fs::create_directories(dir / "aiskills" / "alpha");
  // The install succeeds even though the link cannot be made, and the uninstall below leaves the
  // real folder in place.
  ASSERT_TRUE(run_until_complete(client.install("alpha", "", false))["ok"].get<bool>());
  EXPECT_FALSE(fs::is_symlink(dir / "aiskills" / "alpha"));
  ASSERT_TRUE(run_until_complete(client.uninstall("alpha"))["ok"].get<bool>());
  EXPECT_TRUE(fs::is_directory(dir / "aiskills" / "alpha"));
}

TEST_F(ClawHubClientTest, AnswersLargerThanTheDownloadLimitStopThereAndInstallNothing) {
  using corvane::test::FakeResponse;
  // 64 << 10 is 65536, the number the error message has to quote.
  constexpr std::size_t kCap = 64 << 10;
  // 1 MiB in 16 chunks without a length: only the cap ends the reading.
  const std::vector<std::string> endless(16, std::string(64 << 10, 'x'));
  const std::string skill_md = "---\nname: s\ndescription: d\n---\nSteps.\n";
  // Builds a valid details answer, so that a case can get past this step and fail at a later one.
  auto details = [](const std::string& slug, Json files) {
    return FakeResponse::json(Json{{"slug", slug}, {"version", "1.0.0"}, {"files", std::move(files)}});
  };
  // Each case puts the endless answer at a different step: details, SKILL.md or a reference file.
  // `what` is the name the error must give to that step.
  struct Case {
    std::string slug, what;
    FakeResponse details, skill, reference;
  } cases[] = {
      {"big-details", "The package details", FakeResponse::stream(endless), FakeResponse::text(skill_md),
       FakeResponse::text("# Guide\n")},
      {"big-skill", "SKILL.md", details("big-skill", Json::array()), FakeResponse::stream(endless, "text/markdown"),
       FakeResponse::text("# Guide\n")},
      {"big-reference", "references/huge.md", details("big-reference", Json::array({"references/huge.md"})),
       FakeResponse::text(skill_md), FakeResponse::stream(endless, "text/markdown")},
  };
  for (auto& c : cases) {
    market.route("GET", "/api/v1/skills/" + c.slug, c.details);
    // The handler copies the case because the server is a fixture member and outlives this test's
    // local array.
    market.route("GET", "/api/v1/skills/" + c.slug + "/file", [c](const corvane::test::RecordedRequest& r) {
      // skill.json is answered with 404 in every case, yet the expected error names the oversized
      // item.
      return r.query_param("path") == "SKILL.md" ? c.skill : r.query_param("path") == "skill.json"
                                                               ? FakeResponse::json(Json{{"name", "s"}}, 404)
                                                               : c.reference;
    });
  }
  // Built by hand because make() does not set a limit.
  ClawHubOptions opts;
  opts.registry = market.base_url();
  opts.skills_dir = dir / "cfg" / "skills";
  opts.aiskills_dir = dir / "aiskills";
  opts.cli_search_path = (dir / "nothing").string();
  opts.max_download_bytes = kCap;
  ClawHubClient client(opts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    auto res = run_until_complete(client.install(c.slug, "", false));
    EXPECT_FALSE(res["ok"].get<bool>());
    EXPECT_EQ(res["error"], "API installation failed: " + c.what +
                                " is larger than the download limit of 65536 bytes (\"max_download_mb\" in the "
                                "\"search\" section of config.json); reading stopped there");
    // Neither a partly filled folder nor a link may remain after the failure.
    EXPECT_FALSE(fs::exists(dir / "cfg" / "skills" / c.slug));
    EXPECT_FALSE(fs::exists(dir / "aiskills" / c.slug));
  }
  // Still null after three failed installs: the record file was not even created.
  EXPECT_TRUE(records().is_null());

  // A forced reinstall that fails keeps the installed package as it was.
  const fs::path kept = dir / "cfg" / "skills" / "big-reference";
  // Stands in for an installed package, with contents that differ from what the marketplace
  // serves.
  fs::create_directories(kept / "references");
  std::ofstream(kept / "SKILL.md") << "old skill";
  std::ofstream(kept / "references" / "mine.md") << "old guide";
  // This slug fails at its reference file, although its SKILL.md is served in full. Finding "old
  // skill" afterwards shows that new files do not reach the package folder before the download is
  // complete.
  auto forced = run_until_complete(client.install("big-reference", "", true));
  EXPECT_FALSE(forced["ok"].get<bool>());
  EXPECT_EQ(platform::fs::read_file(kept / "SKILL.md").value_or(""), "old skill");
  EXPECT_EQ(platform::fs::read_file(kept / "references" / "mine.md").value_or(""), "old guide");
  // The whole folder is listed, so a leftover temporary folder or a record file would show up too.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "cfg" / "skills")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"big-reference"});  // nothing half-written beside it

  // A listing larger than the limit is no listing, and no empty one either.
  market.route("GET", "/api/v1/search", FakeResponse::stream(endless, "application/json"));
  // It must throw, because an empty list would tell the caller that nothing was found.
  EXPECT_THROW(run_until_complete(client.search("a", 5)), std::runtime_error);
}

TEST_F(ClawHubClientTest, WithoutALimitOfItsOwnTheClientUsesTheConfiguredDownloadLimit) {
  using corvane::test::FakeResponse;
  // Declared before the configuration, so it is destroyed after it.
  corvane::test::TempHome home;
  corvane::test::InstalledConfig config;
  // 1 MiB, which the SKILL.md below exceeds: 32 chunks of 64 KiB make 2 MiB.
  config.config().search.max_download_mb = 1;
  market.route("GET", "/api/v1/skills/two-mib",
               FakeResponse::json(Json{{"slug", "two-mib"}, {"version", "1.0.0"}, {"files", Json::array()}}));
  market.route("GET", "/api/v1/skills/two-mib/file",
               FakeResponse::stream(std::vector<std::string>(32, std::string(64 << 10, 'x')), "text/markdown"));
  auto client = make(false);
  auto res = run_until_complete(client.install("two-mib", "", false));
  EXPECT_FALSE(res["ok"].get<bool>());
  // A limit taken from the configuration is quoted in MiB, while one set in the options is quoted
  // in bytes.
  EXPECT_EQ(res["error"],
            "API installation failed: SKILL.md is larger than the download limit of 1 MiB (\"max_download_mb\" in the "
            "\"search\" section of config.json); reading stopped there");
  EXPECT_FALSE(fs::exists(dir / "cfg" / "skills" / "two-mib"));
}

// A listing the tool or the marketplace could not give fails saying why; an
// empty list means only that nothing was found.
TEST_F(ClawHubClientTest, AListingThatCannotBeHadFailsSayingWhy) {
  using corvane::test::FakeResponse;
  // Takes a callable so that the request is both made and awaited inside the try block. A returned
  // list, even an empty one, fails the test and its size is printed; the reason is matched as a
  // part of the message.
  auto expect_failure = [](auto&& call, const std::string& why) {
    try {
      auto got = run_until_complete(call());
      ADD_FAILURE() << "a list of " << got.size() << " instead of a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  };
  {
    auto client = make(false);
    market.route("GET", "/api/v1/search", FakeResponse::text("<html>down</html>", 500));
    expect_failure([&] { return client.search("pdf", 5); }, "the marketplace answered HTTP 500");
    // Exploring uses the same search route, so the one faulty answer serves both calls.
    expect_failure([&] { return client.explore("newest", 5); }, "the marketplace answered HTTP 500");
    // Routing the path again takes over from the 500 above. This answer is no HTTP error, so the
    // failure has to come from parsing the body.
    market.route("GET", "/api/v1/search", FakeResponse::text("<html>not json</html>"));
    expect_failure([&] { return client.search("pdf", 5); }, "the marketplace's answer is not JSON");
  }
  {
    const fs::path bin = dir / "failing-bin";
    fs::create_directories(bin);
    // Writes to the error stream and exits with 2; the message has to carry both.
    std::ofstream(bin / "clawhub") << "#!/bin/sh\necho 'registry unreachable' >&2\nexit 2\n";
    fs::permissions(bin / "clawhub", fs::perms::owner_all);
    ClawHubOptions opts;
    opts.registry = market.base_url();
    opts.skills_dir = dir / "cfg" / "skills";
    opts.aiskills_dir = dir / "aiskills";
    opts.cli_search_path = bin.string();
    ClawHubClient client(opts);
    // Without this check a tool that was not found would send the calls below over HTTP and test
    // the wrong route.
    ASSERT_TRUE(client.cli());
    // The HTTP route still answers with HTML here, so a silent fallback to it would show up as the
    // "not JSON" reason instead.
    expect_failure([&] { return client.search("pdf", 5); }, "the clawhub tool failed (exit 2): registry unreachable");
    expect_failure([&] { return client.explore("newest", 5); }, "the clawhub tool failed (exit 2): registry unreachable");
  }
}

TEST_F(ClawHubClientTest, CommandLineTool) {
  auto client = make(true);
  ASSERT_TRUE(client.cli());
  auto found = run_until_complete(client.search("q", 3));
  // The fake tool prints one result as JSON and one as plain text, so both forms are read from a
  // real process.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["slug"], "json-one");
  EXPECT_EQ(found[1]["description"], "Beta does things");

  // The package lands in the nested folder and is moved up; the version comes
  // from the tool's details.
  auto res = run_until_complete(client.install("alpha", "", false));
  ASSERT_TRUE(res["ok"].get<bool>()) << res.dump();
  EXPECT_EQ(res["version"], "3.4.5");
  EXPECT_TRUE(fs::exists(dir / "cfg" / "skills" / "alpha" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(dir / "cfg" / "skills" / "skills" / "alpha"));
  // The records tell the routes apart: "clawhub" for the tool, "clawhub-api" for HTTP.
  EXPECT_EQ(records()["alpha"]["source"], "clawhub");
  EXPECT_TRUE(fs::is_symlink(dir / "aiskills" / "alpha"));

  // The fake tool logs its arguments beside itself, which lets the exact command line be checked.
  auto calls = platform::fs::read_file(dir / "bin" / "calls.log").value_or("");
  // The skills folder is passed in two parts, its parent as the working directory and its own name
  // as --dir.
  const std::string expect_install = "install alpha --workdir " + (dir / "cfg").string() +
                                     " --dir skills --registry " + market.base_url() + " --no-input\n";
  // Searched for rather than compared, because the log holds the other calls as well.
  EXPECT_NE(calls.find(expect_install), std::string::npos) << calls;

  auto forced = run_until_complete(client.install("alpha", "2.0", true));
  ASSERT_TRUE(forced["ok"].get<bool>());
  calls = platform::fs::read_file(dir / "bin" / "calls.log").value_or("");
  // Force and version are appended after the fixed arguments. The first install gave no version,
  // and its logged line ends at --no-input.
  EXPECT_NE(calls.find("--no-input --force --version 2.0"), std::string::npos) << calls;

  auto escape = run_until_complete(client.install("escape", "", false));
  EXPECT_FALSE(escape["ok"].get<bool>());
  // The word comes from the refusal of a package that leaves its folder; nothing may remain under
  // its slug.
  EXPECT_NE(escape["error"].get<std::string>().find("outside"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "cfg" / "skills" / "escape"));

  auto broken = run_until_complete(client.install("broken", "", false));
  // The tool's error output is passed on unchanged, including its final newline.
  EXPECT_EQ(broken["error"], "Installation failed: registry said no\n");

  // A failed update is reported as a failure, with the tool's error output.
  auto upd = run_until_complete(client.update("alpha"));
  EXPECT_FALSE(upd["ok"].get<bool>());
  EXPECT_EQ(upd["error"], "Update failed: update exploded\n");

  // The failed update has left the package on record, so it can still be uninstalled.
  ASSERT_TRUE(run_until_complete(client.uninstall("alpha"))["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(dir / "cfg" / "skills" / "alpha"));
}

}  // namespace
}  // namespace corvane::tools
