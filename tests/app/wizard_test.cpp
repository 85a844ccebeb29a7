/*
 * Drives the setup wizard with scripted answers and checks what it prints, what it sends to the
 * model server and what it leaves on disk. In the fixture, run() feeds the answers to a stream
 * console, calls first_run_setup and returns the output; saved() and marker() then lead to the
 * files written. Tests change options_ before a run, often to point an address at a fake server on
 * this machine. One configuration manager lives through a whole test, so a model stored by one run
 * can make the next skip unless the test first undoes it. The last three tests work without the
 * fixture: on the text helpers, on the terminal console over a pipe and on the built program.
 */
#include "app/wizard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/utils.hpp"
#include "core/version.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::test::FakeHttpServer;
using corvane::test::FakeModelServer;
using corvane::test::FakeResponse;

// Answers nullopt for every name, so a key set in the environment of the machine running the tests
// cannot make the wizard skip.
core::EnvLookup no_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Gives each test its own temporary folder, holding both the configuration folder and a separate
// program folder. Keeping the two apart lets a test prove which one a file landed in.
class WizardTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so dir_ and program_ already hold their
  // paths here. Only the program folder is created; the configuration folder is left to the code
  // under test.
  WizardTest() {
    core::ConfigManager::Options o;
    o.config_dir = dir_.path() / ".corvane";
    o.env = no_env();
    mgr_ = std::make_unique<core::ConfigManager>(o);
    fs::create_directories(program_);
  }

  // Runs the wizard on the given answers; returns what it printed.
  std::string run(const std::string& answers, bool* cancelled = nullptr) {
    std::istringstream in(answers);
    std::ostringstream out;
    StreamWizardConsole console(in, out);
    // Works on a copy, so the pointer to the local console never stays behind in options_, while
    // the settings a test made there still hold for its next run.
    WizardOptions o = options_;
    o.console = &console;
    // A test that sets its own lookup keeps it; otherwise the real environment is shut out.
    if (!o.env) o.env = no_env();
    o.program_folder = program_;
    o.version = [] { return std::string("1.2.3"); };
    if (cancelled) *cancelled = false;
    try {
      first_run_setup(*mgr_, o);
    } catch (const WizardCancelled&) {
      // A test that passed no flag does not expect a cancellation, so the exception goes on and
      // fails it. With a flag, the text printed up to the cancellation is still returned.
      if (!cancelled) throw;
      *cancelled = true;
    }
    return out.str();
  }

  fs::path marker() const { return dir_.path() / ".corvane" / "pwd.txt"; }

  // Reads the file on disk rather than the manager's memory, so the checks show what was really
  // stored. A missing or unparsable file gives an empty Json instead of an error.
  Json saved() {
    auto text = platform::fs::read_file(mgr_->config_file());
    return text ? platform::json::parse(*text).value_or(Json()) : Json();
  }

  // Must stay the first member: program_ is built from it, and members are destroyed in reverse
  // order, so the manager is gone before the folder object is.
  corvane::test::TempDir dir_;
  fs::path program_ = dir_.path() / "program";
  std::unique_ptr<core::ConfigManager> mgr_;
  WizardOptions options_;
};

// True if some line equals the wanted text or ends with it. For example, the output "  Key:
// done" matches "  done". Text after the wanted part makes it fail, so messages with a variable
// tail are searched by prefix in the tests instead. The size check comes before the subtraction
// because the sizes are unsigned and would wrap around.
bool has_line(const std::string& out, const std::string& line) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // Prompts share a line with the text printed after them.
    if (l == line || (l.size() > line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0)) return true;
  }
  return false;
}

