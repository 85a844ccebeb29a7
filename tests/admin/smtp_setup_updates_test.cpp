#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "admin/smtp_setup.hpp"
#include "admin/updates.hpp"
#include "admin_test_support.hpp"
#include "core/config.hpp"
#include "platform/async.hpp"
#include "tools/fake_smtp_server.hpp"

namespace corvane::test {
namespace {

class SmtpSetupRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    deps.ensure_agents = [this] { ++ensured; };
    deps.agent_exists = [this](const std::string& path) {
      if (platform::loop().get_executor().running_in_this_thread()) ++lookups_on_loop;
      return path == "2";
    };
    admin::install_smtp_setup_routes(*server, deps);
    admin::install_updates_routes(*server, updates);
  }
  HttpReply call(std::string method, std::string target, const Json& body = Json::object(),
                 platform::HttpHeaders headers = {}) {
    return admin_call(port(), std::move(method), std::move(target), body, std::move(headers));
  }
  const core::SMTPConfig& smtp() { return core->config_mgr().config().smtp; }

  admin::SmtpSetupDeps deps;
  admin::UpdatesDeps updates;
  int ensured = 0;
  // Registry look-ups made on the event loop's thread.
  std::atomic<int> lookups_on_loop{0};
};

TEST_F(SmtpSetupRoutes, SaveAppliesPresetsKeepsPasswordsAndAnExplicitOff) {
  EXPECT_EQ(call("GET", "/api/smtp").json()["configured"], false);
  ASSERT_EQ(call("POST", "/api/smtp", {{"provider", "163"}, {"smtp_user", " me@x.org "}, {"smtp_password", "pw12345678"}})
                .status,
            200);
  EXPECT_EQ(smtp().smtp_host, "smtp.163.com");
  EXPECT_EQ(smtp().smtp_port, 465);
  EXPECT_FALSE(smtp().use_tls);
  EXPECT_TRUE(smtp().use_ssl);
  EXPECT_EQ(smtp().smtp_from, "me@x.org");
  EXPECT_TRUE(smtp().enabled);
  Json shown = call("GET", "/api/smtp").json();
  EXPECT_EQ(shown["smtp_password"], "****");
  EXPECT_EQ(shown["configured"], true);

  // Masked and blank passwords keep the stored one; an explicit off stays off.
  ASSERT_EQ(call("POST", "/api/smtp", {{"smtp_password", "****5678"}, {"enabled", false}}).status, 200);
  EXPECT_EQ(smtp().smtp_password, "pw12345678");
  EXPECT_FALSE(smtp().enabled);
  ASSERT_EQ(call("POST", "/api/smtp", {{"smtp_password", ""}, {"smtp_user", "other@x.org"}}).status, 200);
  EXPECT_EQ(smtp().smtp_password, "pw12345678");
  EXPECT_TRUE(smtp().enabled);
  EXPECT_EQ(core::ConfigManager({root() / ".corvane", {}, {}}).load().smtp.smtp_password, "pw12345678");
  EXPECT_EQ(http_call(port(), RawRequest("POST", "/api/smtp", {}, "{x")).status, 400);
}

// The stored password goes only to the server it was stored for: another
// host or port without the password in the same request drops it, and the
// answer says so.
TEST_F(SmtpSetupRoutes, AStoredPasswordStaysBehindWhenTheServerMoves) {
  ASSERT_EQ(call("POST", "/api/smtp", {{"smtp_host", "mail.a.org"}, {"smtp_port", 587}, {"smtp_user", "me@a.org"},
                                       {"smtp_password", "pw12345678"}})
                .status,
            200);
  for (const Json& move : {Json{{"smtp_host", "mail.b.org"}, {"smtp_password", "****5678"}}, Json{{"smtp_port", 2525}},
                           Json{{"provider", "qq"}, {"smtp_host", ""}}}) {
    SCOPED_TRACE(move.dump());
    auto moved = call("POST", "/api/smtp", move).json();
    EXPECT_EQ(moved["password_cleared"], true);
    EXPECT_NE(moved["message"].get<std::string>().find("enter the password"), std::string::npos);
    EXPECT_EQ(smtp().smtp_password, "");
    EXPECT_EQ(call("GET", "/api/smtp").json()["configured"], false);
    ASSERT_EQ(call("POST", "/api/smtp", {{"smtp_password", "pw12345678"}}).status, 200);
  }
  // Moved together with the password: kept.
  auto both = call("POST", "/api/smtp", {{"smtp_host", "mail.c.org"}, {"smtp_password", "new-pw-99"}}).json();
  EXPECT_FALSE(both.contains("password_cleared"));
  EXPECT_EQ(smtp().smtp_password, "new-pw-99");
}

// An agent's test reaches only what the outbound guard allows.
TEST_F(SmtpSetupRoutes, AnAgentsMailTestGoesThroughTheGuard) {
  const Json body{{"smtp_host", "127.0.0.1"}, {"smtp_port", 2525}, {"smtp_user", "u@x"}, {"smtp_password", "pw"}};
  auto refused = call_as_agent(*server, "2", {"file_read", "file_write", "network"}, "POST", "/api/smtp/test", body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.json()["error"].get<std::string>().starts_with("Refused: ")) << refused.body;
}

