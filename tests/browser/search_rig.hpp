#pragma once
// A search tool's world for tests: one fake server on 127.0.0.1 standing in
// for every engine and source (each under its own path prefix; the page
// readers' guard opens loopback for it), a fake clock
// for the health tracker, and a logger whose lines the test can read.

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "browser/search/engine_health.hpp"
#include "browser/search/search_env.hpp"
#include "core/outbound_policy.hpp"
#include "platform/clock.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::browser::test {

struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;

  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("search-test", sink);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
  }
  std::string text() const { return out.str(); }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
};

struct SearchRig {
  corvane::test::FakeHttpServer server;
  platform::FakeClock clock;
  CapturedLog log;
  core::SearchConfig settings;
  EngineHealthTracker tracker;

  SearchRig()
      : tracker([this] {
          EngineHealthTracker::Options o;
          o.clock = &clock;
          o.logger = log.logger;
          o.cooldown_base = [this] { return std::optional<std::int64_t>(settings.cooldown_seconds); };
          o.seed = 7;
          return o;
        }()) {
    server.start();
    std::string base = server.base_url();
    settings.duckduckgo_url = base + "/ddg";
    settings.bing_url = base + "/bing";
    settings.google_url = base + "/google";
    settings.baidu_url = base + "/baidu";
    settings.scholar_url = base + "/gscholar";
    settings.arxiv_url = base + "/arxiv";
    settings.semantic_scholar_url = base + "/s2";
  }

  // The fake server listens on 127.0.0.1: the readers' guard opens loopback
  // for it (no setting can), on top of what the settings allow.
  bool open_loopback = true;

  SearchEnv env() {
    SearchEnv e;
    e.settings = [this] { return settings; };
    e.outbound_policy = [this](const core::SearchConfig& s) {
      platform::outbound::Policy p = core::outbound_policy(s);
      p.allow_loopback = open_loopback;
      return p;
    };
    e.tracker = &tracker;
    e.logger = log.logger;
    return e;
  }
};

}  // namespace corvane::browser::test
