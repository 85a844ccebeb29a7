#include "admin/models.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/config.hpp"
#include "support/fake_model_server.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

RawRequest json_request(std::string method, std::string target, const Json& body) {
  return RawRequest(std::move(method), std::move(target), {{"Content-Type", "application/json"}}, body.dump());
}

class ModelRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    deps.hot_reload_llm = [this] { ++reloads; };
    admin::install_models_routes(*server, deps);
  }
  HttpReply call(std::string method, std::string target, const Json& body = Json::object()) {
    return http_call(port(), json_request(std::move(method), std::move(target), body));
  }
  core::AppConfig& core_config() { return core->config_mgr().config(); }
  admin::ModelsDeps deps;
  int reloads = 0;
};

TEST_F(ModelRoutes, LibraryAddUpdateDeleteWithMaskedKeys) {
  auto added = call("POST", "/api/models", {{"id", "  m1 "}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json()["id"], "m1");
  auto list = call("GET", "/api/models").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "m1");
  EXPECT_EQ(list[0]["model"], "m1");
  EXPECT_EQ(list[0]["reasoning"], false);
  EXPECT_EQ(list[0]["max_tokens"], 10240);
  EXPECT_EQ(list[0]["is_global_fallback"], false) << "a new entry is the fallback only when asked";
  EXPECT_EQ(list[0]["has_api_key"], false);

  EXPECT_EQ(call("POST", "/api/models", {{"id", "m1"}}).status, 409);
  EXPECT_EQ(call("POST", "/api/models", {{"id", "  "}}).status, 400);

  const std::string key = "sk-abcdefghijklmnopq";  // 20 characters
  ASSERT_EQ(call("PUT", "/api/models/m1", {{"api_key", key}, {"temperature", 0.2}}).status, 200);
  list = call("GET", "/api/models").json();
  EXPECT_EQ(list[0]["api_key"], "****nopq");
  EXPECT_EQ(list[0]["has_api_key"], true);
  EXPECT_DOUBLE_EQ(list[0]["temperature"].get<double>(), 0.2);
  // The masked value sent back keeps the key; an empty one clears it.
  ASSERT_EQ(call("PUT", "/api/models/m1", {{"api_key", "****nopq"}}).status, 200);
  EXPECT_EQ(core_config().models_library[0].api_key, key);
  ASSERT_EQ(call("PUT", "/api/models/m1", {{"api_key", ""}}).status, 200);
  EXPECT_EQ(core_config().models_library[0].api_key, "");

  EXPECT_EQ(call("PUT", "/api/models/nope", {{"name", "x"}}).status, 404);
  EXPECT_EQ(call("DELETE", "/api/models/nope").status, 404);
  EXPECT_EQ(call("DELETE", "/api/models/m1").status, 200);
  EXPECT_TRUE(call("GET", "/api/models").json().empty());
  EXPECT_EQ(reloads, 5);
  // Saved to the file as well.
  EXPECT_TRUE(core::ConfigManager({root() / ".corvane", {}, {}}).load().models_library.empty());
}

