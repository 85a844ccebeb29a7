#pragma once
// A command line read as the shell reads it, for the command check: which
// programs it runs (quotes and escapes removed, wrappers such as env, sudo,
// timeout, xargs, find -exec and "sh -c" opened), in pipelines, lists,
// subshells, groups, function bodies and every command substitution; which
// texts it hands to programs that run them as code (here-documents, what a
// pipeline feeds a shell or an interpreter); and which programs it names only
// through an expansion, so that nobody can tell them from the text.
//
// It reads, it never runs or expands anything: "$x" stays "$x", and a word
// made by an expansion is marked as such.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools {

struct ShellUse {
  enum class Kind {
    // A program run with its arguments (`program`, `args`).
    command,
    // Text the shell hands to something that may run it (a here-document,
    // an assignment's value, a `for` list): judged whole.
    text,
    // A program, or shell code, the text cannot tell (`shown` as written,
    // `why` says how it is made).
    unknown,
    // A network connection the shell itself opens (a redirection to
    // /dev/tcp or /dev/udp), `shown` its path.
    network_device,
  };
  Kind kind = Kind::command;
  // The command word as the shell runs it, quotes and escapes removed.
  std::string program;
  // The words after it, quotes and escapes removed.
  std::vector<std::string> args;
  // The program only prints or searches text (echo, printf, grep, test):
  // its arguments are no commands.
  bool args_are_text = false;
  // What it prints goes into a shell or interpreter later in its pipeline:
  // its arguments are code after all.
  bool feeds_code = false;
  // It reads code from its standard input (a shell without -c, an
  // interpreter, xargs, source).
  bool reads_code = false;
  // Kind::text: the text; Kind::unknown / network_device: as written.
  std::string shown;
  std::string why;
};

struct ShellReading {
  std::vector<ShellUse> uses;
};

// Reads `command` as bash would; never fails (text it cannot read is read
// as far as it goes, and nesting too deep for it becomes one unknown use).
ShellReading read_shell_command(std::string_view command);

}  // namespace corvane::tools
