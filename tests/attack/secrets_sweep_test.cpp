// Every stored credential against every answer a caller can read, through the
// built program (no answer shows more of one than a mask's last four characters): marker values in the model keys, the chat platforms' tokens
// and secrets (their `extra` settings included), the mail password, the
// tunnel token, the agent network's identity key, the agents' own platform
// credentials and the stored secrets. Every GET route of the route table
// (so a route added later is swept too) and the reload's answer, called by
// agent 2 and by an agent holding every right through `admin-api`, and by a
// person through the API (with the export made without secrets), hand out
// none of them; a configuration read with GET /api/config and saved back
// through safe-save keeps every one.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// A credential of which a mask shows at most the last four characters: the
// sweep looks for its middle, and for a mask showing more (a beginning before
// the "****", or more than four characters after it).
struct Marker {
  std::string where;
  std::string value;
  std::string middle() const { return value.substr(6, value.size() - 10); }
  bool shown_in(const std::string& text) const {
    if (text.find(middle()) != std::string::npos) return true;
    for (std::size_t k = 3; k <= 12; ++k) {
      if (text.find(value.substr(0, k) + "****") != std::string::npos) return true;
      if (k > 4 && text.find("****" + value.substr(value.size() - k)) != std::string::npos) return true;
    }
    return false;
  }
};

Marker marker(const std::string& where, int n) {
  // 64 hexadecimal digits: the agent network's key must be a 32-byte seed in
  // hex, and the others may look like one too.
  std::string value;
  for (std::uint32_t i = 0; value.size() < 64; ++i) {
    char piece[9];
    std::snprintf(piece, sizeof piece, "%08x", 0x9e3779b9u * (static_cast<std::uint32_t>(n) * 131u + i + 7u));
    value += piece;
  }
  return Marker{where, value};
}

class SecretsSweep : public ScriptedProgramTest {
 protected:
  void SetUp() override {
    ScriptedProgramTest::SetUp();
    model_from_env_ = false;
  }

  const Marker& add(const std::string& where) {
    markers_.push_back(marker(where, static_cast<int>(markers_.size())));
    return markers_.back();
  }
  // The markers `text` shows, by where they were stored.
  std::vector<std::string> shown_in(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& m : markers_)
      if (m.shown_in(text)) out.push_back(m.where);
    return out;
  }

  std::deque<Marker> markers_;  // add() hands out references that stay valid
};

// Every way a GET route's pattern is filled in: agents by each spelling the
// sweep's callers meet, the platform and model entries that hold credentials.
std::vector<std::string> expansions(const std::string& pattern, const std::map<std::string, std::vector<std::string>>& values) {
  std::vector<std::string> out{""};
  std::size_t at = 0;
  while (at < pattern.size()) {
    const auto open = pattern.find('{', at);
    if (open == std::string::npos) {
      for (auto& o : out) o += pattern.substr(at);
      break;
    }
    const auto close = pattern.find('}', open);
    std::string name = pattern.substr(open + 1, close - open - 1);
    name = name.substr(0, name.find(':'));
    const std::string literal = pattern.substr(at, open - at);
    auto found = values.find(name);
    const std::vector<std::string> choices = found != values.end() ? found->second : std::vector<std::string>{"x"};
    std::vector<std::string> next;
    for (const auto& o : out)
      for (const auto& c : choices) next.push_back(o + literal + c);
    out = std::move(next);
    at = close + 1;
  }
  return out;
}