TEST_F(WizardTest, SkipsSilentlyWhenAModelIsConfigured) {
  // Each case sets exactly one source, either a configuration field or one environment variable,
  // so a skip can only come from that source.
  struct Case {
    const char* what;
    std::function<void(core::AppConfig&)> config;
    std::optional<std::string> env_var;
  };
  const std::vector<Case> cases{
      {"api_key", [](core::AppConfig& c) { c.llm.api_key = "sk-1"; }, {}},
      {"anthropic key", [](core::AppConfig& c) { c.llm.anthropic_api_key = "ak-1"; }, {}},
      {"ollama", [](core::AppConfig& c) { c.llm.provider = "ollama"; }, {}},
      {"CORVANE_LLM_API_KEY", [](core::AppConfig&) {}, "CORVANE_LLM_API_KEY"},
      {"CORVANE_ANTHROPIC_API_KEY", [](core::AppConfig&) {}, "CORVANE_ANTHROPIC_API_KEY"},
      {"OPENAI_API_KEY", [](core::AppConfig&) {}, "OPENAI_API_KEY"},
      {"ANTHROPIC_API_KEY", [](core::AppConfig&) {}, "ANTHROPIC_API_KEY"},
      {"keyless custom server",
       [](core::AppConfig& c) {
         // A custom provider with a base URL counts as configured even without a key, since such a
         // server may need none.
         c.llm.provider = "custom";
         c.llm.base_url = "http://127.0.0.1:8000/v1";
       },
       {}},
      {"library fallback",
       [](core::AppConfig& c) {
         // An entry with nothing but an id set is enough for the skip.
         core::ModelEntry m;
         m.id = "m";
         c.models_library.push_back(m);
       },
       {}},
  };
  for (const auto& c : cases) {
    core::AppConfig cfg;
    c.config(cfg);
    std::string var = c.env_var.value_or("");
    // Captures the name by value and knows a key for that one variable only, so a case passes only
    // if the wizard asks for exactly this name.
    core::EnvLookup env = [var](const std::string& name) -> std::optional<std::string> {
      if (name == var) return std::string("key");
      return std::nullopt;
    };
    EXPECT_TRUE(wizard_should_skip(cfg, env)) << c.what;
  }
  // The counterpart to the table: a default configuration and a bare environment must not skip,
  // otherwise the cases above would prove nothing.
  EXPECT_FALSE(wizard_should_skip(core::AppConfig{}, no_env()));
  // An empty variable is no key.
  EXPECT_FALSE(wizard_should_skip(core::AppConfig{}, [](const std::string&) { return std::optional<std::string>(""); }));

  options_.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "OPENAI_API_KEY") return std::string("sk-env");
    return std::nullopt;
  };
  // With no answers at hand, a single question would end in WizardCancelled, which run() passes on
  // here. An empty result therefore means that nothing was asked or printed.
  EXPECT_EQ(run(""), "");
  EXPECT_FALSE(fs::exists(mgr_->config_file()));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(WizardTest, OpenAIPresetIsTestedSavedAndMarked) {
  FakeModelServer srv;
  // Menu numbers start at 1 and the vector at 0, so presets[0] is the entry chosen with "1". The
  // other presets keep their own addresses, as the line for entry 2 below shows.
  options_.endpoints.presets[0].base_url = srv.openai_base_url();
  // The answers in order: provider 1, preset 1, an empty key that is refused, the key on the
  // second try, and the temperature.
  const std::string out = run("1\n1\n\nsk-test\n0.7\n");

  EXPECT_TRUE(has_line(out, "  Corvane  -  LLM API Setup Wizard"));
  EXPECT_TRUE(has_line(out, "  Version: v1.2.3"));
  EXPECT_TRUE(has_line(out, "    1. OpenAI Official (" + srv.openai_base_url() + ")"));
  EXPECT_TRUE(has_line(out, "    2. Zhipu GLM (https://open.bigmodel.cn/api/paas/v4)"));
  EXPECT_TRUE(has_line(out, "    5. Custom Base URL"));
  EXPECT_TRUE(has_line(out, "  API Key cannot be empty!"));
  EXPECT_TRUE(has_line(out, "  Connection successful!"));
  EXPECT_TRUE(has_line(out, "  Configuration saved!"));
  EXPECT_TRUE(has_line(out, "  Config file: " + mgr_->config_file().string()));
  EXPECT_EQ(out.find("sk-test"), std::string::npos) << "the key is never echoed";

  // Exactly one request: the refused empty key must not have caused a connection test of its own.
  ASSERT_EQ(srv.request_count(), 1u);
  auto req = srv.last_request();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.json(), Json::parse(R"({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}], "max_tokens": 5})"));

  Json llm = saved()["llm"];
  EXPECT_EQ(llm["provider"], "openai");
  EXPECT_EQ(llm["api_key"], "sk-test");
  EXPECT_EQ(llm["base_url"], srv.openai_base_url());
  EXPECT_EQ(llm["model"], "gpt-4o");
  EXPECT_EQ(llm["temperature"], 0.7);

  // The marker is this user's, beside the configuration; the shared program folder stays clean.
  auto text = platform::fs::read_file(marker());
  ASSERT_TRUE(text);
  // rfind with position 0 looks only at the start of the text, so this is a "starts with" check.
  // The time that follows differs on each run and is not compared.
  EXPECT_EQ(text->rfind("Corvane setup completed at ", 0), 0u);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_FALSE(fs::exists(program_ / "pwd.txt"));
  // The summary names the time zone that logs and timers use.
  EXPECT_TRUE(has_line(out, "  Time zone: " + mgr_->config_ptr()->timezone +
                                " (\"timezone\" in the config file; logs, reminders and timers use it)"));
}

