/*
 * Follows the configuration from its file into the AppConfig record, through environment overrides
 * and derived defaults, and back out as a saved file or a masked export. Most tests build managers
 * over a temporary folder with a map in place of the environment. A manager reads nothing until
 * load; then config() is edited in place, and save writes the changes onto the file as it stands
 * at that time. Values from the environment stay in the record and out of the file. The
 * process-wide manager, path and zone are shared state, so tests that touch them put them back.
 */
#include "core/config.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/utils.hpp"
#include "platform/fs.hpp"
#include "support/installed_config.hpp"
#include "support/temp_home.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;

using EnvMap = std::map<std::string, std::string>;

// Stands in for the process environment. The lambda owns its map, so the lookup outlives the
// caller's copy. An unset name gives nullopt and a variable set to "" gives an empty string, a
// difference that some cases below depend on.
EnvLookup env_of(EnvMap vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A missing file fails the expectation but is then parsed as {}, so the test goes on to its other
// checks instead of stopping on a parse error.
Json read_json(const fs::path& p) {
  auto text = platform::fs::read_file(p);
  EXPECT_TRUE(text.has_value());
  return Json::parse(text.value_or("{}"));
}

// Makes the parent folder first, as a test may write the file before a manager has created
// anything. The stream is a temporary, so the text is flushed and the file closed before the next
// statement reads it.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

mode_t mode_of(const fs::path& p) {
  // Zeroed, so that a failed stat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_mode also holds the file type; only the permission bits are compared.
  return st.st_mode & 0777;
}

// Gives a test its own .corvane folder, which does not exist until a manager is built or a file is
// written. Several managers in one test share that folder and stand for separate programs or later
// starts.
class ConfigManagerTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / ".corvane"; }
  fs::path file() const { return dir() / "config.json"; }

  // Builds a manager without loading it, so the test decides what is in the file before the first
  // read. By default no variable is set.
  std::unique_ptr<ConfigManager> manager(EnvMap env = {}) {
    ConfigManager::Options o;
    o.config_dir = dir();
    o.env = env_of(std::move(env));
    return std::make_unique<ConfigManager>(std::move(o));
  }

  TempDir tmp_;
};

TEST(ConfigRecords, FreshConfigHasItsKeysInFileOrder) {
  Json j = to_json(AppConfig{});
  std::vector<std::string> keys;
  // Walks the document in its stored order, so this depends on Json keeping insertion order. The
  // 17 keys take positions 0 to 16, which the test of carried-over keys counts on.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"llm", "memory", "executor", "agent", "tray", "organization",
                                            "communication", "search", "smtp", "web", "chat_platforms",
                                            "models_library", "log_level", "data_dir", "language", "timezone",
                                            "public_url"}));
  for (const auto& s : app_config_sections()) EXPECT_TRUE(j[s].is_object()) << s;
  EXPECT_EQ(j["chat_platforms"], Json::array());
  EXPECT_EQ(j["models_library"], Json::array());
  EXPECT_EQ(j["log_level"], "INFO");
  EXPECT_EQ(j["timezone"], "Asia/Shanghai");
}

TEST(ConfigRecords, RecordsShareNoLists) {
  AppConfig a, b;
  a.models_library.push_back(ModelEntry{});
  a.llm.input_modes.push_back("image");
  EXPECT_TRUE(b.models_library.empty());
  EXPECT_EQ(b.llm.input_modes, std::vector<std::string>{"text"});
}

TEST_F(ConfigManagerTest, ConstructorCreatesPrivateFolderLayoutAndReadsNothing) {
  auto m = manager();
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const char* sub : {"data", "logs", "data/workspace/userfiles", "data/uploads"})
    EXPECT_TRUE(fs::is_directory(dir() / sub)) << sub;
  // Construction makes only folders; the file appears with the first load.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(m->data_dir(), dir() / "data");
  EXPECT_EQ(m->logs_dir(), dir() / "logs");
}

TEST_F(ConfigManagerTest, FirstLoadWritesDefaultsThenAppliesEnvironment) {
  auto m = manager({{"CORVANE_LLM_MODEL", "env-model"}, {"TZ", "America/Denver"}});
  m->load();
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  Json on_disk = read_json(file());
  // The expected file is built from the record's defaults with just the zone changed, so comparing
  // whole documents catches any other value that slips into it.
  AppConfig expected;
  expected.timezone = "America/Denver";  // the machine's zone, not a fixed default
  EXPECT_EQ(on_disk, to_json(expected));  // environment values are not in it
  EXPECT_EQ(m->config().llm.model, "env-model");
  // The store's path is worked out from the folder for the record only. The file, equal to the
  // defaults above, does not hold it.
  EXPECT_EQ(m->config().memory.db_path, (dir() / "data" / "memory.db").string());
}

TEST_F(ConfigManagerTest, TheFirstFileTakesTheMachineZoneAndLaterOnesKeepTheirs) {
  // TZ names the machine's zone (else /etc/localtime; see machine_zone_test).
  auto m = manager({{"TZ", "Australia/Perth"}});
  m->load();
  EXPECT_EQ(read_json(file())["timezone"], "Australia/Perth");
  EXPECT_EQ(m->config().timezone, "Australia/Perth");
  // A file that exists keeps its zone, whatever the machine says.
  write_text(file(), R"({"timezone": "Europe/Lisbon"})");
  // A second manager on the same folder stands for the next start of the program.
  auto again = manager({{"TZ", "Australia/Perth"}});
  again->load();
  EXPECT_EQ(again->config().timezone, "Europe/Lisbon");
  // reload() writing a missing file takes the machine's zone too.
  fs::remove(file());
  // The record still holds Lisbon, yet that zone is not carried into the new file.
  EXPECT_EQ(again->reload()->timezone, "Australia/Perth");
  EXPECT_EQ(read_json(file())["timezone"], "Australia/Perth");
}

