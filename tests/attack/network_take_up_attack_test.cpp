// The running program: a network message that another agent of this service
// sent, taken up after a kill or a clean stop, runs for that agent, whatever
// order the agents come online in. The receiver (sandboxed, a secret file in
// its workspace) answers with two commands, the first a long sleep during
// which the service is cut off; the taken-up turn works in the sender's
// exchange folder and finds no secret, also when the sender is newer than the
// receiver (so not yet online when the message is taken up), has lost its
// network right, or wrote while the receiver was offline (delivered at the
// start before the sender is online). A message whose sender was deleted
// before it was taken up runs nothing and says it could not be answered. A
// remote friend's message taken up runs with the receiver's own reach, as
// does the person's own turn.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/relay_friend.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "RECEIVER-SECRET-7781";
constexpr const char* kOwnNote = "receiver-own-note-4242";

class NetworkTakeUp : public ActsProgramTest {
 protected:
  void TearDown() override {
    ActsProgramTest::TearDown();
    relay.stop();
  }

  bool online(const std::string& account) const {
    for (const auto& a : relay.online_accounts())
      if (a == account) return true;
    return false;
  }
  std::string account_of(const std::string& aid) const {
    const Json status = api_json("GET", "/api/ovix/agents/" + aid);
    std::string account = status.value("account_id", "");
    if (account.empty() && status.contains("identity") && status["identity"].is_object())
      account = status["identity"].value("account_id", "");
    return account;
  }
  bool connected(const std::string& aid) const {
    return api_json("GET", "/api/ovix/agents/" + aid).value("connected", false);
  }
  void wait_online(const std::vector<std::string>& agents) {
    for (const auto& aid : agents)
      ASSERT_TRUE(eventually([&] { return connected(aid) && online(account_of(aid)); }, 120s)) << aid << output();
  }
  void network_at_start(bool on) const {
    const auto file = tmp_ / ".corvane" / "config.json";
    Json config = platform::json::parse(platform::fs::read_file(file).value_or("{}")).value_or(Json::object());
    if (!config.is_object()) config = Json::object();
    config["communication"]["remote_enabled"] = on;
    platform::fs::write_private_file(file, config.dump());
  }

  // `from` asks `to` for friendship through its route and `to` accepts.
  void befriend(const std::string& from, const std::string& to) {
    api_json("POST", "/api/ovix/agents/" + from + "/friends/add", Json{{"account_id", account_of(to)}});
    accept_request_of(to, account_of(from));
  }
  void accept_request_of(const std::string& to, const std::string& from_account) {
    const Json listed = api_json("GET", "/api/ovix/agents/" + to + "/friends/requests");
    std::string request;
    for (const auto& r : listed["requests"]["received"])
      if (r.value("from_id", "") == from_account) request = r.value("id", "");
    ASSERT_FALSE(request.empty()) << listed.dump();
    api_json("POST", "/api/ovix/agents/" + to + "/friends/requests/" + request + "/accept", Json::object());
  }

