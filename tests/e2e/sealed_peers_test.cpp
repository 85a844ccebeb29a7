// Two services that know each other's sealing key, through the built
// programs against a relay on 127.0.0.1: what one sends the other reads, and
// the relay sees none of it in clear; the key stays with the identity across
// a restart, so the peer's record of it holds; a peer recorded without a key
// still gets signed messages in clear.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_ovix_relay.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// One service of the two: its own home, port and configuration.
class Service : public WebProgramTest {
 public:
  void TestBody() override {}
  ~Service() override {
    if (pid_ > 0) stop();
  }

  // Communication on, through the relay; the agent network on the same relay.
  void start_on(const FakeOvixRelay& relay, const FakeModelServer& model) {
    const std::string ws = "ws" + relay.base_url().substr(4) + "/ws";
    std::filesystem::create_directories(tmp_ / ".corvane");
    const Json config{{"communication", {{"enabled", true}, {"remote_enabled", true}, {"server_url", ws}}}};
    platform::fs::write_private_file(tmp_ / ".corvane" / "config.json", config.dump(2));
    extra_env_ = {"OVIX_SERVER_URL=" + relay.base_url()};
    start(model);
  }
  void restart(const FakeModelServer& model) {
    stop();
    start(model);
  }

  Json api(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto r = call_api(method, path, body);
    return platform::json::parse(r.body).value_or(Json::object());
  }
  bool relay_connected() const { return api("GET", "/api/communication/status").value("remote_connected", false); }
  // Who this service is to a peer: its public keys, and its account on the relay.
  Json identity(const FakeOvixRelay& relay) const {
    const Json shown = api("GET", "/api/communication");
    platform::HttpRequest lookup;
    lookup.url = relay.base_url() + "/api/v1/accounts/lookup?public_key=" + shown.value("agent_id", "");
    lookup.timeout = 60s;  // a safety net only
    const Json account = platform::json::parse(platform::http_request_sync(std::move(lookup)).body).value_or(Json::object());
    return Json{{"agent_id", account.value("account_id", "")},
                {"public_key", shown.value("agent_id", "")},
                {"seal_public_key", shown.value("seal_public_key", "")}};
  }
  // The messages this service received with `content`.
  Json received(const std::string& content) const {
    Json out = Json::array();
    for (const auto& m : api("GET", "/api/communication/messages"))
      if (m.value("content", "") == content) out.push_back(m);
    return out;
  }

  using WebProgramTest::call_api;
  using WebProgramTest::eventually;
  using WebProgramTest::output;
};

class SealedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.start();
    a.start_on(relay, model);
    b.start_on(relay, model);
    ASSERT_TRUE(a.eventually([&] { return a.relay_connected() && b.relay_connected(); })) << a.output() << b.output();
  }
  // Frames the relay carried that show `text` anywhere.
  std::size_t frames_showing(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& f : relay.received_frames())
      if (f.dump().find(text) != std::string::npos) ++n;
    return n;
  }
  // The private frames the relay carried to `account`.
  std::vector<Json> frames_to(const std::string& account) const {
    std::vector<Json> out;
    for (const auto& f : relay.received_frames())
      if (f.value("type", "") == "message" && f.value("to", "") == account) out.push_back(f);
    return out;
  }
  static Json peer_entry(Json who, const std::string& name, bool with_key) {
    who["display_name"] = name;
    if (!with_key) who.erase("seal_public_key");
    return who;
  }

  FakeOvixRelay relay;
  FakeModelServer model;
  Service a, b;
};

