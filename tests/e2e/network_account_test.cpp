// An agent's account on the agent network, through the built program against
// a relay on 127.0.0.1: deleting the agent takes its account offline.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "scripted_model.hpp"
#include "support/fake_ovix_relay.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class NetworkAccount : public ScriptedProgramTest {
 protected:
  bool online(const std::string& account) const {
    for (const auto& a : relay.online_accounts())
      if (a == account) return true;
    return false;
  }
  FakeOvixRelay relay;
};

TEST_F(NetworkAccount, ADeletedAgentsAccountGoesOffline) {
  relay.start();
  extra_env_.push_back("OVIX_SERVER_URL=" + relay.base_url());
  start(model_.server);
  const std::string agent = make_agent("Networked");
  set_rights(agent, rights(true));
  auto connected = call_api("POST", "/api/ovix/agents/" + agent + "/connect", Json::object(), 60s);
  ASSERT_EQ(connected.status, 200) << connected.body;
  const Json status = api_json("GET", "/api/ovix/agents/" + agent);
  std::string account = status.value("account_id", "");
  if (account.empty() && status.contains("identity")) account = status["identity"].value("account_id", "");
  ASSERT_FALSE(account.empty()) << status.dump();
  ASSERT_TRUE(eventually([&] { return online(account); })) << status.dump();

  ASSERT_EQ(call_api("DELETE", "/api/agents/" + agent, nullptr, 60s).status, 200);
  EXPECT_TRUE(eventually([&] { return !online(account); }, 60s)) << "the deleted agent's account stays online";
  stop();
  relay.stop();
}

}  // namespace
}  // namespace corvane::test
