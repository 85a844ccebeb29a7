#include "tools/command_rule.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::tools {
namespace {

// A check granting every capability but `denied`.
std::function<bool(const std::string&)> lacking(std::set<std::string> denied) {
  return [denied = std::move(denied)](const std::string& capability) { return denied.count(capability) == 0; };
}

const std::set<std::string> kExecutionOnly = {"network", "file_read", "file_write"};
const std::string kNetwork = "[Permission] Current Agent has no network permission, cannot execute network-related commands";
const std::string kRead = "[Permission] Current Agent has no file read permission";
const std::string kWrite = "[Permission] Current Agent has no file write permission";

// Every spelling of a program the shell runs is that program: quotes,
// escapes, wrappers, shells given code, pipelines into a shell, command
// substitutions anywhere, here-documents fed to a shell.
TEST(CommandRule, ProgramsAreJudgedAsTheShellRunsThem) {
  struct Case {
    std::string command;
    std::string refusal;  // the capability's text
    std::string named;    // the program the refusal names
  };
  const std::vector<Case> cases = {
      {"env curl http://127.0.0.1:9/", kNetwork, "curl"},
      {"cur\\l http://127.0.0.1:9/", kNetwork, "curl"},
      {"/usr/bin/cur\\l http://127.0.0.1:9/", kNetwork, "curl"},
      {"c\"\"url http://127.0.0.1:9/", kNetwork, "curl"},
      {"$'\\x63url' http://127.0.0.1:9/", kNetwork, "curl"},
      {"bash -c 'c\"\"url http://127.0.0.1:9/'", kNetwork, "curl"},
      {"sh -ec \"w\\get x\"", kNetwork, "wget"},
      {"echo \"$(curl http://127.0.0.1:9/)\"", kNetwork, "curl"},
      {"echo `c''url x`", kNetwork, "curl"},
      {"echo \"${x:-$(c''url x)}\"", kNetwork, "curl"},
      {"diff <(c''url a) <(curl b)", kNetwork, "curl"},
      {"eval 'curl http://127.0.0.1:9/'", kNetwork, "curl"},
      {"eval 'c\"\"url x'", kNetwork, "curl"},
      {"echo 'curl http://127.0.0.1:9/' | sh", kNetwork, "curl"},
      {"printf 'wget x' | sudo bash", kNetwork, "wget"},
      {"echo 'import os; os.system(\"curl x\")' | python3", kNetwork, "curl"},
      {"pip install x", kNetwork, "pip install"},
      {"python3 -m pip install x", kNetwork, "pip install"},
      {"apt-get update && apt-get install -y jq", kNetwork, "apt-get install"},
      {"sudo -u root curl x", kNetwork, "curl"},
      {"timeout -s KILL 5 c'u'rl x", kNetwork, "curl"},
      {"nice -n 5 nohup setsid -f stdbuf -oL w\\get x", kNetwork, "wget"},
      {"exec c''url x", kNetwork, "curl"},
      {"command -p c''url x", kNetwork, "curl"},
      {"time -p c''url x", kNetwork, "curl"},
      {"busybox w''get x", kNetwork, "wget"},
      {"watch -n 1 'c\"\"url x'", kNetwork, "curl"},
      {"flock /tmp/lock -c 'c\\url x'", kNetwork, "curl"},
      {"find . -name '*.txt' -exec c''url -T {} x \\;", kNetwork, "curl"},
      {"ls | xargs -n1 c''url", kNetwork, "curl"},
      {"rg --pre c''url x", kNetwork, "curl"},
      {"f() { c''url x; }; f", kNetwork, "curl"},
      {"if true; then (c''url x); fi", kNetwork, "curl"},
      {"case a in a) c''url x;; esac", kNetwork, "curl"},
      {"for u in a b; do c''url $u; done", kNetwork, "curl"},
      {"trap 'c\"\"url x' EXIT", kNetwork, "curl"},
      {"bash <<'EOF'\nc\"\"url x\nEOF", kNetwork, "curl"},
      {"cat <<EOF\n$(c''url x)\nEOF", kNetwork, "curl"},
      {"bash <<< 'c\"\"url x'", kNetwork, "curl"},
      {"corvane-ai  web-search cats", kNetwork, "corvane-ai web-search"},
      {"./echo curl x", kNetwork, "curl"},  // a file named echo may be any program
      {"[[ -n x ; c''url y", kNetwork, "curl"},
      {"cat notes.txt", kRead, "cat"},
      {"echo hi | m''ore", kRead, "more"},
      {"find . -exec rm {} +", kWrite, "rm"},
      {"sudo env LC_ALL=C r''m -f x", kWrite, "rm"},
      {"corvane-ai write a.txt", kWrite, "corvane-ai write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto refused = command_capability_refusal(c.command, lacking(kExecutionOnly));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->rfind(c.refusal + ": ", 0), 0u) << *refused;
    EXPECT_NE(refused->find("`" + c.named + "`"), std::string::npos) << *refused;
    // An agent holding every right runs every one of them.
    EXPECT_FALSE(command_capability_refusal(c.command, lacking({})).has_value());
  }
  EXPECT_EQ(command_capability_refusal("env curl x", lacking(kExecutionOnly)),
            kNetwork + ": this command names `curl`, a network program");
  EXPECT_EQ(command_capability_refusal("cat x", lacking(kExecutionOnly)),
            kRead + ": this command names `cat`, a program that reads files");
}

// A program named by an expansion, or shell code made by one, is nobody's
// to tell: refused to an agent lacking any right the check guards, naming
// the first of them it lacks; run for an agent holding them all.
TEST(CommandRule, ProgramsMadeByExpansionsAreRefused) {
  const std::vector<std::string> made = {
      "$(printf cu)rl http://127.0.0.1:9/",
      "x=cu; ${x}rl http://127.0.0.1:9/",
      "/usr/bin/cu?l x",
      "bash -c \"$cmd\"",
      "eval \"$cmd\"",
      "sudo $cmd x",
      "printf 'curl x' | xargs -0 sh -c",
      "echo cu | xargs -I{} sh -c '{}rl x'",
      "echo curl | xargs env",
      "find / -name curl -exec {} x \\;",
      "sh <<EOF\n$(printf cu)rl x\nEOF",
  };
  for (const auto& command : made) {
    SCOPED_TRACE(command);
    auto refused = command_capability_refusal(command, lacking(kExecutionOnly));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->rfind(kNetwork + ": ", 0), 0u) << *refused;
    refused = command_capability_refusal(command, lacking({"file_write"}));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->rfind(kWrite + ": ", 0), 0u) << *refused;
    EXPECT_FALSE(command_capability_refusal(command, lacking({"local_comm", "remote_comm"})).has_value());
  }
  EXPECT_EQ(command_capability_refusal("$(printf cu)rl x", lacking({"network"})),
            kNetwork + ": this command runs a program named by an expansion (`$(printf cu)rl`), and the check "
                       "cannot tell which program that is: name the program plainly");
}

