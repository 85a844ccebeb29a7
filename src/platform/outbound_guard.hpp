#pragma once
// The outbound guard: the one way out for every request whose address a
// model, a tool argument or a stored workflow chose.
//
// The host is looked up once (getaddrinfo, so every spelling the resolver
// accepts is judged by the address it stands for: 127.1, 0x7f000001,
// 2130706433, 0177.0.0.1, [::ffff:127.0.0.1] ...), every address the name has
// is judged, and the request is then pinned to the address that was checked
// (`HttpRequest::connect_address`), so no second lookup can lead elsewhere.
// Redirects are followed here, hop by hop, each hop checked the same way.
//
// Refused by default: loopback, private networks, the shared address space,
// link-local, multicast, broadcast, reserved and unspecified addresses, also
// when an IPv6 address carries one of them (IPv4-mapped, IPv4-compatible,
// NAT64 and 6to4 forms). A policy may open private networks (a home network);
// the ports this program serves on are refused on every address of this
// machine whatever the policy says.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/task.hpp"

namespace corvane::platform::outbound {

enum class AddressClass {
  global,           // an ordinary public address
  loopback,         // 127/8, ::1
  private_network,  // 10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10
  shared,           // 100.64/10 (carrier-grade NAT, many VPNs)
  link_local,       // 169.254/16, fe80::/10
  multicast,        // 224/4, ff00::/8
  broadcast,        // 255.255.255.255
  reserved,         // 0/8, 240/4, documentation and benchmark ranges, 192.0.0/24, 2001:db8::/32, 100::/64
  unspecified,      // 0.0.0.0, ::
};

// "loopback", "private network", "shared (carrier-grade NAT)", "link-local", ...
std::string_view class_name(AddressClass c);

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // IPv4: the first four

  // Strict numeric text (dotted quad or IPv6, brackets allowed); nullopt otherwise.
  static std::optional<IpAddress> parse(std::string_view literal);
  std::string text() const;  // numeric text, IPv6 without brackets
  bool operator==(const IpAddress&) const = default;
};

// The class of an address; IPv6 forms carrying an IPv4 address take the class
// of that address when it is not a public one.
AddressClass classify(const IpAddress& address);

// Looks a host up; fills `error` and returns nothing when it cannot.
using Resolver = std::function<std::vector<IpAddress>(const std::string& host, std::string& error)>;
// getaddrinfo (blocking).
std::vector<IpAddress> system_resolve(const std::string& host, std::string& error);

struct Policy {
  // Opens private networks: 10/8, 172.16/12, 192.168/16, unique local IPv6
  // (fc00::/7, fec0::/10) and the shared space 100.64/10.
  bool allow_private = false;
  // Opens loopback. No setting does; tests whose fake servers listen on
  // 127.0.0.1 opt in here.
  bool allow_loopback = false;
  // How an administrator opens private networks; ends the refusal texts.
  std::string private_hint;
  // Empty: system_resolve.
  Resolver resolver;
};

// Ports this program serves on: refused on every address of this machine
// (loopback, unspecified, every interface address), whatever the policy.
// Counted, so two servers on one port release it independently.
void protect_port(std::uint16_t port);
void release_port(std::uint16_t port);
bool is_protected_port(std::uint16_t port);

struct Verdict {
  enum class Kind { allowed, refused, failed };
  Kind kind = Kind::failed;
  IpAddress address;            // allowed: the address to connect to
  AddressClass address_class = AddressClass::global;  // refused: the class found
  std::string message;          // refused or failed: why, for the caller and the model

  bool allowed() const { return kind == Kind::allowed; }
  bool refused() const { return kind == Kind::refused; }
};

// One address for one port. `shown` names the destination in the refusal text.
Verdict judge(const IpAddress& address, std::uint16_t port, const Policy& policy, std::string_view shown = {});

// Looks `host` up once and judges every address it has: one refused address
// refuses the name. The address handed back prefers IPv4. Blocking.
Verdict check_host(const std::string& host, std::uint16_t port, const Policy& policy);

// The parts of an absolute http(s) address, read by curl's own parser so what
// is checked is what curl connects to.
struct UrlTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets; IDN in its ASCII form
  std::uint16_t port = 0;
  std::string url;     // the whole address as curl reads it (normalised)
};
std::optional<UrlTarget> parse_target(const std::string& url);

// check_host for the host and port of an http(s) address. Blocking.
Verdict check_url_blocking(const std::string& url, const Policy& policy);
// The same on the worker pool.
Task<Verdict> check_url(std::string url, Policy policy);

// `request` pinned to the checked address of `verdict` (which must be allowed).
void pin(HttpRequest& request, const Verdict& verdict);

struct GuardedResult {
  HttpResponse response;  // status 0 and `error` set when refused or failed
  bool refused = false;   // the guard refused an address (the error says which)
};

// The whole request through the guard: each hop checked and pinned;
// redirects (up to `request.max_redirects`, when `request.follow_redirects`)
// followed here, as browsers do (303, and 301/302 after POST, continue with
// GET; credentials are not carried to another origin). Never uses a proxy.
Task<GuardedResult> guarded_request(HttpRequest request, Policy policy);

}  // namespace corvane::platform::outbound
