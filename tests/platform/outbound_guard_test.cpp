// The outbound guard: its judgement of addresses in every spelling (judged,
// never connected to), the redirect hops, the pin to the checked address and
// the ports this program serves on. Only loopback is ever connected to.
#include "platform/outbound_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/async.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::platform::outbound {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;

// Baseline for the tests: everything else keeps the guard's defaults, under which loopback,
// private and shared addresses are all refused.
Policy strict() {
  Policy p;
  // The text is a marker: the table test below looks for it word for word in each refusal,
  // whichever class was found.
  p.private_hint = "HINT: open them in the settings.";
  return p;
}

// Opens loopback and nothing more, so the request tests can reach their local server while a
// redirect to 10.x or 169.254.x is still refused.
Policy with_loopback() {
  Policy p = strict();
  p.allow_loopback = true;
  return p;
}

TEST(OutboundGuardTest, EverySpellingOfAnInternalAddressIsRefusedWithItsClass) {
  struct Case {
    const char* host;
    AddressClass expected;
  };
  // The resolver reads the numeric spellings itself: nothing is looked up on the network.
  const Case cases[] = {
      {"127.0.0.1", AddressClass::loopback},
      {"127.1", AddressClass::loopback},
      {"0x7f000001", AddressClass::loopback},
      {"2130706433", AddressClass::loopback},
      {"0177.0.0.1", AddressClass::loopback},
      {"localhost", AddressClass::loopback},
      {"[::1]", AddressClass::loopback},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"::ffff:0:127.0.0.1", AddressClass::loopback},
      {"::127.0.0.1", AddressClass::loopback},
      {"169.254.169.254", AddressClass::link_local},
      {"0xa9fea9fe", AddressClass::link_local},
      {"2852039166", AddressClass::link_local},
      {"0251.0376.0251.0376", AddressClass::link_local},
      {"0xa9.0xfe.0xa9.0xfe", AddressClass::link_local},
      {"[::ffff:169.254.169.254]", AddressClass::link_local},
      {"::ffff:a9fe:a9fe", AddressClass::link_local},
      {"64:ff9b::169.254.169.254", AddressClass::link_local},
      {"2002:a9fe:a9fe::1", AddressClass::link_local},
      {"fe80::1", AddressClass::link_local},
      {"10.0.0.1", AddressClass::private_network},
      {"012.0.0.1", AddressClass::private_network},
      {"172.16.0.1", AddressClass::private_network},
      {"172.31.255.254", AddressClass::private_network},
      {"192.168.1.1", AddressClass::private_network},
      {"3232235777", AddressClass::private_network},
      {"::ffff:10.1.2.3", AddressClass::private_network},
      {"::10.0.0.1", AddressClass::private_network},
      {"64:ff9b::10.0.0.1", AddressClass::private_network},
      {"64:ff9b:1::10.0.0.1", AddressClass::private_network},
      {"2002:c0a8:0101::1", AddressClass::private_network},
      {"fc00::1", AddressClass::private_network},
      {"fd12:3456:789a::1", AddressClass::private_network},
      {"fec0::1", AddressClass::private_network},
      {"100.64.0.1", AddressClass::shared},
      {"100.127.255.254", AddressClass::shared},
      {"0.0.0.0", AddressClass::unspecified},
      {"0", AddressClass::unspecified},
      {"[::]", AddressClass::unspecified},
      {"::ffff:0.0.0.0", AddressClass::unspecified},
      {"224.0.0.1", AddressClass::multicast},
      {"239.255.255.250", AddressClass::multicast},
      {"ff02::1", AddressClass::multicast},
      {"255.255.255.255", AddressClass::broadcast},
      {"0.1.2.3", AddressClass::reserved},
      {"240.0.0.1", AddressClass::reserved},
      {"192.0.2.10", AddressClass::reserved},
      {"198.18.0.1", AddressClass::reserved},
      {"2001:db8::1", AddressClass::reserved},
      {"::1:2:3:4", AddressClass::reserved},
  };
  for (const auto& c : cases) {
    Verdict v = check_host(c.host, 80, strict());
    EXPECT_TRUE(v.refused()) << c.host << ": " << v.message;
    // Being refused is not enough: a wrong class would still block under the strict policy, but
    // would open or stay shut wrongly once a policy allows one range.
    EXPECT_EQ(v.address_class, c.expected) << c.host << " -> " << class_name(v.address_class);
    EXPECT_NE(v.message.find(std::string(class_name(c.expected))), std::string::npos) << v.message;
    EXPECT_NE(v.message.find("HINT: open them in the settings."), std::string::npos) << v.message;
  }
}

