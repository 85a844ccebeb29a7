/*
 * Drives the configuration routes over HTTP and compares three places after each request: the
 * answer, the live settings in the server's manager, and the file on disk, which is often read
 * back through a second manager. Secrets are stored first where masking matters, so the tests can
 * see that masked values go out and real ones survive a save. Reload tests edit the file directly
 * and then ask the server to read it. The broadcaster is shared with the handlers, so a test can
 * hold a reload open or watch one pause a task.
 */
#include "admin/config_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "admin_test_support.hpp"
#include "core/config.hpp"
#include "core/config_broadcast.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::test {
namespace {

class ConfigRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The handlers get a pointer to the fixture's own broadcaster, so a test can begin a reload on
    // it and the routes see that reload as running.
    deps.broadcaster = &broadcaster;
    deps.has_shared_llm = [] { return true; };
    // The two callbacks only count their calls, which lets a test tell a refused request, with the
    // counts unchanged, from one that took effect.
    deps.hot_reload_llm = [this] { ++llm_reloads; };
    deps.adopt_config = [this] { ++adopted; };
    admin::install_config_routes(*server, deps);
  }
  core::ConfigManager& mgr() { return core->config_mgr(); }
  platform::HttpHeaders auth() { return {{"Authorization", "Bearer " + token()}}; }
  // Fills one credential in each kind of place: a section, a list entry and the free-form extra
  // object. The lengths matter to the masks: "model-key-0123456789" is shown as "****6789", while
  // the short "mailpass" is shown as "****" with no tail. The save at the end makes the file agree
  // with memory before a test changes either.
  void store_secrets() {
    auto& cfg = mgr().config();
    cfg.llm.api_key = "sk-live-abcdefghijklmnop";
    cfg.smtp.smtp_password = "mailpass";
    core::ModelEntry m;
    m.id = "m1";
    m.api_key = "model-key-0123456789";
    cfg.models_library.push_back(m);
    core::ChatPlatformConfig wechat;
    wechat.id = "wechat_1";
    wechat.platform = "wechat";
    wechat.extra = Json{{"mode", "official"}, {"callback_token", "wechat-callback-0123456789"}};
    cfg.chat_platforms.push_back(wechat);
    mgr().save();
  }

  core::ConfigBroadcaster broadcaster;
  admin::ConfigDeps deps;
  int llm_reloads = 0;
  int adopted = 0;
};

TEST_F(ConfigRoutes, SingleSettingsNeedTheTokenToChange) {
  EXPECT_EQ(admin_call(port(), "POST", "/api/config/set", {{"key", "timezone"}, {"value", "UTC"}}).status, 401);
  auto set = admin_call(port(), "POST", "/api/config/set", {{"key", "timezone"}, {"value", "UTC"}}, auth());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(mgr().config().timezone, "UTC");
  // A second manager on the same folder reads the file afresh, so this proves the value was
  // written and not just kept in memory.
  EXPECT_EQ(core::ConfigManager({root() / ".corvane", {}, {}}).load().timezone, "UTC");
  // Sections are never replaced by a scalar; a missing key is reported.
  auto section = admin_call(port(), "POST", "/api/config/set", {{"key", "llm"}, {"value", "x"}}, auth());
  EXPECT_EQ(section.status, 400);
  EXPECT_EQ(mgr().config().llm.provider, "openai");
  EXPECT_EQ(admin_call(port(), "POST", "/api/config/set", {{"value", "x"}}, auth()).json(),
            (Json{{"ok", false}, {"error", "Missing key"}}));

  EXPECT_EQ(admin_call(port(), "POST", "/api/config/get", {{"key", "timezone"}}).json()["value"], "UTC");
  // An unknown key is no error when reading: the answer is ok with an empty string.
  EXPECT_EQ(admin_call(port(), "POST", "/api/config/get", {{"key", "nope"}}).json(),
            (Json{{"ok", true}, {"value", ""}}));
}