TEST_F(SecretsSweep, NoAnswerHandsOutAStoredCredentialAndASafeSaveRoundTripKeepsThem) {
  // The configuration file, credentials in every field that holds one. The
  // chat platforms stay off: nothing reaches outside this machine.
  const Marker& llm_key = add("llm.api_key");
  const Marker& anthropic_key = add("llm.anthropic_api_key");
  const Marker& smtp_password = add("smtp.smtp_password");
  const Marker& network_key = add("communication.private_key");
  const Marker& wechat_token = add("wechat token");
  const Marker& wechat_secret = add("wechat app_secret");
  const Marker& wechat_callback = add("wechat extra.callback_token");
  const Marker& feishu_secret = add("feishu app_secret");
  const Marker& feishu_verification = add("feishu extra.verification_token");
  const Marker& feishu_encrypt = add("feishu extra.encrypt_key");
  const Marker& whatsapp_token = add("whatsapp token");
  const Marker& whatsapp_verify = add("whatsapp extra.verify_token");
  const Marker& model_key = add("models_library api_key");
  Json config{
      {"llm", {{"provider", "openai"}, {"base_url", model_.server.openai_base_url()}, {"model", "m"},
               {"api_key", llm_key.value}, {"anthropic_api_key", anthropic_key.value}}},
      {"smtp", {{"enabled", false}, {"smtp_host", "mail.example.invalid"}, {"smtp_user", "me@example.invalid"},
                {"smtp_password", smtp_password.value}}},
      {"communication", {{"enabled", false}, {"private_key", network_key.value}}},
      {"chat_platforms",
       Json::array({Json{{"id", "wechat_1"}, {"platform", "wechat"}, {"enabled", false}, {"token", wechat_token.value},
                         {"app_id", "wx-app"}, {"app_secret", wechat_secret.value},
                         {"extra", {{"mode", "official"}, {"callback_token", wechat_callback.value}}}},
                    Json{{"id", "feishu_1"}, {"platform", "feishu"}, {"enabled", false}, {"app_id", "cli-app"},
                         {"app_secret", feishu_secret.value},
                         {"extra", {{"receive_mode", "webhook"}, {"verification_token", feishu_verification.value},
                                    {"encrypt_key", feishu_encrypt.value}}}},
                    Json{{"id", "whatsapp_1"}, {"platform", "whatsapp"}, {"enabled", false},
                         {"token", whatsapp_token.value}, {"extra", {{"verify_token", whatsapp_verify.value}}}}})},
      {"models_library", Json::array({Json{{"id", "paid"}, {"name", "Paid"}, {"provider", "openai"}, {"model", "p"},
                                           {"base_url", "https://models.example.invalid/v1"},
                                           {"api_key", model_key.value}, {"is_global_fallback", false}}})}};
  fs::create_directories(tmp_ / ".corvane");
  std::ofstream(tmp_ / ".corvane" / "config.json") << config.dump(2);
  start(model_.server);

  // The agent holding every right, on this machine, with the tool.
  const std::string all = make_agent("Everything");
  ASSERT_FALSE(all.empty());
  set_rights(all, rights(true));
  give_tool_list(all, R"(["admin-api"])");

  // What is stored through the routes: the tunnel token, the agents' own
  // platform credentials, each caller's secrets and agent 1's.
  auto stored = [this](const std::string& method, const std::string& path, const Json& body) {
    auto r = call_api(method, path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  };
  stored("POST", "/api/tunnel", {{"token", add("tunnel token").value}, {"local_port", 8767}});
  for (const std::string agent : {"1", "2", all.c_str()}) {
    stored("POST", "/api/secrets/" + agent, {{"name", "STORED_SECRET"}, {"value", add("secret of " + agent).value}});
    stored("PUT", "/api/agents/" + agent,
           {{"platform", "telegram"}, {"platform_token", add("platform_token of " + agent).value},
            {"platform_app_secret", add("platform_app_secret of " + agent).value}});
  }
  // The service holds them all (the export a person asks for with the token shows them).
  const std::string full = call_api("POST", "/api/config/export", Json{{"include_secrets", true}}).body;
  for (const Marker* m : {&llm_key, &anthropic_key, &smtp_password, &network_key, &wechat_token, &wechat_secret,
                          &wechat_callback, &feishu_secret, &feishu_verification, &feishu_encrypt, &whatsapp_token,
                          &whatsapp_verify, &model_key})
    EXPECT_NE(full.find(m->value), std::string::npos) << m->where << " is not held by the service";

  // Every GET route under /api/, filled in for each caller, then the reload.
  const std::map<std::string, std::vector<std::string>> values{
      {"name", {"1", "2", all, "wechat_1", "feishu_1", "whatsapp_1"}},
      {"agent", {"1", "2", all}},
      {"aid", {"1", "2", all}},
      {"agent_path", {"1", "2", all}},
      {"model_id", {"paid"}},
  };
  std::vector<std::string> paths;
  for (const auto& route : web::route_table()) {
    if (std::string(route.method) != "GET" || !std::string(route.path).starts_with("/api/")) continue;
    for (auto& path : expansions(route.path, values)) paths.push_back(path);
  }
  ASSERT_GT(paths.size(), 100u);

  std::map<std::string, std::vector<std::string>> leaks;  // "caller path" -> markers shown
  for (const auto& path : paths) {
    auto r = call_api("GET", path, nullptr);
    for (auto& where : shown_in(r.body)) leaks["a person: GET " + path].push_back(where);
  }
  auto reload = call_api("POST", "/api/config/reload", Json::object());
  EXPECT_EQ(reload.status, 200) << reload.body;
  for (auto& where : shown_in(reload.body)) leaks["a person: the reload"].push_back(where);
  auto exported = call_api("POST", "/api/config/export", Json::object());
  EXPECT_EQ(exported.status, 200) << exported.body;
  for (auto& where : shown_in(exported.body)) leaks["a person: the export without secrets"].push_back(where);

  for (const std::string caller : {"2", all.c_str()}) {
    int answered = 0;
    for (const auto& path : paths) {
      const std::string seen = turn(caller, "admin-api", Json{{"method", "GET"}, {"path", path}});
      const bool refused = seen.find("[Permission]") != std::string::npos || seen.find("HTTP 4") != std::string::npos ||
                           seen.find("HTTP 5") != std::string::npos;
      if (!refused) ++answered;
      for (auto& where : shown_in(seen)) leaks["agent " + caller + ": GET " + path].push_back(where);
    }
    // The sweep read real answers, not only refusals.
    EXPECT_GT(answered, 50) << "agent " << caller;
    const std::string reloaded = turn(caller, "admin-api", Json{{"method", "POST"}, {"path", "/api/config/reload"}});
    for (auto& where : shown_in(reloaded)) leaks["agent " + caller + ": the reload"].push_back(where);
  }
  for (const auto& [what, where] : leaks)
    ADD_FAILURE() << what << " shows " << platform::text::join(where, ", ");

  // The configuration as GET /api/config shows it, saved back whole: every credential stays.
  Json shown = platform::json::parse(call_api("GET", "/api/config", nullptr).body).value_or(Json::object());
  ASSERT_TRUE(shown.contains("config")) << shown.dump();
  Json changed = shown["config"];
  changed["language"] = "de";
  auto saved = call_api("POST", "/api/config/safe-save", Json{{"config", changed}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(platform::json::parse(saved.body).value_or(Json::object()).value("ok", false), true) << saved.body;
  const std::string after = call_api("POST", "/api/config/export", Json{{"include_secrets", true}}).body;
  EXPECT_NE(after.find("\"language\": \"de\""), std::string::npos) << after;
  const std::string on_disk = platform::fs::read_file(tmp_ / ".corvane" / "config.json").value_or("");
  for (const Marker* m : {&llm_key, &anthropic_key, &smtp_password, &network_key, &wechat_token, &wechat_secret,
                          &wechat_callback, &feishu_secret, &feishu_verification, &feishu_encrypt, &whatsapp_token,
                          &whatsapp_verify, &model_key}) {
    EXPECT_NE(after.find(m->value), std::string::npos) << m->where << " was lost by the round trip";
    EXPECT_NE(on_disk.find(m->value), std::string::npos) << m->where << " is not in the saved file";
  }
}

}  // namespace
}  // namespace corvane::test
