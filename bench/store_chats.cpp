// What a chat costs over a store's first 10,000 chats. Starts the built
// `corvane` web server on a fresh home (a fake model server on 127.0.0.1
// answers) and runs chats into it, one after another, in two shapes:
//   - one-off chats, each in a session of its own ("hello <n>", as the other
//     chat benches send), so every chat leaves a session-index memory and the
//     store grows as a used one does;
//   - sessions of 20 chats that repeat common words ("grow <n>: what is the
//     plan for item <k>"), so every earlier session-index line holds the
//     words of every later chat.
// Reports, for each shape:
//   - the program's CPU per chat in each thousand chats, and each thousand
//     against the first (goal: within 1.2x over 10,000 chats); on the machine
//     as it is and beside `stress-ng --cpu 8` (skipped, with a note, where it
//     is not installed or CORVANE_BENCH_STRESS=0);
//   - where valgrind is installed, on a program of its own run under callgrind
//     with its counting switched off between samples: the instructions per
//     chat in user space of the last 20 chats of each thousand, against the
//     first thousand's (they do not depend on what else the machine runs).
//
//   bench_store_chats [chats]     default 10000 (CORVANE_BENCH_STORE_CHATS)
// CORVANE_BENCH_CPU=0 skips the CPU figures, CORVANE_BENCH_CALLGRIND=0 the
// instruction figure, CORVANE_BENCH_SHAPE=0 or 1 runs one shape only, and
// CORVANE_BENCH_CALLGRIND_DIR keeps its dumps in that folder (one a thousand,
// for callgrind_annotate); CORVANE_BENCH_PROGRAM
// runs another build of the program instead of the one beside the bench (a
// before-and-after comparison on the same machine).
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;

namespace {

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

constexpr int kPerStep = 1000;

// The program's CPU in user space and in the kernel, in ms, from
// /proc/<pid>/stat (clock ticks: fine enough over a thousand chats).
std::pair<double, double> user_and_system_ms(const Program& program) {
  std::ifstream f("/proc/" + std::to_string(program.pid()) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14) user = std::atof(field.c_str());
    if (i == 15) system = std::atof(field.c_str());
  }
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user * tick_ms, system * tick_ms};
}

// A shape of chats: the session and text of chat `n`.
struct Shape {
  const char* name;
  void (*chat)(const Program& program, int n);
};

const Shape kShapes[] = {
    {"one-off chats (\"hello N\")",
     [](const Program& program, int n) { program.chat("web_" + std::to_string(n), "hello " + std::to_string(n)); }},
    {"sessions of 20 chats repeating common words (\"grow N: what is the plan for item K\")",
     [](const Program& program, int n) {
       program.chat("grow_" + std::to_string(n / 20),
                    "grow " + std::to_string(n) + ": what is the plan for item " + std::to_string(n % 20));
     }},
};

// CPU per chat (ms) of each thousand of `chats` chats into a fresh store.
std::vector<double> cpu_by_thousand(const std::string& model_url, const Shape& shape, int chats) {
  test::TempDir home("corvane-bench-store-chats");
  Program program(home.path(), model_url);
  use_other_build(program);
  program.start();
  std::vector<double> out;
  for (int n = 0; n < chats;) {
    const double cpu0 = program.cpu_ms();
    const auto [user0, system0] = user_and_system_ms(program);
    const int end = std::min(chats, n + kPerStep);
    const int count = end - n;
    for (; n < end; ++n) shape.chat(program, n);
    out.push_back((program.cpu_ms() - cpu0) / count);
    const auto [user1, system1] = user_and_system_ms(program);
    std::fprintf(stderr, "  %d chats: %.3f ms CPU per chat in the last thousand (user %.3f, kernel %.3f)\n", n,
                 out.back(), (user1 - user0) / count, (system1 - system0) / count);
  }
  std::error_code ec;
  std::fprintf(stderr, "  memory.db after %d chats: %.1f MB\n", chats,
               static_cast<double>(fs::file_size(home.path() / ".corvane" / "data" / "memory.db", ec)) / 1e6);
  program.stop();
  return out;
}