TEST_F(WizardTest, CustomBaseUrlTemplateAndBadTemperature) {
  FakeModelServer srv;
  // Preset 9 is refused and asked again, then 5 takes the typed URL. Its three trailing slashes
  // must be gone in the saved value, and "warm", which is no number, becomes the temperature 0.1.
  const std::string out = run("1\n9\n5\n" + srv.openai_base_url() + "///\n\nsk-x\nwarm\n");
  EXPECT_TRUE(has_line(out, "  Invalid selection"));
  Json llm = saved()["llm"];
  EXPECT_EQ(llm["base_url"], srv.openai_base_url());
  EXPECT_EQ(llm["model"], "gpt-4o");
  EXPECT_EQ(llm["temperature"], 0.1);
}

TEST_F(WizardTest, ErrorStatusesAndUnreachableServersStillSave) {
  FakeModelServer srv;
  srv.enqueue(corvane::test::ModelReply::fail(401, "bad key"));
  options_.endpoints.presets[0].base_url = srv.openai_base_url();
  // The final empty line answers the temperature question. The 401 only leads to a hint: the key
  // the server refused is saved all the same.
  std::string out = run("1\n1\nsk-bad\n\n");
  EXPECT_TRUE(has_line(out, "  API returned 401, please check if Key and URL are correct"));
  EXPECT_TRUE(has_line(out, "  (Configuration saved; run " + core::program_command() + " --setup again or edit the config file to change it)"));
  EXPECT_EQ(saved()["llm"]["api_key"], "sk-bad");

  // Nothing listens on a port of a stopped server.
  std::string dead;
  {
    // The server lives only in this block. Once it is destroyed its address is still well formed
    // but refuses connections, which gives a transport error rather than an HTTP status.
    FakeHttpServer tmp;
    tmp.start();
    dead = tmp.base_url();
  }
  // The first run left its key in the manager. Without clearing it the wizard would take the model
  // as configured and skip, and the output would be empty.
  mgr_->config().llm.api_key.clear();
  options_.endpoints.presets[0].base_url = dead + "/v1";
  out = run("1\n1\nsk-2\n\n");
  EXPECT_TRUE(has_line(out, "  (Configuration saved; run " + core::program_command() + " --setup again or edit the config file to change it)"));
  bool found = false;
  std::istringstream lines(out);
  // Compares only the start of each line, because the reason after the colon comes from the
  // network layer and may vary.
  for (std::string l; std::getline(lines, l);) found = found || l.rfind("  Connection test failed: ", 0) == 0;
  EXPECT_TRUE(found) << out;
}

TEST_F(WizardTest, InvalidMenuChoiceThenAnthropic) {
  FakeModelServer srv;
  options_.endpoints.anthropic_messages_url = srv.base_url() + "/v1/messages";
  // A leftover from another provider. The wizard has to overwrite it, or the new key would be used
  // with the old address.
  mgr_->config().llm.base_url = "https://keep.example/v1";
  // 7 is refused, 2 picks Anthropic, then come the key and an empty line that accepts the default
  // model.
  const std::string out = run("7\n2\nak-secret\n\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') > 0, true);
  std::size_t invalid = 0;
  // Counts the refusals. Exactly one shows that 7 was rejected and that the 2 after it was
  // accepted at the repeated prompt.
  for (std::size_t p = out.find("Invalid selection, please enter 1/2/3/4"); p != std::string::npos;
       p = out.find("Invalid selection, please enter 1/2/3/4", p + 1))
    ++invalid;
  EXPECT_EQ(invalid, 1u);
  EXPECT_TRUE(has_line(out, "  -- Anthropic Claude Setup --"));
  EXPECT_TRUE(has_line(out, "  Available models: claude-sonnet-4-20250514 / claude-opus-4-20250514"));
  EXPECT_TRUE(has_line(out, "  Connection successful!"));

  auto req = srv.last_request();
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "ak-secret");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.json()["model"], "claude-sonnet-4-20250514");

  Json llm = saved()["llm"];
  EXPECT_EQ(llm["provider"], "anthropic");
  EXPECT_EQ(llm["anthropic_api_key"], "ak-secret");
  EXPECT_EQ(llm["model"], "claude-sonnet-4-20250514");
  // The chats go to the address the test reached, not to one left from another provider.
  EXPECT_EQ(llm["base_url"], srv.base_url());
}

