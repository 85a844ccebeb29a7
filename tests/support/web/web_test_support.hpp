#pragma once
// Shared pieces of the web tests: a fake application core over a temp folder,
// a server fixture on an ephemeral loopback port, and a raw HTTP client that
// runs on the same loop as the server.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "support/temp_home.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"

namespace corvane::test {

class FakeCore : public web::AppCore {
 public:
  explicit FakeCore(const std::filesystem::path& root);

  bool running() const override { return running_; }
  void clear_running() override { running_ = false; }
  platform::Task<void> shutdown() override;
  core::ConfigManager& config_mgr() override { return *mgr_; }
  std::shared_ptr<core::AppConfig> config() override { return mgr_->config_ptr(); }
  std::filesystem::path program_folder() const override { return program_; }
  std::optional<std::size_t> enabled_skill_count() override { return skills; }
  bool set_disabled_skills(const std::vector<std::string>& names) override {
    disabled = names;
    return true;
  }
  std::optional<Json> memory_stats() override {
    if (platform::loop().get_executor().running_in_this_thread()) ++memory_stats_on_loop;
    return memory;
  }
  std::optional<Json> queue_stats() override { return queue; }
  Json running_agents() override { return running_agents_list; }
  // The stores the access rule of agent requests reads: a test hands in the
  // real stores it made (none: only the main agent is on record).
  web::AgentStores agent_stores() override { return stores; }
  // The makers recorded with browser profiles, by profile name.
  std::optional<std::string> browser_profile_owner(const std::string& name) override {
    auto it = profile_owners.find(name);
    if (it == profile_owners.end()) return std::nullopt;
    return it->second;
  }
  std::string version() override { return "9.9.9"; }
  bool is_termux() override { return false; }
  bool is_desktop() override { return false; }

  bool running_ = true;
  int shutdowns = 0;
  std::optional<std::size_t> skills;
  std::optional<Json> memory;
  std::atomic<int> memory_stats_on_loop{0};  // the store read on the event loop thread
  std::optional<Json> queue;
  Json running_agents_list = Json::array();
  std::vector<std::string> disabled;
  web::AgentStores stores;
  std::map<std::string, std::string> profile_owners;

 private:
  std::filesystem::path program_;
  std::shared_ptr<core::ConfigManager> mgr_;
};

struct HttpReply {
  int status = 0;
  platform::HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  Json json() const;
};

struct RawRequest {
  RawRequest(std::string m = "GET", std::string t = "/", platform::HttpHeaders h = {}, std::string b = {})
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}
  std::string method = "GET";
  std::string target = "/";
  platform::HttpHeaders headers;
  std::string body;
  bool auto_host = true;  // adds "Host: 127.0.0.1:<port>" unless a Host header is given
};

// One client connection to 127.0.0.1:<port>; requests run the loop until
// their answer is in (the server runs on the same loop).
class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  HttpReply send(const RawRequest& request);
  // Sends the request and reads only the answer's header.
  HttpReply send_for_stream(const RawRequest& request);
  // Reads streamed body bytes until `done(body)` is true or the stream ends;
  // returns the decoded body read so far.
  std::string read_stream_until(const std::function<bool(const std::string&)>& done);
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
HttpReply http_call(std::uint16_t port, const RawRequest& request);
HttpReply http_get(std::uint16_t port, const std::string& target, platform::HttpHeaders headers = {});

// One request made inside the process on behalf of an agent holding
// `capabilities` (as the `admin-api` tool makes them), answered by `server`.
HttpReply call_as_agent(web::APIServer& server, const std::string& agent, std::vector<std::string> capabilities,
                        std::string method, std::string target, const Json& body = Json::object());
// The same with a whole principal (tool list, the agent that started the turn).
HttpReply call_as(web::APIServer& server, platform::RequestPrincipal principal, std::string method,
                  std::string target, const Json& body = Json::object());

// A fake core over a fresh temp folder (HOME too) and an APIServer started on
// 127.0.0.1 with an ephemeral port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds (and with `start` starts) the server; SetUp calls it with defaults.
  void make_server(web::ApiServerOptions options = {}, bool start = true);

  std::uint16_t port() const { return server->port(); }
  const std::string& token() const { return server->api_token(); }
  const std::filesystem::path& root() const { return home_->path(); }

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<FakeCore> core;
  platform::FakeClock clock;
  std::unique_ptr<web::APIServer> server;
  bool auto_server = true;
};

}  // namespace corvane::test
