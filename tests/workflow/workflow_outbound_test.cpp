// What a workflow addresses itself: API calls go through the outbound guard
// (never to this service's own API, whatever the policy opens), and the e-mail
// step sends the saved SMTP login only to the saved server.
#include <gtest/gtest.h>

#include <fstream>

#include "admin/admin_test_support.hpp"
#include "admin/memory_permissions.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "data/secret_store.hpp"
#include "platform/async.hpp"
#include "support/fake_http_server.hpp"
#include "tools/fake_smtp_server.hpp"
#include "workflow/workflow_engine.hpp"
#include "support/test_cipher.hpp"

namespace corvane::test {
namespace {

// Opens the two address classes at once and leaves the other fields at their defaults. With this
// policy neither the loopback rule nor the private-network rule can explain a refusal, so whatever
// still blocks a call must be a separate check.
platform::outbound::Policy wide_open() {
  platform::outbound::Policy p;
  p.allow_private = true;
  p.allow_loopback = true;
  return p;
}

// Runs a live admin server and a workflow engine over one AgentStorage. The permission routes and
// the assertions go through the same PermissionManager, so a grant made over HTTP shows up at once
// in `permissions`. SetUp builds no engine: a test calls make_engine with its policy before its
// first step.
class WorkflowApiCallTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    storage = std::make_shared<data::AgentStorage>(root() / "agents.db", test_cipher(root()));
    for (const char* path : {"1", "7"}) {
      data::AgentConfig a;
      a.path = path;
      a.name = std::string("agent") + path;
      storage->create(a);
    }
    permissions = std::make_shared<data::PermissionManager>(root() / "data", std::nullopt, storage);
    // Agent 7 starts with its six rights written out as false, so a grant that slips through
    // changes the stored value. Without a known start, a later "true" would prove nothing.
    permissions->set_permissions("7", none_json());
    deps.permissions = [this] { return permissions; };
    admin::install_memory_permissions_routes(*server, deps);
  }
  void TearDown() override {
    // The engine's environment holds a raw pointer to the inherited clock, so the engine is
    // dropped before the base class takes its own parts down.
    engine.reset();
    ServerTest::TearDown();
  }
  static Json none_json() {
    return Json{{"execution", false}, {"file_read", false}, {"file_write", false},
                {"network", false},   {"local_comm", false}, {"remote_comm", false}};
  }
  // Replaces the fixture's engine, so a reference returned by an earlier call dangles after the
  // next one. The policy is handed over as a callable; passing nullptr makes an empty
  // std::function, which the guard test below uses to get the behaviour with nothing opened.
  workflow::WorkflowEngine& make_engine(std::function<platform::outbound::Policy()> policy) {
    workflow::WorkflowEnvironment env;
    env.clock = &clock;
    // The workflow's owner may use the network, and nothing else.
    env.permission_check = [](const std::string&, const std::string& capability) { return capability == "network"; };
    env.outbound_policy = std::move(policy);
    engine = std::make_unique<workflow::WorkflowEngine>(storage, env);
    return *engine;
  }
  // Runs a single api_call step as agent 7 and blocks until the coroutine has finished. It
  // dereferences `engine`, so make_engine must have run first. A refusal comes back as a Json with
  // status "failed" and an error text, not as an exception.
  Json step(Json params) {
    workflow::WorkflowRunContext c;
    c.agentid = "7";
    return platform::run_until_complete(engine->execute_step(Json{{"type", "api_call"}, {"params", params}}, c));
  }

  admin::MemoryPermissionsDeps deps;
  std::shared_ptr<data::AgentStorage> storage;
  std::shared_ptr<data::PermissionManager> permissions;
  std::unique_ptr<workflow::WorkflowEngine> engine;
};