TEST_F(SmtpSetupRoutes, TestRefusesIncompleteUnencryptedAndRedirectedPasswords) {
  auto incomplete = call("POST", "/api/smtp/test");
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_EQ(incomplete.json()["ok"], false);
  ASSERT_EQ(call("POST", "/api/smtp", {{"smtp_host", "127.0.0.1"}, {"smtp_user", "u@x"}, {"smtp_password", "secret99"},
                                       {"smtp_port", 2525}})
                .status,
            200);
  // The stored password is never sent to a host given only for the test.
  auto redirected = call("POST", "/api/smtp/test", {{"smtp_host", "127.0.0.2"}, {"smtp_password", "****et99"}});
  EXPECT_EQ(redirected.status, 400);
  // Nor over a connection without TLS.
  auto plain = call("POST", "/api/smtp/test", {{"use_tls", false}, {"use_ssl", false}, {"smtp_port", 25}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("unencrypted"), std::string::npos);
  // Line breaks or NUL in an address would become SMTP commands of their own:
  // refused before any connection.
  for (const Json& given : {Json{{"smtp_from", "me@x\r\nRCPT TO:<other@x>"}}, Json{{"smtp_from", "me@x\nRSET"}},
                            Json{{"smtp_user", std::string("u@x\0z", 5)}, {"smtp_password", "secret99"}}}) {
    auto injected = call("POST", "/api/smtp/test", given);
    EXPECT_EQ(injected.status, 400) << given.dump();
    EXPECT_NE(injected.body.find("line breaks or NUL"), std::string::npos) << injected.body;
  }
}

// A sent test mail proves the login only when the server asked for one: a
// server that offers no login takes the mail whatever the password, and the
// answer says that the login was not checked.
TEST_F(SmtpSetupRoutes, TheMailTestSaysWhenTheServerAskedForNoLogin) {
  using tools::test::FakeSmtpServer;
  FakeSmtpServer mail(FakeSmtpServer::Mode::StartTls, "me@corvane.test", "s3cret-code", root());
  deps.ca_file = mail.ca_file().string();
  const Json right{{"smtp_host", "127.0.0.1"}, {"smtp_port", mail.port()}, {"smtp_user", "me@corvane.test"},
                   {"smtp_password", "s3cret-code"}, {"use_tls", true}, {"use_ssl", false}};
  Json wrong = right;
  wrong["smtp_password"] = "not-the-code";

  auto checked = call("POST", "/api/smtp/test", right);
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json()["login_checked"], true);
  EXPECT_NE(checked.json()["message"].get<std::string>().find("please check your inbox"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/smtp/test", wrong).status, 400);

  mail.offer_login(false);
  for (const Json& given : {right, wrong}) {
    auto unchecked = call("POST", "/api/smtp/test", given);
    ASSERT_EQ(unchecked.status, 200) << unchecked.body;
    EXPECT_EQ(unchecked.json()["login_checked"], false);
    const std::string said = unchecked.json()["message"];
    EXPECT_NE(said.find("the server asked for no login"), std::string::npos) << said;
    EXPECT_NE(said.find("were not checked"), std::string::npos) << said;
  }
  EXPECT_EQ(mail.messages().size(), 3u);
  EXPECT_EQ(mail.passwords_seen().size(), 2u);  // only while the server asked for them
}

TEST_F(SmtpSetupRoutes, SetupMarkerIsWrittenOnce) {
  Json status = call("GET", "/api/setup/status").json();
  EXPECT_EQ(status["needs_setup"], true);
  EXPECT_EQ(status["helper_exists"], true);
  EXPECT_EQ(lookups_on_loop.load(), 0);
  EXPECT_EQ(status["default_agent"], "1");
  EXPECT_EQ(ensured, 1);
  ASSERT_EQ(call("POST", "/api/setup/complete").status, 200);
  // The user's own marker, beside the configuration; nothing in the shared program folder.
  auto marker = core->config_mgr().config_dir() / "pwd.txt";
  EXPECT_FALSE(std::filesystem::exists(core->program_folder() / "pwd.txt"));
  std::ifstream first_in(marker);
  std::string first((std::istreambuf_iterator<char>(first_in)), {});
  EXPECT_TRUE(first.starts_with("Corvane setup completed at "));
  ASSERT_EQ(call("POST", "/api/setup/complete").status, 200);
  std::ifstream second_in(marker);
  EXPECT_EQ(first, std::string((std::istreambuf_iterator<char>(second_in)), {}));
  EXPECT_EQ(call("GET", "/api/setup/status").json()["needs_setup"], false);
}

TEST_F(SmtpSetupRoutes, AMarkerInTheProgramFolderIsMovedToTheUserOnce) {
  // Left by an older version in the shared checkout.
  std::ofstream(core->program_folder() / "pwd.txt") << "Corvane setup completed at earlier\n";
  EXPECT_EQ(call("GET", "/api/setup/status").json()["setup_done"], true);
  EXPECT_FALSE(std::filesystem::exists(core->program_folder() / "pwd.txt"));
  std::ifstream moved(core->config_mgr().config_dir() / "pwd.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(moved)), {}), "Corvane setup completed at earlier\n");
  EXPECT_EQ(call("GET", "/api/setup/status").json()["setup_done"], true);
}

TEST_F(SmtpSetupRoutes, UpdatesWithoutAManager) {
  EXPECT_EQ(call("GET", "/api/update/status").status, 503);
  EXPECT_EQ(call("POST", "/api/update/check").status, 503);
  EXPECT_EQ(call("POST", "/api/update/apply", {{"type", "full"}}).status, 401);
  EXPECT_EQ(call("POST", "/api/update/apply", {{"type", "full"}}, {{"X-API-Token", token()}}).status, 503);
  EXPECT_EQ(call("GET", "/api/update/history").json(), Json::array());
}

}  // namespace
}  // namespace corvane::test
