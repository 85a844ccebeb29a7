/*
 * Drives the web server under test, over a loopback socket or by calling its handler directly. A
 * request is rendered to raw HTTP text, written and parsed back by coroutines on the shared
 * platform loop, which the blocking wrappers run until the answer is in. For a streamed answer the
 * header is read first, and the parser is kept so that later reads continue where it stopped. The
 * fixture builds the temp home, the core and then the server, and tears them down in reverse,
 * because the server holds a reference to the core.
 */
#include "support/web/web_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

#include "platform/async.hpp"
#include "platform/http_server_util.hpp"

namespace corvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes an await hand back the error code as a value instead of throwing, so read_until can treat
// a closed connection as the end of the stream.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string render(const RawRequest& r, std::uint16_t port) {
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_length = false;
  for (const auto& [k, v] : r.headers) {
    if (platform::http::iequals(k, "Host")) has_host = true;
    // A Transfer-Encoding header counts as a length too: the caller has then framed the body
    // itself, and a Content-Length beside it would contradict that framing.
    if (platform::http::iequals(k, "Content-Length") || platform::http::iequals(k, "Transfer-Encoding"))
      has_length = true;
  }
  if (r.auto_host && !has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // An empty POST or PUT still states "Content-Length: 0"; an empty GET or DELETE gets no length
  // header.
  if (!has_length && (!r.body.empty() || r.method == "POST" || r.method == "PUT"))
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Fails the test instead of hanging when the server never answers.
template <class T>
T run_bounded(platform::Task<T> task) {
  // An empty result means the 10 s ran out; the exception then ends the test with a message.
  auto out = platform::run_until_complete(platform::with_timeout(std::move(task), 10s));
  if (!out) throw std::runtime_error("no answer within 10 s");
  return std::move(*out);
}

}  // namespace

platform::Task<void> FakeCore::shutdown() {
  ++shutdowns;
  running_ = false;
  co_return;
}

FakeCore::FakeCore(const std::filesystem::path& root) : program_(root / "program") {
  std::filesystem::create_directories(program_ / "web" / "ui");
  core::ConfigManager::Options o;
  o.config_dir = root / ".corvane";
  o.config_file = o.config_dir / "config.json";
  // Reports each environment variable as unset, so settings on the developer's machine cannot
  // change a test's configuration.
  o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  mgr_ = std::make_shared<core::ConfigManager>(o);
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // The name is compared without regard to case and the first match wins; repeated headers have to
  // be read from `headers`.
  for (const auto& [k, v] : headers)
    if (platform::http::iequals(k, name)) return v;
  return std::nullopt;
}

Json HttpReply::json() const {
  auto j = platform::json::parse(body);
  if (!j) throw std::runtime_error("not JSON: " + body);
  return *j;
}

struct TestClient::Impl {
  explicit Impl(std::uint16_t p) : port(p), socket(platform::loop()) {}
  std::uint16_t port;
  tcp::socket socket;
  // Bytes received beyond the part just parsed wait here for the next read, so the reads on a
  // connection have to share it.
  beast::flat_buffer buffer;
  // Null until exchange_header has run; read_until dereferences it, so a streamed read must follow
  // a send_for_stream.
  std::unique_ptr<bhttp::response_parser<bhttp::string_body>> stream_parser;

  platform::Task<void> connect() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    co_await socket.async_connect(ep, asio::use_awaitable);
  }

  static HttpReply to_reply(bhttp::response<bhttp::string_body>& res) {
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    return out;
  }

  // `raw` is taken by value because asio::buffer only points at it: the text must live in the
  // coroutine frame until the write is done.
  platform::Task<HttpReply> exchange(std::string raw, bool head) {
    if (!socket.is_open()) co_await connect();
    co_await asio::async_write(socket, asio::buffer(raw), asio::use_awaitable);
    bhttp::response_parser<bhttp::string_body> p;
    // Beast otherwise fails a body larger than its default limit.
    p.body_limit(boost::none);
    // An answer to HEAD may state a Content-Length without sending a body; unless told to skip it,
    // the parser would wait for those bytes until the timeout.
    p.skip(head);
    co_await bhttp::async_read(socket, buffer, p, asio::use_awaitable);
    co_return to_reply(p.get());
  }

  platform::Task<HttpReply> exchange_header(std::string raw) {
    if (!socket.is_open()) co_await connect();
    co_await asio::async_write(socket, asio::buffer(raw), asio::use_awaitable);
    // A Beast parser handles a single message, so each streamed request starts a new one.
    stream_parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
    stream_parser->body_limit(boost::none);
    co_await bhttp::async_read_header(socket, buffer, *stream_parser, asio::use_awaitable);
    co_return to_reply(stream_parser->get());
  }

  platform::Task<std::string> read_until(std::function<bool(const std::string&)> done) {
    auto& p = *stream_parser;
    // The condition is tested before reading, and on the whole body since the header, so text from
    // an earlier call counts again.
    while (!done(p.get().body()) && !p.is_done()) {
      auto [ec, n] = co_await bhttp::async_read_some(socket, buffer, p, kTuple);
      if (ec) break;
    }
    co_return p.get().body();
  }
};