TEST_F(ConfigManagerTest, SavedFileIsIndentedAndKeepsNonAsciiText) {
  auto m = manager();
  m->load();
  m->config().language = "中文";
  m->save();
  auto text = platform::fs::read_file(file()).value();
  EXPECT_NE(text.find("\"language\": \"中文\""), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"llm\": {\n    \"provider\": \"openai\","));
}

TEST_F(ConfigManagerTest, PartialFileKeepsEveryOtherDefault) {
  write_text(file(), R"({"llm": {"model": "claude-x"}})");
  auto m = manager();
  m->load();
  // Comparing the whole record also covers the missing keys inside llm. The expected zone is left
  // at its default, because a file that exists without one does not take the machine's.
  AppConfig expected;
  expected.llm.model = "claude-x";
  expected.memory.db_path = (dir() / "data" / "memory.db").string();
  EXPECT_EQ(to_json(m->config()), to_json(expected));
}

TEST_F(ConfigManagerTest, ValuesOfTheWrongKindAreSkipped) {
  // A wrong value costs only itself. The text in place of llm leaves that section at its defaults,
  // "many" leaves max_iterations at 50 while its neighbour 5 is taken, and the library drops the
  // number 3 but keeps m1.
  write_text(file(), R"({"llm": "text", "agent": {"max_iterations": "many", "max_parallel": 5},
                          "chat_platforms": {}, "models_library": [3, {"id": "m1"}], "tray": null})");
  auto m = manager();
  m->load();
  EXPECT_EQ(m->config().llm.provider, "openai");
  EXPECT_EQ(m->config().agent.max_iterations, 50);
  EXPECT_EQ(m->config().agent.max_parallel, 5);
  EXPECT_TRUE(m->config().chat_platforms.empty());
  // Asserted rather than expected, because the next line indexes the list.
  ASSERT_EQ(m->config().models_library.size(), 1u);
  EXPECT_EQ(m->config().models_library[0].id, "m1");
}

TEST_F(ConfigManagerTest, EnvironmentOverrides) {
  struct Case {
    const char* name;
    EnvMap env;
    std::function<void(const AppConfig&)> check;
  };
  // Numbers may have blanks around them but must fit the setting: " 1.5 " is taken as a
  // temperature, while "warm" leaves 0.8 and the fraction "12.5" leaves max_tokens at 10240. Where
  // a general variable and the program's own are both set, the own one wins, whichever of them is
  // empty or not listed first.
  const Case cases[] = {
      {"log level", {{"CORVANE_LOG_LEVEL", "DEBUG"}}, [](const AppConfig& c) { EXPECT_EQ(c.log_level, "DEBUG"); }},
      {"language", {{"CORVANE_LANGUAGE", "zh-CN"}}, [](const AppConfig& c) { EXPECT_EQ(c.language, "zh-CN"); }},
      {"temperature word ignored", {{"CORVANE_LLM_TEMPERATURE", "warm"}},
       [](const AppConfig& c) { EXPECT_DOUBLE_EQ(c.llm.temperature, 0.8); }},
      {"temperature number", {{"CORVANE_LLM_TEMPERATURE", " 1.5 "}},
       [](const AppConfig& c) { EXPECT_DOUBLE_EQ(c.llm.temperature, 1.5); }},
      {"max tokens", {{"CORVANE_LLM_MAX_TOKENS", "2048"}}, [](const AppConfig& c) { EXPECT_EQ(c.llm.max_tokens, 2048); }},
      {"max tokens fraction ignored", {{"CORVANE_LLM_MAX_TOKENS", "12.5"}},
       [](const AppConfig& c) { EXPECT_EQ(c.llm.max_tokens, 10240); }},
      // The program's own key is not replaced by the one set for other tools.
      {"own key wins", {{"CORVANE_LLM_API_KEY", "corvane-key"}, {"OPENAI_API_KEY", "openai-key"}},
       [](const AppConfig& c) { EXPECT_EQ(c.llm.api_key, "corvane-key"); }},
      {"own key wins over an empty one", {{"CORVANE_LLM_API_KEY", "corvane-key"}, {"OPENAI_API_KEY", ""}},
       [](const AppConfig& c) { EXPECT_EQ(c.llm.api_key, "corvane-key"); }},
      {"openai key alone", {{"OPENAI_API_KEY", "openai-key"}},
       [](const AppConfig& c) { EXPECT_EQ(c.llm.api_key, "openai-key"); }},
      {"own anthropic key wins", {{"CORVANE_ANTHROPIC_API_KEY", "a"}, {"ANTHROPIC_API_KEY", "b"}},
       [](const AppConfig& c) { EXPECT_EQ(c.llm.anthropic_api_key, "a"); }},
      {"anthropic key alone", {{"ANTHROPIC_API_KEY", "b"}},
       [](const AppConfig& c) { EXPECT_EQ(c.llm.anthropic_api_key, "b"); }},
      {"ollama defaults",
       {{"CORVANE_LLM_PROVIDER", "ollama"}, {"CORVANE_LLM_BASE_URL", ""}, {"CORVANE_OLLAMA_MODEL", "qwen"}},
       [](const AppConfig& c) {
         // The base URL variable is set but empty, so the local address is used in its place.
         EXPECT_EQ(c.llm.base_url, "http://localhost:11434");
         EXPECT_EQ(c.llm.model, "qwen");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that no override carries over to the next.
    AppConfig cfg;
    // Overrides go in first, so that the derived defaults are worked out from a record that
    // already holds the environment's values.
    apply_env_overrides(cfg, env_of(c.env));
    apply_derived_defaults(cfg, "/data");
    c.check(cfg);
  }
}

TEST_F(ConfigManagerTest, ChatPlatformsFromEnvironment) {
  struct Case {
    const char* name;
    std::string file;
    EnvMap env;
    std::function<void(const std::vector<ChatPlatformConfig>&)> check;
  };
  // Ids are made from the token where it has a usable head. Telegram takes the part before the
  // colon (123456), discord the first eight characters (abcdefghijk gives abcdefgh), and whatsapp
  // keeps 15551234567 of 15551234567xyz. An entry without a token gets a number instead.
  const Case cases[] = {
      {"telegram bot id from token", "{}", {{"CORVANE_TELEGRAM_TOKEN", "123456:ABC-def"}},
       [](const auto& l) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].id, "telegram_123456");
         EXPECT_EQ(l[0].display_name, "Telegram:123456");
         EXPECT_TRUE(l[0].enabled);
       }},
      {"existing telegram entry only changes token and enabled",
       R"({"chat_platforms": [{"id": "tg", "platform": "telegram", "token": "old", "display_name": "Mine"}]})",
       {{"CORVANE_TELEGRAM_TOKEN", "123456:NEW"}},
       [](const auto& l) {
         // Still one entry: the variable is matched to the listed one by its platform, and the
         // user's id and name stay.
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].id, "tg");
         EXPECT_EQ(l[0].display_name, "Mine");
         EXPECT_EQ(l[0].token, "123456:NEW");
         EXPECT_TRUE(l[0].enabled);
       }},
      {"empty variable is ignored", "{}", {{"CORVANE_DISCORD_TOKEN", ""}}, [](const auto& l) { EXPECT_TRUE(l.empty()); }},
      {"other platforms use the token head", "{}", {{"CORVANE_DISCORD_TOKEN", "abcdefghijk"}},
       [](const auto& l) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].id, "discord_abcdefgh");
         EXPECT_EQ(l[0].display_name, "Discord:abcdefgh");
       }},
      {"whatsapp phone id", "{}", {{"CORVANE_WHATSAPP_TOKEN", "15551234567xyz"}},
       [](const auto& l) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].id, "whatsapp_15551234567");
         EXPECT_EQ(l[0].display_name, "WhatsApp:15551234567");
       }},
      {"feishu id and secret fill one entry", "{}",
       {{"CORVANE_FEISHU_APP_ID", "cli_1"}, {"CORVANE_FEISHU_APP_SECRET", "sec"}},
       [](const auto& l) {
         // Two variables but one entry: both values land in the same feishu record instead of
         // making two.
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].app_id, "cli_1");
         EXPECT_EQ(l[0].app_secret, "sec");
         // The number in the id is the count of entries before it and starts at 0; the name shown
         // to people starts at 1.
         EXPECT_EQ(l[0].id, "feishu_0");
         EXPECT_EQ(l[0].display_name, "Feishu 1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the file of the case before, and the manager is built new, so a case sees only
    // its own file and variables.
    write_text(file(), c.file);
    auto m = manager(c.env);
    m->load();
    c.check(m->config().chat_platforms);
  }
}