TEST_F(WizardTest, OllamaDefaultsAndModelList) {
  // Empty answers: the local defaults; the test request is answered by a stub.
  std::vector<std::string> urls;
  // Stands in for the HTTP client and records each URL, so the default address can be checked
  // without a server on the standard local port.
  options_.http = [&](platform::HttpRequest req) {
    urls.push_back(req.url);
    platform::HttpResponse r;
    r.status = 200;
    r.body = R"({"models": []})";
    return r;
  };
  std::string out = run("3\n\n\n");
  Json llm = saved()["llm"];
  EXPECT_EQ(llm["provider"], "ollama");
  EXPECT_EQ(llm["base_url"], "http://localhost:11434");
  EXPECT_EQ(llm["ollama_base_url"], "http://localhost:11434");
  EXPECT_EQ(llm["model"], "llama3");
  EXPECT_EQ(llm["ollama_model"], "llama3");
  // Comparing the whole vector checks the number of requests too: one, to the model list.
  EXPECT_EQ(urls, std::vector<std::string>{"http://localhost:11434/api/tags"});
  EXPECT_TRUE(has_line(out, "  Connection successful! Available models: (None)"));

  // Pairs a server answer with the start of the line it must lead to. The third case is a body
  // that is not JSON, where the text after the colon is the parser's and is left open.
  struct Case {
    FakeResponse answer;
    std::string line;
  };
  const std::vector<Case> cases{
      {FakeResponse::json(Json::parse(R"({"models": [{"name": "llama3"}, {"name": "qwen2"}]})")),
       "  Connection successful! Available models: llama3, qwen2"},
      {FakeResponse::text("down", 503), "  Cannot connect to Ollama, please confirm Ollama is running"},
      {FakeResponse::text("<html>"), "  Connection test failed: "},
  };
  // Goes back to the real client, which the fake servers below need. It also drops the stub, which
  // refers to the local urls.
  options_.http = nullptr;
  for (const auto& c : cases) {
    FakeHttpServer srv;
    srv.route("GET", "/api/tags", c.answer);
    srv.start();
    mgr_->config().llm.provider = "openai";  // so the wizard runs again
    out = run("3\n" + srv.base_url() + "\nqwen2\n");
    bool found = false;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) found = found || l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found) << c.line << "\n" << out;
    // Holds for the failing answers as well: the address is saved whatever the connection test
    // says.
    EXPECT_EQ(saved()["llm"]["ollama_base_url"], srv.base_url());
  }
}

TEST_F(WizardTest, CustomModelGoesIntoTheLibraryOnce) {
  FakeModelServer srv;
  // In order: provider 4, an empty name, an empty URL that is refused, the URL with a slash to
  // strip, an empty model that is refused, the model, and an empty key, which is allowed here. The
  // empty name becomes "Custom" in the library entry.
  const std::string answers = "4\n\n\n" + srv.openai_base_url() + "/\n\nmeta/Llama-3\n\n";
  std::string out = run(answers);
  EXPECT_TRUE(has_line(out, "  Base URL cannot be empty!"));
  EXPECT_TRUE(has_line(out, "  Model name cannot be empty!"));
  EXPECT_TRUE(has_line(out, "  Connection successful!"));
  EXPECT_FALSE(srv.last_request().header("Authorization")) << "no key entered, none sent";

  Json doc = saved();
  EXPECT_EQ(doc["llm"]["provider"], "custom");
  EXPECT_EQ(doc["llm"]["base_url"], srv.openai_base_url());
  ASSERT_EQ(doc["models_library"].size(), 1u);
  const Json& entry = doc["models_library"][0];
  // The id is the lowercased form with the slash replaced, while the model field keeps its
  // spelling, since that is the name the server knows.
  EXPECT_EQ(entry["id"], "custom-meta-llama-3");
  EXPECT_EQ(entry["name"], "Custom - meta/Llama-3");
  EXPECT_EQ(entry["provider"], "custom");
  EXPECT_EQ(entry["model"], "meta/Llama-3");
  EXPECT_EQ(entry["max_tokens"], 4096);
  EXPECT_EQ(entry["temperature"], 0.1);
  EXPECT_EQ(entry["enabled"], true);

  // Without a key the wizard runs again; the same model adds no second entry,
  // and the first-run marker stays as it was.
  platform::fs::atomic_write(marker(), "first\n");
  out = run("4\nMirror\n" + srv.openai_base_url() + "\nmeta/Llama-3\n\n");
  doc = saved();
  ASSERT_EQ(doc["models_library"].size(), 1u);
  EXPECT_EQ(doc["models_library"][0]["name"], "Custom - meta/Llama-3");
  EXPECT_EQ(platform::fs::read_file(marker()), "first\n");
}