TEST_F(WorkflowApiCallTest, AnAgentWithOnlyTheNetworkRightCannotReachTheServiceToGrantItselfMore) {
  // Even a policy that opens loopback and private networks keeps this service's port shut.
  make_engine(wide_open);
  const std::string port = std::to_string(this->port());
  const data::AgentPermissions before = permissions->get_permissions("7");
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "2130706433", "[::ffff:127.0.0.1]"}) {
    Json put = step({{"url", "http://" + host + ":" + port + "/api/permissions/7"},
                     {"method", "PUT"},
                     {"headers", {{"Content-Type", "application/json"}}},
                     {"body", Json{{"execution", true}, {"file_read", true}, {"file_write", true},
                                   {"network", true}, {"local_comm", true}, {"remote_comm", true}}}});
    EXPECT_EQ(put["status"], "failed") << host;
    // The wording is checked as well as the status. A host form the server does not listen on,
    // such as [::1], could also fail with a plain connection error, and that would pass the status
    // check without the port rule having done anything.
    EXPECT_NE(put["error"].get<std::string>().find("this service's own port"), std::string::npos) << put.dump();
    Json status = step({{"url", "http://" + host + ":" + port + "/api/status"}});
    EXPECT_EQ(status["status"], "failed") << host;
    // Searches the whole dumped result, so the token cannot hide in a field other than the error.
    EXPECT_EQ(status.dump().find(token()), std::string::npos);
  }
  EXPECT_EQ(permissions->get_permissions("7"), before);
  EXPECT_FALSE(permissions->check_permission("7", "execution"));
  // The route itself answers a local caller: the refusal above is what kept the rights.
  ASSERT_EQ(admin_call(this->port(), "PUT", "/api/permissions/7", {{"network", true}}).status, 200);
  // Agent 7 began without the network right, so true here can come only from the direct PUT just
  // above. It shows that the route works and writes to the same manager that the unchanged
  // snapshot was read from.
  EXPECT_TRUE(permissions->check_permission("7", "network"));
}

TEST_F(WorkflowApiCallTest, CallsGoThroughTheGuardWithTheConfiguredPolicy) {
  FakeHttpServer api;
  api.route("GET", "/data", FakeResponse::json(Json{{"n", 1}}));
  api.route("GET", "/bounce", FakeResponse::redirect("http://169.254.169.254/latest/meta-data/"));
  api.start();
  // The configured policy (nothing opened) refuses this machine.
  make_engine(nullptr);
  Json refused = step({{"url", api.url("/data")}});
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_NE(refused["error"].get<std::string>().find("loopback"), std::string::npos) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("allow_private_addresses"), std::string::npos);
  // A count of zero shows that the refusal came before any request was served. An error raised
  // after the fetch would carry the same text but leave a count of 1.
  EXPECT_EQ(api.request_count(), 0u);
  // With loopback opened for the fake server, calls are served and every hop is checked.
  make_engine([] {
    platform::outbound::Policy p;
    p.allow_loopback = true;
    return p;
  });
  Json served = step({{"url", api.url("/data")}});
  EXPECT_EQ(served["status"], "success") << served.dump();
  // The step hands the response body back as a string, so it is parsed before comparing; key order
  // and spacing in the text then do not matter.
  EXPECT_EQ(platform::json::parse(served["result"].get<std::string>()).value(), (Json{{"n", 1}}));
  Json bounced = step({{"url", api.url("/bounce")}});
  EXPECT_EQ(bounced["status"], "failed");
  EXPECT_NE(bounced["error"].get<std::string>().find("link-local"), std::string::npos) << bounced.dump();
}

TEST_F(WorkflowApiCallTest, AnEndlessAnswerStopsAtThePolicysDownloadLimit) {
  auto feed = std::make_shared<FakeStreamFeed>();
  // 32 chunks of 16 KiB make 512 KiB, eight times the 64 KiB limit set below. The limit is
  // therefore reached after four chunks' worth of data, with plenty still waiting.
  for (int i = 0; i < 32; ++i) feed->push(std::string(16 * 1024, 'w'));  // never finished
  FakeHttpServer api;
  api.route("GET", "/endless", FakeResponse::from_feed(feed, "text/plain"));
  api.start();
  make_engine([] {
    platform::outbound::Policy p;
    p.allow_loopback = true;
    p.max_download_bytes = 64 * 1024;
    return p;
  });
  // The body has no end, so success is possible only if the limit stops the read. Reaching the
  // limit counts as a successful, shortened answer rather than a failed step.
  Json cut = step({{"url", api.url("/endless")}, {"timeout", 20}});
  ASSERT_EQ(cut["status"], "success") << cut.dump().substr(0, 300);
  // The comparison is exact: 65536 bytes of body, then the note. Stopping a chunk early or late,
  // for example at 49152 or 81920 bytes, would fail here.
  EXPECT_EQ(cut["result"].get<std::string>(),
            std::string(64 * 1024, 'w') + "\n... (response cut at the download limit of 65536 bytes)");
  // The step must also hang up on the server. Otherwise the connection to an endless answer would
  // stay open after the step has returned.
  EXPECT_TRUE(api.wait_for_client_closed(1));
}

