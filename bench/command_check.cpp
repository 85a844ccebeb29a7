// The command check on command lines of about 1 MB: it reads every line in
// time linear in its length, whatever the line holds (an everyday script, a
// long pipeline into shells, a here-document, braces and brackets without
// end). Goal: well under a second for each on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/command_rule.hpp"

namespace {

constexpr std::size_t kBytes = 1u << 20;

std::string repeated(const std::string& piece) {
  std::string out;
  while (out.size() < kBytes) out += piece;
  return out;
}

void run(benchmark::State& state, const std::string& line) {
  const auto lacking = [](const std::string& capability) { return capability == "execution"; };
  for (auto _ : state) benchmark::DoNotOptimize(corvane::tools::command_capability_refusal(line, lacking));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_Script(benchmark::State& state) {
  run(state, repeated("for f in *.txt; do wc -l \"$f\" | sort -n > \"out/${f%.txt}.n\"; done\necho 'the cat'\n"));
}
void BM_PipelineIntoShells(benchmark::State& state) { run(state, repeated("echo hi | sh | ")); }
void BM_HereDocument(benchmark::State& state) { run(state, "cat <<EOF\n" + repeated("$(echo x) the cat ") + "\nEOF\n"); }
void BM_Braces(benchmark::State& state) { run(state, "echo " + repeated("{")); }
void BM_Brackets(benchmark::State& state) { run(state, repeated("[")); }
void BM_Substitutions(benchmark::State& state) { run(state, repeated("echo \"$(printf x)\"; ")); }

BENCHMARK(BM_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineIntoShells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HereDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Braces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brackets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Substitutions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