TEST_F(WizardTest, CustomErrorStatusWording) {
  FakeModelServer srv;
  srv.enqueue(corvane::test::ModelReply::fail(404, "no such model"));
  // The custom path has its own wording for an error status: it names the base URL and the model,
  // where the preset path speaks of the key and URL.
  std::string out = run("4\nX\n" + srv.openai_base_url() + "\nm1\nkey-1\n");
  EXPECT_TRUE(has_line(out, "  Connection failed (HTTP 404), please check Base URL and model name"));
  EXPECT_EQ(srv.last_request().header("Authorization"), "Bearer key-1");
}

TEST_F(WizardTest, EndOfInputCancelsWithoutSaving) {
  bool cancelled = false;
  std::string out = run("", &cancelled);
  EXPECT_TRUE(cancelled);
  // The first line break closes the open prompt, as no typed Enter did so; the second leaves an
  // empty line before the message.
  EXPECT_NE(out.find("  Please select [1/2/3/4]: \n\n  Setup cancelled. You can run it again with: " + core::program_command() + " --setup\n"), std::string::npos) << out;

  // Ended at a later question, it says so as well.
  for (const char* answers : {"1\n", "1\n1\n", "2\n", "4\nname\n", "4\nname\nhttp://127.0.0.1:9/v1\n", "3\n"}) {
    out = run(answers, &cancelled);
    EXPECT_TRUE(cancelled) << answers;
    EXPECT_NE(out.find("\n\n  Setup cancelled. You can run it again with: " + core::program_command() + " --setup\n"),
              std::string::npos)
        << answers << out;
  }
  EXPECT_FALSE(fs::exists(mgr_->config_file()));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(WizardTest, AskedWithAModelConfiguredReportsItAndOffersAnother) {
  FakeModelServer srv;
  // With asked set, a configured model is reported instead of skipped in silence.
  options_.asked = true;
  mgr_->config().llm.api_key = "sk-old";
  mgr_->config().llm.model = "gpt-4o";
  options_.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "CORVANE_LLM_MODEL") return std::string("gpt-4o");
    return std::nullopt;
  };
  // The end of input counts as "no" at this question and not as a cancellation: run() gets no flag
  // here, so a WizardCancelled would fail the test.
  for (const char* answers : {"", "n\n", "no\n"}) {
    const std::string out = run(answers);
    EXPECT_TRUE(has_line(out, "  A model is already configured:")) << out;
    EXPECT_TRUE(has_line(out, "    Model: openai/gpt-4o")) << out;
    EXPECT_TRUE(has_line(out, "    Key: set")) << out;
    EXPECT_TRUE(has_line(out, "    From the environment: CORVANE_LLM_MODEL (these override the config file)")) << out;
    EXPECT_TRUE(has_line(out, "  Nothing changed.")) << out;
    EXPECT_EQ(out.find("sk-old"), std::string::npos) << "the key is never shown";
    EXPECT_EQ(out.find("No model is configured yet"), std::string::npos) << out;
  }
  EXPECT_EQ(srv.request_count(), 0u);
  // The key and model above were set in the manager's memory only, so a file found here could only
  // come from the wizard.
  EXPECT_FALSE(fs::exists(mgr_->config_file()));

  // "y": the wizard runs and replaces the model.
  options_.endpoints.anthropic_messages_url = srv.base_url() + "/v1/messages";
  const std::string out = run("y\n2\nak-new\n\n");
  EXPECT_TRUE(has_line(out, "  Connection successful!")) << out;
  Json llm = saved()["llm"];
  EXPECT_EQ(llm["provider"], "anthropic");
  EXPECT_EQ(llm["anthropic_api_key"], "ak-new");

  // Not asked (before the console chat), a configured model skips silently.
  options_.asked = false;
  EXPECT_EQ(run(""), "");
}