// The configuration an answer showed, saved back as the file: what the
// environment sets is in it, and written into the file it would outlive the
// variable. The file keeps its own values, and what was kept so is named.
TEST_F(ConfigManagerTest, TheShownConfigurationSavedBackKeepsTheFilesOwnValuesForWhatTheEnvironmentSets) {
  struct Case {
    const char* name;
    std::string file;
    EnvMap env;
    Json kept;  // the settings named, each with its variable
    std::function<void(const AppConfig&)> check;  // the configuration after a load without the environment
  };
  const Case cases[] = {
      {"a model and a key", R"({"llm": {"model": "file-model", "api_key": "sk-file-0123456789abcdef"}})",
       {{"CORVANE_LLM_MODEL", "env-model"}, {"CORVANE_LLM_API_KEY", "sk-env-0123456789abcdef"}},
       Json{{"llm.api_key", "CORVANE_LLM_API_KEY"}, {"llm.model", "CORVANE_LLM_MODEL"}},
       [](const AppConfig& c) {
         // The record held env-model while the variables were set; the file's own model must
         // survive the round trip.
         EXPECT_EQ(c.llm.model, "file-model");
         EXPECT_EQ(c.llm.api_key, "sk-file-0123456789abcdef");
       }},
      {"a setting the file does not hold stays out of it", R"({"llm": {"model": "m"}})",
       {{"CORVANE_LLM_BASE_URL", "http://127.0.0.1:9/v1"}, {"CORVANE_LOG_LEVEL", "DEBUG"}},
       Json{{"llm.base_url", "CORVANE_LLM_BASE_URL"}, {"log_level", "CORVANE_LOG_LEVEL"}},
       [](const AppConfig& c) {
         // The file named no base URL, so the environment's address must not turn up in it and the
         // load falls back to the record's default.
         EXPECT_EQ(c.llm.base_url, AppConfig().llm.base_url);
         EXPECT_EQ(c.log_level, AppConfig().log_level);
         EXPECT_EQ(c.llm.model, "m");
       }},
      {"a chat platform's token of an entry in the file",
       R"({"chat_platforms": [{"id": "tg", "platform": "telegram", "token": "1:file", "enabled": false}]})",
       {{"CORVANE_TELEGRAM_TOKEN", "2:env"}}, Json{{"chat_platforms.tg.token", "CORVANE_TELEGRAM_TOKEN"}},
       [](const AppConfig& c) {
         ASSERT_EQ(c.chat_platforms.size(), 1u);
         EXPECT_EQ(c.chat_platforms[0].token, "1:file");
         // The variable had switched the entry on in the record. The file's false has to come back
         // with the token, although only the token is named in kept.
         EXPECT_FALSE(c.chat_platforms[0].enabled);
       }},
      {"an entry only the environment made", R"({"chat_platforms": []})", {{"CORVANE_DISCORD_TOKEN", "abcdefghijk"}},
       Json{{"chat_platforms.discord_abcdefgh.token", "CORVANE_DISCORD_TOKEN"}},
       [](const AppConfig& c) { EXPECT_TRUE(c.chat_platforms.empty()); }},
      {"nothing from the environment", R"({"llm": {"model": "m"}})", {}, Json::object(),
       [](const AppConfig& c) { EXPECT_EQ(c.llm.model, "m"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file(), c.file);
    auto with_env = manager(c.env);
    with_env->load();
    // The configuration as shown has its secrets masked and its values already overridden by the
    // environment.
    Json proposed = with_env->get_full_config()["config"];
    const Json stored = read_json(file());
    // Puts the stored secrets back where the masks stand. This comes before the next step, which
    // then deals with what the environment set and returns the settings it kept, named by path,
    // with list entries named by id, as in chat_platforms.tg.token.
    restore_credentials(proposed, stored);
    EXPECT_EQ(keep_file_values_for_env(proposed, stored, with_env->env()), c.kept);
    write_text(file(), proposed.dump(2));
    // Loaded without the variables, since they would hide a wrong value in the file.
    auto without = manager();
    without->load();
    c.check(without->config());
  }
}

TEST_F(ConfigManagerTest, PlatformIdCountsItsOwnEntryOnlyWhenListed) {
  write_text(file(), R"({"chat_platforms": [{"platform": "discord"}]})");
  auto m = manager();
  m->load();
  ASSERT_EQ(m->config().chat_platforms.size(), 1u);
  // The entry is already in the list when its id is made, so it counts itself: one discord entry
  // gives discord_1 and the name "Discord 2".
  EXPECT_EQ(m->config().chat_platforms[0].id, "discord_1");
  EXPECT_EQ(m->config().chat_platforms[0].display_name, "Discord 2");

  auto fresh = manager();
  ChatPlatformConfig cp;
  cp.platform = "discord";
  // This entry is not in the manager's list, so the count is 0 and the same rule gives discord_0
  // and "Discord 1".
  fresh->auto_platform_id(cp);
  EXPECT_EQ(cp.id, "discord_0");
  EXPECT_EQ(cp.display_name, "Discord 1");
}

TEST_F(ConfigManagerTest, LegacyKeysAreRead) {
  write_text(file(), R"({"organization": {"knowledge_admin": "3"},
      "models_library": [
        {"id": "a", "baseUrl": "http://x/v1", "apiKey": "k", "input": ["text", "image"], "reasoning": 0},
        {"id": "b", "baseUrl": "http://old", "base_url": "http://new", "reasoning": "yes"}]})");
  auto m = manager();
  m->load();
  const AppConfig& c = m->config();
  // The older key holds a single text, which becomes a list of one.
  EXPECT_EQ(c.organization.knowledge_admins, std::vector<std::string>{"3"});
  ASSERT_EQ(c.models_library.size(), 2u);
  EXPECT_EQ(c.models_library[0].base_url, "http://x/v1");
  EXPECT_EQ(c.models_library[0].api_key, "k");
  EXPECT_EQ(c.models_library[0].input_modes, (std::vector<std::string>{"text", "image"}));
  // This flag is read by truth value rather than skipped for its kind: 0 is false and the text
  // "yes" is true.
  EXPECT_FALSE(c.models_library[0].reasoning);
  // With both spellings present, base_url wins over baseUrl.
  EXPECT_EQ(c.models_library[1].base_url, "http://new");
  EXPECT_TRUE(c.models_library[1].reasoning);
}

TEST_F(ConfigManagerTest, SaveKeepsKeysOfOtherComponents) {
  write_text(file(), R"({"disabled_skills": ["web-search"], "llm": {"model": "a"}, "workspace": "/w"})");
  auto m = manager();
  m->load();
  // Updates the section and saves at once, as the file is read next with no call to save. A field
  // the record does not know is dropped inside a section, while unknown top-level keys are carried
  // over.
  m->update_llm(Json{{"model", "b"}, {"no_such_field", 1}});
  Json j = read_json(file());
  EXPECT_EQ(j["llm"]["model"], "b");
  EXPECT_FALSE(j["llm"].contains("no_such_field"));
  EXPECT_EQ(j["disabled_skills"], Json::array({"web-search"}));
  EXPECT_EQ(j["workspace"], "/w");
  // Carried-over keys come after the record's own.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The record's own 17 keys fill positions 0 to 16, so the first foreign key stands at 17.
  EXPECT_EQ(keys[17], "disabled_skills");
  EXPECT_EQ(keys[18], "workspace");
}

TEST_F(ConfigManagerTest, ReloadSwapsInANewRecord) {
  auto m = manager();
  m->load();
  // Holding this pointer keeps the old record alive, so the new one cannot happen to get the same
  // address.
  auto before = m->config_ptr();
  write_text(file(), R"({"llm": {"model": "reloaded"}})");
  auto after = m->reload();
  EXPECT_NE(before.get(), after.get());
  // Whoever still holds the old record goes on reading consistent values; nothing changes under
  // them.
  EXPECT_EQ(before->llm.model, "gpt-4");
  EXPECT_EQ(m->config().llm.model, "reloaded");
}

TEST_F(ConfigManagerTest, SecondLoadLaysANewFileOverHeldValues) {
  write_text(file(), R"({"llm": {"model": "first"}, "language": "de"})");
  auto m = manager();
  m->load();
  fs::path other = tmp_.path() / "other.json";
  write_text(other, R"({"llm": {"model": "second"}})");
  m->set_config_file(other);
  m->load();
  EXPECT_EQ(m->config().llm.model, "second");
  // The second file names no language, so the value from the first stays in the record.
  EXPECT_EQ(m->config().language, "de");
}

TEST_F(ConfigManagerTest, UnreadableFileKeepsValuesOnLoadAndIsRefusedOnReload) {
  write_text(file(), R"({"llm": {"model": "kept"}})");
  auto m = manager({{"CORVANE_LANGUAGE", "fr"}});
  m->load();
  write_text(file(), "{not json");
  ::testing::internal::CaptureStdout();
  // A load puts up with a broken file: it prints a notice, captured here, and leaves the values
  // already held.
  m->load();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[CONFIG] Failed to read config file, using defaults: ")) << out;
  EXPECT_EQ(m->config().llm.model, "kept");

  auto held = m->config_ptr();
  EXPECT_THROW(m->reload(), ConfigFileUnreadable);
  // The throw comes before the swap, so the record is the very same object and not just an equal
  // one.
  EXPECT_EQ(m->config_ptr().get(), held.get());
  EXPECT_EQ(m->config().llm.model, "kept");
}

// Another program (the set-up wizard, an editor) changes the file while this
// manager holds its record: a save writes only what this side changed, onto
// the file as it is then.
TEST_F(ConfigManagerTest, ASaveKeepsWhatAnotherProgramChangedInTheFile) {
  write_text(file(), R"({"llm": {"provider": "openai", "model": "old", "base_url": "http://old/v1", "api_key": "old-key"},
                         "smtp": {"smtp_host": "a"},
                         "models_library": [{"id": "keep"}, {"id": "drop"}],
                         "disabled_skills": ["x"]})");
  // The language from the environment exists only in this manager's record; the save below must
  // not write it.
  auto service = manager({{"CORVANE_LANGUAGE", "fr"}});
  service->load();

  auto wizard = manager();
  // Both managers have now read the same file. Each works on a record of its own and learns
  // nothing of the other's edits.
  wizard->load();
  wizard->config().llm.model = "new";
  wizard->config().llm.base_url = "http://new/v1";
  wizard->config().llm.api_key = "new-key";
  ModelEntry custom;
  custom.id = "custom-new";
  wizard->config().models_library.push_back(custom);
  wizard->save();

  // The service, still holding the old model, changes other things.
  service->config().smtp.smtp_host = "b";
  service->config().llm.temperature = 0.3;
  auto& library = service->config().models_library;
  // Removes "drop", which leaves "keep" at index 0 for the renaming.
  library.erase(library.begin() + 1);
  library[0].name = "renamed";
  // The service changed the host, the temperature and two library entries. Its model is still the
  // one it loaded, which counts as no change, so the old value is not written over the wizard's
  // new one.
  service->save();

  Json j = read_json(file());
  EXPECT_EQ(j["llm"]["model"], "new");
  EXPECT_EQ(j["llm"]["base_url"], "http://new/v1");
  EXPECT_EQ(j["llm"]["api_key"], "new-key");
  EXPECT_EQ(j["llm"]["temperature"], 0.3);
  EXPECT_EQ(j["smtp"]["smtp_host"], "b");
  std::vector<std::string> ids;
  for (const auto& m : j["models_library"]) ids.push_back(m["id"]);
  // The list is merged by id: "drop" goes because the service removed it, and "custom-new" stays
  // although the service never saw it.
  EXPECT_EQ(ids, (std::vector<std::string>{"keep", "custom-new"}));
  EXPECT_EQ(j["models_library"][0]["name"], "renamed");
  EXPECT_EQ(j["language"], "en");  // the environment's value is not stored
  EXPECT_EQ(j["disabled_skills"], Json::array({"x"}));

  // A save that changes nothing more writes nothing over it either; the
  // service's record takes the file's model when it reads the file again.
  service->save();
  EXPECT_EQ(read_json(file())["llm"]["model"], "new");
  EXPECT_EQ(service->config().llm.model, "old");
  EXPECT_EQ(service->reload()->llm.model, "new");
  // Reading the file again also applies the environment again, so fr is back over the file's en.
  EXPECT_EQ(service->config().language, "fr");
}

