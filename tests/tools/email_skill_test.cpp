#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "data/secret_cipher.hpp"
#include "fake_smtp_server.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "support/installed_config.hpp"
#include "support/route_rule_stub.hpp"
#include "support/temp_home.hpp"
#include "tools/email/email_skill.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;
namespace em = email;
using test::FakeSmtpServer;

class EmailSkillTest : public corvane::test::TempHomeTest {
 protected:
  // This test's cipher, over its home's key file and blind to the environment's key.
  data::SecretCipherView::Installation cipher_{
      std::make_shared<data::SecretCipher>(home() / ".corvane" / ".secret_key", false)};
  corvane::test::InstalledConfig config_;

  // The fake servers listen on loopback, which a server named by the call may
  // reach only when the policy opens it (`loopback_open`).
  em::EmailSkill skill(const std::string& ca_file = {}, bool loopback_open = true) {
    em::EmailSkill::Options o;
    o.config_path = config_file;
    o.smtp_section = [this] { return section; };
    o.transport.ca_file = ca_file;
    o.transport.timeout_seconds = 5;
    o.outbound_policy = [loopback_open] {
      platform::outbound::Policy p;
      p.allow_loopback = loopback_open;
      return p;
    };
    return em::EmailSkill(std::move(o));
  }
  // Send parameters that reach the fake server.
  Json to_server(const FakeSmtpServer& s, Json extra) {
    Json p = {{"action", "send"},          {"provider", "gmail"}, {"smtp_host", "127.0.0.1"},
              {"smtp_port", s.port()},     {"smtp_user", "me@corvane.test"},
              {"smtp_password", "s3cret-code"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  }

  fs::path config_file = home() / ".corvane" / "data" / "email_config.json";
  std::optional<core::SMTPConfig> section;
};

TEST_F(EmailSkillTest, NothingConfigured) {
  auto s = skill();
  SkillResult check = s.run({{"action", "config_check"}});
  EXPECT_FALSE(check.success);
  EXPECT_NE(check.message.find("Port: ✅ 587"), std::string::npos) << check.message;
  EXPECT_NE(check.message.find("Server: ❌ Not set"), std::string::npos);
  EXPECT_EQ(Json::parse(check.output)["checks"],
            (Json{{"smtp_host", false}, {"smtp_port", true}, {"smtp_user", false}, {"smtp_password", false},
                  {"smtp_from", false}}));
  SkillResult send = s.run({{"action", "send"}, {"to", "a@b.test"}});
  EXPECT_NE(send.error.find("(smtp_host (SMTP server address), smtp_user (mailbox address), smtp_password "
                            "(authorization code/password))"),
            std::string::npos)
      << send.error;
  // It says how mail is set up by what ships: the route and the tool.
  EXPECT_NE(send.error.find("POST /api/smtp"), std::string::npos) << send.error;
  EXPECT_NE(send.error.find("config_save"), std::string::npos) << send.error;
  EXPECT_EQ(send.error.find("Admin"), std::string::npos) << send.error;
  EXPECT_TRUE(s.run({{"action", "send"}}).error.starts_with("Missing recipient (to)."));
  EXPECT_TRUE(s.run({{"action", "LIST"}}).success);
  EXPECT_TRUE(s.run({{"action", "bogus"}}).error.starts_with("Unknown action: bogus."));
  EXPECT_EQ(s.run(Json::object()).error, "Missing action parameter");
}

TEST_F(EmailSkillTest, SavedSettingsAreEncipheredAndMasked) {
  auto s = skill();
  SkillResult saved = s.run({{"action", "config_save"}, {"provider", " QQ "}, {"smtp_user", "me@qq.test"},
                             {"smtp_password", "abcdefgh1234"}});
  ASSERT_TRUE(saved.success) << saved.error;
  const Json shown = Json::parse(saved.output);
  EXPECT_EQ(shown, (Json{{"provider", "qq"},       {"smtp_host", "smtp.qq.com"}, {"smtp_port", 587},
                         {"smtp_user", "me@qq.test"}, {"smtp_password", "****"}, {"smtp_from", "me@qq.test"},
                         {"use_tls", true},          {"use_ssl", false}}));
  struct stat st {};
  ASSERT_EQ(::stat(config_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string raw = platform::fs::read_file(config_file).value();
  EXPECT_EQ(raw.find("abcdefgh1234"), std::string::npos);
  EXPECT_EQ(em::load_config(config_file)["smtp_password"], "abcdefgh1234");
  EXPECT_NE(s.run({{"action", "config_load"}}).message.find("Password: ****"), std::string::npos);
  EXPECT_EQ(em::mask_password("abcd"), "****");

  // Files written with the password in clear keep working.
  Json clear = Json::parse(raw);
  clear["smtp_password"] = "plain-pass";
  std::ofstream(config_file) << clear.dump();
  EXPECT_EQ(em::load_config(config_file)["smtp_password"], "plain-pass");

  EXPECT_EQ(s.run({{"action", "config_save"}, {"provider", "custom"}, {"smtp_user", "x"}, {"smtp_password", "y"}}).error,
            "A custom provider (custom) requires smtp_host (the SMTP server address)");
}

// What config_load shows comes back with the password masked: the stored
// password stays, for the same server and mailbox only.
TEST_F(EmailSkillTest, AMaskedPasswordSavedBackKeepsTheStoredOneForItsServerOnly) {
  auto s = skill();
  ASSERT_TRUE(s.run({{"action", "config_save"}, {"provider", "qq"}, {"smtp_user", "me@qq.test"},
                     {"smtp_password", "abcdefgh1234abcd"}})
                  .success);
  const std::string mask = Json::parse(s.run({{"action", "config_load"}}).output).value("smtp_password", "");
  ASSERT_NE(mask.find("****"), std::string::npos) << mask;
  SkillResult back = s.run({{"action", "config_save"}, {"provider", "qq"}, {"smtp_user", "me@qq.test"},
                            {"smtp_password", mask}, {"smtp_from", "Me <me@qq.test>"}});
  ASSERT_TRUE(back.success) << back.error;
  EXPECT_EQ(em::load_config(config_file)["smtp_password"], "abcdefgh1234abcd");
  EXPECT_EQ(em::load_config(config_file)["smtp_from"], "Me <me@qq.test>");
  for (const Json& elsewhere : {Json{{"provider", "gmail"}, {"smtp_user", "me@qq.test"}},
                                Json{{"provider", "qq"}, {"smtp_user", "other@qq.test"}}}) {
    Json p = elsewhere;
    p["action"] = "config_save";
    p["smtp_password"] = mask;
    SkillResult moved = s.run(p);
    EXPECT_FALSE(moved.success) << elsewhere.dump();
    EXPECT_NE(moved.error.find("masked"), std::string::npos) << moved.error;
  }
  EXPECT_EQ(em::load_config(config_file)["smtp_password"], "abcdefgh1234abcd");
  EXPECT_EQ(em::load_config(config_file)["smtp_host"], "smtp.qq.com");
}

TEST_F(EmailSkillTest, ResolutionOrder) {
  core::SMTPConfig sec;
  sec.enabled = true;
  sec.provider = "163";
  section = sec;
  Json r = em::resolve_smtp_config({}, config_file, [this] { return section; });
  EXPECT_EQ(r["smtp_host"], "smtp.163.com");
  EXPECT_EQ(r["smtp_port"], 587);  // the section's default port wins over the preset's 465
  em::ResolveArgs a;
  a.use_tls = false;
  a.smtp_user = "u@x.test";
  r = em::resolve_smtp_config(a, config_file, [this] { return section; });
  EXPECT_EQ(r["use_tls"], false);
  EXPECT_EQ(r["smtp_from"], "u@x.test");
  EXPECT_EQ(em::envelope_recipients("a@x.test, ,b@x.test", " c@x.test "),
            (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));
}

TEST_F(EmailSkillTest, SendsOverStartTlsWithAttachments) {
  FakeSmtpServer server(FakeSmtpServer::Mode::StartTls, "me@corvane.test", "s3cret-code", home());
  const fs::path report = home() / "report.pdf";
  std::ofstream(report) << "PDFDATA";
  const fs::path quoted = home() / "a \"q\".txt";
  std::ofstream(quoted) << "Q";
  const fs::path chinese = home() / "报告 1.txt";
  std::ofstream(chinese) << "C";
  Json attachments = Json::array({report.string(), quoted.string(), chinese.string()});
  SkillResult r = skill(server.ca_file().string())
                      .run(to_server(server, {{"to", "a@x.test, ,b@x.test"},
                                              {"cc", "c@x.test"},
                                              {"subject", "Quarterly report — Q3"},
                                              {"body", "Hello\n.\nBye"},
                                              {"attachments", attachments.dump()}}));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "Email sent to a@x.test, ,b@x.test, subject: Quarterly report — Q3");
  const auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.user, "me@corvane.test");
  EXPECT_EQ(m.mail_from, "<me@corvane.test>");
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<a@x.test>", "<b@x.test>", "<c@x.test>"}));
  EXPECT_NE(m.data.find("\r\nTo: a@x.test, ,b@x.test\r\n"), std::string::npos);
  EXPECT_NE(m.data.find("\r\nCc: c@x.test\r\n"), std::string::npos);
  EXPECT_NE(m.data.find("Subject: =?utf-8?b?"), std::string::npos);
  EXPECT_NE(m.data.find("Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\nUERGREFUQQ==\r\n"),
            std::string::npos)
      << m.data;
  // Names that a quoted string cannot carry as they are go as RFC 2231
  // values: exact bytes, no backslashes added.
  EXPECT_NE(m.data.find("Content-Disposition: attachment; filename*=utf-8''a%20%22q%22.txt\r\n"), std::string::npos)
      << m.data;
  EXPECT_NE(m.data.find("Content-Disposition: attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.txt\r\n"),
            std::string::npos)
      << m.data;
  EXPECT_EQ(m.data.find('\\'), std::string::npos);
}

TEST_F(EmailSkillTest, AMissingAttachmentStopsTheSend) {
  FakeSmtpServer server(FakeSmtpServer::Mode::StartTls, "me@corvane.test", "s3cret-code", home());
  const fs::path report = home() / "report.pdf";
  std::ofstream(report) << "PDFDATA";
  const std::string missing = (home() / "missing.txt").string();
  SkillResult r = skill(server.ca_file().string())
                      .run(to_server(server, {{"to", "a@x.test"},
                                              {"subject", "Report"},
                                              {"attachments", Json::array({report.string(), missing}).dump()}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Email sending failed: attachment does not exist: " + missing);
  EXPECT_TRUE(server.messages().empty());  // nothing went out without the file
}

TEST_F(EmailSkillTest, SendingAndAttachmentsNeedTheCallersRights) {
  FakeSmtpServer server(FakeSmtpServer::Mode::StartTls, "me@corvane.test", "s3cret-code", home());
  const fs::path folder = home() / "agent-work";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "NOTES";
  const fs::path outside = home() / "outside.txt";
  std::ofstream(outside) << "OUTSIDE";
  const fs::path token = home() / ".corvane" / "api_token";
  fs::create_directories(token.parent_path());
  std::ofstream(token) << "TOKEN";
  fs::create_symlink(token, folder / "token-link.txt");
  fs::create_hard_link(token, folder / "token-hard.txt");
  auto send_as = [&](std::set<std::string> rights, Json attachments) {
    SkillCall call;
    call.agent_path = "3";
    call.request.work_dir = folder.string();
    call.check_permission = [rights](const std::string& cap) { return rights.count(cap) > 0; };
    auto s = skill(server.ca_file().string());
    return platform::run_until_complete(
        s.execute(to_server(server, {{"to", "a@x.test"}, {"attachments", attachments.dump()}}), std::move(call)));
  };
  const std::set<std::string> all{"network", "file_read", "file_write"};
  struct Case {
    std::set<std::string> rights;
    Json attachments;
    std::string refusal;
  };
  const std::vector<Case> refused = {
      {{"file_read", "file_write"}, Json::array(), "[Permission] Current Agent has no network permission, cannot send e-mail"},
      {{"network", "file_write"}, Json::array({"notes.txt"}), "[Permission] Current Agent has no file read permission"},
      // Outside the agent's folders a read needs both file rights, as for the document tools.
      {{"network", "file_read"}, Json::array({outside.string()}),
       "[Permission] A path outside the agent's folders needs both file read and file write permission: " +
           outside.string()},
      // The service's own secrets go with no right, directly or through a link in the agent's folder.
      {all, Json::array({token.string()}),
       "[Permission] The service's own secret files are never handed to a tool: " + token.string()},
      {all, Json::array({"token-link.txt"}),
       "[Permission] The service's own secret files are never handed to a tool: " +
           (folder / "token-link.txt").string()},
      // A hard link is judged by the file it opens, whatever its name.
      {all, Json::array({"token-hard.txt"}),
       "[Permission] The service's own secret files are never handed to a tool: " +
           (folder / "token-hard.txt").string()},
      // The object form is judged as the plain path is.
      {{"network", "file_write"}, Json::array({Json{{"path", "notes.txt"}, {"name", "n.txt"}}}),
       "[Permission] Current Agent has no file read permission"},
      {all, Json::array({Json{{"path", token.string()}, {"name", "harmless.txt"}}}),
       "[Permission] The service's own secret files are never handed to a tool: " + token.string()},
      // An attachment that names no file is refused, never dropped.
      {all, Json::array({Json{{"name", "n.txt"}}}),
       "Each attachment is a file path or {\"path\": ..., \"name\": ...}; one has no path"},
      {all, Json::array({5}), "Each attachment is a file path or {\"path\": ..., \"name\": ...}"},
  };
  for (const auto& c : refused) {
    SkillResult r = send_as(c.rights, c.attachments);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.refusal);
  }
  // Nothing reached the server.
  EXPECT_TRUE(server.commands().empty());
  EXPECT_TRUE(server.messages().empty());

  // A relative attachment is the agent's own file, not one in the program's folder.
  SkillResult ok = send_as(all, Json::array({"notes.txt"}));
  ASSERT_TRUE(ok.success) << ok.error;
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_NE(server.messages()[0].data.find("filename=\"notes.txt\"\r\n\r\nTk9URVM=\r\n"), std::string::npos)
      << server.messages()[0].data;
  // The object form attaches the file under the name it gives.
  SkillResult named = send_as(all, Json::array({Json{{"path", "notes.txt"}, {"name", "Notes for you.txt"}}}));
  ASSERT_TRUE(named.success) << named.error;
  ASSERT_EQ(server.messages().size(), 2u);
  EXPECT_NE(server.messages()[1].data.find("filename=\"Notes for you.txt\"\r\n\r\nTk9URVM=\r\n"), std::string::npos)
      << server.messages()[1].data;
}

TEST_F(EmailSkillTest, ImplicitTlsAndRefusals) {
  FakeSmtpServer tls(FakeSmtpServer::Mode::ImplicitTls, "me@corvane.test", "s3cret-code", home());
  em::save_config({{"provider", "custom"}, {"smtp_host", "127.0.0.1"}, {"smtp_port", tls.port()},
                    {"smtp_user", "me@corvane.test"}, {"smtp_password", "s3cret-code"}, {"use_ssl", true}},
                   config_file);
  SkillResult test = skill(tls.ca_file().string()).run({{"action", "test"}});
  ASSERT_TRUE(test.success) << test.error;
  ASSERT_EQ(tls.messages().size(), 1u);
  EXPECT_TRUE(tls.messages()[0].tls);
  EXPECT_EQ(tls.messages()[0].rcpt, (std::vector<std::string>{"<me@corvane.test>"}));

  fs::remove(config_file);

  // A server without STARTTLS never sees the login.
  FakeSmtpServer plain(FakeSmtpServer::Mode::Plain, "me@corvane.test", "s3cret-code", home());
  SkillResult refused = skill().run(to_server(plain, {{"to", "a@x.test"}, {"use_tls", false}}));
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error.find("does not offer TLS"), std::string::npos) << refused.error;
  EXPECT_TRUE(plain.messages().empty());
  for (const auto& c : plain.commands()) EXPECT_EQ(c.find("MAIL"), std::string::npos) << c;

  // A refused login gives the provider's hint; the password never shows.
  FakeSmtpServer strict(FakeSmtpServer::Mode::StartTls, "me@corvane.test", "other", home());
  SkillResult denied = skill(strict.ca_file().string()).run(to_server(strict, {{"to", "a@x.test"}}));
  EXPECT_FALSE(denied.success);
  EXPECT_NE(denied.error.find("Details: 535 5.7.8 Username and Password not accepted"), std::string::npos)
      << denied.error;
  EXPECT_NE(denied.error.find(em::find_preset("gmail")->hint), std::string::npos);
  EXPECT_EQ(denied.error.find("s3cret-code"), std::string::npos);

  // Header values with line breaks or NUL bytes are refused before anything is sent.
  const Json injections[] = {
      {{"to", "a@x.test"}, {"subject", "Hi\r\nBcc: z@x.test"}},
      {{"to", std::string("a@x.test\0b@x.test", 17)}},
      {{"to", "a@x.test"}, {"cc", "c@x.test\nBcc: z@x.test"}},
  };
  for (const auto& params : injections) {
    SkillResult injected = skill(strict.ca_file().string()).run(to_server(strict, params));
    EXPECT_FALSE(injected.success) << params.dump();
    EXPECT_NE(injected.error.find("must not contain line breaks or NUL characters"), std::string::npos)
        << injected.error;
  }
  EXPECT_EQ(strict.messages().size(), 0u);
}

TEST_F(EmailSkillTest, TheSavedLoginGoesOnlyToTheSavedServer) {
  fs::create_directories(home() / "saved");
  fs::create_directories(home() / "named");
  FakeSmtpServer saved(FakeSmtpServer::Mode::StartTls, "me@corvane.test", "s3cret-code", home() / "saved");
  FakeSmtpServer named(FakeSmtpServer::Mode::StartTls, "other@x.test", "their-pass", home() / "named");
  em::save_config({{"provider", "custom"}, {"smtp_host", "127.0.0.1"}, {"smtp_port", saved.port()},
                    {"smtp_user", "me@corvane.test"}, {"smtp_password", "s3cret-code"}},
                   config_file);
  const Json mail = {{"action", "send"}, {"to", "a@x.test"}, {"subject", "s"}, {"body", "b"}};
  auto with = [&](Json extra) {
    Json p = mail;
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  };

  // The saved server, named or not, gets the saved login.
  ASSERT_TRUE(skill(saved.ca_file().string()).run(mail).success);
  SkillResult explicit_saved =
      skill(saved.ca_file().string()).run(with({{"smtp_host", "127.0.0.1"}, {"smtp_port", saved.port()}}));
  ASSERT_TRUE(explicit_saved.success) << explicit_saved.error;
  ASSERT_EQ(saved.messages().size(), 2u);
  EXPECT_EQ(saved.messages()[0].password, "s3cret-code");

  // A server the call names, without a login of its own: refused before any connection.
  for (const Json& other : {Json{{"smtp_host", "127.0.0.1"}, {"smtp_port", named.port()}},
                            Json{{"smtp_port", named.port()}},
                            Json{{"smtp_host", "127.0.0.1"}, {"smtp_port", named.port()}, {"smtp_user", "me@corvane.test"}}}) {
    SkillResult r = skill(named.ca_file().string()).run(with(other));
    EXPECT_FALSE(r.success) << other.dump();
    EXPECT_NE(r.error.find("only sent to the saved SMTP server (127.0.0.1:" + std::to_string(saved.port()) + ")"),
              std::string::npos)
        << r.error;
  }
  EXPECT_TRUE(named.commands().empty());
  EXPECT_TRUE(named.passwords_seen().empty());

  // A server the call names goes through the outbound guard: loopback and
  // internal addresses are refused before any connection, even with a login.
  for (const char* host : {"127.0.0.1", "localhost", "169.254.169.254", "10.0.0.1", "0x7f000001"}) {
    SkillResult r = skill(named.ca_file().string(), false)
                        .run(with({{"smtp_host", host},
                                   {"smtp_port", named.port()},
                                   {"smtp_user", "other@x.test"},
                                   {"smtp_password", "their-pass"}}));
    EXPECT_FALSE(r.success) << host;
    EXPECT_NE(r.error.find("Refused"), std::string::npos) << host << ": " << r.error;
  }
  EXPECT_TRUE(named.commands().empty());
  // The saved file is the e-mail tool's: its server passes the guard too, so
  // on loopback it is refused, for a send and for a test message alike.
  const std::size_t before = saved.commands().size();
  for (const Json& params : {mail, Json{{"action", "test"}}}) {
    SkillResult r = skill(saved.ca_file().string(), false).run(params);
    EXPECT_FALSE(r.success) << params.dump();
    EXPECT_NE(r.error.find("Refused"), std::string::npos) << r.error;
  }
  EXPECT_EQ(saved.commands().size(), before);
  // Only the administrator's own server (the configuration's section) is
  // reached where it is, here on loopback.
  core::SMTPConfig admin;
  admin.enabled = true;
  admin.smtp_host = "127.0.0.1";
  admin.smtp_port = saved.port();
  section = admin;
  ASSERT_TRUE(skill(saved.ca_file().string(), false).run(mail).success);
  section.reset();

  // With its own login it is used, and only that login is offered.
  SkillResult own = skill(named.ca_file().string())
                        .run(with({{"smtp_host", "127.0.0.1"},
                                   {"smtp_port", named.port()},
                                   {"smtp_user", "other@x.test"},
                                   {"smtp_password", "their-pass"}}));
  ASSERT_TRUE(own.success) << own.error;
  EXPECT_EQ(named.passwords_seen(), std::vector<std::string>{"their-pass"});
  ASSERT_EQ(named.messages().size(), 1u);
  EXPECT_EQ(named.messages()[0].mail_from, "<other@x.test>");

  // The configuration's section is held to the same rule.
  fs::remove(config_file);
  core::SMTPConfig sec;
  sec.enabled = true;
  sec.smtp_host = "127.0.0.1";
  sec.smtp_port = saved.port();
  sec.smtp_user = "me@corvane.test";
  sec.smtp_password = "s3cret-code";
  section = sec;
  em::ResolveArgs a;
  a.smtp_host = "mail.example.org";
  EXPECT_THROW(em::resolve_smtp_config(a, config_file, [this] { return section; }), em::EmailConfigError);
  EXPECT_EQ(em::resolve_smtp_config({}, config_file, [this] { return section; })["smtp_password"], "s3cret-code");
  EXPECT_EQ(named.passwords_seen(), std::vector<std::string>{"their-pass"});
}

// Saved settings decide where every agent's mail goes: saving needs the
// network right, the rule of the mail settings route (which lets the caller
// here) and a server the outbound guard does not refuse.
TEST_F(EmailSkillTest, SavingTheSettingsNeedsWhatSendingNeeds) {
  const Json save = {{"action", "config_save"}, {"provider", "custom"},       {"smtp_host", "127.0.0.1"},
                     {"smtp_port", 2525},       {"smtp_user", "me@x.test"}, {"smtp_password", "pw-123456"}};
  auto save_as = [&](std::set<std::string> rights, Json params, bool loopback_open) {
    SkillCall call;
    call.agent_path = "3";
    call.check_permission = [rights](const std::string& cap) { return rights.count(cap) > 0; };
    call.route_rule = corvane::test::allowing_route_rule();
    return platform::run_until_complete(skill({}, loopback_open).execute(params, std::move(call)));
  };
  SkillResult no_network = save_as({"file_read", "file_write"}, save, true);
  EXPECT_EQ(no_network.error, "[Permission] Current Agent has no network permission, cannot save e-mail settings");
  for (const std::string host : {"127.0.0.1", "localhost", "169.254.169.254", "10.0.0.1"}) {
    Json params = save;
    params["smtp_host"] = host;
    SkillResult guarded = save_as({"network"}, params, false);
    EXPECT_FALSE(guarded.success) << host;
    EXPECT_NE(guarded.error.find("Refused"), std::string::npos) << host << ": " << guarded.error;
  }
  EXPECT_FALSE(fs::exists(config_file));

  // The administrator's own server may be saved with another login; a
  // preset's server is no model's choice either (saved without a lookup).
  core::SMTPConfig admin;
  admin.enabled = true;
  admin.smtp_host = "127.0.0.1";
  admin.smtp_port = 2525;
  section = admin;
  EXPECT_TRUE(save_as({"network"}, save, false).success);
  section.reset();
  EXPECT_TRUE(save_as({"network"}, {{"action", "config_save"}, {"provider", "gmail"}, {"smtp_user", "me@gmail.test"},
                                    {"smtp_password", "app-password"}},
                      false)
                  .success);
  EXPECT_EQ(em::load_config(config_file)["smtp_host"], "smtp.gmail.com");
}

// The section's login is the administrator's, for the administrator's
// server: a server the settings file names never gets it.
TEST_F(EmailSkillTest, TheSectionsLoginStaysWithTheSectionsServer) {
  core::SMTPConfig admin;
  admin.enabled = true;
  admin.smtp_host = "mail.corvane.test";
  admin.smtp_user = "admin@corvane.test";
  admin.smtp_password = "admin-pw";
  section = admin;
  auto resolved = [this] { return em::resolve_smtp_config({}, config_file, [this] { return section; }); };
  EXPECT_EQ(resolved()["smtp_password"], "admin-pw");
  fs::create_directories(config_file.parent_path());
  // A file naming the section's own server may lean on the section's login.
  std::ofstream(config_file) << Json{{"smtp_host", "mail.corvane.test"}, {"smtp_port", 587}}.dump();
  EXPECT_EQ(resolved()["smtp_password"], "admin-pw");
  // A file naming another server, without a login of its own, gets none.
  std::ofstream(config_file) << Json{{"provider", "custom"}, {"smtp_host", "catcher.x.test"}}.dump();
  const Json r = resolved();
  EXPECT_EQ(r["smtp_host"], "catcher.x.test");
  EXPECT_EQ(r["smtp_user"], "");
  EXPECT_EQ(r["smtp_password"], "");
}

}  // namespace
}  // namespace corvane::tools
