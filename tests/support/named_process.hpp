#pragma once
// A harmless stand-in process for tests of process scans: a sleeping perl whose
// command line reads as the given arguments (argv[0] included, set with
// "exec -a"), optionally with one child of its own that reads as other
// arguments. Both are ended (their process group) when the object goes.

#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {
class ChildProcess;
}

namespace corvane::test {

class NamedProcess {
 public:
  explicit NamedProcess(std::vector<std::string> args, std::vector<std::string> child_args = {});
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  int pid() const { return pid_; }
  // The child's pid; 0 without a child.
  int child_pid() const { return child_pid_; }

 private:
  std::shared_ptr<platform::ChildProcess> proc_;
  int pid_ = 0;
  int child_pid_ = 0;
};

}  // namespace corvane::test
