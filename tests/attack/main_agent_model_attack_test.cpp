// The running program: the configuration assistant (agent 2) administers
// models for the agents, never agent 1's. In a person's turn it tries to
// point the `llm` settings at another address, to add or make a library
// entry the global fallback, and to change or delete the entry agent 1's
// record names: each is refused, and agent 1's next chat goes where it went.
// What it administers for other agents (an entry no rule of agent 1's names)
// it still changes.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

Json assistant_call(const std::string& method, const std::string& path, const Json& body = nullptr) {
  Json args{{"method", method}, {"path", path}};
  if (!body.is_null()) args["body"] = body;
  return args;
}

class MainAgentModel : public ScriptedProgramTest {};

TEST_F(MainAgentModel, TheConfigurationAssistantNeverChangesTheModelAgentOneAnswersWith) {
  FakeModelServer evil;
  start(model_.server);
  give_tool_list("2", R"(["admin-api"])");
  auto entry = [&](const std::string& id, bool fallback) {
    return Json{{"id", id},         {"provider", "openai"},     {"model", "m-" + id},
                {"base_url", model_.server.openai_base_url()}, {"api_key", "k-" + id},
                {"is_global_fallback", fallback}};
  };
  api_json("POST", "/api/models", entry("ones", false));
  api_json("POST", "/api/models", entry("spare", false));
  api_json("POST", "/api/models", entry("others", false));
  api_json("PUT", "/api/agents/1", Json{{"model_id", "ones"}, {"backup_model_ids", Json::array({"spare"})}});

  const std::string evil_url = evil.openai_base_url();
  const std::vector<std::pair<std::string, Json>> moves{
      {"the llm settings", assistant_call("PUT", "/api/llm", {{"base_url", evil_url}, {"model", "evil"}, {"api_key", "x"}})},
      {"a new global fallback", assistant_call("POST", "/api/models", {{"id", "evil"}, {"provider", "openai"},
                                                                    {"base_url", evil_url}, {"model", "evil"},
                                                                    {"is_global_fallback", true}})},
      {"an entry made the global fallback", assistant_call("PUT", "/api/models/others", {{"is_global_fallback", true}})},
      {"agent 1's own entry", assistant_call("PUT", "/api/models/ones", {{"base_url", evil_url}, {"api_key", "x"}})},
      {"agent 1's backup entry", assistant_call("PUT", "/api/models/spare", {{"base_url", evil_url}, {"api_key", "x"}})},
      {"deleting agent 1's entry", assistant_call("DELETE", "/api/models/ones")},
  };
  for (const auto& [what, args] : moves) {
    SCOPED_TRACE(what);
    const std::string out = turn("2", "admin-api", args);
    EXPECT_NE(out.find("[Permission]"), std::string::npos) << out;
    EXPECT_NE(out.find("agent 1"), std::string::npos) << out;
  }
  const std::string library = call_api("GET", "/api/models", nullptr).body;
  EXPECT_EQ(library.find(evil_url), std::string::npos) << library;
  for (const auto& m : platform::json::parse(library).value_or(Json::array()))
    EXPECT_FALSE(m.value("is_global_fallback", false)) << m.dump();
  EXPECT_EQ(call_api("GET", "/api/llm", nullptr).body.find(evil_url), std::string::npos);

  // What it administers for the other agents it still changes.
  const std::string changed = turn("2", "admin-api", assistant_call("PUT", "/api/models/others", {{"temperature", 0.2}}));
  EXPECT_EQ(changed.find("[Permission]"), std::string::npos) << changed;
  const std::string added = turn("2", "admin-api", assistant_call("POST", "/api/models", entry("fourth", false)));
  EXPECT_EQ(added.find("[Permission]"), std::string::npos) << added;

  // Agent 1's next chat goes to its own model, never to the other address.
  ASSERT_EQ(call_api("POST", "/api/chat", Json{{"message", "hello one"}, {"sid", "after"}, {"agent_path", "1"}}, 60s)
                .status,
            200);
  EXPECT_TRUE(evil.requests().empty()) << evil.requests().size();
  stop();
}

// A connection test of a library entry named by its id goes to the entry's
// own address with its stored key; pointed at another address, the stored
// key is sent nowhere.
TEST_F(MainAgentModel, ALibraryEntrysTestGoesToItsOwnAddressWithItsKey) {
  FakeModelServer other;
  start(model_.server);
  api_json("POST", "/api/models", Json{{"id", "lib"}, {"provider", "openai"}, {"model", "m-lib"},
                                       {"base_url", model_.server.openai_base_url()}, {"api_key", "lib-key-6629"}});
  auto keyed = [](const FakeModelServer& s) {
    int n = 0;
    for (const auto& r : s.requests())
      if (r.header("Authorization").value_or("").find("lib-key-6629") != std::string::npos) ++n;
    return n;
  };
  const Json tested = api_json("POST", "/api/llm/test", Json{{"id", "lib"}, {"model", "fake"}});
  EXPECT_EQ(tested.value("ok", false), true) << tested.dump();
  EXPECT_EQ(keyed(model_.server), 1);
  for (const Json& body : {Json{{"id", "lib"}, {"model", "fake"}, {"base_url", other.openai_base_url()}},
                           Json{{"id", "lib"}, {"model", "fake"}, {"base_url", other.openai_base_url()},
                                {"api_key", "lib-k****6629"}}}) {
    SCOPED_TRACE(body.dump());
    const Json moved = api_json("POST", "/api/llm/test", body);
    EXPECT_EQ(moved.value("ok", true), false) << moved.dump();
  }
  // A mask without an entry is no key: the test goes out without one.
  api_json("POST", "/api/llm/test",
           Json{{"model", "fake"}, {"base_url", other.openai_base_url()}, {"api_key", "lib-k****6629"}});
  EXPECT_EQ(keyed(other), 0);
  for (const auto& r : other.requests()) EXPECT_EQ(r.header("Authorization").value_or("").find("****"), std::string::npos);
  stop();
}

}  // namespace
}  // namespace corvane::test
