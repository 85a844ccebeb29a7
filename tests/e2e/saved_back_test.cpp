// What a read answered, sent back to be saved, through the built program: a
// workflow secret's mask keeps the stored value (and later runs use it), and
// a configuration that is the export form or holds no section is refused
// before anything is written. Also what the routes make of numbers and files
// a caller gets wrong: a negative limit, a damaged secret key file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "scripted_model.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class SavedBack : public ScriptedProgramTest {
 protected:
  fs::path config_file() const { return tmp_ / ".corvane" / "config.json"; }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / ".corvane" / "backups", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The secrets list answers masks; an edit that sends the entry back with its
// mask (a new description, say) keeps the secret, and a workflow run after
// it gets the real value.
TEST_F(SavedBack, AWorkflowSecretSavedBackWithItsMaskKeepsItsValue) {
  start(model_.server);
  const std::string value = "ghp_0123456789abcdefXYZ";
  ASSERT_EQ(call_api("POST", "/api/secrets/1", Json{{"name", "GITHUB_PAT"}, {"value", value}}).status, 200);
  Json listed = api_json("GET", "/api/secrets/1");
  ASSERT_EQ(listed["secrets"].size(), 1u) << listed.dump();
  const std::string mask = listed["secrets"][0].value("value", "");
  ASSERT_NE(mask.find("****"), std::string::npos) << mask;

  auto saved = call_api("POST", "/api/secrets/1",
                        Json{{"name", "GITHUB_PAT"}, {"value", mask}, {"description", "the deploy token"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(platform::json::parse(saved.body).value_or(Json::object())["secret"]["value"], mask) << saved.body;
  listed = api_json("GET", "/api/secrets/1");
  EXPECT_EQ(listed["secrets"][0]["value"], mask) << listed.dump();
  EXPECT_EQ(listed["secrets"][0]["description"], "the deploy token") << listed.dump();

  // A later run uses the stored value, not the mask.
  const fs::path seen = tmp_ / "secret_seen";
  const std::string wf =
      api_json("POST", "/api/workflows/1",
               Json{{"name", "use the token"},
                    {"steps", Json::array({Json{{"id", 1},
                                                {"type", "shell"},
                                                {"params",
                                                 {{"command", "printf %s '{{secrets.GITHUB_PAT}}' > " + seen.string()}}}}})}})
          ["workflow"]
              .value("id", "");
  ASSERT_FALSE(wf.empty());
  auto ran = call_api("POST", "/api/workflows/1/" + wf + "/run", Json::object(), std::chrono::seconds(120));
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(platform::fs::read_file(seen).value_or("<not written>"), value) << ran.body;

  // A mask for a secret that was never stored is refused, not stored.
  auto unknown = call_api("POST", "/api/secrets/1", Json{{"name", "NEVER_SET"}, {"value", "abc****wxyz"}});
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(api_json("GET", "/api/secrets/1")["secrets"].size(), 1u);
  stop();
}

// GET /api/config answers the export form {"_meta", "config"}; sent as the
// configuration of a safe save, or a body without its "config" member,
// would leave a file without the model, the chat platforms or the model
// library. Each is refused with why, and the file and its backups stay.
TEST_F(SavedBack, ASafeSaveOfTheExportFormOrOfNoSectionIsRefusedAndChangesNothing) {
  model_from_env_ = false;
  fs::create_directories(tmp_ / ".corvane");
  std::ofstream(config_file()) << Json{{"llm", {{"provider", "openai"}, {"base_url", model_.server.openai_base_url()},
                                               {"model", "m"}, {"api_key", "sk-live-0123456789"}}},
                                       {"smtp", {{"smtp_host", "mail.example.invalid"}}},
                                       {"models_library", Json::array({Json{{"id", "kept"}, {"model", "k"}}})}}
                                      .dump(2);
  start(model_.server);
  // The service is set up and answers chats.
  const std::string before = platform::fs::read_file(config_file()).value_or("");
  const auto backups_before = backups();
  ASSERT_EQ(call_api("POST", "/api/chat", Json{{"message", "hello"}}).status, 200);

  const Json shown = api_json("GET", "/api/config");
  ASSERT_TRUE(shown.contains("_meta") && shown.contains("config")) << shown.dump();
  Json merged_meta = shown;  // with merge: the export form would be merged in whole
  struct Case {
    std::string what;
    Json body;
    std::string why;  // in the refusal
  };
  const std::vector<Case> cases{
      {"the export form as the configuration", Json{{"config", shown}}, "\"_meta\""},
      {"the export form merged", Json{{"config", merged_meta}, {"merge", true}}, "\"_meta\""},
      {"sections without the config member", shown["config"], "holds no configuration"},
      {"an empty configuration", Json{{"config", Json::object()}}, "none of the configuration's sections"},
      {"no known section", Json{{"config", {{"lmm", {{"model", "typo"}}}}}}, "none of the configuration's sections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = call_api("POST", "/api/config/safe-save", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = platform::json::parse(r.body).value_or(Json::object());
    EXPECT_EQ(answer.value("ok", true), false) << r.body;
    ASSERT_TRUE(answer["errors"].is_array() && !answer["errors"].empty()) << r.body;
    EXPECT_NE(answer["errors"][0].get<std::string>().find(c.why), std::string::npos) << r.body;
    EXPECT_EQ(platform::fs::read_file(config_file()).value_or(""), before);
    EXPECT_EQ(backups(), backups_before);
  }
  // The running service kept its settings: it still chats and knows its library.
  EXPECT_EQ(call_api("POST", "/api/chat", Json{{"message", "still there?"}}).status, 200);
  Json after = api_json("GET", "/api/config");
  EXPECT_EQ(after["config"]["smtp"]["smtp_host"], "mail.example.invalid");
  ASSERT_EQ(after["config"]["models_library"].size(), 1u);

  // The form the route takes still saves.
  Json changed = shown["config"];
  changed["language"] = "de";
  auto saved = call_api("POST", "/api/config/safe-save", Json{{"config", changed}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(platform::json::parse(saved.body).value_or(Json::object()).value("ok", false), true) << saved.body;
  EXPECT_EQ(api_json("GET", "/api/config")["config"]["language"], "de");
  // The store's path is shown as the file holds it (empty: this home's own store), and is not
  // pinned into the file, also when a client sends back the path an empty one stands for.
  EXPECT_EQ(shown["config"]["memory"]["db_path"], "") << shown["config"]["memory"].dump();
  Json resolved = changed;
  resolved["memory"]["db_path"] = (tmp_ / ".corvane" / "data" / "memory.db").string();
  resolved["language"] = "fr";
  auto saved_resolved = call_api("POST", "/api/config/safe-save", Json{{"config", resolved}});
  EXPECT_EQ(platform::json::parse(saved_resolved.body).value_or(Json::object()).value("ok", false), true)
      << saved_resolved.body;
  const Json file = platform::json::parse(platform::fs::read_file(config_file()).value_or("")).value_or(Json::object());
  // (A file that holds no memory section keeps holding none: nothing there changed.)
  EXPECT_EQ(file.value("memory", Json::object()).value("db_path", ""), "") << file.dump();
  EXPECT_EQ(file.value("language", ""), "fr");
  EXPECT_EQ(call_api("POST", "/api/chat", Json{{"message", "and now?"}}).status, 200);
  stop();
}

// Every writer of the configuration file leaves the memory store's path as
// the file had it: written out, a copied or moved home would go on writing
// its chats into the old home's store. An export nested once more is not an
// import that changed nothing: it is refused and the file stays as it was.
TEST_F(SavedBack, EveryWriterLeavesTheStoresPathAsTheFileHadIt) {
  start(model_.server);
  const auto stored_path = [&] {
    const Json file = platform::json::parse(platform::fs::read_file(config_file()).value_or("")).value_or(Json::object());
    return file["memory"].value("db_path", "<absent>");
  };
  ASSERT_EQ(stored_path(), "");
  struct Write {
    std::string what, method, path;
    Json body;
  };
  const std::vector<Write> writes{
      {"a top-level setting", "POST", "/api/config/set", Json{{"key", "timezone"}, {"value", "Europe/Berlin"}}},
      {"a chat platform", "POST", "/api/platforms", Json{{"platform", "telegram"}, {"token", "1:x"}, {"enabled", false}}},
      {"the llm section", "PUT", "/api/llm", Json{{"temperature", 0.4}}},
      {"an agent", "POST", "/api/agents", Json{{"name", "Writer"}}},
      {"an import", "POST", "/api/config/import", Json{{"config", {{"agent", {{"max_iterations", 30}}}}}}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    auto r = call_api(w.method, w.path, w.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(stored_path(), "");
  }
  EXPECT_EQ(api_json("GET", "/api/config")["config"]["agent"]["max_iterations"], 30);

  const std::string before = platform::fs::read_file(config_file()).value_or("");
  const Json nested = Json{{"config", api_json("GET", "/api/config")}};
  // Refused, each saying why; the request's own switch is no key of the file.
  const struct {
    const char* what;
    Json body;
    const char* why;
  } refused[] = {
      {"an export nested once more", nested, "none of the file's keys (config) is a setting"},
      {"an empty file", Json::object(), "the file holds no settings"},
      {"an empty settings object", Json{{"config", Json::object()}}, "the file holds no settings"},
  };
  for (const auto& c : refused)
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (overwrite ? ", overwriting" : ""));
      Json body = c.body;
      if (overwrite) body["_overwrite"] = true;
      auto r = call_api("POST", "/api/config/import", body);
      EXPECT_EQ(r.status, 400) << r.body;
      const Json answer = platform::json::parse(r.body).value_or(Json::object());
      EXPECT_EQ(answer.value("ok", true), false) << r.body;
      EXPECT_NE(answer.value("message", "").find(std::string("Nothing was imported: ") + c.why), std::string::npos)
          << r.body;
      EXPECT_EQ(answer.value("message", "").find("_overwrite"), std::string::npos) << r.body;
      EXPECT_EQ(platform::fs::read_file(config_file()).value_or(""), before);
    }
  EXPECT_EQ(api_json("GET", "/api/config")["config"]["agent"]["max_iterations"], 30);
  stop();
}

// The configuration GET /api/config shows holds what the environment sets;
// saved back, the file keeps its own values for those settings and the
// answer names them, so once the variable is unset the service uses the
// file's value again, not the environment's old one.
TEST_F(SavedBack, ASafeSaveKeepsTheFilesOwnValuesForWhatTheEnvironmentSets) {
  model_from_env_ = false;
  fs::create_directories(tmp_ / ".corvane");
  std::ofstream(config_file()) << Json{{"llm", {{"provider", "openai"}, {"base_url", model_.server.openai_base_url()},
                                               {"model", "file-model"}, {"api_key", "sk-file-0123456789"}}}}
                                      .dump(2);
  extra_env_ = {"CORVANE_LLM_MODEL=env-model"};
  start(model_.server);
  const Json shown = api_json("GET", "/api/config")["config"];
  ASSERT_EQ(shown["llm"]["model"], "env-model") << shown.dump();
  Json changed = shown;
  changed["language"] = "de";
  auto saved = call_api("POST", "/api/config/safe-save", Json{{"config", changed}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json answer = platform::json::parse(saved.body).value_or(Json::object());
  EXPECT_EQ(answer.value("ok", false), true) << saved.body;
  EXPECT_EQ(answer["env_overrides"], (Json{{"llm.model", "CORVANE_LLM_MODEL"}})) << saved.body;
  EXPECT_FALSE(answer.value("env_warning", "").empty()) << saved.body;
  const Json file = platform::json::parse(platform::fs::read_file(config_file()).value_or("{}")).value_or(Json());
  EXPECT_EQ(file["llm"]["model"], "file-model") << file.dump();
  EXPECT_EQ(file["language"], "de") << file.dump();
  stop();

  // The variable unset: the file's own model answers.
  extra_env_.clear();
  start(model_.server);
  EXPECT_EQ(api_json("GET", "/api/config")["config"]["llm"]["model"], "file-model");
  const std::size_t before = model_.server.requests().size();
  ASSERT_EQ(call_api("POST", "/api/chat", Json{{"message", "which model?"}}, std::chrono::seconds(120)).status, 200);
  const auto requests = model_.server.requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests.back().json().value("model", ""), "file-model");
  stop();
}

// A page size below zero is a mistake of the caller, on every route that
// takes one, not an empty page.
TEST_F(SavedBack, ANegativeLimitIsRefusedOnEveryRouteThatTakesOne) {
  FakeHttpServer market;  // the skill market, here: nothing is asked of the real one
  market.route("GET", "/api/v1/search", FakeResponse::json(Json{{"results", Json::array()}}));
  market.start();
  extra_env_.push_back("CORVANE_CLAWHUB_REGISTRY=" + market.base_url());
  start(model_.server);
  const Json group = api_json("POST", "/api/groups", Json{{"name", "Paging"}, {"members", Json::array({"1"})}});
  const std::string gid = group.contains("group") ? group["group"].value("id", "") : group.value("id", "");
  ASSERT_FALSE(gid.empty()) << group.dump();
  for (const std::string& path : std::vector<std::string>{
           "/api/memory/list?limit=-5", "/api/agent-chat/messages?limit=-5", "/api/groups/" + gid + "/messages?limit=-5",
        "/api/groups?limit=-5", "/api/communication/messages?limit=-5", "/api/update/history?limit=-5",
        "/api/clawhub/search?q=pdf&limit=-5", "/api/clawhub/explore?limit=-5", "/api/workflows/runs?limit=-5",
        "/api/sessions/web_paging/messages?limit=-5", "/api/session/messages?sid=web_paging&limit=-5",
        "/api/sessions/web_paging/raw?limit=-5", "/api/session/raw?sid=web_paging&limit=-5", "/api/sites?limit=-5"}) {
    SCOPED_TRACE(path);
    auto r = call_api("GET", path, nullptr);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("limit must be a whole number"), std::string::npos) << r.body;
  }
  EXPECT_EQ(market.request_count(), 0u);
  stop();
}

// A secret key file that holds no key: the answer says which file and what
// to do, not only that the server failed.
TEST_F(SavedBack, ADamagedSecretKeyFileIsNamedInTheAnswer) {
  fs::create_directories(tmp_ / ".corvane");
  std::ofstream(tmp_ / ".corvane" / ".secret_key") << "this is not a key";
  start(model_.server);
  auto r = call_api("POST", "/api/secrets/1", Json{{"name", "TOKEN"}, {"value", "0123456789abcdef"}});
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string error = platform::json::parse(r.body).value_or(Json::object()).value("error", "");
  EXPECT_NE(error.find((tmp_ / ".corvane" / ".secret_key").string()), std::string::npos) << r.body;
  EXPECT_NE(error.find("restore it"), std::string::npos) << r.body;
  // The file is left as it was: keys made with another one would be lost.
  EXPECT_EQ(platform::fs::read_file(tmp_ / ".corvane" / ".secret_key").value_or(""), "this is not a key");
  stop();
}

}  // namespace
}  // namespace corvane::test