TEST(OutboundGuardTest, PublicAddressesPassInEveryForm) {
  for (const char* host : {"8.8.8.8", "1.1.1.1", "0x08080808", "134744072", "172.32.0.1", "172.15.255.255",
                           "100.128.0.1", "100.63.255.255", "169.253.1.1", "11.0.0.1", "2606:4700:4700::1111",
                           "[2a00:1450::1]", "::ffff:8.8.8.8", "64:ff9b::8.8.8.8", "2002:0808:0808::1"}) {
    Verdict v = check_host(host, 443, strict());
    EXPECT_TRUE(v.allowed()) << host << ": " << v.message;
    EXPECT_EQ(v.address_class, AddressClass::global) << host;
  }
}

TEST(OutboundGuardTest, PoliciesOpenOnlyTheirOwnRanges) {
  Policy home = strict();
  home.allow_private = true;
  for (const char* host : {"10.1.2.3", "172.20.0.1", "192.168.0.10", "100.100.1.1", "fd00::5", "::ffff:192.168.1.1"})
    EXPECT_TRUE(check_host(host, 80, home).allowed()) << host;
  // Private networks open; this machine, the metadata service and the rest stay shut.
  for (const char* host : {"127.0.0.1", "::1", "169.254.169.254", "fe80::1", "0.0.0.0", "224.0.0.1", "240.0.0.1"})
    EXPECT_TRUE(check_host(host, 80, home).refused()) << host;
  // The reverse case: opening loopback must not open private or link-local addresses along with
  // it.
  Policy loop = with_loopback();
  EXPECT_TRUE(check_host("127.0.0.1", 80, loop).allowed());
  EXPECT_TRUE(check_host("10.0.0.1", 80, loop).refused());
  EXPECT_TRUE(check_host("169.254.169.254", 80, loop).refused());

  // The texts say what was found and how private networks are opened.
  Verdict priv = check_host("192.168.1.1", 80, strict());
  EXPECT_NE(priv.message.find("192.168.1.1 is a private network address"), std::string::npos) << priv.message;
  Verdict meta = check_host("0xa9fea9fe", 80, strict());
  // When the host is spelled differently from the address it denotes, the message gives both, so a
  // reader sees what 0xa9fea9fe stands for. A host already in plain form, as in the case above, is
  // named once.
  EXPECT_NE(meta.message.find("0xa9fea9fe (169.254.169.254) is a link-local address"), std::string::npos)
      << meta.message;
  // The hint about settings would mislead for a link-local address, so the message also says that
  // no setting opens it.
  EXPECT_NE(meta.message.find("Only private networks can be opened."), std::string::npos) << meta.message;
}

TEST(OutboundGuardTest, ANameIsRefusedWhenAnyOfItsAddressesIsAndPrefersIpv4) {
  // Builds a policy whose resolver answers any name with the given list, so no real lookup takes
  // place. The list is captured by value because the resolver runs later, inside check_host, when
  // this lambda's parameter is gone.
  auto both = [](std::vector<const char*> list) {
    Policy p = strict();
    p.resolver = [list](const std::string&, std::string&) {
      std::vector<IpAddress> out;
      // The parse result is dereferenced unchecked, so the lists must hold valid numeric
      // addresses.
      for (const char* a : list) out.push_back(*IpAddress::parse(a));
      return out;
    };
    return p;
  };
  // The public address comes first on purpose: a check that stopped at the first answer would let
  // the name through. The verdict carries the address that caused the refusal.
  Verdict mixed = check_host("mixed.example", 443, both({"93.184.216.34", "10.0.0.7"}));
  EXPECT_TRUE(mixed.refused());
  EXPECT_EQ(mixed.address.text(), "10.0.0.7");
  // The IPv6 address is listed first, yet the verdict carries the IPv4 one, so the choice does not
  // follow the resolver's order.
  Verdict dual = check_host("dual.example", 443, both({"2606:2800:220:1::1", "93.184.216.34"}));
  ASSERT_TRUE(dual.allowed()) << dual.message;
  EXPECT_EQ(dual.address.text(), "93.184.216.34");
  Policy none = strict();
  none.resolver = [](const std::string&, std::string& error) {
    error = "no such name";
    return std::vector<IpAddress>();
  };
  Verdict unknown = check_host("nowhere.example", 443, none);
  // A name that cannot be resolved is a failure, not a refusal: no address was judged, and callers
  // can tell the two kinds apart.
  EXPECT_EQ(unknown.kind, Verdict::Kind::failed);
  EXPECT_NE(unknown.message.find("Could not resolve host: nowhere.example (no such name)"), std::string::npos);
}