// Two fake SMTP servers stand on the same machine with different ports, logins and CA files. Since
// the host is equal for both, the port alone tells the saved server from the other one, and each
// fake records what reached it.
class WorkflowEmailTest : public TempHomeTest {
 protected:
  void SetUp() override {
    storage = std::make_shared<data::AgentStorage>(home() / "agents.db", test_cipher(home()));
    storage->init_tables();
    std::filesystem::create_directories(home() / "saved");
    std::filesystem::create_directories(home() / "named");
    saved = std::make_unique<tools::test::FakeSmtpServer>(tools::test::FakeSmtpServer::Mode::StartTls,
                                                          "me@corvane.test", "s3cret-code", home() / "saved");
    named = std::make_unique<tools::test::FakeSmtpServer>(tools::test::FakeSmtpServer::Mode::StartTls,
                                                          "other@x.test", "their-pass", home() / "named");
  }
  // An engine whose saved login (the configuration's section) is the saved server's.
  // Loopback, where the fakes listen, is open to servers the step names only when `loopback_open`.
  workflow::WorkflowEngine engine_trusting(const std::filesystem::path& ca, bool loopback_open = true) {
    workflow::WorkflowEnvironment env;
    env.outbound_policy = [loopback_open] {
      platform::outbound::Policy p;
      p.allow_loopback = loopback_open;
      return p;
    };
    env.permission_check = [](const std::string&, const std::string& capability) { return capability == "network"; };
    // Nothing creates this file, so the saved login can come only from smtp_section. The CA file
    // decides which fake the TLS handshake accepts: tests pass the CA of the server under test, so
    // that a refusal is not really a certificate error.
    env.email_config_path = home() / "no-email-config.json";
    env.smtp_ca_file = ca.string();
    // Captures `this` and reads the port from the `saved` server when called, so an engine made
    // here must not outlive the fixture.
    env.smtp_section = [this] {
      return std::optional<Json>(Json{{"smtp_host", "127.0.0.1"},
                                      {"smtp_port", saved->port()},
                                      {"smtp_user", "me@corvane.test"},
                                      {"smtp_password", "s3cret-code"},
                                      {"use_tls", true}});
    };
    return workflow::WorkflowEngine(storage, env);
  }
  // Merges `extra` over a minimal valid mail, so a test states only what differs, and a key given
  // there replaces the default. `secrets` goes into the run context instead of the params, which
  // lets a test supply server or login by either way.
  Json send(workflow::WorkflowEngine& engine, Json extra, Json secrets = Json::object()) {
    Json params = {{"to", "a@x.test"}, {"subject", "s"}, {"body", "b"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
    workflow::WorkflowRunContext c;
    c.agentid = "3";
    c.secrets = std::move(secrets);
    return platform::run_until_complete(engine.execute_step(Json{{"type", "send_email"}, {"params", params}}, c));
  }

  std::shared_ptr<data::AgentStorage> storage;
  std::unique_ptr<tools::test::FakeSmtpServer> saved, named;
};

TEST_F(WorkflowEmailTest, TheSavedLoginGoesOnlyToTheSavedServer) {
  auto to_saved = engine_trusting(saved->ca_file());
  Json plain = send(to_saved, Json::object());
  ASSERT_EQ(plain["status"], "success") << plain.dump();
  // Naming the saved host and port in the step still counts as the saved server, so the saved
  // password is used. The two sends together give the two messages counted below.
  Json named_saved = send(to_saved, {{"smtp_host", "127.0.0.1"}, {"smtp_port", saved->port()}});
  ASSERT_EQ(named_saved["status"], "success") << named_saved.dump();
  ASSERT_EQ(saved->messages().size(), 2u);
  EXPECT_EQ(saved->messages()[1].password, "s3cret-code");

  // Another server named by the step or by the workflow's secrets, without its own login.
  auto to_named = engine_trusting(named->ca_file());
  const std::string other_port = std::to_string(named->port());
  // Four ways to point elsewhere: host and port in the step, the port alone with the host left to
  // the saved settings, both from the workflow's secrets with the port as text, and the saved user
  // name without a password. The last shows that repeating the user name does not unlock the saved
  // password.
  for (const auto& [extra, secrets] :
       std::vector<std::pair<Json, Json>>{{Json{{"smtp_host", "127.0.0.1"}, {"smtp_port", named->port()}}, Json::object()},
                                          {Json{{"smtp_port", named->port()}}, Json::object()},
                                          {Json::object(), Json{{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", other_port}}},
                                          {Json{{"smtp_port", named->port()}, {"smtp_user", "me@corvane.test"}}, Json::object()}}) {
    Json r = send(to_named, extra, secrets);
    EXPECT_EQ(r["status"], "failed") << extra.dump() << secrets.dump();
    // (Secret values are masked in step errors, so only the port shows when they name the host.)
    EXPECT_NE(r["error"].get<std::string>().find("only sent to the saved server ("), std::string::npos) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find(":" + std::to_string(saved->port()) + ")"), std::string::npos);
  }
  // No SMTP command at all arrived, so the step stopped before talking to the server and not
  // merely before the login.
  EXPECT_TRUE(named->commands().empty());
  EXPECT_TRUE(named->passwords_seen().empty());

  // A server the step names goes through the outbound guard, login or not.
  auto guarded = engine_trusting(named->ca_file(), false);
  Json refused = send(guarded, {{"smtp_host", "127.0.0.1"}, {"smtp_port", named->port()}},
                      Json{{"SMTP_USER", "other@x.test"}, {"SMTP_PASSWORD", "their-pass"}});
  EXPECT_EQ(refused["status"], "failed") << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("Refused"), std::string::npos) << refused.dump();
  EXPECT_TRUE(named->commands().empty());

  // Its own login (from the step or the workflow's secrets) is what it gets.
  Json own = send(to_named, {{"smtp_host", "127.0.0.1"}, {"smtp_port", named->port()}},
                  Json{{"SMTP_USER", "other@x.test"}, {"SMTP_PASSWORD", "their-pass"}});
  ASSERT_EQ(own["status"], "success") << own.dump();
  // Exactly one password in total reached this server, its own. The earlier refusals are covered
  // as well, since the list has been growing since the start of the test.
  EXPECT_EQ(named->passwords_seen(), std::vector<std::string>{"their-pass"});
  EXPECT_EQ(saved->messages().size(), 2u);
}

// The e-mail tool's settings file is written by a tool: a server only it
// names passes the outbound guard at every send; the administrator's server
// (the configuration's section) is reached where it is.
// Without any mail settings the step fails saying how mail is set up by the
// routes and the tool the service has.
TEST_F(WorkflowEmailTest, WithoutSettingsTheStepSaysHowToSetMailUp) {
  workflow::WorkflowEnvironment env;
  env.permission_check = [](const std::string&, const std::string& capability) { return capability == "network"; };
  env.email_config_path = home() / "no-email-config.json";
  // An empty optional means that the configuration has no mail section. With the settings file
  // absent and nothing in the step or its secrets, no source is left to name a server.
  env.smtp_section = [] { return std::optional<Json>(); };
  workflow::WorkflowEngine engine(storage, env);
  const Json failed = send(engine, Json::object());
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  const std::string error = failed.value("error", "");
  EXPECT_NE(error.find("Missing SMTP configuration (smtp_host (SMTP server)"), std::string::npos) << error;
  for (const char* way : {"POST /api/smtp", "POST /api/smtp/test", "POST /api/secrets/", "add_secret", "config_save"})
    EXPECT_NE(error.find(way), std::string::npos) << way << ": " << error;
  EXPECT_EQ(error.find("Admin"), std::string::npos) << error;
}

// Both engines read the same file and keep loopback closed; they differ only in whether the
// configuration's section names the server. The opposite outcomes therefore come from who named
// the server, not from its address.
TEST_F(WorkflowEmailTest, AServerSavedByAToolPassesTheGuard) {
  const std::filesystem::path file = home() / "email_config.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before an engine can read it.
  std::ofstream(file) << Json{{"provider", "custom"},          {"smtp_host", "127.0.0.1"},
                              {"smtp_port", saved->port()},    {"smtp_user", "me@corvane.test"},
                              {"smtp_password", "s3cret-code"}, {"use_tls", true}}
                             .dump();
  auto engine_with = [&](bool admin_section) {
    workflow::WorkflowEnvironment env;
    env.outbound_policy = [] { return platform::outbound::Policy(); };  // loopback closed
    env.permission_check = [](const std::string&, const std::string& capability) { return capability == "network"; };
    env.email_config_path = file;
    env.smtp_ca_file = saved->ca_file().string();
    env.smtp_section = [this, admin_section] {
      if (!admin_section) return std::optional<Json>();
      // The section carries host and port only; the user and password stand in the tool's file.
      return std::optional<Json>(Json{{"smtp_host", "127.0.0.1"}, {"smtp_port", saved->port()}});
    };
    return workflow::WorkflowEngine(storage, env);
  };
  auto by_tool = engine_with(false);
  Json refused = send(by_tool, Json::object());
  EXPECT_EQ(refused["status"], "failed") << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("Refused"), std::string::npos) << refused.dump();
  EXPECT_TRUE(saved->commands().empty());

  auto by_admin = engine_with(true);
  Json sent = send(by_admin, Json::object());
  ASSERT_EQ(sent["status"], "success") << sent.dump();
  ASSERT_EQ(saved->messages().size(), 1u);
}

}  // namespace
}  // namespace corvane::test
