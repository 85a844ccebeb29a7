// The controlled browser's guard proxy spoken to as the browser speaks to it
// (absolute-form requests and CONNECT tunnels), with fake servers on
// 127.0.0.1: one the test policy allows, one refused as a port this service
// serves on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "browser/stealth/guard_proxy.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
namespace outbound = platform::outbound;

// Sends `text` to 127.0.0.1:`port` and reads until the other side closes.
std::string exchange(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(GuardProxy, ForwardsWhatTheGuardAllowsToTheCheckedAddressAndRefusesTheRest) {
  FakeHttpServer site;
  site.route("GET", "/page", FakeResponse::text("hello from the site").with_header("Connection", "keep-alive"));
  site.start();
  FakeHttpServer inside;
  inside.set_default([](const corvane::test::RecordedRequest&) { return FakeResponse::text("TOKEN"); });
  inside.start();
  outbound::protect_port(inside.port());
  // Both names exist only for the guard's own lookup.
  GuardProxy proxy([] {
    outbound::Policy p;
    p.allow_loopback = true;
    p.resolver = [](const std::string& host, std::string& error) {
      if (host == "site.test" || host == "inside.test")
        return std::vector<outbound::IpAddress>{*outbound::IpAddress::parse("127.0.0.1")};
      error = "unknown";
      return std::vector<outbound::IpAddress>{};
    };
    return p;
  });
  const std::string site_at = "site.test:" + std::to_string(site.port());
  const std::string inside_port = std::to_string(inside.port());

  // A plain request: sent in origin form without the proxy's fields, and the
  // answer closes the connection, so it never carries a second request.
  std::string answer = exchange(proxy.port(), "GET http://" + site_at + "/page HTTP/1.1\r\nHost: " + site_at +
                                                  "\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("hello from the site"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("keep-alive"), std::string::npos) << answer;
  ASSERT_EQ(site.requests_to("/page").size(), 1u);
  EXPECT_FALSE(site.last_request().header("Proxy-Connection"));

  // A tunnel carries the bytes both ways once the guard allowed its end.
  answer = exchange(proxy.port(), "CONNECT " + site_at + " HTTP/1.1\r\nHost: " + site_at +
                                      "\r\n\r\nGET /page HTTP/1.1\r\nHost: " + site_at + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("hello from the site"), std::string::npos);

  // Refused: answered 403 with the guard's reason, kept for the tool results.
  struct Refused {
    std::string request, target;
  } refused[] = {
      {"GET http://127.0.0.1:" + inside_port + "/api/status HTTP/1.1\r\nHost: x\r\n\r\n",
       "http://127.0.0.1:" + inside_port + "/api/status"},
      {"CONNECT inside.test:" + inside_port + " HTTP/1.1\r\n\r\n", "inside.test:" + inside_port},
      {"GET http://169.254.169.254/latest/meta-data/ HTTP/1.1\r\n\r\n", "http://169.254.169.254/latest/meta-data/"},
      {"GET http://127.0.0.1:" + std::to_string(proxy.port()) + "/ HTTP/1.1\r\n\r\n",
       "http://127.0.0.1:" + std::to_string(proxy.port()) + "/"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target);
    const auto before = proxy.last_refusal();
    answer = exchange(proxy.port(), r.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_NE(answer.find("Refused by the outbound guard: Refused"), std::string::npos) << answer;
    auto kept = proxy.refusals_after(before);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].target, r.target);
    EXPECT_TRUE(kept[0].reason.starts_with("Refused")) << kept[0].reason;
  }
  EXPECT_EQ(inside.connection_count(), 0u);
  // Only http:// and tunnels pass; a name the guard cannot look up fails.
  EXPECT_TRUE(exchange(proxy.port(), "GET https://site.test/ HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(exchange(proxy.port(), "GET http://nowhere.test/ HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 502"));
  outbound::release_port(inside.port());
}

}  // namespace
}  // namespace corvane::browser
