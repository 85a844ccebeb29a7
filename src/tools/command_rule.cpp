// The command check: the programs a command line runs, read as the shell
// reads it, against the programs and companion subcommands each capability
// covers.

#include "tools/command_rule.hpp"

#include <algorithm>
#include <vector>

#include "platform/logger.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/shell_reading.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::tools {

namespace {

using platform::Regex;

struct CapabilityList {
  std::string capability;
  std::string refusal;
  std::string kind;  // what a program of the list is, for the refusal
  std::vector<Regex> patterns;
};

const std::vector<CapabilityList>& capability_lists() {
  static const std::vector<CapabilityList> lists = [] {
    auto compile = [](std::initializer_list<std::string> ps) {
      std::vector<Regex> v;
      for (const auto& p : ps) v.emplace_back(p);
      return v;
    };
    // The companion subcommands of a capability, as "corvane-ai <name>" not
    // followed by more of a name ("read" is not "read-url").
    auto companion = [](const std::string& capability) {
      std::string names;
      for (const auto& rule : command_tool_companion_rules())
        if (rule.capability == capability)
          for (const auto& n : rule.subcommands) names += (names.empty() ? "" : "|") + n;
      return R"(\bcorvane-ai\s+(?:)" + names + R"()(?![\w-]))";
    };
    std::vector<CapabilityList> out;
    out.push_back({"network", "[Permission] Current Agent has no network permission, cannot execute network-related commands",
                   "a network program",
                   compile({R"(\bcurl\b)", R"(\bwget\b)", R"(\bping\b)", R"(\bnc\b)", R"(\bncat\b)", R"(\bnetcat\b)",
                            R"(\bssh\b)", R"(\bscp\b)", R"(\bsftp\b)", companion("network"), R"(\bapt\b.*\binstall\b)",
                            R"(\byum\b.*\binstall\b)", R"(\bpip\b.*\binstall\b)", R"(\bnpm\b.*\binstall\b)"})});
    out.push_back({"file_read", "[Permission] Current Agent has no file read permission", "a program that reads files",
                   compile({R"(\bcat\b)", R"(\bhead\b)", R"(\btail\b)", R"(\bless\b)", R"(\bmore\b)",
                            companion("file_read")})});
    out.push_back({"file_write", "[Permission] Current Agent has no file write permission", "a program that writes files",
                   compile({companion("file_write"), R"(\brm\b)", R"(\bmv\b)", R"(\bcp\b)", R"(\bmkdir\b)",
                            R"(\btouch\b)", R"(\bchmod\b)", R"(\bchown\b)"})});
    return out;
  }();
  return lists;
}

// A matched text as the refusal names it: "pip install", or "apt … install"
// when more stands between the two words.
std::string program_named(std::string_view matched) {
  const auto words = platform::text::split_whitespace(std::string(matched));
  if (words.empty()) return std::string(matched);
  if (words.size() <= 2) return platform::text::join(words, " ");
  return words.front() + " … " + words.back();
}

std::string shown_briefly(const std::string& text) {
  std::string one_line = platform::text::replace_all(text, "\n", " ");
  return platform::text::length(one_line) > 60 ? platform::text::truncate(one_line, 60) + "…" : one_line;
}

// What in `use` needs the list's capability, said for the refusal; nothing
// when it needs none of it.
std::optional<std::string> needs(const CapabilityList& list, const ShellUse& use) {
  auto match = [&list](const std::string& subject) -> std::optional<std::string> {
    for (const auto& re : list.patterns)
      if (auto m = re.search(subject)) return "this command names `" + program_named(m->group(0)) + "`, " + list.kind;
    return std::nullopt;
  };
  switch (use.kind) {
    case ShellUse::Kind::command: {
      // A program is judged with its arguments (pip install, corvane-ai
      // read); a program that only prints or searches text by itself.
      std::string subject = use.program;
      if (!use.args_are_text || use.feeds_code)
        for (const auto& arg : use.args) subject += " " + arg;
      return match(subject);
    }
    case ShellUse::Kind::text:
      return match(use.shown);
    case ShellUse::Kind::unknown:
      return "this command runs " + use.why + " (`" + shown_briefly(use.shown) +
             "`), and the check cannot tell which program that is: name the program plainly";
    case ShellUse::Kind::network_device:
      if (list.capability != "network") return std::nullopt;
      return "this command opens `" + shown_briefly(use.shown) + "`, a network connection of the shell";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> command_capability_refusal(const std::string& command,
                                                      const std::function<bool(const std::string& capability)>& check) {
  try {
    const ShellReading reading = read_shell_command(command);
    for (const auto& list : capability_lists()) {
      std::optional<std::string> found;
      for (const auto& use : reading.uses)
        if ((found = needs(list, use))) break;
      if (found && !check(list.capability)) return list.refusal + ": " + *found;
    }
  } catch (const std::exception& e) {
    platform::get_logger("corvane.tool_dispatcher")
        ->warn("[Permission] Permission check exception, rejecting execution for safety: {}", e.what());
    return std::string("[Permission] Permission check exception: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace corvane::tools