// The first file takes the machine's zone; so does the file that replaces an
// unreadable one at the first start (the user's text is copied aside).
TEST_F(ConfigManagerTest, AnUnreadableFirstFileIsReplacedWithTheMachinesZone) {
  write_text(file(), "{not json");
  auto m = manager({{"TZ", "America/Denver"}});
  ::testing::internal::CaptureStdout();
  m->load();
  // The broken file gives the first load no zone, so the run takes Denver from TZ. This save then
  // writes the replacement.
  m->save();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The unreadable configuration file was kept as"), std::string::npos) << out;
  EXPECT_EQ(m->config().timezone, "America/Denver");
  EXPECT_EQ(read_json(file())["timezone"], "America/Denver");
}

// The process's own file: time stamps use the zone the run took, before the
// replacement is written (the unreadable file names none) and after it (a
// zone read earlier is not kept).
TEST_F(ConfigManagerTest, StampsOfTheRunThatReplacesAnUnreadableFileUseItsZone) {
  write_text(file(), "{not json");
  // The time stamp zone is looked up through the process-wide path, not through a manager, so that
  // path must lead to this test's file.
  set_config_path(file());
  // Puts the process-wide zone and path back in a destructor, so that it also happens when the
  // test is left early. The path then names a file that does not exist, and later tests read
  // nothing of this one's.
  struct Restore {
    fs::path absent;
    ~Restore() {
      set_unreadable_config_tz("");
      set_config_path(absent);
    }
  } restore{tmp_.path() / "absent.json"};
  auto m = manager({{"TZ", "America/Denver"}});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(get_config_tz(), "Asia/Shanghai");  // read before the run settles its zone
  m->load();
  // The file is still unreadable at this point, so the answer comes from the zone the load settled
  // on. It also replaces the one given just before.
  EXPECT_EQ(get_config_tz(), "America/Denver");
  m->save();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_json(file())["timezone"], "America/Denver");
  EXPECT_EQ(get_config_tz(), "America/Denver");
  // A later change of the file's zone through a save is seen too.
  m->config().timezone = "Europe/Berlin";
  m->save();
  EXPECT_EQ(get_config_tz(), "Europe/Berlin");
}

