// Every model set-up the wizard or PUT /api/llm writes, followed into the web
// chats of the built program (plain and streamed) against a fake provider:
// each reaches its provider with that provider's own key.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/wizard.hpp"
#include "core/config.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "program_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using corvane::test::RecordedRequest;

core::EnvLookup no_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

class ModelSetups : public corvane::test::WebProgramTest {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    model_from_env_ = false;
  }

  // The wizard on `answers`, writing the configuration the program reads at start.
  std::string run_wizard(const std::string& answers, bool asked,
                         const std::function<void(core::AppConfig&)>& before = nullptr) {
    core::ConfigManager::Options o;
    o.config_dir = tmp_ / ".corvane";
    o.env = no_env();
    core::ConfigManager mgr(o);
    if (before) before(mgr.config());
    std::istringstream in(answers);
    std::ostringstream out;
    StreamWizardConsole console(in, out);
    WizardOptions w;
    w.console = &console;
    w.env = no_env();
    w.program_folder = tmp_ / "program";
    w.endpoints.presets[0].base_url = model_.openai_base_url();
    w.endpoints.anthropic_messages_url = model_.base_url() + "/v1/messages";
    w.asked = asked;
    first_run_setup(mgr, w);
    return out.str();
  }

  // One plain and one streamed chat; both answered by the model, whose
  // requests `check` looks at.
  void chats_reach_the_model(const std::string& what, const std::function<void(const RecordedRequest&)>& check) {
    SCOPED_TRACE(what);
    model_.set_default_reply(ModelReply::say("hello from " + what));
    const std::size_t before = model_.request_count();
    auto plain = post("/api/chat", {{"message", "hi"}, {"sid", "s_plain"}});
    ASSERT_EQ(plain.status, 200) << plain.body << output();
    EXPECT_EQ(Json::parse(plain.body)["response"], "hello from " + what);

    // Words of their own: the same message again within seconds is taken as
    // the client's resend and answered from the turn before.
    auto streamed = post("/api/chat/stream", {{"message", "hi, " + what}, {"sid", "s_streamed"}});
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    std::string text;
    bool done = false;
    std::istringstream lines(streamed.body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ")) continue;
      Json frame = Json::parse(line.substr(6));
      if (frame.value("type", "") == "text_delta") text += frame.value("content", "");
      if (frame.value("type", "") == "done") done = !frame.value("error", false);
    }
    EXPECT_EQ(text, "hello from " + what) << streamed.body;
    EXPECT_TRUE(done) << streamed.body;

    auto requests = model_.requests();
    ASSERT_GE(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) check(requests[i]);
  }

  platform::HttpResponse put(const std::string& path, const Json& body) const {
    platform::HttpRequest r;
    r.method = "PUT";
    r.url = url(path);
    r.set_json(body);
    r.timeout = 120s;  // a safety net only
    return platform::http_request_sync(std::move(r));
  }

  // The built program's `corvane --setup` with `answers` on its standard input.
  platform::ProcessResult run_setup(const std::string& answers) const {
    platform::ProcessOptions opts;
    opts.argv = {corvane::test::corvane_program().string(), "--setup"};
    opts.env = {{"HOME", tmp_.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    opts.stdin_data = answers;
    opts.timeout = 300s;  // a safety net only: a busy machine may be slow
    return platform::run_process_sync(opts);
  }

  // The next set-up starts from a fresh home.
  void restart_clean() {
    stop();
    fs::remove_all(tmp_ / ".corvane");
  }

  FakeModelServer model_;
};

void openai_style(const RecordedRequest& r, const std::optional<std::string>& key) {
  EXPECT_EQ(r.path, "/v1/chat/completions");
  if (key)
    EXPECT_EQ(r.header("Authorization"), "Bearer " + *key);
  else
    EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(ModelSetups, EveryWizardBranchChatsOnTheWeb) {
  // OpenAI-compatible preset.
  run_wizard("1\n1\nsk-openai\n\n", false);
  start(model_);
  chats_reach_the_model("the openai preset", [](const RecordedRequest& r) { openai_style(r, "sk-openai"); });
  restart_clean();

  // Anthropic chosen over a configured OpenAI key (`--setup` again, "y"): the
  // chats carry the Anthropic key, never the OpenAI one.
  const std::string said = run_wizard("y\n2\nak-anthropic\n\n", true, [](core::AppConfig& c) {
    c.llm.api_key = "sk-openai";
    c.llm.base_url = "http://127.0.0.1:9/v1";  // nothing listens there
  });
  EXPECT_NE(said.find("  A model is already configured:"), std::string::npos) << said;
  start(model_);
  chats_reach_the_model("anthropic", [](const RecordedRequest& r) {
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "ak-anthropic");
  });
  // A new Anthropic key through the API reaches every later turn.
  auto changed = put("/api/llm", {{"anthropic_api_key", "ak-second"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  chats_reach_the_model("anthropic again", [](const RecordedRequest& r) {
    EXPECT_EQ(r.header("x-api-key"), "ak-second");
  });
  restart_clean();

  // A local Ollama, no key.
  run_wizard("3\n" + model_.base_url() + "\nqwen2\n", false);
  start(model_);
  chats_reach_the_model("ollama", [](const RecordedRequest& r) {
    EXPECT_EQ(r.path, "/api/chat");
    EXPECT_EQ(r.json()["model"], "qwen2");
  });
  restart_clean();

  // A custom OpenAI-compatible server without a key.
  run_wizard("4\nMine\n" + model_.openai_base_url() + "\nm1\n\n", false);
  start(model_);
  chats_reach_the_model("a keyless custom server", [](const RecordedRequest& r) { openai_style(r, std::nullopt); });
  stop();
}

TEST_F(ModelSetups, EverySetUpOfTheApiChatsWithoutARestart) {
  start(model_);
  auto refused = post("/api/chat", {{"message", "hi"}});
  EXPECT_EQ(refused.status, 503) << refused.body;

  struct Case {
    std::string what;
    Json llm;
    std::function<void(const RecordedRequest&)> check;
  };
  const std::vector<Case> cases{
      {"zhipu",
       {{"provider", "zhipu"}, {"api_key", "zk-1"}, {"base_url", model_.openai_base_url()}, {"model", "glm-4-flash"}},
       [](const RecordedRequest& r) { openai_style(r, "zk-1"); }},
      {"ollama without a key",
       {{"provider", "ollama"}, {"api_key", ""}, {"base_url", model_.base_url()}, {"model", "llama3"}},
       [](const RecordedRequest& r) { EXPECT_EQ(r.path, "/api/chat"); }},
      {"anthropic",
       {{"provider", "anthropic"}, {"anthropic_api_key", "ak-1"}, {"base_url", model_.base_url()},
        {"model", "claude-sonnet-4-20250514"}},
       [](const RecordedRequest& r) {
         EXPECT_EQ(r.path, "/v1/messages");
         EXPECT_EQ(r.header("x-api-key"), "ak-1");
       }},
  };
  for (const auto& c : cases) {
    auto changed = put("/api/llm", c.llm);
    ASSERT_EQ(changed.status, 200) << changed.body;
    chats_reach_the_model(c.what, c.check);
  }
  stop();
}

// A chat without a usable model is told the same on both routes: the plain
// 503's error is the streamed chat's error frame, and once the provider is
// OpenAI's without a key, both name the keyless way ("custom").
TEST_F(ModelSetups, BothChatRoutesGiveTheSameTextWhenNoModelCanAnswer) {
  start(model_);
  const auto both = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto plain = post("/api/chat", {{"message", "hi " + what}});
    EXPECT_EQ(plain.status, 503) << plain.body;
    const std::string error = Json::parse(plain.body).value("error", "");
    auto streamed = post("/api/chat/stream", {{"message", "hello " + what}});
    std::string frame_error = "<no error frame>";
    std::istringstream lines(streamed.body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ")) continue;
      auto frame = platform::json::parse(line.substr(6));
      if (frame && frame->value("type", "") == "error") frame_error = frame->value("error", "");
    }
    EXPECT_EQ(frame_error, error) << streamed.body;
    return error;
  };
  EXPECT_NE(both("unset").find("No model is configured"), std::string::npos);
  ASSERT_EQ(put("/api/llm", {{"provider", "openai"}, {"model", "gpt-4o"}}).status, 200);
  EXPECT_NE(both("no key").find("\"custom\""), std::string::npos);
  EXPECT_EQ(model_.request_count(), 0u);
  stop();
}

// The README's proxy step for Anthropic: a new address without the key drops
// the stored key (it goes only to the address it was stored for), and chats
// then say the key is missing, not that no model is set; the key sent with
// the address in one PUT chats through the proxy.
TEST_F(ModelSetups, AnAnthropicProxyTakesItsKeyInTheSamePut) {
  FakeModelServer direct;
  start(model_);
  auto set = put("/api/llm", {{"provider", "anthropic"}, {"anthropic_api_key", "ak-direct"},
                              {"base_url", direct.base_url()}, {"model", "claude-sonnet-4-20250514"}});
  ASSERT_EQ(set.status, 200) << set.body;

  auto moved = put("/api/llm", {{"base_url", model_.base_url()}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Json::parse(moved.body).value("api_key_cleared", false), true) << moved.body;
  auto refused = post("/api/chat", {{"message", "hi"}});
  EXPECT_EQ(refused.status, 503) << refused.body;
  const std::string error = Json::parse(refused.body).value("error", "");
  EXPECT_NE(error.find("anthropic/claude-sonnet-4-20250514"), std::string::npos) << error;
  EXPECT_NE(error.find("has no API key"), std::string::npos) << error;
  EXPECT_NE(error.find("anthropic_api_key"), std::string::npos) << error;
  EXPECT_EQ(error.find("No model is configured"), std::string::npos) << error;
  auto streamed = post("/api/chat/stream", {{"message", "hi"}});
  EXPECT_NE(streamed.body.find("has no API key"), std::string::npos) << streamed.body;
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(direct.request_count(), 0u);

  auto step = put("/api/llm", {{"base_url", model_.base_url()}, {"anthropic_api_key", "ak-proxy"}});
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_FALSE(Json::parse(step.body).contains("api_key_cleared")) << step.body;
  chats_reach_the_model("the proxy", [](const RecordedRequest& r) {
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "ak-proxy");
  });
  EXPECT_EQ(direct.request_count(), 0u);
  stop();
}

// A custom set-up adds a library entry for agents to choose, not a global
// fallback: a later `corvane --setup` of any branch reaches the web chats.
TEST_F(ModelSetups, AfterACustomSetUpALaterSetUpReachesTheWebChats) {
  auto first = run_setup("4\nOld server\nhttp://127.0.0.1:9/v1\nold-model\n\n");  // nothing listens there
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto second = run_setup("y\n3\n" + model_.base_url() + "\nqwen2\n");
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("    Model: custom/old-model"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("global fallback"), std::string::npos) << second.out;
  Json doc = platform::json::parse(platform::fs::read_file(tmp_ / ".corvane" / "config.json").value_or("")).value_or(Json());
  ASSERT_EQ(doc["models_library"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["models_library"][0]["is_global_fallback"], false);
  start(model_);
  chats_reach_the_model("ollama after a custom set-up", [](const RecordedRequest& r) {
    EXPECT_EQ(r.path, "/api/chat");
    EXPECT_EQ(r.json()["model"], "qwen2");
  });
  stop();
}

// A library entry stored as the global fallback (by an older set-up) answers
// chats before the llm section: --setup names it as the model chats use and
// switches the mark off when asked, after which the llm section answers.
TEST_F(ModelSetups, SetupNamesAShadowingFallbackAndSwitchesItOff) {
  fs::create_directories(tmp_ / ".corvane");
  platform::fs::write_private_file(
      tmp_ / ".corvane" / "config.json",
      Json{{"llm", {{"api_key", "sk-live"}, {"base_url", model_.openai_base_url()}}},
           {"models_library", Json::array({{{"id", "custom-old"},
                                            {"provider", "custom"},
                                            {"model", "old-model"},
                                            {"base_url", "http://127.0.0.1:9/v1"},  // nothing listens there
                                            {"is_global_fallback", true}}})}}
          .dump());
  auto setup = run_setup("n\ny\n");
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  const std::string& said = setup.out;
  EXPECT_NE(said.find("    Model: custom/old-model (model library entry 'custom-old', the global fallback: chats use it)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("    Address: http://127.0.0.1:9/v1"), std::string::npos) << said;
  EXPECT_NE(said.find("Switched off"), std::string::npos) << said;
  start(model_);
  chats_reach_the_model("the llm section", [](const RecordedRequest& r) { openai_style(r, "sk-live"); });
  stop();
}

// A model added to the library without asking for the fallback mark, even one
// that cannot be reached, leaves agent 1 on the working llm section.
TEST_F(ModelSetups, AnAddedUnreachableModelLeavesTheWorkingSettingsInCharge) {
  start(model_);
  auto set = put("/api/llm", {{"provider", "openai"}, {"api_key", "sk-live"}, {"base_url", model_.openai_base_url()},
                              {"model", "gpt-4o"}});
  ASSERT_EQ(set.status, 200) << set.body;
  auto added = post("/api/models", {{"id", "far"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "far-model"},
                                    {"api_key", "k"}});
  ASSERT_EQ(added.status, 200) << added.body;
  chats_reach_the_model("the llm section", [](const RecordedRequest& r) {
    openai_style(r, "sk-live");
    EXPECT_EQ(r.json()["model"], "gpt-4o");
  });
  stop();
}

// A setting the environment sets comes back from it at every start and
// reload: a PUT of it is saved and used until then, and its answer says that
// the environment wins, naming the variable; a setting the environment leaves
// alone is answered as before.
TEST_F(ModelSetups, APutOfASettingTheEnvironmentSetsSaysTheEnvironmentWins) {
  extra_env_.push_back("CORVANE_LLM_MODEL=env-model");
  start(model_);
  auto set = put("/api/llm", {{"provider", "openai"}, {"api_key", "sk-live"}, {"base_url", model_.openai_base_url()},
                              {"model", "file-model"}});
  ASSERT_EQ(set.status, 200) << set.body;
  const Json said = Json::parse(set.body);
  EXPECT_EQ(said["ok"], true);
  EXPECT_EQ(said["env_overrides"], (Json{{"model", "CORVANE_LLM_MODEL"}})) << set.body;
  const std::string warning = said.value("env_warning", "");
  EXPECT_NE(warning.find("the environment wins"), std::string::npos) << warning;
  EXPECT_NE(warning.find("model (CORVANE_LLM_MODEL)"), std::string::npos) << warning;
  chats_reach_the_model("the saved model, until a reload", [](const RecordedRequest& r) {
    EXPECT_EQ(r.json()["model"], "file-model");
  });

  // What the answer said: a reload brings the environment's model back.
  auto reloaded = post("/api/config/reload", Json::object());
  ASSERT_EQ(reloaded.status, 200) << reloaded.body;
  chats_reach_the_model("the environment's model after a reload", [](const RecordedRequest& r) {
    EXPECT_EQ(r.json()["model"], "env-model");
  });

  auto other = put("/api/llm", {{"temperature", 0.3}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_FALSE(Json::parse(other.body).contains("env_overrides")) << other.body;
  EXPECT_FALSE(Json::parse(other.body).contains("env_warning")) << other.body;
  stop();
}

// The companion an agent runs through the command tool gets no key and no
// CORVANE_LLM_* in its environment; its image analysis is still made with the
// model the service runs, however that model was set (here: the environment).
TEST_F(ModelSetups, TheCompanionAnalysesImagesWithTheServicesModel) {
  model_from_env_ = true;
  extra_env_.push_back("CORVANE_LLM_MODEL=env-vision");
  fs::create_directories(tmp_ / ".corvane");
  // The file's own model and address are not the service's (nothing listens there).
  platform::fs::write_private_file(
      tmp_ / ".corvane" / "config.json",
      Json{{"llm", {{"model", "file-model"}, {"base_url", "http://127.0.0.1:9/v1"}, {"input_modes", {"text", "image"}}}}}
          .dump());
  const fs::path picture = tmp_ / "pic.png";
  platform::fs::write_private_file(picture, std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture");
  program_path_ = corvane::test::corvane_program().parent_path().string() + ":/usr/bin:/bin";
  start(model_);

  model_.enqueue(ModelReply::call("command", Json{{"command", "corvane-ai analyze-image " + picture.string()}}.dump()));
  model_.enqueue(ModelReply::say("A red square."));  // the image analysis
  model_.enqueue(ModelReply::say("It shows a red square."));
  auto reply = post("/api/chat", {{"message", "what is in pic.png?"}, {"sid", "s_companion"}});
  ASSERT_EQ(reply.status, 200) << reply.body << output();
  EXPECT_EQ(Json::parse(reply.body)["response"], "It shows a red square.");

  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u) << output();
  const Json analysis = requests[1].json();
  EXPECT_EQ(analysis["model"], "env-vision");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k");
  EXPECT_TRUE(analysis["messages"].back()["content"][1]["image_url"]["url"].get<std::string>().starts_with(
      "data:image/png;base64,"))
      << requests[1].body;
  EXPECT_NE(requests[2].body.find("A red square."), std::string::npos) << requests[2].body;
  stop();
  EXPECT_FALSE(fs::exists(tmp_ / ".corvane" / "service.json")) << "the service file goes with the service";
}

// An agent's command that asks the companion for image analysis or a
// transcription is answered by the service as before, whether or not every
// local caller must present the token: the run presents a credential of its
// own, which no other route takes. The start's example command answers too.
TEST_F(ModelSetups, TheCompanionsModelWorkAnswersItsRunWhetherOrNotLocalCallersNeedTheToken) {
  model_from_env_ = true;
  const fs::path picture = tmp_ / "red.png";
  platform::fs::write_private_file(picture, std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture");
  const fs::path sound = tmp_ / "beep.wav";
  platform::fs::write_private_file(sound, std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(64, '\0'));
  model_.http().route("POST", "/v1/audio/transcriptions", corvane::test::FakeResponse::json(Json{{"text", "beep"}}));
  fs::create_directories(tmp_ / ".corvane");
  platform::fs::write_private_file(tmp_ / ".corvane" / "config.json",
                                   Json{{"llm", {{"input_modes", {"text", "image"}}}}}.dump());
  program_path_ = corvane::test::corvane_program().parent_path().string() + ":/usr/bin:/bin";
  for (const bool need_token : {false, true}) {
    SCOPED_TRACE(need_token ? "local callers need the token" : "local callers trusted");
    extra_env_ = {"CORVANE_LLM_MODEL=env-vision"};
    if (need_token) extra_env_.push_back("CORVANE_LOCAL_CALLERS_NEED_TOKEN=1");
    first_request_ = [&] { return call_api("GET", "/api/status", nullptr, 2s).status == 200; };
    start(model_);
    // The model's chat requests (the transcription goes to its own route).
    const auto chats = [&] {
      std::vector<RecordedRequest> out;
      for (auto& r : model_.requests())
        if (r.path.ends_with("/chat/completions")) out.push_back(std::move(r));
      return out;
    };
    const std::size_t before = chats().size();
    const std::string agents_url = "http://127.0.0.1:" + std::to_string(port_) + "/api/agents";
    const auto command = [](const std::string& line) {
      return ModelReply::call("command", Json{{"command", line}}.dump());
    };
    model_.enqueue(command("corvane-ai analyze-image " + picture.string() + " what colour"));
    model_.enqueue(ModelReply::say("Red."));  // the image analysis
    model_.enqueue(command("corvane-ai transcribe " + sound.string()));
    model_.enqueue(command("curl -s -o /dev/null -w 'agents answered %{http_code}' -H \"Authorization: Bearer "
                           "$CORVANE_RUN_TOKEN\" " + agents_url));
    model_.enqueue(ModelReply::say("done"));
    auto reply = call_api("POST", "/api/chat", Json{{"message", "look and listen"}, {"sid", "s_run"}});
    ASSERT_EQ(reply.status, 200) << reply.body << output();
    EXPECT_EQ(Json::parse(reply.body)["response"], "done");
    auto requests = chats();
    ASSERT_EQ(requests.size(), before + 5) << output();
    EXPECT_EQ(model_.http().requests_to("/v1/audio/transcriptions").size(), need_token ? 2u : 1u);
    // What each command printed reaches the model with the next request.
    EXPECT_NE(requests[before + 1].body.find("what colour"), std::string::npos) << requests[before + 1].body;
    EXPECT_NE(requests[before + 2].body.find("Red."), std::string::npos) << requests[before + 2].body;
    EXPECT_EQ(requests[before + 2].body.find("Unauthorized"), std::string::npos) << requests[before + 2].body;
    EXPECT_NE(requests[before + 3].body.find("beep"), std::string::npos) << requests[before + 3].body;
    EXPECT_NE(requests[before + 4].body.find("agents answered 401"), std::string::npos) << requests[before + 4].body;

    // The start's example, run as shown.
    const std::string log = output();
    const auto from = log.rfind("for example: ");
    ASSERT_NE(from, std::string::npos) << log;
    const auto to = log.find(" (README.md shows more)", from);
    ASSERT_NE(to, std::string::npos) << log;
    const std::string example = log.substr(from + 13, to - from - 13);
    model_.set_default_reply(ModelReply::say("hello"));
    platform::ProcessOptions shell;
    shell.argv = {"/bin/bash", "-c", example + " -o /dev/null -w '%{http_code}'"};
    shell.env = {{"HOME", tmp_.path().string()}, {"PATH", "/usr/bin:/bin"}};
    shell.timeout = 120s;  // a safety net only
    auto ran = platform::run_process_sync(shell);
    EXPECT_EQ(ran.out, "200") << example << "\n" << ran.err;
    stop();
  }
}

}  // namespace
}  // namespace corvane::app