TEST_F(ModelRoutes, AWronglyTypedNumberOrTruthValueIsRefusedNamingTheField) {
  ASSERT_EQ(call("POST", "/api/models", {{"id", "m1"}}).status, 200);
  struct Case {
    const char* method;
    const char* target;
    Json body;
    const char* field;
  };
  const Case cases[] = {
      {"PUT", "/api/llm", {{"temperature", "hot"}}, "temperature"},
      {"PUT", "/api/llm", {{"max_tokens", "lots"}}, "max_tokens"},
      {"PUT", "/api/llm", {{"max_tokens", 1.5}}, "max_tokens"},
      {"PUT", "/api/llm", {{"reasoning", "yes"}}, "reasoning"},
      {"PUT", "/api/llm", {{"timeout", true}}, "timeout"},
      {"POST", "/api/models", {{"id", "m2"}, {"context_window", "big"}}, "context_window"},
      {"POST", "/api/models", {{"id", "m2"}, {"enabled", 1}}, "enabled"},
      {"PUT", "/api/models/m1", {{"temperature", "0.2"}}, "temperature"},
      {"PUT", "/api/models/m1", {{"is_global_fallback", "false"}}, "is_global_fallback"},
  };
  const Json llm_before = core::to_json(core_config().llm);
  for (const auto& c : cases) {
    auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 400) << c.target << " " << c.body.dump() << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.field), std::string::npos) << reply.body;
  }
  EXPECT_EQ(core::to_json(core_config().llm), llm_before);
  EXPECT_EQ(core_config().models_library.size(), 1u);
  EXPECT_EQ(core_config().models_library[0].temperature, 0.8);
  // Rightly typed values still go through.
  EXPECT_EQ(call("PUT", "/api/llm", {{"temperature", 0.3}, {"max_tokens", 2048.0}, {"reasoning", true}}).status, 200);
  EXPECT_EQ(core_config().llm.max_tokens, 2048);
}

TEST_F(ModelRoutes, GlobalSettingsNeverShowOrDropTheKey) {
  ASSERT_EQ(call("PUT", "/api/llm", {{"api_key", "secret-key-123456"}, {"model", "m-x"}, {"bogus", 1}}).status, 200);
  auto got = call("GET", "/api/llm").json();
  EXPECT_EQ(got["model"], "m-x");
  EXPECT_EQ(got["api_key_set"], true);
  EXPECT_FALSE(got.contains("api_key"));
  ASSERT_EQ(call("PUT", "/api/llm", {{"api_key", ""}, {"temperature", 0.1}}).status, 200);
  EXPECT_EQ(core_config().llm.api_key, "secret-key-123456");
  EXPECT_EQ(reloads, 2);
}

