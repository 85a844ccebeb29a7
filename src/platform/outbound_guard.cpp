/*
 * Decides whether a destination picked at run time may be connected to, and sends HTTP requests
 * out under that decision. guarded_request loops over hops: check_url parses the URL with curl,
 * resolves the host and passes the addresses to judge, then pin writes the approved address into
 * the request before http_request sends it. judge weighs the class found by classify against the
 * policy flags and the table of protected ports. That table is process-wide state behind a mutex,
 * filled by protect_port and drained by release_port, so a port must be registered before a check
 * can refuse it.
 */
#include "platform/outbound_guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/async.hpp"
#include "platform/curl_library.hpp"
#include "platform/http_server_util.hpp"

namespace corvane::platform::outbound {

namespace {

// ---- addresses ---------------------------------------------------------------------------

IpAddress guard_v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  IpAddress out;
  out.family = AF_INET;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

// Takes the address bytes alone; port and IPv6 scope are dropped. An IPv4 result keeps its last
// twelve bytes zero, which matters because the defaulted operator== compares all sixteen. Another
// family yields family 0, so the callers filter on the family first.
IpAddress guard_from_sockaddr(const sockaddr* sa) {
  IpAddress out;
  if (sa->sa_family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return out;
}

// Reads four bytes in network order. The first matching range wins, so a narrow range has to be
// tested before a wider one that contains it.
AddressClass guard_classify_v4(const unsigned char* b) {
  const unsigned a0 = b[0], a1 = b[1], a2 = b[2], a3 = b[3];
  if (a0 == 0) return (a1 | a2 | a3) == 0 ? AddressClass::unspecified : AddressClass::reserved;
  if (a0 == 127) return AddressClass::loopback;
  // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match (31 & 0xF0 is
  // 16) while 172.32 gives 32 and does not.
  if (a0 == 10 || (a0 == 172 && (a1 & 0xF0) == 16) || (a0 == 192 && a1 == 168)) return AddressClass::private_network;
  // Keeping the top two bits matches a second byte of 64 to 127, which is 100.64/10.
  if (a0 == 100 && (a1 & 0xC0) == 64) return AddressClass::shared;
  if (a0 == 169 && a1 == 254) return AddressClass::link_local;
  if ((a0 & 0xF0) == 224) return AddressClass::multicast;
  // Must come before the 240/4 test below, since 255 & 0xF0 is also 240 and broadcast would
  // otherwise be reported as reserved.
  if (a0 == 255 && a1 == 255 && a2 == 255 && a3 == 255) return AddressClass::broadcast;
  if ((a0 & 0xF0) == 240) return AddressClass::reserved;
  // Protocol assignments, documentation and benchmarking ranges.
  if ((a0 == 192 && a1 == 0 && (a2 == 0 || a2 == 2)) || (a0 == 198 && (a1 & 0xFE) == 18) ||
      (a0 == 198 && a1 == 51 && a2 == 100) || (a0 == 203 && a1 == 0 && a2 == 113))
    return AddressClass::reserved;
  return AddressClass::global;
}

// The range is half open: `to` itself is not read, and an empty range counts as zero.
bool guard_zero(const unsigned char* b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The IPv4 address an IPv6 address carries: IPv4-mapped (::ffff:a.b.c.d),
// translated (::ffff:0:a.b.c.d), IPv4-compatible (::a.b.c.d), NAT64
// (64:ff9b::/96 and the local-use 64:ff9b:1::/48) and 6to4 (2002::/16).
std::optional<IpAddress> guard_embedded_v4(const IpAddress& a) {
  if (a.family != AF_INET6) return std::nullopt;
  const unsigned char* b = a.bytes.data();
  // Reads four bytes from any offset, because 6to4 keeps the IPv4 address near the front and the
  // other forms keep it at the end.
  auto tail = [&](std::size_t at) { return guard_v4(b[at], b[at + 1], b[at + 2], b[at + 3]); };
  if (guard_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return tail(12);
  if (guard_zero(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return tail(12);
  // An address such as ::5, with only its last byte set, does not match here either;
  // guard_classify_v6 later files it under reserved.
  if (guard_zero(b, 0, 12) && !guard_zero(b, 12, 15)) return tail(12);  // not :: or ::1
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (guard_zero(b, 4, 12)) return tail(12);
    if (b[4] == 0x00 && b[5] == 0x01) return tail(12);
  }
  // The address follows the two prefix bytes: 2002:7f00:1:: has 7f 00 00 01 at offset 2, so it is
  // judged as 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return tail(2);
  return std::nullopt;
}

AddressClass guard_classify_v6(const IpAddress& a) {
  const unsigned char* b = a.bytes.data();
  if (guard_zero(b, 0, 16)) return AddressClass::unspecified;
  if (guard_zero(b, 0, 15) && b[15] == 1) return AddressClass::loopback;
  if (auto v4 = guard_embedded_v4(a)) {
    // Judged as the IPv4 address it reaches: a public one behind NAT64 or
    // 6to4 is a public destination, an internal one is refused as such.
    AddressClass inner = guard_classify_v4(v4->bytes.data());
    return inner;
  }
  // The mask leaves the top two bits of the second byte, so this covers fe80 to febf and the next
  // line covers fec0 to feff.
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) return AddressClass::link_local;
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0xC0) return AddressClass::private_network;  // old site-local
  if ((b[0] & 0xFE) == 0xfc) return AddressClass::private_network;
  if (b[0] == 0xff) return AddressClass::multicast;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return AddressClass::reserved;
  if (b[0] == 0x01 && guard_zero(b, 1, 8)) return AddressClass::reserved;  // 100::/64, discard only
  if (b[0] == 0x00) return AddressClass::reserved;  // the rest of ::/8
  return AddressClass::global;
}

// ---- this machine ------------------------------------------------------------------------

std::mutex& guard_ports_mutex() {
  // A function-local static is built on first use, so a port can be protected even while other
  // static objects are still being initialised.
  static std::mutex m;
  return m;
}

// Maps a port to the number of holders it has. The reference is unguarded, so callers must hold
// guard_ports_mutex for as long as they use it.
std::map<std::uint16_t, int>& guard_ports() {
  static std::map<std::uint16_t, int> ports;
  return ports;
}

// Whether an address is one of this machine's own (loopback, unspecified or
// the address of an interface), also when an IPv6 form carries it.
bool guard_is_this_machine(const IpAddress& address) {
  std::vector<IpAddress> candidates{address};
  if (auto v4 = guard_embedded_v4(address)) candidates.push_back(*v4);
  for (const auto& a : candidates) {
    AddressClass c = classify(a);
    if (c == AddressClass::loopback || c == AddressClass::unspecified) return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface entry may have no address at all, so the null test has to come before the
    // family is read.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    IpAddress own = guard_from_sockaddr(i->ifa_addr);
    found = std::find(candidates.begin(), candidates.end(), own) != candidates.end();
  }
  // The loop stops through its condition rather than by returning, so the list is released on a
  // match as well.
  freeifaddrs(list);
  return found;
}

// ---- texts ---------------------------------------------------------------------------------

std::string guard_with_article(std::string_view noun) {
  const char first = noun.empty() ? 'x' : noun.front();
  const bool vowel = std::string_view("aeiou").find(first) != std::string_view::npos;
  return std::string(vowel ? "an " : "a ") + std::string(noun);
}

std::string guard_shown(std::string_view shown, const IpAddress& address) {
  const std::string numeric = address.text();
  if (shown.empty() || shown == numeric) return numeric;
  return std::string(shown) + " (" + numeric + ")";
}

// ---- URLs ----------------------------------------------------------------------------------

struct GuardUrl {
  CURLU* h = platform::curl::url();
  ~GuardUrl() { platform::curl::url_cleanup(h); }
  GuardUrl() = default;
  GuardUrl(const GuardUrl&) = delete;
  GuardUrl& operator=(const GuardUrl&) = delete;
  // The string curl returns belongs to the caller, so it is copied and then handed back to curl's
  // own free. A part that is absent or cannot be read gives nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (platform::curl::url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    platform::curl::free(out);
    return s;
  }
};

// International names in their ASCII form, as they are looked up.
#ifdef CURLU_PUNYCODE
constexpr unsigned kGuardHostFlags = CURLU_PUNYCODE;
#else
constexpr unsigned kGuardHostFlags = 0;
#endif

// `location` taken relative to `base`.
std::optional<std::string> guard_follow(const std::string& base, const std::string& location) {
  GuardUrl u;
  if (platform::curl::url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (platform::curl::url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

std::string guard_origin(const std::string& url) {
  auto t = parse_target(url);
  return t ? t->scheme + "://" + t->host + ":" + std::to_string(t->port) : std::string();
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary responses.
bool guard_is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// judge places these words between an article and "address" in its refusal texts, so a new entry
// should read as an adjective and start with a lower-case letter for guard_with_article to choose
// correctly.
std::string_view class_name(AddressClass c) {
  switch (c) {
    case AddressClass::global: return "public";
    case AddressClass::loopback: return "loopback";
    case AddressClass::private_network: return "private network";
    case AddressClass::shared: return "shared (carrier-grade NAT)";
    case AddressClass::link_local: return "link-local";
    case AddressClass::multicast: return "multicast";
    case AddressClass::broadcast: return "broadcast";
    case AddressClass::reserved: return "reserved";
    case AddressClass::unspecified: return "unspecified";
  }
  return "unknown";
}

// inet_pton accepts only full dotted quads and IPv6 text. Shorthand such as 127.1 therefore gives
// nullopt here, and check_host sends it to the resolver, whose answer is judged instead.
std::optional<IpAddress> IpAddress::parse(std::string_view literal) {
  std::string s(literal);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IpAddress out;
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

// An address without a valid family, such as a default-constructed one, gives an empty string.
std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family != AF_INET && family != AF_INET6) return {};
  if (!inet_ntop(family, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

// An unknown family counts as reserved, a class that no policy flag opens in judge.
AddressClass classify(const IpAddress& address) {
  if (address.family == AF_INET) return guard_classify_v4(address.bytes.data());
  if (address.family == AF_INET6) return guard_classify_v6(address);
  return AddressClass::reserved;
}

std::vector<IpAddress> system_resolve(const std::string& host, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per type; the
  // search below drops duplicates that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IpAddress> out;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // On failure no list was handed out, so there is nothing to free on this path.
  if (rc != 0) {
    error = gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (!a->ai_addr || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
    IpAddress ip = guard_from_sockaddr(a->ai_addr);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(found);
  if (out.empty()) error = "no address";
  return out;
}

void protect_port(std::uint16_t port) {
  std::lock_guard lock(guard_ports_mutex());
  ++guard_ports()[port];
}

// Removes the entry once the last holder lets go: after two protect_port calls, the first release
// leaves the port protected and the second frees it. Releasing a port nobody holds does nothing.
void release_port(std::uint16_t port) {
  std::lock_guard lock(guard_ports_mutex());
  auto it = guard_ports().find(port);
  if (it != guard_ports().end() && --it->second <= 0) guard_ports().erase(it);
}

bool is_protected_port(std::uint16_t port) {
  std::lock_guard lock(guard_ports_mutex());
  return guard_ports().count(port) > 0;
}

Verdict judge(const IpAddress& address, std::uint16_t port, const Policy& policy, std::string_view shown) {
  Verdict v;
  v.address = address;
  v.address_class = classify(address);
  const std::string who = guard_shown(shown, address);
  // Tested before the policy is consulted, so neither allow_private nor allow_loopback can open
  // one of these ports. The port lookup comes first because it is cheap, while the other test
  // lists the network interfaces.
  if (is_protected_port(port) && guard_is_this_machine(address)) {
    v.kind = Verdict::Kind::refused;
    v.message = "Refused: " + who + " port " + std::to_string(port) +
                " is this service's own port on this machine, which no setting opens to addresses chosen by a "
                "model, a tool or a workflow.";
    return v;
  }
  bool open = false;
  switch (v.address_class) {
    case AddressClass::global: open = true; break;
    case AddressClass::private_network:
    case AddressClass::shared: open = policy.allow_private; break;
    case AddressClass::loopback: open = policy.allow_loopback; break;
    // Classes not named above stay closed, and so would a class added to the enum later.
    default: open = false; break;
  }
  if (open) {
    v.kind = Verdict::Kind::allowed;
    return v;
  }
  v.kind = Verdict::Kind::refused;
  const std::string what = guard_with_article(class_name(v.address_class)) + " address";
  if (v.address_class == AddressClass::private_network || v.address_class == AddressClass::shared) {
    v.message = "Refused: " + who + " is " + what +
                ". Addresses chosen by a model, a tool or a workflow may not reach private networks.";
    if (!policy.private_hint.empty()) v.message += " " + policy.private_hint;
  } else {
    v.message = "Refused: " + who + " is " + what +
                ", which addresses chosen by a model, a tool or a workflow never reach.";
    if (!policy.private_hint.empty())
      v.message += " Only private networks can be opened. " + policy.private_hint;
  }
  return v;
}

// Ends in one of three ways: failed when there is no host or no address, refused with the verdict
// of the first address that judge rejects, or allowed with the address to connect to.
Verdict check_host(const std::string& host_in, std::uint16_t port, const Policy& policy) {
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A Verdict starts out as failed, so only the message has to be filled in.
  Verdict failed;
  if (host.empty()) {
    failed.message = "No host in the address";
    return failed;
  }
  std::vector<IpAddress> addresses;
  // A numeric address skips the resolver, including one supplied by the policy.
  if (auto literal = IpAddress::parse(host)) {
    addresses.push_back(*literal);
  } else {
    std::string error;
    addresses = policy.resolver ? policy.resolver(host, error) : system_resolve(host, error);
    if (addresses.empty()) {
      failed.message = "Could not resolve host: " + host + (error.empty() ? "" : " (" + error + ")");
      return failed;
    }
  }
  // One internal address refuses the name: the connection must not be able
  // to land on it, whichever address the client would have picked.
  for (const auto& a : addresses) {
    Verdict v = judge(a, port, policy, host);
    if (!v.allowed()) return v;
  }
  // Every address has passed by now, so this choice is about preference alone. Without an IPv4
  // entry the first one is taken; the list cannot be empty here.
  auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const IpAddress& a) { return a.family == AF_INET; });
  Verdict ok;
  ok.kind = Verdict::Kind::allowed;
  ok.address = v4 != addresses.end() ? *v4 : addresses.front();
  ok.address_class = classify(ok.address);
  return ok;
}

// Gives nullopt unless curl accepts the text as an absolute http or https URL with a host and a
// port from 1 to 65535.
std::optional<UrlTarget> parse_target(const std::string& url) {
  GuardUrl u;
  if (!u.h || platform::curl::url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlTarget t;
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  t.scheme = *scheme;
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme != "http" && t.scheme != "https") return std::nullopt;
  auto host = u.get(CURLUPART_HOST, kGuardHostFlags);
  if (!host || host->empty()) return std::nullopt;
  t.host = *host;
  // curl returns IPv6 hosts in brackets, while UrlTarget promises them without.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return std::nullopt;
  try {
    long p = std::stol(*port);
    if (p < 1 || p > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto whole = u.get(CURLUPART_URL, kGuardHostFlags);
  if (!whole) return std::nullopt;
  t.url = *whole;
  return t;
}

Verdict check_url_blocking(const std::string& url, const Policy& policy) {
  auto target = parse_target(url);
  if (!target) {
    Verdict failed;
    failed.message = "Invalid address (only http:// and https:// addresses can be requested)";
    return failed;
  }
  return check_host(target->host, target->port, policy);
}

// The parameters are taken by value and live in the coroutine frame. That keeps the lambda's
// references valid while the worker runs and this coroutine is suspended.
Task<Verdict> check_url(std::string url, Policy policy) {
  co_return co_await offload([&] { return check_url_blocking(url, policy); });
}

// Redirects are turned off so that a 3xx answer comes back to guarded_request for checking. The
// proxy is cleared because a proxy would make the connection itself, bypassing the address chosen
// here. The verdict's kind is not tested, so callers must do that first.
void pin(HttpRequest& request, const Verdict& verdict) {
  request.connect_address = verdict.address.text();
  request.follow_redirects = false;
  request.proxy.clear();
}

Task<GuardedResult> guarded_request(HttpRequest request, Policy policy) {
  GuardedResult out;
  if (policy.max_download_bytes > 0 &&
      (request.max_body_bytes == 0 || request.max_body_bytes > policy.max_download_bytes))
    request.max_body_bytes = policy.max_download_bytes;
  // Read before the loop because pin switches the flag off in each hop's copy, while the caller's
  // wish still decides whether to go on.
  const bool follow = request.follow_redirects;
  const int max_redirects = std::max(0, request.max_redirects);
  std::string url = request.url;
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  // Upper case lets the comparisons with "POST" and "HEAD" below work however the caller wrote the
  // method.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int hop = 0;; ++hop) {
    // Checked for every hop: a public page may redirect anywhere.
    Verdict v = co_await check_url(url, policy);
    if (!v.allowed()) {
      // A hop that is turned down returns an empty response with just the reason and the URL
      // concerned; nothing from earlier hops is kept. `refused` stays false when the check merely
      // failed, for example on a name that did not resolve.
      out.response = HttpResponse();
      out.response.error = v.message;
      out.response.effective_url = url;
      out.refused = v.refused();
      co_return out;
    }
    // A copy, because the original is needed again for the next hop and this one is moved into
    // http_request.
    HttpRequest hop_request = request;
    hop_request.url = url;
    hop_request.method = method;
    pin(hop_request, v);
    HttpResponse resp = co_await http_request(std::move(hop_request));
    if (!follow || !resp.error.empty() || !guard_is_redirect(resp.status)) {
      out.response = std::move(resp);
      co_return out;
    }
    std::optional<std::string> location = resp.header("Location");
    if (!location) {
      out.response = std::move(resp);
      co_return out;
    }
    // With a limit of 2, hops 0 and 1 may redirect and a redirect answered at hop 2 ends here. A
    // limit of 0 reports the first redirect as an error. The last response is kept, with the error
    // added.
    if (hop >= max_redirects) {
      resp.error = "Exceeded " + std::to_string(max_redirects) + " redirects";
      out.response = std::move(resp);
      co_return out;
    }
    std::optional<std::string> next = guard_follow(url, *location);
    if (!next) {
      resp.error = "Invalid redirect address";
      out.response = std::move(resp);
      co_return out;
    }
    // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
    if (resp.status == 303 ? method != "HEAD" : ((resp.status == 301 || resp.status == 302) && method == "POST")) {
      // The changes go to `request` rather than the hop's copy, so they hold for all later hops.
      // The body's headers go with the body, since they would describe content that is no longer
      // sent. Other cases keep method and body, such as 307, 308 or a 301 after PUT.
      method = "GET";
      request.body.clear();
      request.multipart.clear();
      std::erase_if(request.headers, [](const auto& h) {
        return http::iequals(h.first, "Content-Type") || http::iequals(h.first, "Content-Length");
      });
    }
    // Credentials meant for one origin are not handed to the next.
    if (guard_origin(*next) != guard_origin(url))
      std::erase_if(request.headers, [](const auto& h) {
        return http::iequals(h.first, "Authorization") || http::iequals(h.first, "Cookie") ||
               http::iequals(h.first, "Proxy-Authorization");
      });
    // Credentials removed above stay removed, even if a later redirect leads back to the first
    // origin.
    url = *next;
  }
}

}  // namespace corvane::platform::outbound