// Every time stamp and the chat locks use the zone: a name that is no zone is
// refused wherever it can be set, and the stored one stays.
TEST_F(ConfigRoutes, AnUnknownTimeZoneIsRefusedEverywhereItCanBeSet) {
  // A valid zone that is not the fixture's starting value is stored first, so the checks at the
  // end can tell "kept" from "reset to a default".
  ASSERT_EQ(admin_call(port(), "POST", "/api/config/set", {{"key", "timezone"}, {"value", "Europe/Berlin"}}, auth()).status,
            200);
  auto set = admin_call(port(), "POST", "/api/config/set", {{"key", "timezone"}, {"value", "Mars/Olympus"}}, auth());
  EXPECT_EQ(set.status, 400) << set.body;
  EXPECT_NE(set.body.find("Mars/Olympus"), std::string::npos) << set.body;

  // A refused safe-save is told by "ok" being false in the body, unlike set and import, which
  // answer 400.
  auto saved = admin_call(port(), "POST", "/api/config/safe-save",
                          {{"config", {{"timezone", "Mars/Olympus"}}}, {"merge", true}}, auth());
  EXPECT_EQ(saved.json()["ok"], false) << saved.body;
  EXPECT_NE(saved.body.find("Mars/Olympus"), std::string::npos) << saved.body;

  auto imported = admin_call(port(), "POST", "/api/config/import",
                             {{"config", {{"timezone", "Mars/Olympus"}}}, {"_overwrite", true}}, auth());
  EXPECT_EQ(imported.status, 400) << imported.body;

  EXPECT_EQ(mgr().config().timezone, "Europe/Berlin");
  EXPECT_EQ(core::ConfigManager({root() / ".corvane", {}, {}}).load().timezone, "Europe/Berlin");
}

TEST_F(ConfigRoutes, ReadMasksAndSafeSaveKeepsTheSecrets) {
  store_secrets();
  Json shown = admin_call(port(), "GET", "/api/config").json();
  EXPECT_EQ(shown["config"]["models_library"][0]["api_key"], "****6789");
  EXPECT_EQ(shown["config"]["smtp"]["smtp_password"], "****");
  EXPECT_EQ(shown["config"]["chat_platforms"][0]["extra"]["callback_token"], "****6789");
  EXPECT_EQ(shown["config"]["chat_platforms"][0]["extra"]["mode"], "official");

  // The document goes back as a client would send it, masks included, with one real change. Had
  // the masks been saved as they stand, "****6789" would have replaced the model key.
  Json cfg = shown["config"];
  cfg["language"] = "de";
  auto saved = admin_call(port(), "POST", "/api/config/safe-save", {{"config", cfg}}, auth());
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(saved.json()["ok"], true) << saved.body;
  EXPECT_TRUE(std::filesystem::exists(saved.json()["backup_path"].get<std::string>()));
  const auto& live = mgr().config();
  EXPECT_EQ(live.language, "de");
  EXPECT_EQ(live.llm.api_key, "sk-live-abcdefghijklmnop");
  EXPECT_EQ(live.smtp.smtp_password, "mailpass");
  EXPECT_EQ(live.models_library.at(0).api_key, "model-key-0123456789");
  EXPECT_EQ(live.chat_platforms.at(0).extra["callback_token"], "wechat-callback-0123456789");
  EXPECT_GE(adopted, 1);

  // A refused configuration leaves the file as it was.
  std::ifstream before_in(mgr().config_file());
  std::string before((std::istreambuf_iterator<char>(before_in)), {});
  // Two library entries share the id "a", which makes the document invalid. It is merged, so the
  // duplicate is the thing to refuse and not the absent sections.
  Json dup = {{"models_library", Json::array({{{"id", "a"}}, {{"id", "a"}}})}};
  auto refused = admin_call(port(), "POST", "/api/config/safe-save", {{"config", dup}, {"merge", true}}, auth());
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json()["ok"], false);
  EXPECT_FALSE(refused.json()["errors"].empty());
  std::ifstream after_in(mgr().config_file());
  EXPECT_EQ(before, std::string((std::istreambuf_iterator<char>(after_in)), {}));
}