// One mask for every kind of secret: nothing of a short value, at most the
// last 4 characters of a long one, and "****" in every mask of a value.
TEST(ConfigMasks, ExportMasks) {
  struct Case {
    std::string value;
    std::string mask, private_mask;
  };
  // Length is counted in characters, and the tail shows from 16 on: the 16-character token ends in
  // -XYZ, the 15-character key shows nothing. The last row has 16 characters in 48 bytes of UTF-8
  // and keeps four whole characters, not four bytes.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "****", "****"},
      {"0123456789", "****", "****"},
      {"98765432:ABC-XYZ", "****-XYZ", "****"},  // 16 characters
      {"sk-0123456789ab", "****", "****"},        // 15 characters
      {"密钥密钥密钥密钥密钥密钥密钥密钥", "****密钥密钥", "****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mask_secret(c.value), c.mask);
    EXPECT_EQ(mask_api_key(c.value), c.mask);
    EXPECT_EQ(mask_password(c.value), c.mask);
    // A private key shows no tail, even at a length where the other masks do.
    EXPECT_EQ(mask_private_key(c.value), c.private_mask);
    if (!c.value.empty()) {
      // A mask must be recognisable, or a masked document sent back could not be told from one
      // with new secrets. An empty value has an empty mask, so there is nothing to recognise.
      EXPECT_TRUE(looks_masked(c.mask));
    }
  }
}

