// The running program: credentials an agent hands to a tool (a workflow
// secret, the mail password, a model key or a secret in an `admin-api`
// body) reach the tool, but never the session's stored tool-call rows, the
// memory store, the turn's events or the log, where another agent's history
// search or a memory would hand them out.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class StoredToolArguments : public ActsProgramTest {};

TEST_F(StoredToolArguments, CredentialsGivenToToolsAreMaskedWhereverTheCallIsKept) {
  start(model.server);
  give_tool_list("1", Json::array({"workflow", "email", "admin-api"}));
  const std::vector<std::string> values{"wf-secret-value-8812", "mail-pass-5531", "model-key-7719",
                                        "route-secret-4471"};
  model.run("creds", {{"workflow", {{"action", "add_secret"}, {"secret_name", "TOKEN"}, {"secret_value", values[0]}}},
                      {"email", {{"action", "config_save"}, {"provider", "qq"}, {"smtp_user", "me@qq.example"},
                                 {"smtp_password", values[1]}}},
                      {"admin-api", {{"method", "POST"}, {"path", "/api/models"},
                                     {"body", {{"id", "kept"}, {"provider", "openai"}, {"model", "m"},
                                               {"base_url", "https://models.example/v1"}, {"api_key", values[2]}}}}},
                      {"admin-api", {{"method", "POST"}, {"path", "/api/secrets/1"},
                                     {"body", Json{{"name", "ROUTED"}, {"value", values[3]}}.dump()}}}});
  auto r = call_api("POST", "/api/chat", Json{{"message", "RUN creds"}, {"sid", "creds_chat"}, {"agent_path", "1"}}, 120s);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(model.done("creds"));
  for (const auto& answer : model.results("creds")) EXPECT_EQ(answer.find("[Permission]"), std::string::npos) << answer;
  // The tools got them.
  EXPECT_NE(api_json("GET", "/api/secrets/1").dump().find("TOKEN"), std::string::npos);
  EXPECT_NE(api_json("GET", "/api/secrets/1").dump().find("ROUTED"), std::string::npos);

  const std::string rows = call_api("GET", "/api/sessions/creds_chat/messages", nullptr).body +
                           call_api("GET", "/api/sessions/creds_chat/raw", nullptr).body;
  ASSERT_NE(rows.find("call tool: workflow"), std::string::npos) << rows;
  EXPECT_NE(rows.find("****"), std::string::npos) << rows;
  std::string stored;
  for (const char* file : {"memory.db", "memory.db-wal"})
    stored += platform::fs::read_file(data() / file).value_or("");
  ASSERT_FALSE(stored.empty());
  const std::string log = log_text();
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(rows.find(v), std::string::npos);
    EXPECT_EQ(stored.find(v), std::string::npos);
    EXPECT_EQ(log.find(v), std::string::npos);
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