TEST_F(ConfigRoutes, ReloadPausesRunningAgentsAndListsLibraryChanges) {
  store_secrets();
  broadcaster.register_task("t1", "agent");
  bool paused = false;
  // The broadcaster and the flag are passed as parameters, not captured: the closure is a
  // temporary that is gone once this statement ends, while the coroutine still runs. Reference
  // parameters are kept in the coroutine's own frame.
  server->create_tracked_task("agent", [](core::ConfigBroadcaster& b, bool& out) -> platform::Task<void> {
    while (!b.is_reloading()) co_await platform::system_clock().sleep_for(std::chrono::milliseconds(2));
    // Reached once the reload has begun. The first result says whether the task really had to
    // wait, which is what the test checks at the end.
    auto [waited, type] = co_await b.check_and_wait("t1");
    out = waited;
  }(broadcaster, paused));

  // Exported with the secrets, because this document becomes the file: a masked export would put
  // masks where the credentials belong and show up as further changes.
  Json doc = mgr().export_config(true)["config"];
  doc["models_library"].push_back({{"id", "m2"}});
  std::ofstream(mgr().config_file()) << doc.dump();
  auto reply = admin_call(port(), "POST", "/api/config/reload");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  EXPECT_EQ(j["config"]["config"]["chat_platforms"][0]["extra"]["callback_token"], "****6789");
  // The one registered task, t1, is counted as paused.
  EXPECT_EQ(j["paused_tasks"], 1);
  EXPECT_EQ(j["changes"], Json::array({"Model library: added: m2"}));
  EXPECT_EQ(llm_reloads, 1);
  EXPECT_FALSE(broadcaster.is_reloading());
  EXPECT_EQ(mgr().config().models_library.size(), 2u);
  EXPECT_TRUE(paused);
  broadcaster.unregister_task("t1");
  // Nothing changed: no changes listed.
  EXPECT_EQ(admin_call(port(), "POST", "/api/config/reload").json()["changes"], Json::array());
  // The entry that answers chats before the llm section: its mark switched off is a change.
  doc = mgr().export_config(true)["config"];
  // Both entries are switched off, so no other entry can take over and the change reads "m1 ->
  // none" instead of naming m2.
  doc["models_library"][0]["is_global_fallback"] = false;
  doc["models_library"][1]["is_global_fallback"] = false;
  std::ofstream(mgr().config_file()) << doc.dump();
  EXPECT_EQ(admin_call(port(), "POST", "/api/config/reload").json()["changes"],
            Json::array({"Global fallback: m1 -> none"}));
}

TEST_F(ConfigRoutes, AReloadWhileAnotherRunsIsRefusedAndChangesNothing) {
  store_secrets();
  // Another reload holds the broadcaster (an update's safe mode, say).
  ASSERT_EQ(platform::run_until_complete(broadcaster.begin_reload(core::ReloadType::Full)), 0);
  // Taken after the first reload has begun, so any later difference could come only from the
  // refused request.
  const auto version = broadcaster.reload_version();
  Json doc = mgr().export_config(true)["config"];
  doc["models_library"].push_back({{"id", "m2"}});
  std::ofstream(mgr().config_file()) << doc.dump();

  auto reply = admin_call(port(), "POST", "/api/config/reload");
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(reply.json()["ok"], false);
  // The file now lists two entries while the live settings still have one: the refusal came before
  // the file was adopted.
  EXPECT_EQ(mgr().config().models_library.size(), 1u);
  EXPECT_EQ(llm_reloads, 0);
  EXPECT_EQ(broadcaster.reload_version(), version);
  EXPECT_TRUE(broadcaster.is_reloading()) << "the running reload is not ended by the refused one";

  // Ending the first reload frees the broadcaster. The same request then succeeds and picks up the
  // file that was left waiting.
  platform::run_until_complete(broadcaster.complete_reload());
  reply = admin_call(port(), "POST", "/api/config/reload");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(mgr().config().models_library.size(), 2u);
}