TEST_F(ConfigManagerTest, ExportMasksEverySecretUnlessAsked) {
  auto m = manager();
  m->load();
  AppConfig& c = m->config();
  c.llm.api_key = "sk-abcdefghijk";  // 14 characters
  c.llm.anthropic_api_key = "0123456789";
  c.smtp.smtp_password = "hunter";
  c.communication.private_key = std::string(64, 'a');
  ChatPlatformConfig cp;
  cp.platform = "telegram";
  cp.token = "123456:SECRETTOKEN";
  cp.app_secret = "appsecret-long";
  c.chat_platforms.push_back(cp);
  ModelEntry me;
  me.id = "m";
  me.api_key = "key-of-model-x";
  c.models_library.push_back(me);

  // Without an argument the export is masked; the real values need an explicit true.
  Json out = m->export_config();
  EXPECT_EQ(out["_meta"]["version"], "1.0");
  EXPECT_EQ(out["_meta"]["include_secrets"], false);
  EXPECT_TRUE(out["_meta"]["exported_at"].is_string());
  const Json& x = out["config"];
  EXPECT_EQ(x["llm"]["api_key"], "****");
  EXPECT_EQ(x["llm"]["anthropic_api_key"], "****");
  EXPECT_EQ(x["smtp"]["smtp_password"], "****");
  EXPECT_EQ(x["communication"]["private_key"], "****");
  // This token has 18 characters, so its last four show. The private key has 64 but is hidden
  // whole, and the other secrets here are shorter than 16.
  EXPECT_EQ(x["chat_platforms"][0]["token"], "****OKEN");
  EXPECT_EQ(x["chat_platforms"][0]["app_secret"], "****");
  EXPECT_EQ(x["models_library"][0]["api_key"], "****");
  EXPECT_EQ(c.llm.api_key, "sk-abcdefghijk");  // the live record is untouched

  Json full = m->export_config(true);
  EXPECT_EQ(full["config"]["llm"]["api_key"], "sk-abcdefghijk");
  EXPECT_EQ(m->get_full_config()["config"]["llm"]["api_key"], "****");
}

// One list decides what is a credential: masking a document hides every one
// of them, and the masked document sent back takes the stored values (list
// entries by id; a mask with nothing stored behind it is never kept).
TEST(ConfigCredentials, OneListMasksEveryCredentialAndPutsTheStoredOnesBack) {
  // A common stem with a different ending for each place: a secret restored into the wrong field
  // would differ from the stored document.
  const std::string key = "sk-0123456789-credential";
  Json stored = {
      {"llm", {{"api_key", key + "-llm"}, {"anthropic_api_key", key + "-anthropic"}, {"model", "m"}}},
      {"smtp", {{"smtp_password", key + "-smtp"}, {"smtp_user", "me"}}},
      {"communication", {{"private_key", key + "-network"}, {"agent_id", "pub"}}},
      {"chat_platforms",
       Json::array({Json{{"id", "wx"}, {"token", key + "-token"}, {"app_secret", key + "-secret"},
                         {"extra", {{"callback_token", key + "-callback"}, {"verify_token", key + "-verify"},
                                    {"verification_token", key + "-verification"}, {"encrypt_key", key + "-encrypt"},
                                    {"app_secret", key + "-extra-secret"}, {"mode", "official"}}}}})},
      {"models_library", Json::array({Json{{"id", "paid"}, {"api_key", key + "-model"}, {"name", "Paid"}}})}};
  Json masked = stored;
  mask_credentials(masked);
  const std::string shown = masked.dump();
  // One search through the whole text covers all the places at once, as the stem is too long to
  // survive in a four-character tail.
  EXPECT_EQ(shown.find("0123456789-credential"), std::string::npos) << shown;
  EXPECT_EQ(masked["llm"]["model"], "m");
  EXPECT_EQ(masked["chat_platforms"][0]["extra"]["mode"], "official");
  EXPECT_EQ(masked["communication"]["private_key"], "****");
  EXPECT_EQ(masked["smtp"]["smtp_password"], "****smtp");

  Json back = masked;
  restore_credentials(back, stored);
  // Full equality shows both that the secrets are back and that the plain settings were left
  // alone.
  EXPECT_EQ(back, stored);

  // An entry nothing is stored for: its masks are emptied (its settings unset).
  Json fresh = masked;
  // A new id cuts the tie to the stored entry, although the position in the list is the same.
  fresh["chat_platforms"][0]["id"] = "other";
  fresh["models_library"][0]["id"] = "other";
  restore_credentials(fresh, stored);
  EXPECT_EQ(fresh["chat_platforms"][0]["token"], "");
  // Inside extra the masked key is removed; in the entry's own fields, as above, it becomes an
  // empty text.
  EXPECT_FALSE(fresh["chat_platforms"][0]["extra"].contains("callback_token"));
  EXPECT_EQ(fresh["chat_platforms"][0]["extra"]["mode"], "official");
  EXPECT_EQ(fresh["models_library"][0]["api_key"], "");
  // A new value is kept as it is.
  Json changed = masked;
  changed["llm"]["api_key"] = "sk-new";
  restore_credentials(changed, stored);
  EXPECT_EQ(changed["llm"]["api_key"], "sk-new");
}