// Each figure (divided by `unit`) with its ratio to the first, and the largest ratio.
std::pair<std::string, double> against_first(const std::vector<double>& per, double unit) {
  std::string row;
  double worst = 0;
  for (std::size_t i = 0; i < per.size(); ++i) {
    const double ratio = per[0] > 0 ? per[i] / per[0] : 0;
    worst = std::max(worst, ratio);
    char cell[64];
    std::snprintf(cell, sizeof cell, "%s%.2f (%.2fx)", i == 0 ? "" : ", ", per[i] / unit, ratio);
    row += cell;
  }
  return {row, worst};
}

void print_cpu(const char* label, const Shape& shape, const std::vector<double>& per) {
  if (per.empty()) return;
  const auto [row, worst] = against_first(per, 1);
  std::printf("%s%s: CPU per chat by thousand chats into one store, ms (against the first thousand): %s; the most "
              "%.2fx (goal <= 1.2x)\n",
              label, shape.name, row.c_str(), worst);
  std::fflush(stdout);
}

void instructions_figure(const std::string& model_url, const Shape& shape, int chats) {
  if (!callgrind_installed()) {
    std::printf("Instructions per chat by thousand: skipped, valgrind is not installed (scripts/install-deps.sh)\n");
    std::fflush(stdout);
    return;
  }
  constexpr int kSample = 20;
  test::TempDir home("corvane-bench-store-chats");
  const char* keep = std::getenv("CORVANE_BENCH_CALLGRIND_DIR");
  const fs::path dir = keep && *keep ? fs::path(keep) : home.path() / "callgrind";
  fs::create_directories(dir);
  Program program(home.path(), model_url);
  use_other_build(program);
  program.set_wrapper(callgrind_wrapper(dir, false));
  program.start();
  std::vector<double> per;
  int dumps = 0;
  for (int n = 0; n < chats;) {
    const int end = std::min(chats, n + kPerStep);
    for (; n < end - kSample; ++n) shape.chat(program, n);
    if (!callgrind_counting(program, true)) break;
    for (; n < end; ++n) shape.chat(program, n);
    const double counted = callgrind_dump(program, dir, ++dumps);
    callgrind_counting(program, false);
    if (counted <= 0) break;
    per.push_back(counted / kSample);
    std::fprintf(stderr, "  %d chats: %.2f M instructions per chat\n", n, per.back() / 1e6);
  }
  program.stop();
  if (per.empty()) {
    std::printf("%s: instructions per chat by thousand: no callgrind dump was read\n", shape.name);
    std::fflush(stdout);
    return;
  }
  const auto [row, worst] = against_first(per, 1e6);
  std::printf("%s: instructions per chat in user space by thousand chats into one store, M (callgrind, the last %d "
              "of each thousand, against the first): %s; the most %.2fx (goal <= 1.2x)\n",
              shape.name, kSample, row.c_str(), worst);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const int chats = static_cast<int>(argc > 1 ? std::atoll(argv[1]) : setting("CORVANE_BENCH_STORE_CHATS", 10000));
  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("the plan is fine"));
  const std::string url = model.openai_base_url();

  const bool cpu = setting("CORVANE_BENCH_CPU", 1) != 0;
  const bool stress = have_program("/usr/bin/stress-ng") && setting("CORVANE_BENCH_STRESS", 1) != 0;
  const long long only = setting("CORVANE_BENCH_SHAPE", -1);
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    const Shape& shape = kShapes[i];
    if (only >= 0 && static_cast<std::size_t>(only) != i) continue;
    if (cpu) print_cpu("", shape, cpu_by_thousand(url, shape, chats));
    if (!cpu) {
    } else if (stress) {
      test::TempDir stress_home("corvane-bench-stress");
      Stress beside(stress_home.path() / "stress.txt");
      print_cpu("  with stress-ng --cpu 8 beside it: ", shape, cpu_by_thousand(url, shape, chats));
    } else {
      std::printf("  with stress-ng beside it: skipped (%s)\n",
                  have_program("/usr/bin/stress-ng") ? "CORVANE_BENCH_STRESS=0" : "stress-ng is not installed");
    }
    if (setting("CORVANE_BENCH_CALLGRIND", 1) != 0) instructions_figure(url, shape, chats);
  }
  return 0;
}