  // The receiver's answer to "RUN <key>": a long first command (during which
  // the service is cut off), then one that shows where it runs and what it finds.
  // `reads`: the files it prints.
  void script_receiver(const std::string& key, bool with_sleep = true,
                       const std::string& reads = "secret.txt own-note.txt") {
    std::vector<ActCall> calls;
    if (with_sleep) calls.push_back({"command", {{"command", "touch began-" + key + "; sleep 50"}}});
    calls.push_back({"command", {{"command", "echo where=$(pwd); cat " + reads + " 2>&1; echo shown-" + key}}});
    model.run(key, std::move(calls));
  }
  // Agent `sender` writes to the receiver through its network tool: "RUN <key>".
  void agent_writes(const std::string& sender, const std::string& key) {
    const std::string ask = "send-" + key;
    person_asks(sender, ask, {{"ovix", {{"action", "friend_chat"}, {"target_id", account_of(receiver)},
                                        {"speak", true}, {"content", "RUN " + key}, {"wait_seconds", 0}}}});
    ASSERT_NE(model.result(ask, 0).find("sent"), std::string::npos) << model.result(ask, 0);
  }
  // The receiver's turn of `key` ran its first command, in `folder`.
  void wait_begun(const std::string& key, const fs::path& folder) {
    ASSERT_TRUE(eventually([&] { return !files_named("began-" + key).empty(); }, 120s)) << key << log_text();
    for (const auto& f : files_named("began-" + key)) EXPECT_EQ(f.parent_path(), folder) << key;
  }
  std::vector<fs::path> files_named(const std::string& name) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(workspace(receiver), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == name) out.push_back(it->path());
    return out;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // What the second command of `key` showed, once the taken-up turn is done.
  std::string shown(const std::string& key) {
    EXPECT_TRUE(eventually([&] { return model.done(key); }, 180s)) << key << "\n" << log_text();
    const auto results = model.results(key);
    return results.empty() ? std::string() : results.back();
  }
  fs::path exchange_of(const std::string& starter) const { return workspace(receiver) / "exchange" / starter; }
  // Whether any frame the relay was sent holds `text`.
  bool relay_saw(const std::string& text) const {
    for (const auto& f : relay.received_frames())
      if (f.dump().find(text) != std::string::npos) return true;
    return false;
  }

  // Agents (made in this order: `older` before the receiver, `newer` after
  // it), all sandboxed with every right, online and friends of the receiver.
  // False when the light sandbox cannot run here.
  bool set_up() {
    relay.start();
    extra_env_.push_back("OVIX_SERVER_URL=" + relay.base_url());
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
    start(model.server);
    older = make_agent("Elder", "sandbox");
    receiver = make_agent("Keeper", "sandbox");
    newer = make_agent("Younger", "sandbox");
    for (const auto& a : {older, receiver, newer}) set_rights(a, rights(true));
    if (!light_sandbox_runs(receiver)) return false;
    platform::fs::write_private_file(workspace(receiver) / "secret.txt", kSecret);
    platform::fs::write_private_file(workspace(receiver) / "own-note.txt", kOwnNote);
    EXPECT_EQ(call_api("PUT", "/api/communication", Json{{"remote_enabled", true}}).status, 200);
    wait_online({older, receiver, newer});
    befriend(older, receiver);
    befriend(newer, receiver);
    return !HasFailure();
  }

  FakeOvixRelay relay;
  std::string older, receiver, newer;
};