TEST_F(ConfigRoutes, AReloadOfAFileThatDoesNotParseIsRefusedAndTheLiveSettingsStay) {
  store_secrets();
  // The comma before the closing brace makes this invalid JSON, and the outer brace is not closed
  // either.
  std::ofstream(mgr().config_file()) << R"({"llm": {"model": "typo",})";
  auto reply = admin_call(port(), "POST", "/api/config/reload");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.json()["ok"], false);
  EXPECT_NE(reply.json()["error"].get<std::string>().find("does not parse"), std::string::npos) << reply.body;
  EXPECT_EQ(mgr().config().models_library.size(), 1u);
  EXPECT_FALSE(broadcaster.is_reloading());
  EXPECT_EQ(adopted, 0);

  // The next save keeps the user's text beside the new file.
  mgr().save();
  // Gathers the content of every file set aside, so the comparison below fails on a missing copy,
  // a second copy or a changed byte.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(mgr().config_file().parent_path()))
    if (e.path().filename().string().starts_with("config.json.unreadable-")) {
      std::ifstream in(e.path());
      kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  EXPECT_EQ(kept, std::vector<std::string>{R"({"llm": {"model": "typo",})"});
  // The new file was written from the live settings, so it has the one library entry that the
  // broken text lacked.
  EXPECT_EQ(core::ConfigManager({root() / ".corvane", {}, {}}).load().models_library.size(), 1u);
}

TEST_F(ConfigRoutes, ExportImportAndDiff) {
  store_secrets();
  auto exported = admin_call(port(), "POST", "/api/config/export", {{"include_secrets", true}}, auth());
  ASSERT_EQ(exported.status, 200);
  // A missing header becomes an empty string, which fails the check below instead of throwing.
  auto disposition = exported.header("Content-Disposition").value_or("");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"corvane_config_")) << disposition;
  Json doc = exported.json();
  EXPECT_EQ(doc["_meta"]["include_secrets"], true);
  EXPECT_EQ(doc["config"]["llm"]["api_key"], "sk-live-abcdefghijklmnop");

  // Sent as a raw request because the body must be text that no Json value could produce.
  auto bad = http_call(port(), RawRequest("POST", "/api/config/import", auth(), "{not json"));
  EXPECT_EQ(bad.status, 400);
  auto imported = admin_call(port(), "POST", "/api/config/import", {{"config", {{"llm", {{"model", "m-new"}}}}}}, auth());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_NE(imported.body.find("llm.model"), std::string::npos);
  EXPECT_EQ(mgr().config().llm.model, "m-new");
  // Changing the model through an import also reloads the language model, once.
  EXPECT_EQ(llm_reloads, 1);

  // The configuration as read (credentials masked) with one change: only that change.
  Json proposed = mgr().export_config(false)["config"];
  proposed["models_library"][0]["name"] = "renamed";
  Json diff = admin_call(port(), "POST", "/api/config/diff", {{"config", proposed}}).json();
  EXPECT_EQ(diff["changed_keys"], Json::array({"models_library[0].name"}));
}

// Traces each case of a masked value. "re****al" and "****" give way to the stored "real" and
// "tok", while "new" is no mask and is kept. Platform p2 has no stored counterpart, so its masked
// token becomes empty: there is nothing to restore, and the mask itself must not be saved as a
// credential.
TEST(ConfigMasks, MaskedCredentialsTakeTheStoredValues) {
  Json current = {{"llm", {{"api_key", "real"}}},
                  {"chat_platforms", Json::array({{{"id", "p1"}, {"token", "tok"}, {"app_secret", "sec"}}})}};
  Json proposed = {{"llm", {{"api_key", "re****al"}}},
                   {"chat_platforms", Json::array({{{"id", "p1"}, {"token", "****"}, {"app_secret", "new"}},
                                                   {{"id", "p2"}, {"token", "abc****wxyz"}}})}};
  core::restore_credentials(proposed, current);
  EXPECT_EQ(proposed["llm"]["api_key"], "real");
  EXPECT_EQ(proposed["chat_platforms"][0]["token"], "tok");
  EXPECT_EQ(proposed["chat_platforms"][0]["app_secret"], "new");
  EXPECT_EQ(proposed["chat_platforms"][1]["token"], "");
}

}  // namespace
}  // namespace corvane::test
