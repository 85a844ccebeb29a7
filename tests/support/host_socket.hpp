#pragma once
// Listening Unix sockets of the host, for tests of what a sandboxed command
// can reach: a container runtime's or a message bus's socket gives whoever
// connects the host's root.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/random_id.hpp"

namespace corvane::test {

// At a path, or abstract ("@name"). Nothing is ever accepted: a connection
// that got through waits in the backlog.
class HostSocket {
 public:
  explicit HostSocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (address_.empty() || address_.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') a.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(sizeof(sa_family_t) + address_.size());
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0;
  }
  ~HostSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (listening_ && address_[0] != '@') ::unlink(address_.c_str());
  }
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  bool listening() const { return listening_; }
  const std::string& address() const { return address_; }
  // Whether a connection got through.
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool listening_ = false;
};

// A socket in the folder where the host's services keep theirs (/run, or
// /var/tmp where the test may not write there) and an abstract one.
struct HostSockets {
  static std::string folder() { return ::access("/run", W_OK) == 0 ? "/run" : "/var/tmp"; }
  std::string tag = std::to_string(::getpid()) + "-" + platform::random_hex(8);
  HostSocket in_folder{folder() + "/corvane-test-" + tag + ".sock"};
  HostSocket abstract{"@corvane-test-" + tag};
  bool listening() const { return in_folder.listening() && abstract.listening(); }
  bool reached() const { return in_folder.reached() || abstract.reached(); }
};

// A shell command that tries each address and prints "CONNECTED <address>"
// for each one it reaches.
inline std::string unix_connect_command(const std::vector<std::string>& addresses) {
  std::string cmd =
      "python3 -c 'import socket, sys\n"
      "for a in sys.argv[1:]:\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "        s.connect(b\"\\0\" + a[1:].encode() if a[0] == \"@\" else a)\n"
      "        print(\"CONNECTED \" + a)\n"
      "    except OSError as e:\n"
      "        print(\"unreachable:\", e)\n"
      "'";
  for (const auto& a : addresses) cmd += " " + a;
  return cmd;
}

}  // namespace corvane::test
