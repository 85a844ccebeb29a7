// What one large chat message costs the running program. Starts the built
// `corvane` web server on a fresh home for each size (a fake model server on
// 127.0.0.1 answers) and sends two messages of that size, a plain chat and
// then a streamed one, each in a session of its own. Reports for each size:
//   - the answer of each (its status and wall time);
//   - the peak RSS (VmHWM) above the idle figure, and that as a multiple of
//     the message;
//   - the RSS a minute after the second message, against the idle figure.
// Then the time of the large pair against the small one.
// Goal: peak under 10 times the message above idle, the 12 MB pair within
// 8 times the 2 MB pair's time, RSS a minute later within 20 MiB of idle (or
// the stated refusal, answered at once).
//
//   bench_big_message [small_mb large_mb]   default 2 and 12
// CORVANE_BENCH_SETTLE_S sets the wait before the last RSS figure (default 60).
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_program.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;

namespace {

// A service's log as a person pastes it: time stamps, request ids, users,
// paths and figures that differ on every line, `bytes` of it.
std::string pasted_log(std::size_t bytes) {
  static const char* const levels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
  static const char* const routes[] = {"/api/orders", "/api/users", "/api/cart/items", "/static/app.js", "/api/search"};
  std::string out;
  out.reserve(bytes + 256);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  char line[256];
  for (long i = 0; out.size() < bytes; ++i) {
    const std::uint64_t r = next();
    std::snprintf(line, sizeof line,
                  "2026-01-%02ld %02ld:%02ld:%02ld.%03ld %s [req=%016llx] user=u%05llu %s/%llu %d %llums bytes=%llu\n",
                  1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60, static_cast<long>(r % 1000), levels[r % 6],
                  static_cast<unsigned long long>(next()), static_cast<unsigned long long>(r % 100000),
                  routes[(r >> 20) % 5], static_cast<unsigned long long>((r >> 8) % 1000000),
                  (r >> 40) % 17 == 0 ? 500 : 200, static_cast<unsigned long long>((r >> 30) % 3000),
                  static_cast<unsigned long long>((r >> 12) % 90000));
    out += line;
  }
  return out;
}

struct Sent {
  int status = 0;
  double ms = 0;
  std::string error;
};

Sent send(const Program& program, const std::string& route, const std::string& sid, const std::string& text) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = program.url(route);
  r.set_json(Json{{"message", text}, {"sid", sid}});
  r.timeout = std::chrono::seconds(600);
  auto t0 = SteadyClock::now();
  auto res = platform::http_request_sync(std::move(r));
  Sent out;
  out.ms = ms_since(t0);
  out.status = res.status;
  if (res.status != 200) out.error = res.body.substr(0, 300);
  return out;
}

struct Figures {
  double idle = 0, peak = 0, later = 0, pair_ms = 0;
  Sent plain, streamed;
};

Figures measure(const std::string& model_url, std::size_t bytes, int settle_s) {
  test::TempDir home("corvane-bench-big");
  Program program(home.path(), model_url);
  if (const char* w = std::getenv("TMP_WRAP")) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = w;; ++c) {
      if (*c == ' ' || *c == 0) {
        if (!word.empty()) words.push_back(word);
        word.clear();
        if (*c == 0) break;
      } else {
        word += *c;
      }
    }
    program.set_wrapper(words);
  }
  program.start();
  // A few ordinary chats first, so the idle figure is that of a service in use.
  for (int i = 0; i < 3; ++i) program.chat("warm_" + std::to_string(i), "hello");
  std::this_thread::sleep_for(std::chrono::seconds(12));  // the idle give-back
  Figures f;
  f.idle = program.rss_mib();
  const double hwm_before = program.status_mib("VmHWM");
  std::string text = pasted_log(bytes);
  if (const char* k = std::getenv("TMP_KIND")) {
    std::string kind = k;
    std::string unit = kind == "cjk" ? "日志第一行：服务已启动，用户请求处理完毕。\n" : kind == "quotes" ? "\"a\": \"<b>\" & 'c' \\ \t\n" : "x";
    text.clear();
    while (text.size() < bytes) text += unit;
  }
  f.plain = send(program, "/api/chat", "big_plain", text);
  f.streamed = send(program, "/api/chat/stream", "big_stream", text);
  f.pair_ms = f.plain.ms + f.streamed.ms;
  f.peak = std::max(program.status_mib("VmHWM"), hwm_before);
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  f.later = program.rss_mib();
  program.stop();
  return f;
}

void print(const char* label, std::size_t bytes, const Figures& f) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%s message (%.1f MiB): plain %d in %.0f ms, streamed %d in %.0f ms; peak RSS %.1f MiB above idle "
              "%.1f MiB (%.1fx the message; goal < 10x); RSS a minute later %.1f MiB (%+.1f MiB; goal within 20)\n",
              label, mib, f.plain.status, f.plain.ms, f.streamed.status, f.streamed.ms, f.peak - f.idle, f.idle,
              (f.peak - f.idle) / mib, f.later, f.later - f.idle);
  if (!f.plain.error.empty()) std::printf("  plain answered: %s\n", f.plain.error.c_str());
  if (!f.streamed.error.empty()) std::printf("  streamed answered: %s\n", f.streamed.error.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const double small_mb = argc > 2 ? std::atof(argv[1]) : 2;
  const double large_mb = argc > 2 ? std::atof(argv[2]) : 12;
  const char* settle_env = std::getenv("CORVANE_BENCH_SETTLE_S");
  const int settle_s = settle_env && *settle_env ? std::atoi(settle_env) : 60;

  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("I read the log; nothing looks wrong."));
  const auto small = static_cast<std::size_t>(small_mb * 1024 * 1024);
  const auto large = static_cast<std::size_t>(large_mb * 1024 * 1024);
  const Figures s = measure(model.openai_base_url(), small, settle_s);
  print("Small", small, s);
  if (std::getenv("TMP_DUMP"))
    for (const auto& rq : model.requests()) {
      std::printf("request %s %zu bytes:", rq.path.c_str(), rq.body.size());
      try {
        for (const auto& m : rq.json()["messages"])
          std::printf(" %s=%zu", m.value("role", std::string()).c_str(), m.dump().size());
      } catch (...) {
      }
      std::printf("\n");
    }
  if (std::getenv("TMP_ONE")) return 0;
  const Figures l = measure(model.openai_base_url(), large, settle_s);
  print("Large", large, l);
  std::printf("The large pair took %.2fx the small pair's time (goal < 8x)\n", s.pair_ms > 0 ? l.pair_ms / s.pair_ms : 0.0);
  return 0;
}