TEST_F(ConfigManagerTest, ImportMergeChangesOnlySectionKeys) {
  auto m = manager();
  m->load();
  Json data = {{"_meta", {{"version", "1.0"}}},
               {"config", {{"llm", {{"model", "new-model"}, {"unknown", 1}, {"provider", "openai"}}},
                           {"log_level", "DEBUG"}}}};
  Json r = m->import_config(data);
  EXPECT_EQ(r["ok"], true);
  // Only a real change counts: provider already had that value, and unknown is not a setting.
  // log_level lies outside the sections, so a merge leaves it at INFO.
  EXPECT_EQ(r["changed_keys"], Json::array({"llm.model"}));
  EXPECT_EQ(r["message"], "Config imported (1 items changed)");
  EXPECT_EQ(m->config().llm.model, "new-model");
  EXPECT_EQ(m->config().log_level, "INFO");
  // The import saves by itself; no separate call is needed.
  EXPECT_EQ(read_json(file())["llm"]["model"], "new-model");
}

TEST_F(ConfigManagerTest, ImportOverwriteStartsFromDefaults) {
  auto m = manager();
  m->load();
  // Set in the record only, to show below that an overwrite does not build on the values held.
  m->config().language = "de";
  Json data = {{"config", {{"llm", {{"model", "new-model"}, {"unknown", 1}}}, {"log_level", "DEBUG"}}}};
  Json r = m->import_config(data, true);
  // An overwrite takes plain top-level values too, and it reports whole top-level keys where a
  // merge reports llm.model.
  EXPECT_EQ(r["changed_keys"], Json::array({"llm", "log_level"}));
  EXPECT_EQ(m->config().llm.model, "new-model");
  EXPECT_EQ(m->config().log_level, "DEBUG");
  // The imported document names no language, so the default replaces de.
  EXPECT_EQ(m->config().language, "en");
}

TEST_F(ConfigManagerTest, ImportOfAMaskedExportKeepsTheRealSecrets) {
  auto m = manager();
  m->load();
  AppConfig& c = m->config();
  c.llm.api_key = "sk-abcdefghijk";
  c.smtp.smtp_password = "hunter2pw";
  ChatPlatformConfig cp;
  cp.id = "tg";
  cp.platform = "telegram";
  cp.token = "123456:SECRETTOKEN";
  c.chat_platforms.push_back(cp);
  m->save();
  Json exported = m->export_config();
  // The only real edit in the document, so the merge must report it alone; the masks around it do
  // not count as changes.
  exported["config"]["llm"]["model"] = "changed";

  Json merged = m->import_config(exported);
  EXPECT_EQ(merged["changed_keys"], Json::array({"llm.model"}));
  EXPECT_EQ(m->config().llm.api_key, "sk-abcdefghijk");
  EXPECT_EQ(m->config().smtp.smtp_password, "hunter2pw");

  // The harder mode, as an overwrite starts from defaults. The secrets have to be fetched from
  // what was stored before, with the chat entry found by its id.
  m->import_config(exported, true);
  EXPECT_EQ(m->config().llm.api_key, "sk-abcdefghijk");
  EXPECT_EQ(m->config().smtp.smtp_password, "hunter2pw");
  ASSERT_EQ(m->config().chat_platforms.size(), 1u);
  EXPECT_EQ(m->config().chat_platforms[0].token, "123456:SECRETTOKEN");
  EXPECT_EQ(read_json(file())["llm"]["api_key"], "sk-abcdefghijk");
}

