#pragma once
// Addresses of a benchmark's own for many connections at once.
//
// The service holds 256 connections for every loopback caller together
// (127.0.0.0/8 is one caller: whoever runs on this machine, a reverse proxy
// included, can pick any of its addresses), and 256 for each other address.
// A bench that opens a thousand streams at once therefore brings them from
// several non-loopback addresses: it moves itself, while it is still one
// thread, into a user and network namespace of its own (no privilege needed
// where unprivileged user namespaces are allowed; root works too) and puts
// kOwnNet.2 (for the service) and kOwnNet.3 and up (for the clients) on that
// namespace's loopback device. Nothing of it is seen outside the namespace,
// and no traffic leaves it. Where no namespace can be made the connections
// come from 127.0.0.1, and at most kLoopbackShare fit at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::bench {

inline constexpr const char* kOwnNet = "10.77.0";
// The connections the service holds for all loopback callers together.
inline constexpr int kLoopbackShare = 256;

struct OwnNetwork {
  std::string server = "127.0.0.1";                // the address the service listens on
  std::vector<std::string> sources{"127.0.0.1"};  // the clients' source addresses
  bool own = false;                                // a namespace of the bench's own
  std::string why_not;                             // why not, when not
};

namespace detail {

inline bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline bool add_loopback_address(int sock, int n, const std::string& address) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo:%d", n);
  auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
  return ::ioctl(sock, SIOCSIFADDR, &ifr) == 0;
}

}  // namespace detail

// Moves this process (still single-threaded: call it first in main) into a
// user and network namespace of its own, with the same user and group ids,
// and brings its loopback device up with the service's address and `sources`
// client addresses. Where unshare() fails nothing changed: the result names
// 127.0.0.1 and says why. Where the namespace was made but its device could
// not be set up, nothing could answer in it: the program ends.
inline OwnNetwork enter_own_network(int sources) {
  OwnNetwork net;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    net.why_not = std::string("no network namespace of its own: ") + std::strerror(errno);
    return net;
  }
  detail::write_proc_file("/proc/self/setgroups", "deny");
  if (!detail::write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !detail::write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    std::fprintf(stderr, "  the namespace's user ids could not be set\n");
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  std::vector<std::string> clients;
  ok = ok && detail::add_loopback_address(sock, 1, std::string(kOwnNet) + ".2");
  for (int i = 0; ok && i < sources; ++i) {
    clients.push_back(std::string(kOwnNet) + "." + std::to_string(3 + i));
    ok = detail::add_loopback_address(sock, 2 + i, clients.back());
  }
  if (sock >= 0) ::close(sock);
  if (!ok) {
    std::fprintf(stderr, "  the namespace's loopback device could not be set up (%s)\n", std::strerror(errno));
    std::exit(3);
  }
  net.server = std::string(kOwnNet) + ".2";
  net.sources = std::move(clients);
  net.own = true;
  return net;
}

}  // namespace corvane::bench