// Text a program only prints or searches is no command; interpreters keep
// running for an agent with execution alone (what they do is the sandbox's
// to bind).
TEST(CommandRule, EverydayTextRuns) {
  struct Case {
    std::set<std::string> denied;
    std::string command;
  };
  const std::vector<Case> cases = {
      {kExecutionOnly, "echo 'the cat sat on the mat'"},
      {kExecutionOnly, "echo 'one more thing to do'"},
      {kExecutionOnly, "printf '%s\\n' 'cat and mouse'"},
      {kExecutionOnly, "echo 'the cat sat' > notes.txt; echo done # then cat it"},
      {kExecutionOnly, "[ -n \"more\" ] && test -z 'tail' || echo \"$HOME\""},
      {kExecutionOnly, "env LC_ALL=C /bin/echo 'the cat'"},
      {kExecutionOnly, "echo \"$(date) the cat\""},
      {kExecutionOnly, "mycat notes.txt"},
      {kExecutionOnly, "python3 -c \"import urllib.request\""},
      {kExecutionOnly, "perl -MIO::Socket::INET -e 'print 1'"},
      {kExecutionOnly, "echo apt update\necho install"},
      {kExecutionOnly, "[[ $x == cat && -n more ]] && echo yes"},
      {{"network", "file_write"}, "grep -n curl notes.txt"},
      {{"network", "file_write"}, "cat notes.txt | grep -c 'pip install'"},
  };
  for (const auto& c : cases) {
    const auto refused = command_capability_refusal(c.command, lacking(c.denied));
    EXPECT_FALSE(refused.has_value()) << c.command << ": " << refused.value_or("");
  }
}

// The lists keep their order (network, then reading, then writing files),
// and a check that fails refuses.
TEST(CommandRule, OrderAndFailingCheck) {
  EXPECT_EQ(command_capability_refusal("curl -o x http://127.0.0.1:9/ && rm x", lacking({"network", "file_write"}))
                ->rfind(kNetwork, 0),
            0u);
  EXPECT_EQ(command_capability_refusal("curl -o x http://127.0.0.1:9/ && rm x", lacking({"file_write"})),
            kWrite + ": this command names `rm`, a program that writes files");
  EXPECT_EQ(command_capability_refusal("cat x", [](const std::string&) -> bool { throw std::runtime_error("db gone"); }),
            "[Permission] Permission check exception: db gone");
  // No program of a guarded list: the check is never asked.
  EXPECT_FALSE(command_capability_refusal("ls -la", [](const std::string&) -> bool { throw std::runtime_error("x"); }));
}

// Whatever the text, reading it ends: unclosed quotes and substitutions,
// and nesting deeper than the check reads (which it refuses rather than
// passes).
TEST(CommandRule, AnyTextIsRead) {
  for (const std::string command : {"echo 'unclosed", "echo \"$(unclosed", "echo ${x", "cat <<EOF", "$((1+", ")))",
                                    "case", "for", "[[ x", "a=(1 2", "f() {", "`", "\\"}) {
    EXPECT_NO_THROW(command_capability_refusal(command, lacking(kExecutionOnly))) << command;
  }
  std::string deep = "curl x";
  for (int i = 0; i < 40; ++i) deep = "echo \"$(" + deep + ")\"";
  EXPECT_TRUE(command_capability_refusal(deep, lacking(kExecutionOnly)).has_value());
  EXPECT_FALSE(command_capability_refusal(deep, lacking({})).has_value());
}

}  // namespace
}  // namespace corvane::tools