// What belongs to the home a file came from stays out in both import modes,
// named with why and how; this home's own values stay. A file that carries
// the identity's key moves the identity; a store inside this home is taken.
TEST_F(ConfigManagerTest, ImportLeavesOutAnotherHomesStoreAndAnIdentityWithoutItsKey) {
  struct Case {
    const char* what;
    Json memory;
    Json communication;
    std::vector<std::string> left_out;
    std::string db_path_after;  // in the file
    std::string agent_id_after;
  };
  // This path lies under the manager's own folder, so it counts as this home's store although it
  // is not the default one.
  const std::string inside = (dir() / "data" / "other.db").string();
  const std::vector<Case> cases = {
      {"another home's store, an id with its key masked",
       {{"db_path", "/elsewhere/.corvane/data/memory.db"}},
       {{"agent_id", "aa11"}, {"private_key", "****"}},
       {"memory.db_path", "communication.agent_id"},
       "",
       "own-id"},
      {"a relative store, an id without any key", {{"db_path", "data/memory.db"}}, {{"agent_id", "aa11"}},
       {"memory.db_path", "communication.agent_id"}, "", "own-id"},
      {"a key without its id", Json::object(), {{"private_key", "bb22"}}, {"communication.private_key"}, "", "own-id"},
      {"this home's store as a path, the identity with its key", {{"db_path", (dir() / "data" / "memory.db").string()}},
       {{"agent_id", "aa11"}, {"private_key", "bb22"}}, {}, "", "aa11"},
      {"a store inside this home", {{"db_path", inside}}, Json::object(), {}, inside, "own-id"},
  };
  // Both modes go through the same cases, as the rule on what is left out must not depend on the
  // mode.
  for (const bool overwrite : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (overwrite ? " (overwrite)" : " (merge)"));
      // Removes the whole folder, so that each round begins with a first load and no value from
      // the round before.
      fs::remove_all(dir());
      auto m = manager();
      m->load();
      m->config().communication.agent_id = "own-id";
      m->config().communication.private_key = "own-key";
      // Saved, so that the file holds this home's identity too; the checks below look at the file
      // as well as the record.
      m->save();
      Json r = m->import_config(Json{{"config", {{"memory", c.memory}, {"communication", c.communication}}}}, overwrite);
      ASSERT_EQ(r["ok"], true) << r.dump();
      std::vector<std::string> left;
      // The default covers an answer that has no left_out list.
      for (const auto& one : r.value("left_out", Json::array())) {
        left.push_back(one["key"]);
        EXPECT_FALSE(one.value("why", "").empty());
        EXPECT_FALSE(one.value("how", "").empty());
      }
      // Compares the order as well: the store comes before the identity.
      EXPECT_EQ(left, c.left_out) << r.dump();
      const Json file_now = read_json(file());
      // A path equal to this home's default store is written as an empty text, not as an absolute
      // path; a load derives the path again.
      EXPECT_EQ(file_now["memory"].value("db_path", ""), c.db_path_after);
      EXPECT_EQ(file_now["communication"].value("agent_id", ""), c.agent_id_after);
      EXPECT_EQ(m->config().communication.agent_id, c.agent_id_after);
      // The id and the key move as a pair: bb22 is expected just where the id became aa11, so a
      // new id never stands beside the old key.
      EXPECT_EQ(m->config().communication.private_key, c.agent_id_after == "own-id" ? "own-key" : "bb22");
    }
  }
}

// A setting written on purpose reaches the file also where the record held
// that value already and the file says otherwise.
TEST_F(ConfigManagerTest, ASettingSavedOnPurposeIsWrittenWhateverTheRecordHeld) {
  auto m = manager();
  m->load();
  m->config().timezone = "UTC";
  m->save();
  Json edited = read_json(file());
  edited["timezone"] = "Asia/Tokyo";
  edited["memory"]["db_path"] = "/elsewhere/memory.db";
  write_text(file(), edited.dump(2));
  // The record has said UTC since the last save, so there is no change to write and the edited
  // zone stays.
  m->save();
  EXPECT_EQ(read_json(file())["timezone"], "Asia/Tokyo") << "a plain save keeps what another program wrote";
  // Settings are named by dotted path and written without asking whether the record changed. Here
  // UTC is what the record held all along, and it still replaces Tokyo.
  m->save_with({{"timezone", "UTC"}, {"memory.db_path", ""}});
  EXPECT_EQ(read_json(file())["timezone"], "UTC");
  EXPECT_EQ(read_json(file())["memory"]["db_path"], "");
}

TEST_F(ConfigManagerTest, ImportRefusesWhatIsNotAnObject) {
  // No load is needed: the shape is checked first, the document and then the config inside it. A
  // refusal is an answer with ok false and a message, not an exception.
  auto m = manager();
  EXPECT_EQ(m->import_config(Json::array())["message"], "Invalid config format");
  EXPECT_EQ(m->import_config(Json{{"config", 5}})["message"], "Config data must be a dict");
  EXPECT_EQ(m->import_config(Json{{"config", 5}})["ok"], false);
}

TEST(ConfigProcessWide, ThrowawayReadersFollowTheStartupConfigFile) {
  // The temporary home comes before everything else, because the default path at the end is looked
  // for in it.
  corvane::test::TempHome home;
  fs::path custom = home.path() / "custom" / "settings.json";
  {
    // Makes this manager the process's own for the length of the inner scope. Only the owner's
    // set_config_file moves the process-wide path.
    corvane::test::InstalledConfig installed;
    ConfigManager& mgr = *get_config();
    EXPECT_EQ(&mgr, &installed.manager());
    mgr.set_config_file(custom);
    mgr.load();
    EXPECT_TRUE(fs::exists(custom));
    // Built without options, so it takes the path from the process and not the default under the
    // home folder.
    ConfigManager throwaway;
    EXPECT_EQ(throwaway.config_file(), custom);
    EXPECT_EQ(config_path(), custom);
    // A manager that is not the process's moves no path.
    throwaway.set_config_file(home.path() / "other.json");
    EXPECT_EQ(config_path(), custom);
  }
  // The owner is gone with its scope, and the custom path went with it.
  EXPECT_EQ(ConfigManager().config_file(), home.path() / ".corvane" / "config.json");
}

// Without an owner there is no configuration: the accessors say so instead of
// reading a file of their own choosing.
TEST(ConfigProcessWide, WithoutAnOwnerTheAccessorsRefuse) {
  // Caught by hand because the message is compared too. This holds only while no earlier test
  // leaves a manager installed, which is why the test above keeps its owner in a scope.
  try {
    get_config();
    FAIL() << "a manager was found without an owner";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "no configuration manager is installed in this process");
  }
  EXPECT_THROW(get_config_shared(), std::logic_error);
}

}  // namespace
}  // namespace corvane::core