// A new Anthropic address given with the Anthropic key keeps that key: the
// answer asks for no key, and the settings show the model as it is used.
TEST_F(ModelRoutes, AnAnthropicModelMovedWithItsKeyNeedsNoKeyAgain) {
  ASSERT_EQ(call("PUT", "/api/llm", {{"provider", "anthropic"}, {"anthropic_api_key", "ak-one"},
                                     {"base_url", "https://a.example"}, {"model", "claude-x"}})
                .status,
            200);
  auto moved = call("PUT", "/api/llm", {{"base_url", "https://b.example"}, {"anthropic_api_key", "ak-two"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_FALSE(moved.json().contains("message")) << moved.body;
  EXPECT_EQ(core_config().llm.anthropic_api_key, "ak-two");
  auto got = call("GET", "/api/llm").json();
  EXPECT_EQ(got["api_key_set"], true) << got.dump();
  EXPECT_EQ(got["api_type"], "anthropic") << got.dump();
  // Moved without it: now the key is gone and the answer asks for it.
  auto bare = call("PUT", "/api/llm", {{"base_url", "https://c.example"}}).json();
  EXPECT_EQ(bare["api_key_cleared"], true);
  EXPECT_NE(bare.value("message", "").find("enter the API key again"), std::string::npos) << bare.dump();
  EXPECT_EQ(call("GET", "/api/llm").json()["api_key_set"], false);
}

// The openai provider left without a key is told how a keyless server is set
// up; "custom" without a key is no mistake.
TEST_F(ModelRoutes, TheOpenAiProviderWithoutAKeyNamesTheCustomProvider) {
  auto bare = call("PUT", "/api/llm", {{"provider", "openai"}, {"model", "m"}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_NE(bare.json().value("message", "").find("\"custom\""), std::string::npos) << bare.body;
  auto custom = call("PUT", "/api/llm", {{"provider", "custom"}, {"base_url", "http://127.0.0.1:9/v1"}});
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_FALSE(custom.json().contains("message")) << custom.body;
  auto keyed = call("PUT", "/api/llm", {{"provider", "openai"}, {"api_key", "sk-0123456789abcdef"}});
  EXPECT_FALSE(keyed.json().contains("message")) << keyed.body;
}

// New library entries leave the global settings in charge unless asked;
// an entry that is the global fallback is named by PUT /api/llm, whose
// settings it keeps from the chats.
TEST_F(ModelRoutes, TheGlobalFallbackIsOnlyMadeWhenAskedAndIsNamedWhenItShadows) {
  ASSERT_EQ(call("POST", "/api/models", {{"id", "plain"}}).status, 200);
  auto changed = call("PUT", "/api/llm", {{"model", "m-main"}}).json();
  EXPECT_FALSE(changed.contains("shadowed_by")) << changed.dump();
  ASSERT_EQ(call("POST", "/api/models", {{"id", "fb"}, {"is_global_fallback", true}}).status, 200);
  EXPECT_EQ(core_config().models_library[0].is_global_fallback, false);
  EXPECT_EQ(core_config().models_library[1].is_global_fallback, true);
  changed = call("PUT", "/api/llm", {{"model", "m-other"}}).json();
  EXPECT_EQ(changed["ok"], true);
  EXPECT_EQ(changed["shadowed_by"], "fb") << changed.dump();
  EXPECT_NE(changed.value("warning", "").find("'fb'"), std::string::npos) << changed.dump();
  // Switched off, the settings reach the chats again and nothing is named.
  ASSERT_EQ(call("PUT", "/api/models/fb", {{"is_global_fallback", false}}).status, 200);
  EXPECT_FALSE(call("PUT", "/api/llm", {{"model", "m-third"}}).json().contains("shadowed_by"));
}

TEST(ModelProbe, ProviderGuessAndProbeImage) {
  EXPECT_EQ(admin::guess_test_provider("", "http://localhost:1234/v1"), "ollama");
  EXPECT_EQ(admin::guess_test_provider("anthropic", "http://localhost:1234"), "anthropic");
  EXPECT_EQ(admin::guess_test_provider("", "https://open.bigmodel.cn"), "zhipu");
  EXPECT_EQ(admin::guess_test_provider("", "https://x.example/QWEN"), "custom");
  EXPECT_EQ(admin::guess_test_provider("", "https://api.example.com"), "openai");

  std::string png = admin::vision_probe_png();
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  std::size_t at = 8;
  std::string idat;
  std::vector<std::string> types;
  while (at < png.size()) {
    std::uint32_t len = u32(at);
    std::string typed = png.substr(at + 4, 4 + len);
    types.push_back(typed.substr(0, 4));
    EXPECT_EQ(u32(at + 8 + len), crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size()));
    if (types.back() == "IHDR") {
      EXPECT_EQ(u32(at + 8), 8u);
      EXPECT_EQ(u32(at + 12), 8u);
      EXPECT_EQ(png[at + 16], 8);
      EXPECT_EQ(png[at + 17], 6);
    }
    if (types.back() == "IDAT") idat = typed.substr(4);
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  std::string raw(264, '\0');
  uLongf n = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  ASSERT_EQ(n, 264u);
  for (int row = 0; row < 8; ++row) {
    EXPECT_EQ(raw[row * 33], 0);
    for (int px = 0; px < 8; ++px)
      EXPECT_EQ(raw.substr(row * 33 + 1 + px * 4, 4), std::string("\xFF\x00\x00\xFF", 4));
  }
}

TEST_F(ModelRoutes, ConnectionTestReportsTextAndImageResults) {
  FakeModelServer models;
  const std::string base = models.openai_base_url();
  auto ok = call("POST", "/api/llm/test",
                 {{"model", "m"}, {"provider", "openai"}, {"base_url", base}, {"api_key", "k"},
                  {"input_modes", {"text", "video"}}});
  auto j = ok.json();
  EXPECT_EQ(j["ok"], true) << ok.body;
  EXPECT_EQ(j["text_response"], "ok");
  EXPECT_TRUE(j["tests"]["video"].is_null());
  EXPECT_TRUE(j["tests"].contains("video_note"));

  models.enqueue(ModelReply::say("OK"));
  models.enqueue(ModelReply::fail(400, "no images here"));
  j = call("POST", "/api/llm/test",
           {{"model", "m"}, {"provider", "openai"}, {"base_url", base}, {"api_key", "k"},
            {"input_modes", {"text", "image"}}})
          .json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["text_ok"], true);
  EXPECT_EQ(j["tests"]["image"], false);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("Partial test not passed: Image: ")) << j.dump();
  auto sent = models.last_request().json();
  EXPECT_TRUE(sent["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with(
      "data:image/png;base64,iVBORw0KGgo"));

  EXPECT_EQ(call("POST", "/api/llm/test", {{"base_url", base}}).json()["ok"], false);
  models.enqueue(ModelReply::fail(500, "boom"));
  j = call("POST", "/api/llm/test", {{"model", "m"}, {"provider", "openai"}, {"base_url", base}, {"api_key", "k"}}).json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_FALSE(j["error"].get<std::string>().empty());
}

// An empty answer is no working model, for the text test and for the image
// test alike. Without a provider a loopback address is asked as an Ollama
// server: another service there that answers 200 without text is no model,
// and the answer says how the address was asked.
TEST_F(ModelRoutes, AnEmptyAnswerIsNoWorkingModel) {
  FakeHttpServer other;
  other.route("POST", "/api/chat", FakeResponse::json(Json{{"status", "ok"}}));
  other.start();
  auto guessed = call("POST", "/api/llm/test", {{"model", "m"}, {"base_url", other.base_url()}}).json();
  EXPECT_EQ(guessed["ok"], false) << guessed.dump();
  EXPECT_EQ(guessed["error"],
            "The model answered with empty text, so it cannot be used (no provider was given, so it was asked with "
            "the ollama API; name the provider, for example \"openai\" for an OpenAI-compatible server)");
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.last_request().path, "/api/chat");

  FakeModelServer models;
  const Json named{{"model", "m"}, {"provider", "openai"}, {"base_url", models.openai_base_url()}, {"api_key", "k"},
                   {"input_modes", {"text", "image"}}};
  models.enqueue(ModelReply::say(" \n"));
  auto empty = call("POST", "/api/llm/test", named).json();
  EXPECT_EQ(empty["ok"], false) << empty.dump();
  EXPECT_EQ(empty["error"], "The model answered with empty text, so it cannot be used");
  EXPECT_FALSE(empty.contains("text_ok"));

  models.enqueue(ModelReply::say("OK"));
  models.enqueue(ModelReply::say(""));
  auto blind = call("POST", "/api/llm/test", named).json();
  EXPECT_EQ(blind["ok"], false) << blind.dump();
  EXPECT_EQ(blind["text_ok"], true);
  EXPECT_EQ(blind["tests"]["image"], false);
  EXPECT_EQ(blind["error"], "Partial test not passed: Image: The model answered the image with empty text");
}

// A stored key is used for a masked test only against its own base URL.
TEST_F(ModelRoutes, StoredKeyGoesOnlyToItsOwnBaseUrl) {
  FakeModelServer models;
  ASSERT_EQ(call("POST", "/api/models",
                 {{"id", "m1"}, {"base_url", models.openai_base_url()}, {"api_key", "stored-key-1234567"}})
                .status,
            200);
  auto j = call("POST", "/api/llm/test",
                {{"model", "m"}, {"provider", "openai"}, {"id", "m1"}, {"api_key", "stored****4567"},
                 {"base_url", "http://127.0.0.1:9/v1"}})
               .json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(models.request_count(), 0u);
  j = call("POST", "/api/llm/test",
           {{"model", "m"}, {"provider", "openai"}, {"id", "m1"}, {"api_key", "stored****4567"}})
          .json();
  EXPECT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(models.last_request().header("Authorization").value_or(""), "Bearer stored-key-1234567");
}

// A stored key goes only where it was stored for: a change that moves the
// base URL and brings no key of its own drops it, and says so.
TEST_F(ModelRoutes, AStoredKeyStaysBehindWhenItsBaseUrlMoves) {
  ASSERT_EQ(call("POST", "/api/models", {{"id", "m1"}, {"base_url", "https://a.example/v1"}, {"api_key", "sk-one"}}).status,
            200);
  // The same address, written differently or left out: the key stays.
  for (const Json& body : {Json{{"base_url", "https://a.example/v1/"}, {"api_key", "sk****ne"}}, Json{{"name", "x"}}}) {
    auto kept = call("PUT", "/api/models/m1", body).json();
    EXPECT_FALSE(kept.contains("api_key_cleared")) << kept.dump();
    EXPECT_EQ(core_config().models_library[0].api_key, "sk-one");
  }
  // Moved with the key masked, as the interface sends it back: dropped, and the answer says so.
  auto moved = call("PUT", "/api/models/m1", {{"base_url", "https://b.example/v1"}, {"api_key", "sk****ne"}}).json();
  EXPECT_EQ(moved["api_key_cleared"], true);
  EXPECT_NE(moved["message"].get<std::string>().find("enter the API key again"), std::string::npos);
  EXPECT_EQ(core_config().models_library[0].api_key, "");
  // Moved with a key of its own: that key is kept.
  ASSERT_EQ(call("PUT", "/api/models/m1", {{"base_url", "https://c.example/v1"}, {"api_key", "sk-three"}}).status, 200);
  EXPECT_EQ(core_config().models_library[0].api_key, "sk-three");

  // The default model's settings: both keys go with the address, each unless brought again.
  ASSERT_EQ(call("PUT", "/api/llm", {{"base_url", "https://a.example/v1"}, {"api_key", "sk-main"},
                                     {"anthropic_api_key", "sk-ant"}})
                .status,
            200);
  auto llm_moved = call("PUT", "/api/llm", {{"base_url", "https://b.example/v1"}, {"anthropic_api_key", "sk-ant-2"}}).json();
  EXPECT_EQ(llm_moved["api_key_cleared"], true);
  EXPECT_EQ(core_config().llm.api_key, "");
  EXPECT_EQ(core_config().llm.anthropic_api_key, "sk-ant-2");
  EXPECT_EQ(core::ConfigManager({root() / ".corvane", {}, {}}).load().llm.api_key, "");
}

// An agent's test goes through the outbound guard and its answer carries no
// text the address sent back; the administrator may test a model on this
// machine and reads the provider's own words.
TEST_F(ModelRoutes, AnAgentsConnectionTestIsGuardedAndShowsNoRemoteText) {
  FakeModelServer models;
  const Json body{{"model", "m"}, {"provider", "openai"}, {"base_url", models.openai_base_url()}, {"api_key", "k"}};
  const std::vector<std::string> rights{"file_read", "file_write", "network"};
  auto refused = call_as_agent(*server, "2", rights, "POST", "/api/llm/test", body).json();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Refused: ")) << refused.dump();
  EXPECT_EQ(models.request_count(), 0u);

  // Where the policy lets it through, a failure shows the status only.
  deps.outbound_policy = [] {
    platform::outbound::Policy p;
    p.allow_loopback = true;
    return p;
  };
  models.enqueue(ModelReply::fail(404, "INTERNAL-PAGE-TEXT"));
  auto failed = call_as_agent(*server, "2", rights, "POST", "/api/llm/test", body).json();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Error code: 404")) << failed.dump();
  EXPECT_EQ(failed.dump().find("INTERNAL-PAGE-TEXT"), std::string::npos) << failed.dump();
  EXPECT_EQ(call_as_agent(*server, "2", rights, "POST", "/api/llm/test", body).json()["ok"], true);

  models.enqueue(ModelReply::fail(404, "INTERNAL-PAGE-TEXT"));
  auto own = call("POST", "/api/llm/test", body).json();
  EXPECT_NE(own["error"].get<std::string>().find("INTERNAL-PAGE-TEXT"), std::string::npos) << own.dump();
}

}  // namespace
}  // namespace corvane::test
