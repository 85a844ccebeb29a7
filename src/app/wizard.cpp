/*
 * Leads a user at a console through choosing a language model API, tests it with one request and
 * saves the answers. first_run_setup() decides whether there is anything to do, then hands a
 * console and the configuration manager to a Wizard, which either runs the questions or first
 * reports the model already in use. Each provider's set-up step asks its cancelling questions
 * before it writes to the in-memory configuration, then tries the connection; run() saves
 * afterwards even when that test fails. End of input travels up as an empty optional, and where an
 * answer is required it becomes a WizardCancelled exception. The terminal console changes signal
 * handling and echo for the length of one prompt and puts both back.
 */
#include "app/wizard.hpp"

#include "app/service_claim.hpp"
#include "core/setup_marker.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "core/model_hint.hpp"
#include "core/version.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::app {

namespace fs = std::filesystem;
namespace text = platform::text;

// ---- consoles -------------------------------------------------------------------

std::optional<std::string> StreamWizardConsole::read_line(const std::string& prompt) {
  // The prompt has no line end, so without the flush it could stay in the buffer while the read
  // below waits.
  out_ << prompt << std::flush;
  std::string line;
  // getline fails when it finds nothing before the end of input. A bare Enter gives an empty
  // string instead, and callers treat the two differently: one can cancel, the other takes a
  // default or asks again.
  if (!std::getline(in_, line)) return std::nullopt;
  // Input with CR LF line ends would otherwise leave the CR on the answer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A stream has no echo to switch off, so this reads like a plain line. The line end is written
// even when input has ended.
std::optional<std::string> StreamWizardConsole::read_secret(const std::string& prompt) {
  auto line = read_line(prompt);
  out_ << "\n" << std::flush;  // the typed line end is not echoed either
  return line;
}

void StreamWizardConsole::print(const std::string& line) { out_ << line << "\n" << std::flush; }

namespace {

// No owner: set by a signal handler, which can reach nothing else.
volatile std::sig_atomic_t g_interrupted = 0;
// Setting a sig_atomic_t flag is among the few things a signal handler may do; the read loop
// notices it and does the rest.
void on_interrupt(int) { g_interrupted = 1; }

// Lets Ctrl+C end a blocking read (no SA_RESTART) instead of the process, for
// the time of one prompt.
class InterruptScope {
 public:
  // The flag is cleared before the handler goes in, so a Ctrl+C left over from an earlier prompt
  // does not end this one.
  InterruptScope() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    installed_ = sigaction(SIGINT, &sa, &old_) == 0;
  }
  ~InterruptScope() {
    // old_ holds the previous action only if the first sigaction() succeeded; putting it back
    // otherwise would replace the process's real handling with zeros.
    if (installed_) sigaction(SIGINT, &old_, nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

// Switches terminal echo off for its lifetime. When the descriptor is no terminal, such as a pipe,
// it changes nothing, active() stays false and the input can still be read.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // ECHO alone is cleared. Line editing and the Ctrl+C signal stay as the terminal had them.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away input typed but not yet read, so keys pressed before the prompt
    // do not become part of the secret.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

// Gives one line without its end, or nullopt on end of input, interrupt or error. Both public
// readers come through here and differ only in echo.
std::optional<std::string> TerminalWizardConsole::read(const std::string& prompt, bool echo) {
  std::fputs(prompt.c_str(), out_);
  std::fflush(out_);
  // Must be declared before the echo guard: Ctrl+C is then caught before echo goes off, and still
  // caught while the guard, destroyed first, turns it on again. In the other order a Ctrl+C could
  // kill the process and leave the terminal silent.
  InterruptScope interrupt;
  std::optional<EchoOff> quiet;
  if (!echo) quiet.emplace(fd_);
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    // One byte at a time, so nothing beyond the line end is taken. With "1\n2\n" piped in, the
    // first prompt gets "1" and the "2" is still there for the next.
    ssize_t n = ::read(fd_, &c, 1);
    if (n == 1) {
      got_any = true;
      if (c == '\n') break;
      line += c;
      continue;
    }
    // Another signal, such as a window resize, merely interrupts the read and it is tried again;
    // after Ctrl+C the flag is set and the loop gives up.
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    // End of input, an interrupt or a read error: no answer.
    if (n == 0 && got_any) break;  // last line without a line end
    // The user's Enter was not shown while echo was off, so the line end is written here to keep
    // later output off the prompt's line. With echo on, the terminal has shown it already.
    if (quiet && quiet->active()) {
      std::fputs("\n", out_);
      std::fflush(out_);
    }
    return std::nullopt;
  }
  if (quiet && quiet->active()) {
    std::fputs("\n", out_);
    std::fflush(out_);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> TerminalWizardConsole::read_line(const std::string& prompt) { return read(prompt, true); }

std::optional<std::string> TerminalWizardConsole::read_secret(const std::string& prompt) { return read(prompt, false); }

void TerminalWizardConsole::print(const std::string& line) {
  std::fputs(line.c_str(), out_);
  std::fputs("\n", out_);
  std::fflush(out_);
}

// ---- helpers ----------------------------------------------------------------------

bool wizard_should_skip(const core::AppConfig& config, const core::EnvLookup& env) {
  // A key in either field counts, whichever provider is selected.
  if (!config.llm.api_key.empty() || !config.llm.anthropic_api_key.empty()) return true;
  // Ollama needs no key, so choosing it is enough.
  if (config.llm.provider == "ollama") return true;
  for (const char* name : {"CORVANE_LLM_API_KEY", "CORVANE_ANTHROPIC_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) {
    auto v = env ? env(name) : std::nullopt;
    // A variable that is set but empty counts as not set.
    if (v && !v->empty()) return true;
  }
  // Calling an empty std::function throws, so a missing lookup is replaced by one that finds
  // nothing.
  const core::EnvLookup lookup =
      env ? env : core::EnvLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  return core::model_configured(config, lookup);
}

// Builds the library id from the model name: "Qwen/Qwen2-7B" becomes "custom-qwen-qwen2-7b". Names
// that differ only in case, or in "/" against "-", share an id, and setup_custom() then adds no
// second entry.
std::string custom_model_id(const std::string& model) {
  return "custom-" + text::lower(text::replace_all(model, "/", "-"));
}

std::string first_run_marker_text(std::chrono::system_clock::time_point now) {
  return core::setup_marker_text(now);
}

namespace {

// Printed after a failed test, a little before the save itself: run() calls save() once the set-up
// step returns, whatever the test gave.
std::string config_saved_note() {
  return "  (Configuration saved; run " + core::program_command() +
         " --setup again or edit the config file to change it)";
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Accepts a string only as a whole: "0.7" gives 0.7, while "0.7x" and an empty string give
// nothing. errno is cleared first because strtod() sets it on a range error but does not reset it
// on success.
std::optional<double> parse_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// Keeps references to the manager, the options and the console, so these must outlive it. The
// lookup is held by value and may be empty; the methods test it before calling it.
class Wizard {
 public:
  Wizard(core::ConfigManager& mgr, const WizardOptions& options, WizardConsole& console, core::EnvLookup env)
      : mgr_(mgr), opt_(options), con_(console), env_(std::move(env)) {}

  // `replacing`: a model is configured and the user chose to set up another.
  void run(bool replacing = false) {
    // When replacing, report_configured() has printed the banner already and the statement that no
    // model is configured would be untrue.
    if (!replacing) {
      banner();
      say("  No model is configured yet. Corvane needs a large");
      say("  language model API to work.");
      blank();
    }
    say("  Supported providers:");
    say("    1. OpenAI / Compatible API (Recommended)");
    say("    2. Anthropic (Claude)");
    say("    3. Ollama (Local model, no API Key required)");
    say("    4. Custom (Any OpenAI-compatible API)");
    blank();

    std::string choice;
    for (;;) {
      auto answer = ask("  Please select [1/2/3/4]: ");
      // cancelled() throws and does not return, so the dereference below has a value.
      if (!answer) cancelled();
      if (*answer == "1" || *answer == "2" || *answer == "3" || *answer == "4") {
        choice = *answer;
        break;
      }
      say("  Invalid selection, please enter 1/2/3/4");
    }

    if (choice == "1") setup_openai_compatible();
    else if (choice == "2") setup_anthropic();
    else if (choice == "3") setup_ollama();
    else setup_custom();

    // Comes before the save so that the new model and a switched-off mark reach the file together.
    // If input has ended by now, the mark stays and the set-up is still saved.
    offer_to_unshadow(true);
    mgr_.save();
    // The marker is this user's: it lives beside the configuration, not in the shared program folder.
    if (!core::setup_marker_exists(mgr_.config_dir(), program_folder()))
      core::write_setup_marker(mgr_.config_dir(), opt_.now ? opt_.now() : std::chrono::system_clock::now());
    blank();
    say("  Configuration saved!");
    say("  Config file: " + mgr_.config_file().string());
    say("  Time zone: " + mgr_.config_ptr()->timezone + " (\"timezone\" in the config file; logs, reminders and "
        "timers use it)");
    tell_running_service();
    blank();
  }

  // What `--setup` says when a model is configured: which one, where it comes
  // from, and the ways to change it; then it offers the wizard.
  void report_configured() {
    const core::AppConfig& cfg = *mgr_.config_ptr();
    banner();
    say("  A model is already configured:");
    const std::string label = core::configured_model_label(cfg, env_);
    // Null when no library entry answers as the global fallback; the llm section is then what gets
    // described.
    const core::ModelEntry* shadow = core::global_fallback_entry(cfg);
    if (shadow) {
      // Chats take the library's global fallback before the `llm` section:
      // name what they really use, then what the section holds.
      say("    Model: " + label + " (model library entry '" + shadow->id + "', the global fallback: chats use it)");
      say("    Address: " + (shadow->base_url.empty() ? std::string("(the provider's default)") : shadow->base_url));
      say(std::string("    Key: ") + (shadow->api_key.empty() ? "none" : "set"));
      if (auto g = core::global_model(cfg, env_))
        say("    Not used while that entry is the fallback: the llm section's " + g->provider + "/" + g->model +
            (g->base_url.empty() ? std::string() : " at " + g->base_url));
    } else if (label != "none") {
      say("    Model: " + label);
      if (auto g = core::global_model(cfg, env_)) {
        // For Anthropic, a base_url still holding the default OpenAI address is reported as "the
        // Anthropic API" instead of showing that address. Other providers show theirs as it
        // stands.
        if (g->provider == "ollama")
          say("    Address: " + g->base_url + " (a local Ollama; no key needed)");
        else if (g->provider == "anthropic")
          say("    Address: " + (g->base_url == core::kDefaultOpenAIBaseUrl ? std::string("the Anthropic API")
                                                                           : g->base_url));
        else
          say("    Address: " + g->base_url);
        say(std::string("    Key: ") + (g->api_key.empty() ? "none" : "set"));
      }
    } else {
      say("    Model: " + cfg.llm.provider + "/" + cfg.llm.model +
          " (its key is missing: chats are refused until one is set)");
    }
    std::vector<std::string> from_env;
    for (const char* name : {"CORVANE_LLM_PROVIDER", "CORVANE_LLM_API_KEY", "CORVANE_LLM_BASE_URL", "CORVANE_LLM_MODEL",
                             "CORVANE_ANTHROPIC_API_KEY", "CORVANE_OLLAMA_BASE_URL", "CORVANE_OLLAMA_MODEL",
                             "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) {
      auto v = env_ ? env_(name) : std::nullopt;
      // Just the names are gathered for display, since several of these variables hold keys.
      if (v && !v->empty()) from_env.push_back(name);
    }
    if (!from_env.empty())
      say("    From the environment: " + text::join(from_env, ", ") + " (these override the config file)");
    say("  Config file: " + mgr_.config_file().string());
    blank();
    say("  To change it: answer y below, edit the config file, or send PUT /api/llm to the");
    say("  running service (no restart needed).");
    blank();
    // Nothing is cancelled here: end of input reads as an empty answer, which means no, and the
    // configuration stays as it was.
    auto answer = ask("  Set up a different model now? [y/N]: ");
    const std::string yes = text::lower(answer.value_or(""));
    if (yes != "y" && yes != "yes") {
      // Offered to a user who declined the wizard, and only if the llm section yields a model that
      // chats could use once the mark is gone.
      if (shadow && core::global_model(cfg, env_) && offer_to_unshadow(false)) {
        // run() is not reached on this path, so the changed mark has to be saved here.
        mgr_.save();
        say("  Configuration saved: chats now use " + core::configured_model_label(*mgr_.config_ptr(), env_) + ".");
        tell_running_service();
        return;
      }
      say("  Nothing changed.");
      return;
    }
    if (!from_env.empty())
      say("  Note: the environment variables above still override what you choose here.");
    // run() saves and tells the running service itself, so nothing is left to do after it.
    run(true);
  }

  // When library entries marked as the global fallback would answer chats in
  // place of the `llm` section, names them and offers to switch the mark off
  // (`default_yes`: right after a set-up, whose model the user wants used).
  // True when it was switched off.
  bool offer_to_unshadow(bool default_yes) {
    // The pointers gathered below point into models_library, so no entry may be added or removed
    // until the marks have been changed.
    core::AppConfig& cfg = mgr_.config();
    std::vector<core::ModelEntry*> shadows;
    for (auto& m : cfg.models_library)
      if (m.enabled && m.is_global_fallback) shadows.push_back(&m);
    if (shadows.empty()) return false;
    std::vector<std::string> names;
    for (const auto* m : shadows) names.push_back("'" + m->id + "'");
    blank();
    say("  The model library entry " + text::join(names, ", ") + " is marked as the global fallback: chats of");
    say("  agents without a model of their own use it, not the llm section" +
        std::string(default_yes ? " set up here." : "."));
    auto answer = ask(default_yes ? "  Switch that mark off so chats use the llm section? [Y/n]: "
                                  : "  Switch that mark off so chats use the llm section? [y/N]: ");
    const std::string a = text::lower(answer.value_or(""));
    // An Enter gives an empty string, which takes the default: yes after a set-up, no otherwise.
    // End of input also gives an empty string, so the test of `answer` is what keeps it from
    // counting as a yes. Unclear text such as "maybe" follows the default too.
    const bool yes = default_yes ? (answer && a != "n" && a != "no") : (a == "y" || a == "yes");
    if (!yes) {
      say("  The mark stays: chats keep using " + names.front() + ".");
      return false;
    }
    // Clears the mark on every entry found, as another marked entry could otherwise take over as
    // fallback. This changes memory only; the callers save.
    for (auto* m : shadows) m->is_global_fallback = false;
    say("  Switched off: chats now use the llm section.");
    return true;
  }

  void setup_openai_compatible() {
    const auto& presets = opt_.endpoints.presets;
    blank();
    say("  -- OpenAI / Compatible API Setup --");
    blank();
    say("  Preset templates:");
    for (std::size_t i = 0; i < presets.size(); ++i)
      say("    " + std::to_string(i + 1) + ". " + presets[i].label + " (" + presets[i].base_url + ")");
    // The custom choice is numbered after the last preset: with three presets it is 4 and the menu
    // reads [1/2/3/4]. With none it is 1.
    const std::string custom_choice = std::to_string(presets.size() + 1);
    say("    " + custom_choice + ". Custom Base URL");
    blank();

    std::string menu = "  Select template [";
    for (std::size_t i = 1; i <= presets.size() + 1; ++i) menu += (i > 1 ? "/" : "") + std::to_string(i);
    menu += "]: ";

    std::string base_url, model;
    for (;;) {
      std::string answer = required(ask(menu));
      if (answer == custom_choice) {
        base_url = strip_trailing_slashes(required(ask("  Base URL: ")));
        model = required(ask("  Model name (e.g. gpt-4o): "));
        if (model.empty()) model = "gpt-4o";
        break;
      }
      bool picked = false;
      for (std::size_t i = 0; i < presets.size(); ++i) {
        // Numbers are compared as text, so "01" does not select the first preset.
        if (answer == std::to_string(i + 1)) {
          base_url = presets[i].base_url;
          model = presets[i].model;
          picked = true;
        }
      }
      if (picked) break;
      say("  Invalid selection");
    }

    std::string key = ask_key("  API Key: ");
    blank();
    double temperature = 0.1;
    // Optional, so end of input does not cancel: that, a bare Enter and text that is not a number
    // all keep 0.1 without asking again.
    if (auto t = ask("  Temperature (default 0.1, press Enter to skip): ")) {
      if (auto v = parse_number(*t)) temperature = *v;
    }

    // The configuration is first touched here, after the last question that can cancel, so a
    // cancelled set-up leaves it unchanged.
    core::LLMConfig& llm = mgr_.config().llm;
    llm.provider = "openai";
    llm.api_key = key;
    llm.base_url = base_url;
    llm.model = model;
    llm.temperature = temperature;

    verify_openai_style(base_url, model, key, true, ", please check if Key and URL are correct", false);
  }

  void setup_anthropic() {
    blank();
    say("  -- Anthropic Claude Setup --");
    blank();
    std::string key = ask_key("  Anthropic API Key: ");
    blank();
    say("  Available models: claude-sonnet-4-20250514 / claude-opus-4-20250514");
    // Not passed through required(): end of input picks the default model just as Enter does.
    std::string model = ask("  Model (default claude-sonnet-4-20250514): ").value_or("");
    if (model.empty()) model = "claude-sonnet-4-20250514";

    core::LLMConfig& llm = mgr_.config().llm;
    llm.provider = "anthropic";
    // The Anthropic key has a field of its own; whatever llm.api_key held is left there.
    llm.anthropic_api_key = key;
    llm.model = model;
    // The chats go where the test goes: an address left from another
    // provider would receive the Anthropic key.
    llm.base_url = anthropic_base(opt_.endpoints.anthropic_messages_url);
    say("  Chats go to the Anthropic API at " + llm.base_url + " (to use a proxy, set llm.base_url in the");
    say("  config file or send PUT /api/llm with base_url)");

    blank();
    say("  Verifying connection...");
    platform::HttpRequest req;
    req.method = "POST";
    req.url = opt_.endpoints.anthropic_messages_url;
    req.set_json(test_body(model));
    // This API takes the key in x-api-key and wants a version header, unlike the Bearer form in
    // verify_openai_style(), so the request is built separately.
    req.set_header("x-api-key", key);
    req.set_header("anthropic-version", "2023-06-01");
    req.set_header("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(15);
    auto resp = send(std::move(req));
    // An error with status 0 means no HTTP answer came at all. If a status did arrive, it decides
    // the message even when an error text is present.
    if (!resp.error.empty() && resp.status == 0) {
      failed(resp.error);
    } else if (resp.status == 200) {
      say("  Connection successful!");
    } else {
      say("  API returned " + std::to_string(resp.status) + ", please check if Key is correct");
      say(config_saved_note());
    }
  }

  void setup_ollama() {
    blank();
    say("  -- Ollama Local Model Setup --");
    blank();
    std::string address = required(ask("  Ollama address (default http://localhost:11434): "));
    if (address.empty()) address = core::kDefaultOllamaBaseUrl;
    std::string model = ask("  Model name (default llama3): ").value_or("");
    if (model.empty()) model = "llama3";

    core::LLMConfig& llm = mgr_.config().llm;
    llm.provider = "ollama";
    // Address and model go into both the Ollama fields and the general ones, so code reading
    // either pair sees the same choice.
    llm.ollama_base_url = address;
    llm.base_url = address;
    llm.ollama_model = model;
    llm.model = model;

    blank();
    say("  Verifying connection...");
    platform::HttpRequest req;
    // Asks for the list of installed models rather than a reply, so the test succeeds even if the
    // chosen model is not among them; the names printed at the end let the user compare.
    req.url = address + "/api/tags";
    req.timeout = std::chrono::seconds(5);
    auto resp = send(std::move(req));
    if (!resp.error.empty() && resp.status == 0) {
      failed(resp.error);
      return;
    }
    if (resp.status != 200) {
      say("  Cannot connect to Ollama, please confirm Ollama is running");
      say(config_saved_note());
      return;
    }
    auto body = platform::json::parse(resp.body);
    if (!body) {
      failed("the answer is not JSON");
      return;
    }
    std::vector<std::string> names;
    if (body->is_object()) {
      auto it = body->find("models");
      if (it != body->end() && it->is_array()) {
        for (const auto& m : *it) {
          std::string name;
          // Each check guards the next, so an answer of an unexpected shape raises no type error.
          // An item without a text name still adds an empty one to the list.
          if (m.is_object() && m.contains("name") && m["name"].is_string()) name = m["name"].get<std::string>();
          names.push_back(name);
        }
      }
    }
    say("  Connection successful! Available models: " + (names.empty() ? std::string("(None)") : text::join(names, ", ")));
  }

  void setup_custom() {
    blank();
    say("  -- Custom Model Setup --");
    blank();
    say("  Supports any OpenAI API compatible interface, including:");
    say("    - Proxy / Relay API");
    say("    - Self-hosted vLLM / LocalAI");
    say("    - Enterprise internal AI gateway");
    blank();
    std::string display = required(ask("  Model display name (e.g. My GPT Mirror): "));
    std::string base_url;
    for (;;) {
      // Slashes are stripped before the check for emptiness, so an answer of "/" is refused as
      // well.
      base_url = strip_trailing_slashes(required(ask("  Base URL (e.g. " + opt_.endpoints.custom_example_url + "): ")));
      if (!base_url.empty()) break;
      say("  Base URL cannot be empty!");
    }
    std::string model;
    for (;;) {
      model = required(ask("  Model name (e.g. gpt-4o / deepseek-chat): "));
      if (!model.empty()) break;
      say("  Model name cannot be empty!");
    }
    // Here the key may be missing: Enter and end of input both give an empty one, and the test
    // below then goes out without an Authorization header.
    std::string key = ask_secret("  API Key (optional, press Enter to skip): ").value_or("");

    core::AppConfig& cfg = mgr_.config();
    cfg.llm.provider = "custom";
    cfg.llm.api_key = key;
    cfg.llm.base_url = base_url;
    cfg.llm.model = model;

    const std::string id = custom_model_id(model);
    bool exists = false;
    // An entry with this id is left exactly as it is, including its key and address; the new
    // answers then live in the llm section alone.
    for (const auto& m : cfg.models_library) exists = exists || m.id == id;
    if (!exists) {
      core::ModelEntry entry;
      entry.id = id;
      // With no display name, the model "gpt-4o" is listed as "Custom - gpt-4o".
      entry.name = display.empty() ? "Custom - " + model : display;
      entry.provider = "custom";
      entry.model = model;
      entry.base_url = base_url;
      entry.api_key = key;
      entry.max_tokens = 4096;
      entry.temperature = 0.1;
      entry.enabled = true;
      // The entry is there for agents to choose; chats without a model of
      // their own follow the llm section set just above, so that a later
      // set-up (or PUT /api/llm) reaches them.
      entry.is_global_fallback = false;
      cfg.models_library.push_back(std::move(entry));
    }

    verify_openai_style(base_url, model, key, !key.empty(), "", true);
  }

 private:
  // The file keeps the choice whatever the running service saves later (a
  // save writes only what it changes); the service answers with it once it
  // reads the file again.
  void tell_running_service() {
    auto running = core::read_service_record(mgr_.config_dir());
    // A record can remain after its process has gone, so it counts only while that process is
    // alive. Failing that, a claim on the folder still shows that some service is using it.
    if (running && service_record_alive(*running)) {
      say("  The service running on this data folder (process " + std::to_string(running->pid) +
          ") keeps its current model until it restarts");
    } else if (service_folder_claimed(mgr_.config_dir())) {
      // It holds the folder but its process is not ours to see: a service in
      // another container or process namespace sharing this home.
      say("  The service running on this data folder (its process is not visible from here, as for one in");
      say("  another container or process namespace" +
          (running && !running->api.empty() ? ", API at " + running->api : std::string()) +
          ") keeps its current model until it restarts");
    } else {
      // Leaves before the closing line below, which finishes the sentence begun in either branch
      // above.
      return;
    }
    say("  or reloads its configuration (POST /api/config/reload).");
  }

  // POST <base>/chat/completions with a five-token request.
  void verify_openai_style(const std::string& base_url, const std::string& model, const std::string& key,
                           bool send_key, const std::string& status_hint, bool custom) {
    blank();
    say("  Verifying connection...");
    platform::HttpRequest req;
    req.method = "POST";
    req.url = base_url + "/chat/completions";
    req.set_json(test_body(model));
    req.set_header("Content-Type", "application/json");
    if (send_key) req.set_header("Authorization", "Bearer " + key);
    req.timeout = std::chrono::seconds(15);
    auto resp = send(std::move(req));
    if (!resp.error.empty() && resp.status == 0) {
      failed(resp.error);
    } else if (resp.status == 200) {
      say("  Connection successful!");
    } else if (custom) {
      say("  Connection failed (HTTP " + std::to_string(resp.status) + "), please check Base URL and model name");
      say(config_saved_note());
    } else {
      say("  API returned " + std::to_string(resp.status) + status_hint);
      say(config_saved_note());
    }
  }

  void banner() {
    blank();
    say(std::string(55, '='));
    say("  Corvane  -  LLM API Setup Wizard");
    say("  Version: v" + (opt_.version ? opt_.version() : core::get_version()));
    say(std::string(55, '='));
    blank();
  }

  // "https://api.anthropic.com/v1/messages" -> "https://api.anthropic.com".
  static std::string anthropic_base(std::string messages_url) {
    const std::string tail = "/v1/messages";
    // The length is compared first because the subtraction is unsigned and would wrap for a URL
    // shorter than the tail. A URL without the tail keeps its path and loses just its trailing
    // slashes.
    if (messages_url.size() >= tail.size() &&
        messages_url.compare(messages_url.size() - tail.size(), tail.size(), tail) == 0)
      messages_url.resize(messages_url.size() - tail.size());
    return strip_trailing_slashes(messages_url);
  }

  static Json test_body(const std::string& model) {
    return Json{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 5}};
  }

  // Turns an exception into a response that carries its text, so a failed test cannot skip the
  // save in run(). The status keeps its default, and callers look for 0 there to tell this from an
  // HTTP answer.
  platform::HttpResponse send(platform::HttpRequest req) {
    try {
      if (opt_.http) return opt_.http(std::move(req));
      return platform::http_request_sync(std::move(req));
    } catch (const std::exception& e) {
      platform::HttpResponse r;
      r.error = e.what();
      return r;
    }
  }

  void failed(const std::string& why) {
    say("  Connection test failed: " + why);
    say(config_saved_note());
  }

  fs::path program_folder() const { return opt_.program_folder.empty() ? core::program_dir() : opt_.program_folder; }

  // Trims the answer but passes end of input on as nullopt, leaving each caller to choose between
  // cancelling and a default.
  std::optional<std::string> ask(const std::string& prompt) {
    auto a = con_.read_line(prompt);
    if (!a) return std::nullopt;
    return text::strip(*a);
  }
  std::optional<std::string> ask_secret(const std::string& prompt) {
    auto a = con_.read_secret(prompt);
    if (!a) return std::nullopt;
    // Spaces picked up when pasting a key are trimmed too.
    return text::strip(*a);
  }
  std::string ask_key(const std::string& prompt) {
    for (;;) {
      // End of input leaves this loop through required(); otherwise a closed input would repeat
      // the question forever.
      std::string key = required(ask_secret(prompt));
      if (!key.empty()) return key;
      say("  API Key cannot be empty!");
    }
  }
  // Input ended at a question that needs an answer: nothing is saved, and
  // the user is told so and how to start again.
  std::string required(std::optional<std::string> answer) {
    if (!answer) cancelled();
    return std::move(*answer);
  }
  // first_run_setup() does not catch the exception, so its caller has to. Being noreturn lets
  // callers use the answer straight after the call.
  [[noreturn]] void cancelled() {
    blank();
    blank();
    say("  Setup cancelled. You can run it again with: " + core::program_command() + " --setup");
    throw WizardCancelled();
  }

  void say(const std::string& line) { con_.print(line); }
  void blank() { con_.print(""); }

  core::ConfigManager& mgr_;
  const WizardOptions& opt_;
  WizardConsole& con_;
  core::EnvLookup env_;
};

}  // namespace

// With a model configured this does nothing unless the user asked for it; then it reports that
// model and offers a change. Without one, the questions start whether asked for or not.
void first_run_setup(core::ConfigManager& config_mgr, const WizardOptions& options) {
  core::EnvLookup env = options.env ? options.env : core::process_env();
  const bool configured = wizard_should_skip(config_mgr.config(), env);
  // Returns before a console is made or a line printed, so an ordinary start stays quiet.
  if (configured && !options.asked) return;
  TerminalWizardConsole terminal;
  WizardConsole& console = options.console ? *options.console : terminal;
  // The console and options it refers to live until this function ends, longer than the wizard.
  Wizard wizard(config_mgr, options, console, env);
  if (configured)
    wizard.report_configured();
  else
    wizard.run();
}

}  // namespace corvane::app
