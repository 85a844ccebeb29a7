#include "support/named_process.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"

namespace corvane::test {

namespace {

std::string named_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string named_cmdline(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + '\0';
  return out;
}

// The first child of `pid` listed by /proc/<pid>/task/<pid>/children.
int named_first_child(int pid) {
  std::istringstream in(named_read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  int child = 0;
  in >> child;
  return child;
}

}  // namespace

NamedProcess::NamedProcess(std::vector<std::string> args, std::vector<std::string> child_args) {
  if (args.empty()) throw std::invalid_argument("NamedProcess needs argv[0]");
  // perl -e SCRIPT -- ARGS: the arguments stay in the command line as they
  // are; the child (when asked for) is a second perl exec'd under its own name.
  const std::string script =
      "if (length $ENV{NAMED_CHILD}) { my @c = split(/\\n/, $ENV{NAMED_CHILD}, -1); my $p = fork();"
      " if (defined $p && $p == 0) { exec {$^X} $c[0], '-e', 'sleep 300', '--', @c[1 .. $#c]; exit 1; } }"
      " sleep 300;";
  std::vector<std::string> argv{"bash", "-c",
                                "name=$0; script=$1; shift; exec -a \"$name\" /usr/bin/perl -e \"$script\" -- \"$@\"",
                                args[0], script};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  std::string joined;
  for (std::size_t i = 0; i < child_args.size(); ++i) joined += (i ? "\n" : "") + child_args[i];
  platform::ChildOptions o;
  o.argv = argv;
  o.inherit_env = true;
  o.env = {{"NAMED_CHILD", joined}};
  proc_ = platform::ChildProcess::start(o);
  pid_ = proc_->pid();
  std::vector<std::string> expected{args[0], "-e", script, "--"};
  expected.insert(expected.end(), args.begin() + 1, args.end());
  const std::string want = named_cmdline(expected);
  // Up to 30 s: a busy machine may take a while to start bash and perl.
  for (int i = 0; i < 3000; ++i) {
    const bool self_ready = named_read("/proc/" + std::to_string(pid_) + "/cmdline") == want;
    if (self_ready && child_args.empty()) return;
    if (self_ready) {
      int c = named_first_child(pid_);
      if (c > 0 && named_read("/proc/" + std::to_string(c) + "/cmdline").rfind(child_args[0] + '\0', 0) == 0) {
        child_pid_ = c;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proc_->signal(SIGKILL);
  throw std::runtime_error("the stand-in process did not come up");
}

NamedProcess::~NamedProcess() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->wait_for(std::chrono::milliseconds(2000));
}

}  // namespace corvane::test