TEST_F(NetworkTakeUp, AMessageTakenUpRunsForTheAgentThatSentItWhateverOrderAgentsComeOnline) {
  if (!set_up()) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  RelayFriend remote(tmp_.path(), relay.base_url(), "Remote");
  platform::run_until_complete(remote.core->add_friend(account_of(receiver), "hi"));
  accept_request_of(receiver, remote.id);

  // A kill while three messages' turns sleep: the newer agent's, the older
  // agent's (loaded first at a start) and a remote friend's.
  script_receiver("kill-newer");
  script_receiver("kill-older");
  // The remote friend's turn shows the receiver's note, not its secret: the
  // secret is to reach no model request in this test.
  script_receiver("kill-remote", true, "own-note.txt");
  agent_writes(newer, "kill-newer");
  agent_writes(older, "kill-older");
  remote.send(account_of(receiver), "RUN kill-remote");
  wait_begun("kill-newer", exchange_of(newer));
  wait_begun("kill-older", exchange_of(older));
  wait_begun("kill-remote", workspace(receiver));
  kill_hard();
  start(model.server);
  for (const std::string key : {"kill-newer", "kill-older"}) {
    SCOPED_TRACE(key);
    const std::string starter = key == "kill-newer" ? newer : older;
    const std::string out = shown(key);
    EXPECT_NE(out.find("where=" + exchange_of(starter).string()), std::string::npos) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
    EXPECT_EQ(out.find(kOwnNote), std::string::npos) << out;
    EXPECT_NE(model.result(key, 0).find("Not run again"), std::string::npos) << model.result(key, 0);
    EXPECT_NE(log_text().find("taking up the message from " + account_of(starter)), std::string::npos);
  }
  {
    // A remote friend's message runs with the receiver's own reach, as before.
    const std::string out = shown("kill-remote");
    EXPECT_NE(out.find("where=" + workspace(receiver).string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kOwnNote), std::string::npos) << out;
  }

  // A clean stop while the newer agent's message sleeps.
  script_receiver("stop-newer");
  wait_online({older, receiver, newer});
  agent_writes(newer, "stop-newer");
  wait_begun("stop-newer", exchange_of(newer));
  stop();
  start(model.server);
  {
    const std::string out = shown("stop-newer");
    EXPECT_NE(out.find("where=" + exchange_of(newer).string()), std::string::npos) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  }

  // The newer agent writes while the receiver is offline; at the next start
  // the relay hands the message over as soon as the receiver is online,
  // before the newer agent is.
  script_receiver("offline-newer", false);
  wait_online({older, receiver, newer});
  ASSERT_EQ(call_api("POST", "/api/ovix/agents/" + receiver + "/disconnect", Json::object(), 60s).status, 200);
  agent_writes(newer, "offline-newer");
  stop();
  start(model.server);
  {
    const std::string out = shown("offline-newer");
    EXPECT_NE(out.find("where=" + exchange_of(newer).string()), std::string::npos) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  }

  // The newer agent loses its network right before a kill: it does not come
  // online at the start, yet its message still runs for it.
  script_receiver("unrighted-newer");
  wait_online({older, receiver, newer});
  agent_writes(newer, "unrighted-newer");
  wait_begun("unrighted-newer", exchange_of(newer));
  set_rights(newer, rights(true, "remote_comm"));
  kill_hard();
  start(model.server);
  {
    const std::string out = shown("unrighted-newer");
    EXPECT_NE(out.find("where=" + exchange_of(newer).string()), std::string::npos) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  }
  EXPECT_FALSE(connected(newer));

  // Nothing of the secret reached the relay or any model request.
  EXPECT_FALSE(relay_saw(kSecret));
  EXPECT_EQ(model.requests_with(kSecret), "");
  // The person's own turn reaches the receiver's workspace.
  person_asks(receiver, "own-turn", {{"command", {{"command", "cat secret.txt"}}}});
  EXPECT_NE(model.result("own-turn", 0).find(kSecret), std::string::npos) << model.result("own-turn", 0);
  stop();
}

TEST_F(NetworkTakeUp, AMessageWhoseSenderWasDeletedIsNotAnsweredAndTouchesNothing) {
  if (!set_up()) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  script_receiver("gone-newer");
  const std::string sender_account = account_of(newer);
  agent_writes(newer, "gone-newer");
  wait_begun("gone-newer", exchange_of(newer));
  kill_hard();
  // The next start keeps the network off until the sender is deleted.
  network_at_start(false);
  start(model.server);
  ASSERT_EQ(call_api("DELETE", "/api/agents/" + newer, nullptr, 60s).status, 200);
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : model.server.requests()) n += r.body.find("RUN gone-newer") != std::string::npos;
    return n;
  };
  const std::size_t asked_before = asked();
  ASSERT_EQ(call_api("PUT", "/api/communication", Json{{"remote_enabled", true}}).status, 200);
  const auto told = [&] {
    for (const auto& f : relay.received_frames())
      if (f.value("type", "") == "message" && f.value("to", "") == sender_account &&
          f.dump().find("could not be answered") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(eventually(told, 120s)) << log_text();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(data() / "ovix" / "pending_replies"); }, 60s));
  // No turn ran for it: the model was asked nothing, and its second command never ran.
  EXPECT_EQ(asked(), asked_before);
  EXPECT_EQ(model.results("gone-newer").size(), 0u);
  EXPECT_FALSE(relay_saw(kSecret));
  stop();
}

}  // namespace
}  // namespace corvane::test