TestClient::TestClient(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
TestClient::~TestClient() { close(); }

HttpReply TestClient::send(const RawRequest& request) {
  return run_bounded(impl_->exchange(render(request, impl_->port), request.method == "HEAD"));
}

HttpReply TestClient::send_for_stream(const RawRequest& request) {
  return run_bounded(impl_->exchange_header(render(request, impl_->port)));
}

std::string TestClient::read_stream_until(const std::function<bool(const std::string&)>& done) {
  return run_bounded(impl_->read_until(done));
}

// The error codes are ignored on purpose: closing a socket that is not connected or already closed
// must not throw, since the destructor comes through here too.
void TestClient::close() {
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
  // Let the server notice.
  for (int i = 0; i < 5; ++i) platform::run_ready();
}

HttpReply http_call(std::uint16_t port, const RawRequest& request) {
  TestClient c(port);
  return c.send(request);
}

HttpReply http_get(std::uint16_t port, const std::string& target, platform::HttpHeaders headers) {
  RawRequest r;
  r.target = target;
  r.headers = std::move(headers);
  return http_call(port, r);
}

HttpReply call_as_agent(web::APIServer& server, const std::string& agent, std::vector<std::string> capabilities,
                        std::string method, std::string target, const Json& body) {
  platform::RequestPrincipal principal;
  principal.id = agent;
  principal.capabilities = std::move(capabilities);
  return call_as(server, std::move(principal), std::move(method), std::move(target), body);
}

HttpReply call_as(web::APIServer& server, platform::RequestPrincipal principal, std::string method,
                  std::string target, const Json& body) {
  web::Request request;
  request.principal = std::make_shared<platform::RequestPrincipal>(std::move(principal));
  request.method = std::move(method);
  request.target = target;
  // "/api/x?a=1" splits into path "/api/x" and query "a=1". Without a '?', `q` is npos, substr
  // takes the whole target and the query stays unset.
  const auto q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  request.remote_address = request.local_address = "127.0.0.1";
  request.local_port = server.port();
  request.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(server.port()));
  request.headers.emplace_back("Content-Type", "application/json");
  if (request.method != "GET") request.body = body.dump();
  web::Response response = platform::run_until_complete(server.handle(request));
  HttpReply reply;
  reply.status = response.status;
  reply.headers = response.headers;
  reply.body = response.body;
  return reply;
}

void ServerTest::SetUp() {
  home_ = std::make_unique<TempHome>();
  core = std::make_unique<FakeCore>(home_->path());
  // A test that needs its own options has to clear auto_server before SetUp runs, for instance in
  // its fixture's constructor.
  if (auto_server) make_server();
}

void ServerTest::make_server(web::ApiServerOptions options, bool start) {
  // Fills in just what the caller left unset. The empty LAN address list keeps results independent
  // of the machine's network interfaces.
  if (!options.clock) options.clock = &clock;
  if (options.uploads_dir.empty()) options.uploads_dir = core->program_folder() / "data" / "uploads";
  if (!options.lan_addresses) options.lan_addresses = [] { return std::vector<std::string>{}; };
  server = std::make_unique<web::APIServer>(*core, std::move(options));
  if (start) platform::run_until_complete(server->start(0, "127.0.0.1"));
}

void ServerTest::TearDown() {
  if (server) platform::run_until_complete(server->stop());
  server.reset();
  // Lets handlers that are still queued finish while the core and the temp folder exist.
  for (int i = 0; i < 10; ++i) platform::run_ready();
  core.reset();
  home_.reset();
}

}  // namespace corvane::test
