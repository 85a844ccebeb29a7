/*
 * Runs the text chat of console mode. A detached thread reads lines and posts them to the event
 * loop, where a queue hands them to run_cli, which treats a line as a console command or sends it
 * to the conversation runtime as a turn. The printers format the application's state into one
 * output stream. Fetching the memory figures suspends, so run_cli awaits them first and passes the
 * result to the plain print functions. Log lines share the terminal, so the chat also reports
 * which unfinished line is on screen.
 */
#include "app/console.hpp"

#include <boost/asio/post.hpp>

#include <iomanip>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/agent_services.hpp"
#include "app/corvane_app.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/model_chain.hpp"
#include "core/model_hint.hpp"
#include "core/version.hpp"
#include "platform/async.hpp"
#include "platform/console_log.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::app {

using platform::Task;
namespace text = platform::text;

namespace {

// Lines of an input stream, handed from a reader thread to the loop. The
// thread may stay blocked in a read for the rest of the process (nothing can
// interrupt it), so it is no task of the input: it shares only the line queue,
// never the input object, and an input dropped meanwhile is never touched.
class StreamInput final : public ConsoleInput {
 public:
  explicit StreamInput(std::istream& in) : in_(in) {}
  // Starts the reader at most once, however many reads follow. The loop and the stream are held by
  // plain reference in the thread, so both must outlive its reading.
  void start() {
    std::call_once(started_, [this] {
      // Copied to locals because naming feed_ or in_ inside the lambda would capture `this`, which
      // may be gone while the thread is still blocked.
      auto feed = feed_;
      auto& loop = platform::loop();
      std::istream& in = in_;
      std::thread([feed, &loop, &in] {
        std::string line;
        while (std::getline(in, line)) {
          // Posted instead of pushed here, so the queue is touched on the loop and not from this
          // thread. The closure copies `line`, since the next getline overwrites it.
          boost::asio::post(loop, [feed, line] { feed->push(line); });
        }
        boost::asio::post(loop, [feed] { feed->close(); });
      }).detach();
    });
  }
  // The thread starts with the first read, so creating an input consumes nothing from the stream.
  Task<std::optional<std::string>> read_line(platform::Duration wait) override {
    start();
    std::optional<std::string> line = co_await feed_->pop_for(wait);
    co_return line;
  }
  // Closed alone is not the end: with piped input the reader may finish while lines still wait in
  // the queue, and those must be handed out first.
  bool ended() const override { return feed_->closed() && feed_->empty(); }