TEST(OutboundGuardTest, AddressesAreReadAsCurlReadsThem) {
  // One URL exercises several steps at once: the scheme is lowercased, the user and password are
  // not taken for the host, the brackets are dropped from the IPv6 host, and the 8080 after them
  // is the port.
  auto t = parse_target("HTTP://User:pw@[::1]:8080/x?y#z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->scheme, "http");
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, 8080);
  EXPECT_EQ(parse_target("https://example.com")->port, 443);
  // The parsed target holds a normalised URL: an empty path becomes "/".
  EXPECT_EQ(parse_target("http://example.com")->url, "http://example.com/");
  for (const char* bad : {"ftp://example.com/", "file:///etc/passwd", "gopher://127.0.0.1:70/", "not a url", ""})
    EXPECT_FALSE(parse_target(bad)) << bad;
  // The whole path from URL text to verdict; the hosts are numeric, so no name server is needed.
  EXPECT_TRUE(check_url_blocking("http://0xa9fea9fe/latest/meta-data/", strict()).refused());
  EXPECT_TRUE(check_url_blocking("http://[::ffff:169.254.169.254]/", strict()).refused());
  // A scheme other than http or https leaves no address to judge, so the verdict is failed rather
  // than refused.
  EXPECT_EQ(check_url_blocking("file:///etc/passwd", strict()).kind, Verdict::Kind::failed);
}

TEST(OutboundGuardTest, TheServicesOwnPortIsRefusedOnThisMachineWhateverThePolicy) {
  Policy open = with_loopback();
  open.allow_private = true;
  const std::uint16_t port = 47123;
  // The starting point: this policy allows the address and port, so the refusals below can only
  // come from protect_port.
  ASSERT_TRUE(check_host("127.0.0.1", port, open).allowed());
  protect_port(port);
  protect_port(port);  // a second server on the same port
  for (const char* host : {"127.0.0.1", "127.0.0.2", "localhost", "::1", "::ffff:127.0.0.1", "0.0.0.0"}) {
    Verdict v = check_host(host, port, open);
    EXPECT_TRUE(v.refused()) << host;
    EXPECT_NE(v.message.find("this service's own port"), std::string::npos) << v.message;
  }
  // Other ports of this machine, and the same port elsewhere, are judged as usual.
  EXPECT_TRUE(check_host("127.0.0.1", port + 1, open).allowed());
  // The rule joins the port with this machine's addresses; the number alone blocks nothing on a
  // public host.
  EXPECT_TRUE(check_host("8.8.8.8", port, strict()).allowed());
  // Protection is counted: two calls to protect_port took the count to 2, this release leaves 1,
  // and the port stays refused until the second release brings it to 0.
  release_port(port);
  EXPECT_TRUE(check_host("127.0.0.1", port, open).refused());  // still held by the second server
  release_port(port);
  EXPECT_TRUE(check_host("127.0.0.1", port, open).allowed());
}

// Sends guarded requests to a local fake server. GoogleTest builds a new fixture object for each
// test, so routes and recorded requests do not carry over.
class OutboundRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  // Drives the coroutine to its end before returning, so a test can inspect the server's records
  // straight afterwards. Both arguments are taken by value, so a caller can change and send the
  // same request again.
  GuardedResult send(HttpRequest r, Policy p) {
    return run_until_complete(guarded_request(std::move(r), std::move(p)));
  }
  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.url(path);
    return r;
  }
  FakeHttpServer server;
};

TEST_F(OutboundRequestTest, LoopbackIsRefusedUnlessThePolicyOpensIt) {
  server.route("GET", "/status", FakeResponse::text("token"));
  GuardedResult refused = send(get("/status"), strict());
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.response.status, 0);
  EXPECT_NE(refused.response.error.find("loopback"), std::string::npos) << refused.response.error;
  // No request reached the server, so the refusal came before sending and not from a look at the
  // answer.
  EXPECT_EQ(server.request_count(), 0u);
  // The same request succeeds once loopback is open, which rules out a missing route as the cause
  // of the failure above.
  GuardedResult served = send(get("/status"), with_loopback());
  EXPECT_FALSE(served.refused);
  EXPECT_EQ(served.response.body, "token");
}

