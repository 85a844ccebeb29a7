// Settings followed through the built program: a time zone that is no zone
// neither gets stored nor stops the chats, the main agent's alias names agent
// 1, and a relay address that is no relay address is refused or leaves the
// relay offline.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsReach : public WebProgramTest {
 protected:
  fs::path config_file() const { return tmp_ / ".corvane" / "config.json"; }

  void store_config(const Json& doc) {
    fs::create_directories(tmp_ / ".corvane");
    platform::fs::write_private_file(config_file(), doc.dump());
  }

  platform::HttpResponse call(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    return call_api(method, path, body, 120s);  // a safety net only
  }

  // A plain and a streamed chat, both answered by the model.
  void chats_answer(const std::string& what) {
    SCOPED_TRACE(what);
    const std::string n = std::to_string(++chats_);
    model_.set_default_reply(ModelReply::say("hello " + what));
    auto plain = call("POST", "/api/chat", {{"message", "hi"}, {"sid", "s_plain_" + n}});
    ASSERT_EQ(plain.status, 200) << plain.body << output();
    EXPECT_EQ(Json::parse(plain.body)["response"], "hello " + what);
    auto streamed = call("POST", "/api/chat/stream", {{"message", "hi"}, {"sid", "s_stream_" + n}});
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    std::string text;
    bool done = false;
    std::istringstream lines(streamed.body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ")) continue;
      Json frame = Json::parse(line.substr(6));
      if (frame.value("type", "") == "text_delta") text += frame.value("content", "");
      if (frame.value("type", "") == "done") done = !frame.value("error", false);
    }
    EXPECT_EQ(text, "hello " + what) << streamed.body;
    EXPECT_TRUE(done) << streamed.body;
  }

  std::string stored_zone() const {
    auto doc = platform::json::parse(platform::fs::read_file(config_file()).value_or("{}"));
    return doc && doc->is_object() ? doc->value("timezone", "") : "";
  }

  FakeModelServer model_;
  int chats_ = 0;
};

// A zone that is no zone is refused by every way in; one stored before that
// (by hand) no longer stops the chats after a start; a zone set at run time
// is taken.
TEST_F(SettingsReach, AnUnknownTimeZoneIsRefusedAndAStoredOneStopsNoChat) {
  store_config(Json{{"timezone", "Mars/Olympus"}});
  start(model_);
  chats_answer("with a stored unknown zone");

  auto set = call("POST", "/api/config/set", {{"key", "timezone"}, {"value", "Mars/Olympus"}});
  EXPECT_EQ(set.status, 400) << set.body;
  auto saved = call("POST", "/api/config/safe-save", {{"config", {{"timezone", "Venus/Maxwell"}}}, {"merge", true}});
  EXPECT_EQ(Json::parse(saved.body)["ok"], false) << saved.body;
  auto imported = call("POST", "/api/config/import", {{"config", {{"timezone", "Venus/Maxwell"}}}, {"_overwrite", true}});
  EXPECT_EQ(imported.status, 400) << imported.body;
  EXPECT_NE(stored_zone(), "Venus/Maxwell");

  auto good = call("POST", "/api/config/set", {{"key", "timezone"}, {"value", "Asia/Tokyo"}});
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(stored_zone(), "Asia/Tokyo");
  chats_answer("after a zone set at run time");
  // The lock record stamps in the zone set at run time.
  auto lock = call("POST", "/api/execution-lock", {{"action", "acquire"}, {"agent_path", "1"}});
  ASSERT_EQ(lock.status, 200) << lock.body;
  EXPECT_TRUE(Json::parse(lock.body).value("locked_at", "").ends_with("+09:00")) << lock.body;
  call("POST", "/api/execution-lock", {{"action", "release"}, {"agent_path", "1"}});
  stop();

  start(model_);
  chats_answer("after a restart");
  stop();
}