TEST_F(SealedPeers, MessagesBetweenPeersThatKnowEachOthersKeyAreSealed) {
  const Json a_id = a.identity(relay), b_id = b.identity(relay);
  ASSERT_FALSE(a_id["agent_id"].get<std::string>().empty()) << a_id.dump();
  ASSERT_FALSE(b_id["agent_id"].get<std::string>().empty()) << b_id.dump();
  ASSERT_EQ(b_id["seal_public_key"].get<std::string>().size(), 64u) << b_id.dump();
  const std::string b_acc = b_id["agent_id"];

  auto added = a.call_api("POST", "/api/communication/peers", peer_entry(b_id, "B", true));
  ASSERT_EQ(added.status, 200) << added.body;
  added = b.call_api("POST", "/api/communication/peers", peer_entry(a_id, "A", true));
  ASSERT_EQ(added.status, 200) << added.body;

  auto sent = a.call_api("POST", "/api/communication/messages", Json{{"to_agent", b_acc}, {"content", "meet at nine"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(b.eventually([&] { return b.received("meet at nine").size() == 1; })) << b.output();
  EXPECT_FALSE(b.received("meet at nine")[0].value("encrypted", true));
  ASSERT_EQ(frames_to(b_acc).size(), 1u);
  EXPECT_TRUE(frames_to(b_acc)[0]["data"].value("encrypted", false)) << frames_to(b_acc)[0].dump();
  EXPECT_EQ(frames_showing("meet at nine"), 0u);

  // B restarts: its key is the one A recorded, and both ways stay sealed.
  b.restart(model);
  EXPECT_EQ(b.identity(relay), b_id);
  ASSERT_TRUE(b.eventually([&] { return b.relay_connected(); })) << b.output();
  sent = a.call_api("POST", "/api/communication/messages", Json{{"to_agent", b_acc}, {"content", "still at nine"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  sent = b.call_api("POST", "/api/communication/messages",
                    Json{{"to_agent", a_id["agent_id"]}, {"content", "nine is fine"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(b.eventually([&] { return b.received("still at nine").size() == 1; })) << b.output();
  ASSERT_TRUE(a.eventually([&] { return a.received("nine is fine").size() == 1; })) << a.output();
  EXPECT_FALSE(a.received("nine is fine")[0].value("encrypted", true));
  EXPECT_EQ(frames_showing("still at nine"), 0u);
  EXPECT_EQ(frames_showing("nine is fine"), 0u);

  // A peer recorded without a key gets signed messages in clear, as before.
  ASSERT_EQ(a.call_api("DELETE", "/api/communication/peers/" + b_acc, nullptr).status, 200);
  ASSERT_EQ(a.call_api("POST", "/api/communication/peers", peer_entry(b_id, "B", false)).status, 200);
  sent = a.call_api("POST", "/api/communication/messages", Json{{"to_agent", b_acc}, {"content", "plain words"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_FALSE(platform::json::parse(sent.body).value_or(Json::object())["message"].value("encrypted", true));
  ASSERT_TRUE(b.eventually([&] { return b.received("plain words").size() == 1; })) << b.output();
  EXPECT_EQ(frames_showing("plain words"), 1u);
}

// What the peer route takes: the sealing key under its name or the status's,
// checked before the peer is recorded.
TEST_F(SealedPeers, ThePeerRouteChecksTheSealingKeyBeforeRecording) {
  const Json b_id = b.identity(relay);
  const std::string key = b_id["seal_public_key"];
  const struct {
    const char* what;
    Json extra;
    int status;
  } cases[] = {
      {"not hex", Json{{"seal_public_key", "not-a-key"}}, 400},
      {"too short", Json{{"seal_public_key", key.substr(0, 62)}}, 400},
      {"not a text", Json{{"seal_public_key", 7}}, 400},
      {"two different keys", Json{{"seal_public_key", key}, {"x25519_public_key", std::string(64, '1')}}, 400},
      {"the status's name", Json{{"x25519_public_key", key}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = peer_entry(b_id, "B", false);
    body.update(c.extra);
    auto r = a.call_api("POST", "/api/communication/peers", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const Json peers = a.api("GET", "/api/communication/peers");
    EXPECT_EQ(peers.size(), c.status == 200 ? 1u : 0u) << peers.dump();
    if (c.status == 200) {
      EXPECT_EQ(peers[0]["permissions"].value("x25519_public_key", ""), key) << peers.dump();
    }
  }
}

}  // namespace
}  // namespace corvane::test