// Checks the text helpers directly, with a fixed time so that the results do not depend on the
// clock.
TEST(WizardHelpers, MarkerTextAndModelIds) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1735689600));
  // Stamped in the configured zone, with its offset.
  const std::string whole = first_run_marker_text(t);
  EXPECT_EQ(whole, "Corvane setup completed at " + core::timestamp_at(t) + "\n");
  // A whole second is written without a fraction, whereas 1500 microseconds more give ".001500",
  // padded to six digits.
  EXPECT_EQ(whole.find('.'), std::string::npos) << whole;
  const std::string fraction = first_run_marker_text(t + microseconds(1500));
  EXPECT_NE(fraction.find(".001500"), std::string::npos) << fraction;

  EXPECT_EQ(custom_model_id("meta/Llama-3"), "custom-meta-llama-3");
  // Each slash turns into a dash, not just the first one.
  EXPECT_EQ(custom_model_id("Org/Sub/Model"), "custom-org-sub-model");
}

// The terminal console over a pipe: one line per prompt, secrets too.
TEST(TerminalWizardConsole, ReadsPipedLinesOneByOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Three kinds of line end: a plain newline, a carriage return with newline, whose "\r" must not
  // become part of the secret, and none at all. The text is short enough for the pipe to hold it
  // before anyone reads.
  const std::string input = "first\nsecret\r\nlast-without-newline";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end lets the reader see the end of input. Left open, the unfinished last
  // line and the read after it would wait forever.
  close(fds[1]);
  std::FILE* out = std::tmpfile();
  {
    TerminalWizardConsole console(fds[0], out);
    EXPECT_EQ(console.read_line("  A: "), "first");
    EXPECT_EQ(console.read_secret("  Key: "), "secret");
    EXPECT_EQ(console.read_line("  B: "), "last-without-newline");
    EXPECT_EQ(console.read_line("  C: "), std::nullopt);
    console.print("done");
  }
  // The descriptor and the stream are closed by the test, and only after the console that uses
  // them is gone.
  close(fds[0]);
  std::rewind(out);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  // The prompts follow one another on one line: nothing read from the pipe is echoed, and the only
  // newline comes with "done".
  EXPECT_EQ(std::string(buf, n), "  A:   Key:   B:   C: done\n");
}

// The built program with answers on a pipe: `corvane --setup` against the fake server.
TEST(WizardProgram, PipedSetupSavesModelAndMarkerOnce) {
  const fs::path built = core::program_dir() / "corvane";
  if (!fs::exists(built)) GTEST_SKIP() << "corvane is not built beside the tests";
  corvane::test::TempDir dir;
  // A copy in a folder of this test: nothing may land beside the program.
  const fs::path program = dir.path() / "bin" / "corvane";
  fs::create_directories(program.parent_path());
  // The copy keeps the file's permissions, so it can be executed.
  fs::copy_file(built, program);
  FakeModelServer srv;

  // Both runs share the same HOME and the same answers, so the second finds the configuration the
  // first one wrote.
  auto run = [&] {
    platform::ProcessOptions opts;
    opts.argv = {program.string(), "--setup"};
    opts.env = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
    opts.stdin_data = "4\nLocal\n" + srv.openai_base_url() + "\nmeta/Llama-3\n\n";
    opts.timeout = std::chrono::seconds(300);  // a safety net only: a busy machine may be slow
    return platform::run_process_sync(opts);
  };
  // The answers pick provider 4, the name, the URL and the model, and leave the key empty.
  auto first = run();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("  Connection successful!"), std::string::npos) << first.out;
  EXPECT_TRUE(fs::exists(dir.path() / ".corvane" / "pwd.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "pwd.txt"));
  // Asked again, it says what is configured and how to change it; the piped
  // answers are no "yes", so nothing changes.
  auto second = run();
  // Declining the change is a normal outcome, so the exit code is 0 even though the answers were
  // meant for other questions.
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("  A model is already configured:"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("    Model: custom/meta/Llama-3"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("PUT /api/llm"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("  Nothing changed."), std::string::npos) << second.out;

  auto text = platform::fs::read_file(dir.path() / ".corvane" / "config.json");
  ASSERT_TRUE(text);
  Json doc = platform::json::parse(*text).value_or(Json());
  EXPECT_EQ(doc["llm"]["model"], "meta/Llama-3");
  ASSERT_EQ(doc["models_library"].size(), 1u);
  EXPECT_EQ(doc["models_library"][0]["id"], "custom-meta-llama-3");
  // The one request is the connection test of the first run; the second only reports and sends
  // nothing.
  EXPECT_EQ(srv.request_count(), 1u);
}

}  // namespace
}  // namespace corvane::app