TEST_F(OutboundRequestTest, EveryRedirectHopIsChecked) {
  server.route("GET", "/hop", FakeResponse::redirect("/final", 301));
  server.route("GET", "/final", FakeResponse::text("done"));
  // The forbidden hops are refused before any connection is made to them.
  const char* targets[] = {"http://169.254.169.254/latest/meta-data/", "http://0xa9fea9fe/", "http://[::ffff:10.0.0.1]/",
                           "http://0251.0376.0251.0376/", "https://100.64.1.1/", "http://[fd00::1]:8080/"};
  for (const char* target : targets) {
    // Emptied for each target, so the count of 1 below means this round's /start was fetched and
    // nothing after it.
    server.clear_requests();
    server.route("GET", "/start", FakeResponse::redirect(target));
    GuardedResult r = send(get("/start"), with_loopback());
    EXPECT_TRUE(r.refused) << target << ": " << r.response.error;
    // The word separates a refusal by the guard from a connection that was tried and failed, which
    // would also leave an error.
    EXPECT_NE(r.response.error.find("Refused"), std::string::npos) << r.response.error;
    EXPECT_EQ(server.request_count(), 1u) << target;
  }
  // A relative redirect to an allowed address is followed as usual, so the refusals above are not
  // a ban on redirects.
  GuardedResult ok = send(get("/hop"), with_loopback());
  EXPECT_EQ(ok.response.body, "done");
  // A limit on hops, and no redirect followed when the caller asks for none.
  server.route("GET", "/loop", FakeResponse::redirect("/loop"));
  GuardedResult looped = send(get("/loop"), with_loopback());
  EXPECT_NE(looped.response.error.find("Exceeded 10 redirects"), std::string::npos);
  HttpRequest once = get("/hop");
  once.follow_redirects = false;
  // With following switched off, the caller gets the 301 itself instead of the body of /final.
  EXPECT_EQ(send(once, with_loopback()).response.status, 301);
}

TEST_F(OutboundRequestTest, PostTurnsIntoGetAndCredentialsStayWithTheirOrigin) {
  // Answers with method, body and Authorization header, parted by single spaces, with "-" for a
  // missing header. An empty body therefore shows as two spaces in a row, as in "GET  -".
  server.route("*", "/echo", [](const corvane::test::RecordedRequest& r) {
    return FakeResponse::text(r.method + " " + r.body + " " + r.header("Authorization").value_or("-"));
  });
  server.route("POST", "/see-other", FakeResponse::redirect("/echo", 303));
  server.route("POST", "/keep", FakeResponse::redirect("/echo", 307));
  // "localhost" and 127.0.0.1 are two origins for the same server.
  server.route("GET", "/elsewhere", FakeResponse::redirect("http://localhost:" + std::to_string(server.port()) + "/echo"));
  HttpRequest post = get("/see-other");
  post.method = "POST";
  post.body = "payload";
  post.set_bearer("abc");
  // A 303 turns the POST into a GET and drops the payload; the bearer token stays, because the
  // redirect leads back to the same origin.
  EXPECT_EQ(send(post, with_loopback()).response.body, "GET  Bearer abc");
  post.url = server.url("/keep");
  // A 307 repeats the request as it was, so both method and payload arrive.
  EXPECT_EQ(send(post, with_loopback()).response.body, "POST payload Bearer abc");
  HttpRequest away = get("/elsewhere");
  away.set_bearer("abc");
  // The host name changed, so the token is dropped, even though both names lead to the same
  // server.
  EXPECT_EQ(send(away, with_loopback()).response.body, "GET  -");
}

TEST(OutboundPinTest, TheConnectionGoesToTheCheckedAddressWithoutASecondLookup) {
  // The server listens on 127.0.0.2 only; the guard's resolver says the name
  // is 127.0.0.2, the system says "localhost" is 127.0.0.1. Reaching the
  // server proves the client used the checked address; the name still goes
  // out as the Host header.
  FakeHttpServer other;
  other.route("GET", "/pinned", FakeResponse::text("pinned"));
  other.start("127.0.0.2");
  std::atomic<int> lookups{0};
  Policy p = with_loopback();
  p.resolver = [&lookups](const std::string& host, std::string&) {
    ++lookups;
    return host == "localhost" ? std::vector<IpAddress>{*IpAddress::parse("127.0.0.2")} : std::vector<IpAddress>{};
  };
  HttpRequest r;
  r.url = "http://localhost:" + std::to_string(other.port()) + "/pinned";
  GuardedResult out = run_until_complete(guarded_request(r, p));
  ASSERT_TRUE(out.response.ok()) << out.response.error;
  EXPECT_EQ(out.response.body, "pinned");
  // One lookup serves both the check and the connection. A second one could give a different
  // answer, and the address connected to would then not be the one that was judged.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(other.last_request().header("Host"), "localhost:" + std::to_string(other.port()));

  // A pinned request refuses an address that is no number, and follows no redirect itself.
  HttpRequest bad;
  bad.url = other.url("/pinned");
  // "localhost" would resolve, but a connect address must be numeric: accepting a name here would
  // bring back the lookup that pinning avoids.
  bad.connect_address = "localhost";
  EXPECT_NE(run_until_complete(http_request(bad)).error.find("Invalid connect address"), std::string::npos);
  other.route("GET", "/away", FakeResponse::redirect("/pinned"));
  HttpRequest pinned;
  pinned.url = other.url("/away");
  pinned.connect_address = "127.0.0.2";
  // The request does not switch redirects off, yet the 302 comes back as it is: the pinned address
  // was chosen for this URL and need not fit the next one.
  EXPECT_EQ(run_until_complete(http_request(pinned)).status, 302);
}

}  // namespace
}  // namespace corvane::platform::outbound
