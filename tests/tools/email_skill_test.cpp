#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "data/secret_cipher.hpp"
#include "fake_smtp_server.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "tools/email/email_skill.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;
namespace em = email;
using test::FakeSmtpServer;

class EmailSkillTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    data::set_default_secret_cipher(std::make_shared<data::SecretCipher>(home() / ".corvane" / ".secret_key", false));
  }
  void TearDown() override { data::set_default_secret_cipher(nullptr); }

  em::EmailSkill skill(const std::string& ca_file = {}) {
    em::EmailSkill::Options o;
    o.config_path = config_file;
    o.smtp_section = [this] { return section; };
    o.transport.ca_file = ca_file;
    o.transport.timeout_seconds = 5;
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
                         {"smtp_user", "me@qq.test"}, {"smtp_password", "***1234"}, {"smtp_from", "me@qq.test"},
                         {"use_tls", true},          {"use_ssl", false}}));
  struct stat st {};
  ASSERT_EQ(::stat(config_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string raw = platform::fs::read_file(config_file).value();
  EXPECT_EQ(raw.find("abcdefgh1234"), std::string::npos);
  EXPECT_EQ(em::_load_config(config_file)["smtp_password"], "abcdefgh1234");
  EXPECT_NE(s.run({{"action", "config_load"}}).message.find("Password: ***1234"), std::string::npos);
  EXPECT_EQ(em::mask_password("abcd"), "****");

  // Files written with the password in clear keep working.
  Json clear = Json::parse(raw);
  clear["smtp_password"] = "plain-pass";
  std::ofstream(config_file) << clear.dump();
  EXPECT_EQ(em::_load_config(config_file)["smtp_password"], "plain-pass");

  EXPECT_EQ(s.run({{"action", "config_save"}, {"provider", "custom"}, {"smtp_user", "x"}, {"smtp_password", "y"}}).error,
            "A custom provider (custom) requires smtp_host (the SMTP server address)");
}

TEST_F(EmailSkillTest, ResolutionOrder) {
  core::SMTPConfig sec;
  sec.enabled = true;
  sec.provider = "163";
  section = sec;
  Json r = em::_resolve_smtp_config({}, config_file, [this] { return section; });
  EXPECT_EQ(r["smtp_host"], "smtp.163.com");
  EXPECT_EQ(r["smtp_port"], 587);  // the section's default port wins over the preset's 465
  em::ResolveArgs a;
  a.use_tls = false;
  a.smtp_user = "u@x.test";
  r = em::_resolve_smtp_config(a, config_file, [this] { return section; });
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
  Json attachments =
      Json::array({report.string(), (home() / "missing.txt").string(), quoted.string(), chinese.string()});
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
  EXPECT_EQ(m.data.find("missing.txt"), std::string::npos);
}

TEST_F(EmailSkillTest, ImplicitTlsAndRefusals) {
  FakeSmtpServer tls(FakeSmtpServer::Mode::ImplicitTls, "me@corvane.test", "s3cret-code", home());
  em::_save_config({{"provider", "custom"}, {"smtp_host", "127.0.0.1"}, {"smtp_port", tls.port()},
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

}  // namespace
}  // namespace corvane::tools