// The stamps of a conversation carry the zone they were written in: after a
// change of zone the model still reads the conversation in the order it
// happened, not in the order of the stamps' text.
TEST_F(SettingsReach, AfterAZoneChangeTheModelReadsTheConversationInItsOrder) {
  store_config(Json{{"timezone", "Asia/Tokyo"}});
  start(model_);
  model_.set_default_reply(ModelReply::say("noted"));
  ASSERT_EQ(call("POST", "/api/chat", {{"message", "first words"}, {"sid", "s_zones"}}).status, 200);
  ASSERT_EQ(call("POST", "/api/chat", {{"message", "elsewhere"}, {"sid", "s_other"}}).status, 200);
  ASSERT_EQ(call("POST", "/api/config/set", {{"key", "timezone"}, {"value", "America/Los_Angeles"}}).status, 200);
  ASSERT_EQ(call("POST", "/api/chat", {{"message", "second words"}, {"sid", "s_zones"}}).status, 200);
  ASSERT_EQ(call("POST", "/api/chat", {{"message", "third words"}, {"sid", "s_zones"}}).status, 200);
  std::vector<std::string> users;
  for (const auto& r : model_.requests()) {
    const Json body = r.json();
    std::vector<std::string> these;
    for (const auto& m : body.value("messages", Json::array()))
      if (m.value("role", "") == "user") these.push_back(FakeModelServer::text_of(m.value("content", Json(""))));
    if (!these.empty() && these.back() == "third words") users = these;
  }
  EXPECT_EQ(users, (std::vector<std::string>{"first words", "second words", "third words"}));
  // The session page and the session list follow the order of writing too:
  // the session just used is listed first.
  auto page = call("GET", "/api/sessions/s_zones/messages?limit=50", nullptr);
  ASSERT_EQ(page.status, 200) << page.body;
  std::vector<std::string> shown;
  for (const auto& m : Json::parse(page.body))
    if (m.value("role", "") == "user") shown.push_back(m.value("content", ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"first words", "second words", "third words"}));
  auto listed = call("GET", "/api/sessions", nullptr);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json sessions = Json::parse(listed.body);
  ASSERT_GE(sessions.size(), 2u) << listed.body;
  EXPECT_EQ(sessions[0].value("id", ""), "s_zones") << listed.body;
  stop();
}

// "main_agent" names agent 1 (the memory store numbers that name 2, which is
// no agent path); agent 2 stays as it was.
TEST_F(SettingsReach, TheMainAgentAliasNamesAgentOne) {
  start(model_);
  chats_answer("to the main agent");
  auto one = call("GET", "/api/agents/1");
  ASSERT_EQ(one.status, 200) << one.body;
  auto alias = call("GET", "/api/agents/main_agent");
  ASSERT_EQ(alias.status, 200) << alias.body;
  EXPECT_EQ(Json::parse(alias.body)["path"], "1") << alias.body;
  EXPECT_EQ(Json::parse(alias.body)["name"], Json::parse(one.body)["name"]);
  auto two = call("GET", "/api/agents/2");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_NE(Json::parse(two.body)["name"], Json::parse(one.body)["name"]);
  stop();
}

// A relay address that is no ws:// or wss:// address is refused; one stored
// by hand leaves the relay channel offline with the address named, never
// reaching for the built-in relay.
TEST_F(SettingsReach, ABadRelayAddressIsRefusedOrLeavesTheRelayOffline) {
  store_config(Json{{"communication", {{"enabled", true}, {"remote_enabled", true}, {"server_url", "ftp://x"}}}});
  // The agents' Ovix service goes online with the relay switched on: it has
  // a server of its own, here one on this machine where nothing listens.
  extra_env_.push_back("OVIX_SERVER_URL=http://127.0.0.1:9");
  start(model_);
  auto status = call("GET", "/api/communication/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json s = Json::parse(status.body);
  EXPECT_EQ(s["remote_connected"], false) << status.body;
  EXPECT_NE(s.value("remote_error", "").find("'ftp://x'"), std::string::npos) << status.body << output();
  EXPECT_EQ(output().find("RemoteChannel: connected"), std::string::npos) << output();

  auto refused = call("PUT", "/api/communication", {{"server_url", "ftp://y"}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("server_url"), std::string::npos) << refused.body;
  auto many = call("PUT", "/api/communication", {{"max_friends", "many"}});
  EXPECT_EQ(many.status, 400) << many.body;
  EXPECT_NE(many.body.find("max_friends"), std::string::npos) << many.body;
  const Json shown = Json::parse(call("GET", "/api/communication").body);
  EXPECT_EQ(shown["server_url"], "ftp://x");
  EXPECT_EQ(shown["max_friends"], 200);
  stop();
}

}  // namespace
}  // namespace corvane::test