 private:
  std::istream& in_;
  std::once_flag started_;
  std::shared_ptr<platform::AsyncQueue<std::string>> feed_ = std::make_shared<platform::AsyncQueue<std::string>>();
};

// An empty object gives "{}", while anything that is not an object gives "N/A".
std::string stats_text(const Json& stats) {
  if (!stats.is_object()) return "N/A";
  std::string out = "{";
  bool first = true;
  for (auto it = stats.begin(); it != stats.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += platform::json::string_repr(it.key()) + ": " + platform::json::repr(it.value());
  }
  return out + "}";
}

// A missing key counts as "0". Strings are taken out directly because dump() would print them with
// quotes; the number 12 and the string "12" both show as 12.
std::string stat_count(const Json& stats, const char* key) {
  if (!stats.is_object() || !stats.contains(key)) return "0";
  const Json& v = stats[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Pads by text::length, since labels may hold characters of several bytes. "Network" has 7
// characters and gets one space at width 8; a longer text is returned whole, never cut.
std::string pad_to(const std::string& s, std::size_t width) {
  std::size_t len = text::length(s);
  return len >= width ? s : s + std::string(width - len, ' ');
}

}  // namespace

std::shared_ptr<ConsoleInput> stream_console_input(std::istream& in) { return std::make_shared<StreamInput>(in); }

// The static makes callers share one input. Two readers on std::cin would split the typed lines
// between them.
std::shared_ptr<ConsoleInput> stdin_console_input() {
  // No owner: the process has one standard input and one reader of it.
  static auto input = stream_console_input(std::cin);
  return input;
}

std::shared_ptr<ConsoleService> make_stdio_console() {
  return std::make_shared<Console>(stdin_console_input(), std::cout);
}

// The stream is kept by reference, so it must outlive the console.
Console::Console(std::shared_ptr<ConsoleInput> input, std::ostream& out) : input_(std::move(input)), out_(out) {}

// Needs the configuration and its manager, but copes without a skill registry or chat manager.
// With active platforms a and b the platform line reads "CLI + a,b".
void Console::print_banner(CorvaneApp& app) {
  const std::string rule(60, '=');
  std::size_t skills = app.skill_registry ? app.skill_registry->list_skills().size() : 0;
  std::string platform = "CLI";
  if (app.chat_manager) {
    auto active = app.chat_manager->get_active_platforms();
    if (!active.empty()) platform += " + " + text::join(active, ",");
  }
  out_ << "\n"
       << rule << "\n"
       << "  Corvane - Local Desktop AI Assistant\n"
       << "  Version: v" << core::get_version() << "\n"
       << "  LLM: " << core::configured_model_label(*app.config) << "\n"
       << "  Skills: " << skills << " registered\n"
       << "  Platform: " << platform << "\n"
       << "  Log file: " << (app.config_mgr->logs_dir() / "corvane.log").string() << " (warnings and details go there; the chat shows errors only)\n"
       << "  Type 'help' for commands | 'quit' to exit\n"
       << rule << "\n\n";
}

void Console::print_help() {
  out_ << "\n📋 Available commands:\n"
       << "  help          - Show help\n"
       << "  status        - View system status\n"
       << "  skills        - List all skills\n"
       << "  memory        - View memory statistics\n"
       << "  permissions   - View permission config\n"
       << "  sessions      - View session list\n"
       << "  session <id>  - Switch session\n"
       << "  clear         - Clear current conversation history\n"
       << "  quit/exit     - Exit\n"
       << "\n💡 Usage:\n"
       << "  Enter natural language to describe your needs.\n"
       << "  Examples:\n"
       << "    - \"Help me create a Python file\"\n"
       << "    - \"Search for the latest AI news\"\n"
       << "    - \"View system info\"\n"
       << "    - \"Run corvane-ai sysinfo\" (the companion command's system facts)\n\n";
}

Task<std::optional<Json>> Console::memory_stats(CorvaneApp& app) {
  std::optional<Json> stats;
  if (auto memory = app.memory) {
    // The store is read on the worker pool, never on the loop the console runs on.
    auto read = [memory] { return memory->get_stats(); };
    // `read` stays a named local for the reason given in CorvaneApp::on_alarm_triggered: g++ 12
    // miscompiles a capturing lambda made inside a co_await.
    stats = co_await platform::offload(read);
  }
  co_return stats;
}

// `memory` must be fetched beforehand with memory_stats, as this function cannot suspend. A
// component that is absent shows as N/A.
void Console::print_status(CorvaneApp& app, const std::optional<Json>& memory) {
  out_ << "\n📊 System status:\n"
       << "  Run status: " << (app.running_ ? "✅ Running" : "❌ Stopped") << "\n"
       << "  LLM: " << core::configured_model_label(*app.config) << "\n"
       << "  Current session: " << app.session_id_ << "\n"
       << "  Execution engine: timeout=" << app.config->executor.timeout << "s\n"
       << "  Task queue: " << (app.task_queue ? stats_text(app.task_queue->get_stats()) : "N/A") << "\n"
       << "  Memory: " << (memory ? stats_text(*memory) : "N/A") << "\n"
       << "  Chat platforms: " << (app.chat_manager ? stats_text(app.chat_manager->get_stats()) : "N/A") << "\n\n";
}

void Console::print_skills(CorvaneApp& app) {
  out_ << "\n🛠️ Registered tools/skills:\n";
  if (auto registry = app.objects.skill_registry) {
    Json groups = registry->list_skills_by_category();
    // A missing group becomes an empty array, and the section for it is then left out together
    // with its heading.
    auto group = [&](const char* key) { return groups.is_object() ? groups.value(key, Json::array()) : Json::array(); };
    auto desc = [](const Json& e) { return text::slice(e.value("description", std::string()), 0, 60); };
    // Checks the type first because get<bool>() throws on a non-boolean; the string "true"
    // therefore does not count as set.
    auto flag = [](const Json& e, const char* k) { return e.contains(k) && e[k].is_boolean() && e[k].get<bool>(); };
    Json builtin = group("builtin_tools");
    if (!builtin.empty()) {
      out_ << "\n  ── Built-in platform tools (" << builtin.size() << ") ──\n";
      for (const auto& e : builtin) out_ << "  ⚙️  " << e.value("name", std::string()) << ": " << desc(e) << "\n";
    }
    Json skills = group("python_skills");
    if (!skills.empty()) {
      out_ << "\n  ── Skills (" << skills.size() << ") ──\n";
      for (const auto& e : skills) {
        out_ << "  🔧 " << e.value("name", std::string()) << ": " << desc(e);
        if (flag(e, "disabled")) out_ << " [Disabled]";
        if (flag(e, "dangerous")) out_ << " ⚠️";
        out_ << "\n";
      }
    }
    Json guides = group("skill_guides");
    if (!guides.empty()) {
      out_ << "\n  ── Skill guides / RAG (" << guides.size() << ") ──\n";
      for (const auto& e : guides) {
        out_ << "  📝 " << e.value("name", std::string()) << ": " << desc(e);
        if (flag(e, "disabled")) out_ << " [Disabled]";
        out_ << "\n";
      }
    }
  }
  out_ << "\n";
}

void Console::print_memory_stats(const std::optional<Json>& memory) {
  if (!memory) return;
  const Json& s = *memory;
  out_ << "\n🧠 Memory system:\n"
       << "  Session memory: " << stat_count(s, "session_count") << " records\n"
       << "  Global memory: " << stat_count(s, "global_count") << " records\n"
       << "  Total: " << stat_count(s, "total_count") << " records\n"
       << "  Sessions: " << stat_count(s, "distinct_sessions") << "\n\n";
}

void Console::print_permissions(CorvaneApp& app) {
  if (!app.permission_manager) {
    out_ << "\n🔑 Permission manager not initialized\n\n";
    return;
  }
  Json summary = app.permission_manager->get_config_summary();
  Json defaults = summary.value("defaults", Json::object());
  Json labels = summary.value("permission_labels", Json::object());
  Json names = summary.value("all_permissions", Json::array());
  Json agents = summary.value("agents", Json::object());
  // Falls back to the permission's own name when no text label exists for it.
  auto label_of = [&](const std::string& n) {
    return labels.is_object() && labels.contains(n) && labels[n].is_string() ? labels[n].get<std::string>() : n;
  };
  auto on = [](const Json& m, const std::string& n) {
    return m.is_object() && m.contains(n) && m[n].is_boolean() && m[n].get<bool>();
  };
  out_ << "\n🔑 Permission config:\n\n  📋 Global default permissions:\n";
  // The list of names decides what is shown and in which order: a permission present in the
  // defaults but missing from this list is not printed.
  for (const auto& n : names) {
    if (!n.is_string()) continue;
    std::string name = n.get<std::string>();
    out_ << "    " << pad_to(label_of(name), 8) << " (" << name << "): " << (on(defaults, name) ? "✅ On" : "❌ Off")
         << "\n";
  }
  out_ << "\n";
  if (agents.is_object() && !agents.empty()) {
    out_ << "  🤖 Agent custom permissions:\n";
    for (auto it = agents.begin(); it != agents.end(); ++it) {
      std::vector<std::string> items;
      for (const auto& n : names) {
        if (!n.is_string()) continue;
        std::string name = n.get<std::string>();
        // Tests for presence, not for true, so an agent's explicit "off" is listed. {"network":
        // false} gives a crossed entry, while a permission the agent does not set is omitted and
        // follows the defaults.
        if (it.value().is_object() && it.value().contains(name) && it.value()[name].is_boolean())
          items.push_back(label_of(name) + "=" + (it.value()[name].get<bool>() ? "✅" : "❌"));
      }
      out_ << "    " << it.key() << ": " << (items.empty() ? std::string("(using defaults)") : text::join(items, ", "))
           << "\n";
    }
  } else {
    out_ << "  (No Agent custom permissions, all Agents use global defaults)\n";
  }
  out_ << "\n";
}

void Console::print_sessions(CorvaneApp& app) {
  out_ << "\n📂 Current session: " << app.session_id_ << "\n  (Tip: Use 'session <name>' to switch session)\n\n";
}

// Returns on a quit command, at the end of input or once running_ is false. Leaving by quit or end
// of input does not clear running_; stopping the application is up to the caller.
Task<void> Console::run_cli(CorvaneApp& app) {
  if (!app.main_agent) co_await app.initialize();
  print_banner(app);
  out_.flush();
  // From here the terminal is the chat's: log warnings go to the file only,
  // errors to a line of their own.
  struct ChatOwnsTerminal {
    ChatOwnsTerminal() { platform::set_console_chat(true); }
    // A destructor does this so that every co_return below, and an exception too, gives the
    // terminal back to the log.
    ~ChatOwnsTerminal() {
      platform::set_console_open_line("");
      platform::set_console_chat(false);
    }
  } owns_terminal;
  while (app.running_) {
    out_ << "> " << std::flush;
    platform::set_console_open_line("> ");
    std::optional<std::string> read;
    // Waits in slices of one second because a blocked read cannot be interrupted: after
    // request_stop() clears running_, the loop notices within about a second. The prompt is
    // printed outside this loop, so idle seconds do not repeat it.
    while (app.running_) {
      read = co_await input_->read_line(std::chrono::seconds(1));
      if (read || input_->ended()) break;
    }
    platform::set_console_open_line("");  // the typed line ended it
    // A line that arrived together with the stop is still handled; the outer loop ends after it.
    if (!app.running_ && !read) {
      // An interrupt reached the read.
      out_ << "\n\n👋 Goodbye!\n" << std::flush;
      co_return;
    }
    if (!read) co_return;  // end of input
    const std::string line = text::strip(*read);
    // The lowercase copy is for matching commands. Session names and messages are taken from
    // `line`, which keeps the case as typed.
    const std::string cmd = text::lower(line);
    // Guards a single line: a command or turn that throws is reported, and the chat goes on with
    // the next prompt.
    try {
      if (line.empty()) continue;
      if (cmd == "quit" || cmd == "exit" || cmd == "q") {
        out_ << "Goodbye!\n" << std::flush;
        co_return;
      }
      if (cmd == "help") {
        print_help();
      } else if (cmd == "status") {
        std::optional<Json> memory = co_await memory_stats(app);
        print_status(app, memory);
      } else if (cmd == "skills") {
        print_skills(app);
      } else if (cmd == "memory") {
        std::optional<Json> memory = co_await memory_stats(app);
        print_memory_stats(memory);
      } else if (cmd == "permissions") {
        print_permissions(app);
      } else if (cmd == "sessions") {
        print_sessions(app);
      } else if (cmd.starts_with("session ")) {
        // "session " is 8 characters long, so "Session Work" switches to "Work". A bare "session"
        // has lost its trailing space in the strip, does not match and goes to the model as a
        // message.
        app.session_id_ = text::strip(text::slice(line, 8));
        out_ << "📝 Switched to session: " << app.session_id_ << "\n";
      } else if (cmd == "clear") {
        co_await app.conversations().clear(app.session_id_);
        out_ << "🗑️ Conversation history cleared\n";
      } else {
        // Written without a line end so the outcome can overwrite it. It needs the explicit flush,
        // as the one at the bottom of the loop comes only after the turn.
        out_ << "⏳ Thinking..." << std::flush;
        platform::set_console_open_line("⏳ Thinking...");
        chat::TurnRequest turn;
        turn.origin = chat::TurnOrigin::console;
        turn.session_id = app.session_id_;
        turn.message = line;
        // The turn's own errors go to the log file; its outcome is printed once below.
        struct TurnOwnsErrors {
          TurnOwnsErrors() { platform::set_console_turn(true); }
          ~TurnOwnsErrors() { platform::set_console_turn(false); }
        };
        chat::TurnResult result;
        {
          // The block around this ends the hold before the outcome is printed, also when run()
          // throws.
          TurnOwnsErrors held;
          result = co_await app.conversations().run(std::move(turn));
        }
        platform::set_console_open_line("");
        if (result.failed) {
          // For a failed turn the reply carries the reason, which may be blank.
          const std::string why = text::strip(result.reply);
          out_ << "\r❌ No answer: " << (why.empty() ? std::string("the model returned nothing") : why)
               << "\n   (details in "
               << (app.config_mgr->logs_dir() / "corvane.log").string() << ")\n\n";
        } else {
          // "\r" returns to the start of the waiting line. "⏳ Thinking..." and "🤖 Assistant: " are
          // both 13 characters long, so the prefix covers the old text even when the reply is
          // empty.
          out_ << "\r🤖 Assistant: " << result.reply << "\n\n";
        }
      }
    } catch (const std::exception& e) {
      // Repeated here because an exception from the turn skips the reset that follows it.
      platform::set_console_open_line("");
      out_ << "\n❌ Error: " << e.what() << "\n\n";
    }
    out_.flush();
  }
}

}  // namespace corvane::app
