// First-run model wizard: a console dialogue that picks a model provider, its
// address, model and key, tests the connection once, saves the configuration
// and leaves the first-run marker "pwd.txt" in the program folder.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace corvane::platform {
struct HttpRequest;
struct HttpResponse;
}  // namespace corvane::platform

namespace corvane::app {

// The user ended input (or pressed Ctrl+C) at a prompt that needs an answer:
// the process ends with exit status 0 and nothing is saved.
class WizardCancelled : public std::runtime_error {
 public:
  WizardCancelled() : std::runtime_error("setup cancelled") {}
};

// The console as the wizard uses it.
class WizardConsole {
 public:
  virtual ~WizardConsole() = default;
  // Shows `prompt` and reads one line without its line end; nullopt at end of
  // input or when the user interrupted the read.
  virtual std::optional<std::string> read_line(const std::string& prompt) = 0;
  // Like read_line, without echoing what is typed.
  virtual std::optional<std::string> read_secret(const std::string& prompt) = 0;
  // Prints one line.
  virtual void print(const std::string& line) = 0;
};

// Lines from an input stream, output to a stream; no echo control. For tests
// and scripted input.
class StreamWizardConsole final : public WizardConsole {
 public:
  StreamWizardConsole(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  std::optional<std::string> read_line(const std::string& prompt) override;
  std::optional<std::string> read_secret(const std::string& prompt) override;
  void print(const std::string& line) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

// The terminal: reads a file descriptor (standard input by default) byte by
// byte, so piped answers are taken one line at a time. Secrets are read with
// echo off when the input is a terminal. Ctrl+C during a read ends that read
// like end of input.
class TerminalWizardConsole final : public WizardConsole {
 public:
  explicit TerminalWizardConsole(int in_fd = 0, std::FILE* out = stdout) : fd_(in_fd), out_(out) {}
  std::optional<std::string> read_line(const std::string& prompt) override;
  std::optional<std::string> read_secret(const std::string& prompt) override;
  void print(const std::string& line) override;

 private:
  std::optional<std::string> read(const std::string& prompt, bool echo);
  int fd_;
  std::FILE* out_;
};

struct WizardPreset {
  std::string label;
  std::string base_url;
  std::string model;
};

// Public addresses the wizard offers and tests; tests point them at a local server.
struct WizardEndpoints {
  std::vector<WizardPreset> presets{
      {"OpenAI Official", "https://api.openai.com/v1", "gpt-4o"},
      {"Zhipu GLM", "https://open.bigmodel.cn/api/paas/v4", "glm-4-flash"},
      {"DeepSeek", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"Moonshot", "https://api.moonshot.cn/v1", "moonshot-v1-8k"},
  };
  std::string anthropic_messages_url = "https://api.anthropic.com/v1/messages";
  std::string custom_example_url = "https://api.example.com/v1";
};

using WizardHttp = std::function<platform::HttpResponse(platform::HttpRequest)>;

struct WizardOptions {
  WizardConsole* console = nullptr;      // null: the terminal
  core::EnvLookup env;                         // null: the process environment
  std::filesystem::path program_folder;  // where "pwd.txt" goes; empty: the executable's folder
  WizardEndpoints endpoints;
  WizardHttp http;                       // null: the blocking HTTP client
  std::function<std::string()> version;  // null: get_version
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
  // The user asked for the wizard (`--setup`): with a model already
  // configured it says which one and how to change it, and offers to set up
  // another, instead of returning silently as before the console chat.
  bool asked = false;
};

// The wizard. When a model is already configured (see wizard_should_skip) it
// returns at once, or, when the user asked for it, reports that model and
// offers to replace it. Throws WizardCancelled when the user ends input at a
// required prompt; other failures (saving, writing the marker) propagate.
void first_run_setup(core::ConfigManager& config_mgr, const WizardOptions& options = {});

// True when the configuration or the environment already holds a model key,
// the provider is a local Ollama, or a chat has a model to use anyway (a
// keyless custom server, a fallback model of the library).
bool wizard_should_skip(const core::AppConfig& config, const core::EnvLookup& env);

// "custom-" and the model name, "/" as "-", lower case.
std::string custom_model_id(const std::string& model);

// "Corvane setup completed at <local ISO time>\n".
std::string first_run_marker_text(std::chrono::system_clock::time_point now);

}  // namespace corvane::app
