/*
 * Runs the environment, process list, path and system information skills against a made-up
 * machine. The fixture writes proc files under a temporary home and holds an environment map and a
 * fake clock; source() bundles these for a skill. Some tests go through execute with run_skill,
 * which pumps the event loop until a result arrives, while others call the synchronous run
 * directly. The proc folder does not exist until a test writes into it, which is how the fallback
 * case gets a machine without one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "tools/system/system_skills.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

// params is owned by the coroutine, but s and out point at the caller's objects, which must
// outlive it.
platform::Task<void> run_skill_into(Skill* s, Json params, std::optional<SkillResult>* out) {
  *out = co_await s->execute(std::move(params), SkillCall());
}

SkillResult run_skill(Skill& s, Json params, platform::FakeClock* clock = nullptr) {
  std::optional<SkillResult> out;
  platform::spawn("skill", run_skill_into(&s, std::move(params), &out));
  EXPECT_TRUE(test::pump_until([&] {
    // Time moves only while something sleeps on the clock, one second per pass, so a skill that
    // waits finishes without real delay. A skill that sleeps on the fake clock needs it passed in
    // here.
    if (clock && clock->sleepers() > 0) clock->advance(std::chrono::seconds(1));
    return out.has_value();
  }));
  // A missing result becomes a failed one, so the caller's checks still run instead of value()
  // throwing.
  return out.value_or(SkillResult::failure("did not finish"));
}

class SystemSkillsTest : public corvane::test::TempHomeTest {
 protected:
  void write(const fs::path& rel, const std::string& content) {
    const fs::path p = proc / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a skill reads it.
    std::ofstream(p) << content;
  }
  // A process table entry: name, state and resident pages.
  void add_process(int pid, const std::string& name, char state, long rss_pages) {
    std::string stat = std::to_string(pid) + " (" + name + ") " + state;
    for (int i = 1; i <= 18; ++i) stat += " " + std::to_string(i == 10 || i == 11 ? 100 : 0);
    // After pid, name, state and the loop's eighteen fields, 0 is field 22, 1000 is field 23 and
    // rss_pages is field 24, where Linux puts the resident page count.
    stat += " 0 " + std::to_string(1000) + " " + std::to_string(rss_pages) + " 0 0\n";
    write(fs::path(std::to_string(pid)) / "stat", stat);
  }
  SystemSource source() {
    SystemSource s;
    s.proc = proc;
    // The lambda and the clock pointer refer to the fixture, so a source must not outlive it. Each
    // call returns a copy of env.
    s.environment = [this] { return env; };
    s.clock = &clock;
    return s;
  }

  fs::path proc = home() / "proc";
  // PATH_KEYS and KEYBOARD hold harmless values yet are missing from the listing below, so
  // filtering goes by name. Of the seven entries just PATH and LANG remain.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin"},       {"OPENAI_API_KEY", "sk-live"}, {"PATH_KEYS", "a"}, {"KEYBOARD", "us"},
      {"GITHUB_TOKEN", "ghp_x"},  {"SMTP_PASSWORD", "pw"},       {"LANG", "C.UTF-8"}};
  platform::FakeClock clock;
};

TEST_F(SystemSkillsTest, EnvironmentNeverHandsOutSecrets) {
  EnvironmentGetSkill skill(source());
  SkillResult key = run_skill(skill, {{"key", "OPENAI_API_KEY"}});
  EXPECT_TRUE(key.success);
  // A withheld variable is still reported as existing, with a null value, which keeps it distinct
  // from an unset one.
  EXPECT_EQ(key.data, (Json{{"key", "OPENAI_API_KEY"}, {"value", nullptr}, {"exists", true}}));
  EXPECT_FALSE(key.message.empty());
  SkillResult unset = run_skill(skill, {{"key", "NOPE"}});
  EXPECT_TRUE(unset.success);
  EXPECT_EQ(unset.data["exists"], false);
  EXPECT_EQ(unset.message, "Environment variable NOPE Does not exist (not set in current process)");
  EXPECT_EQ(run_skill(skill, {{"key", "LANG"}}).data["value"], "C.UTF-8");

  SkillResult all = run_skill(skill, Json::object());
  EXPECT_EQ(all.data["variables"], (Json{{"LANG", "C.UTF-8"}, {"PATH", "/usr/bin"}}));
  EXPECT_EQ(all.message, "total 2 environment variables (sensitive info filtered)");
  EXPECT_EQ(all.to_json().find("sk-live"), std::string::npos);
  // What the model reads holds the variables themselves.
  EXPECT_EQ(all.output, "total 2 environment variables (sensitive info filtered)\nLANG=C.UTF-8\nPATH=/usr/bin");
}

TEST_F(SystemSkillsTest, ProcessListSortsByMemoryBeforeTheLimit) {
  write("meminfo", "MemTotal:       1000000 kB\nMemAvailable:    500000 kB\n");
  write("uptime", "5000.0 100.0\n");
  add_process(1, "init", 'S', 10);
  add_process(2, "bash", 'R', 5);
  add_process(3, "postgres", 'S', 900);
  // A name may itself contain spaces and parentheses, so splitting the line at the first blank or
  // closing parenthesis would misread the state.
  add_process(4, "my bash (x)", 'Z', 300);
  write("5/stat", "");  // ended while being read
  ProcessListSkill skill(source());

  // By resident pages the order is pid 3 (900), 4 (300), 1 (10), 2 (5). Cutting to two before
  // sorting could lose the largest.
  SkillResult two = skill.run("", 2);
  ASSERT_TRUE(two.success) << two.error;
  ASSERT_EQ(two.data["count"], 2);
  EXPECT_EQ(two.data["processes"][0]["name"], "postgres");
  EXPECT_EQ(two.data["processes"][1]["name"], "my bash (x)");
  EXPECT_EQ(two.data["processes"][1]["status"], "zombie");
  EXPECT_EQ(two.message, "Found 2 processes");
  EXPECT_EQ(two.output.substr(0, two.output.find("\n3\t")), "Found 2 processes\nPID\tNAME\tCPU%\tMEM%\tSTATUS");
  EXPECT_NE(two.output.find("\n4\tmy bash (x)\t"), std::string::npos) << two.output;
  EXPECT_NE(two.output.find("\tzombie"), std::string::npos) << two.output;

  // The filter ignores case and the limit arrives as text. Pids 4 and 2 match, and 300 pages
  // against 5 puts bash second.
  SkillResult bash = run_skill(skill, {{"filter", "BASH"}, {"limit", "5"}});
  ASSERT_EQ(bash.data["count"], 2) << bash.to_json();
  // The two percentages are copied from the result itself, so the comparison pins the other fields
  // and the set of keys.
  EXPECT_EQ(bash.data["processes"][1], (Json{{"pid", 2}, {"name", "bash"}, {"cpu_percent", bash.data["processes"][1]["cpu_percent"]},
                                           {"memory_percent", bash.data["processes"][1]["memory_percent"]},
                                           {"status", "running"}}));
  // A limit of 0 still yields one process.
  EXPECT_EQ(skill.run("", 0).data["count"], 1);

  SystemSource none = source();
  none.proc = home() / "no-proc";
  EXPECT_FALSE(ProcessListSkill(none).run("", 5).success);
}

TEST_F(SystemSkillsTest, PathInfoCases) {
  std::error_code ec;
  SkillResult cwd = PathExpandSkill::run("");
  EXPECT_EQ(cwd.data["absolute"], fs::current_path().string());
  EXPECT_EQ(cwd.data["is_dir"], true);

  SkillResult tgz = PathExpandSkill::run("~/x.tar.gz");
  // The home is made canonical because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(tgz.data["absolute"], (fs::canonical(home()) / "x.tar.gz").string());
  EXPECT_EQ(tgz.data["suffix"], ".gz");
  EXPECT_EQ(tgz.data["stem"], "x.tar");
  EXPECT_EQ(tgz.data["exists"], false);
  EXPECT_EQ(tgz.data["size"], 0);

  std::ofstream(home() / ".bashrc") << "12345";
  // The "sub" folder was not created, so "sub/.." has to be resolved without requiring it to
  // exist.
  SkillResult rc = PathExpandSkill::run(home().string() + "/sub/../.bashrc");
  EXPECT_TRUE(rc.success);
  EXPECT_EQ(rc.data["suffix"], "");
  EXPECT_EQ(rc.data["stem"], ".bashrc");
  EXPECT_EQ(rc.data["is_file"], true);
  EXPECT_EQ(rc.data["size"], 5);
  EXPECT_EQ(rc.data["parent"], fs::canonical(home()).string());
}

TEST_F(SystemSkillsTest, SystemInfoFromProcAndItsFallback) {
  SystemInfoSkill bare(source());
  SkillResult basic = run_skill(bare, Json::object(), &clock);
  ASSERT_TRUE(basic.success);
  std::vector<std::string> keys;
  for (auto it = basic.data.begin(); it != basic.data.end(); ++it) keys.push_back(it.key());
  // With no proc files the skill still succeeds, with these five fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "system", "python_version", "cwd", "pid"}));

  write("meminfo", "MemTotal:       16777216 kB\nMemAvailable:    8178892 kB\n");
  write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  write("cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 9000\n");
  SystemInfoSkill skill(source());
  SkillResult full = run_skill(skill, Json::object(), &clock);
  ASSERT_TRUE(full.success) << full.error;
  EXPECT_EQ(full.data["processor"], "Test CPU 9000");
  // 16777216 kB / 1048576 is 16.0 and 8178892 kB gives 7.8. The used share, 8598324 / 16777216, is
  // just above 51.25 percent and rounds to 51.3.
  EXPECT_EQ(full.data["memory"], (Json{{"total_gb", 16.0}, {"available_gb", 7.8}, {"percent", 51.3}}));
  EXPECT_EQ(full.data["env"], (Json{{"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}}));
  EXPECT_NE(full.message.find(" | Memory: 7.8GB available"), std::string::npos) << full.message;
  EXPECT_EQ(full.data.size(), 17u);
  EXPECT_TRUE(full.output.starts_with(full.message + "\n{")) << full.output;
  EXPECT_NE(full.output.find("\"processor\": \"Test CPU 9000\""), std::string::npos) << full.output;
}

}  // namespace
}  // namespace corvane::tools
