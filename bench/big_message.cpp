// What a large chat message costs the running program. Starts the built
// `corvane` web server on a fresh home for each figure (a fake model server on
// 127.0.0.1 answers) and sends two messages of one size, a plain chat and
// then a streamed one: a pasted service log (time stamps, request ids, users
// and figures that differ on every line). Reports:
//   - for a 2 MB and a 12 MB message, each message in a session of its own:
//     the answers (status, wall time), the peak RSS (VmHWM) above the idle
//     figure, as a multiple of the message, and the RSS a minute after the
//     second message against the idle figure;
//   - the 12 MB pair in one session (the streamed turn replays the first);
//   - the time of the 12 MB pair against the 2 MB pair, quiet and beside
//     `stress-ng --cpu 8` (skipped, with a note, where it is not installed or
//     CORVANE_BENCH_STRESS=0).
// Goals (quiet): peak under 10 times the message above idle, the 12 MB pair
// within 8 times the 2 MB pair's time, RSS a minute later within 20 MiB of
// idle.
//
//   bench_big_message [small_mb large_mb]   default 2 and 12
// CORVANE_BENCH_SETTLE_S sets the wait before the last RSS figure (default 60).
#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool have_stress_ng() {
  const char* off = std::getenv("CORVANE_BENCH_STRESS");
  if (off && std::string(off) == "0") return false;
  return ::access("/usr/bin/stress-ng", X_OK) == 0 || ::access("/usr/local/bin/stress-ng", X_OK) == 0;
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
  // A streamed answer that ends in an error frame is no answer either.
  if (res.status != 200 || res.body.find("\"type\": \"error\"") != std::string::npos)
    out.error = res.body.substr(0, 300);
  return out;
}

struct Figures {
  double idle = 0, peak = 0, later = 0, pair_ms = 0;
  Sent plain, streamed;
};

// The pair on a program of its own: each in a session of its own, or both
// in one. `settle_s` 0 skips the figure a minute later.
Figures measure(const std::string& model_url, const std::string& text, bool one_session, int settle_s) {
  test::TempDir home("corvane-bench-big");
  Program program(home.path(), model_url);
  program.start();
  // A few ordinary chats first, so the idle figure is that of a service in
  // use, and the idle give-back after them.
  for (int i = 0; i < 3; ++i) program.chat("warm_" + std::to_string(i), "hello");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  Figures f;
  f.idle = program.rss_mib();
  const double hwm_before = program.status_mib("VmHWM");
  f.plain = send(program, "/api/chat", one_session ? "big_one" : "big_plain", text);
  f.streamed = send(program, "/api/chat/stream", one_session ? "big_one" : "big_stream", text);
  f.pair_ms = f.plain.ms + f.streamed.ms;
  f.peak = std::max(program.status_mib("VmHWM"), hwm_before);
  if (settle_s > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    f.later = program.rss_mib();
  }
  program.stop();
  return f;
}

void print(const char* label, std::size_t bytes, const Figures& f, bool later) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double above = f.peak - f.idle;
  std::printf("%s (%.1f MiB): plain %d in %.0f ms, streamed %d in %.0f ms; peak RSS %.1f MiB above idle %.1f MiB = "
              "%.1fx the message (goal < 10x)",
              label, mib, f.plain.status, f.plain.ms, f.streamed.status, f.streamed.ms, above, f.idle, above / mib);
  if (later) std::printf("; RSS a minute later %.1f MiB (%+.1f MiB; goal within 20)", f.later, f.later - f.idle);
  std::printf("\n");
  if (!f.plain.error.empty()) std::printf("  the plain chat answered: %s\n", f.plain.error.c_str());
  if (!f.streamed.error.empty()) std::printf("  the streamed chat answered: %s\n", f.streamed.error.c_str());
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
  const std::string url = model.openai_base_url();
  const auto small_bytes = static_cast<std::size_t>(small_mb * 1024 * 1024);
  const auto large_bytes = static_cast<std::size_t>(large_mb * 1024 * 1024);
  const std::string small = pasted_log(small_bytes), large = pasted_log(large_bytes);

  const Figures s = measure(url, small, false, settle_s);
  print("A pasted log, plain then streamed, each in a session of its own", small_bytes, s, true);
  const Figures l = measure(url, large, false, settle_s);
  print("A pasted log, plain then streamed, each in a session of its own", large_bytes, l, true);
  const Figures one = measure(url, large, true, settle_s);
  print("The same two in one session", large_bytes, one, true);
  std::printf("The %.0f MB pair took %.2fx the time of the %.0f MB pair (goal < 8x quiet)\n", large_mb,
              s.pair_ms > 0 ? l.pair_ms / s.pair_ms : 0.0, small_mb);
  std::fflush(stdout);

  if (have_stress_ng()) {
    test::TempDir stress_home("corvane-bench-stress");
    Stress stress(stress_home.path() / "stress.txt");
    const Figures ls = measure(url, small, false, 0);
    const Figures ll = measure(url, large, false, 0);
    std::printf("  with stress-ng --cpu 8 beside it: %.0f ms and %.0f ms, %.2fx; peak %.1fx the %.0f MB message\n",
                ls.pair_ms, ll.pair_ms, ls.pair_ms > 0 ? ll.pair_ms / ls.pair_ms : 0.0,
                (ll.peak - ll.idle) / (static_cast<double>(large_bytes) / (1024.0 * 1024.0)), large_mb);
  } else {
    std::printf("  beside stress-ng: skipped (not installed, or CORVANE_BENCH_STRESS=0)\n");
  }
  return 0;
}
