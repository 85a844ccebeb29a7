// Keyword relevance over 10,000 memories of mixed Chinese and English text:
// index build time, per-query latency on a built index, and the from-scratch
// scoring that the memory store runs over its 200 newest candidates.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/relevance.hpp"

namespace {

using corvane::data::relevance::compute_tfidf;
using corvane::data::relevance::Document;
using corvane::data::relevance::RelevanceIndex;
using corvane::data::relevance::tokenize;

// Each English query term comes from this list and each word is drawn with equal chance, so a word
// lands in many documents and the queries have plenty of matches to score.
const char* const kEnglish[] = {
    "deploy",  "server", "database", "backup",  "python",  "report", "budget",  "meeting", "schedule", "docker",
    "compose", "port",   "error",    "timeout", "network", "user",   "prefers", "short",   "answers",  "weekly",
    "summary", "task",   "release",  "version", "config",  "token",  "memory",  "search",  "index",    "latency",
    "invoice", "client", "project",  "design",  "review",  "test",   "build",   "cache",   "queue",    "worker"};
const char* const kChinese[] = {"数据库", "部署",   "服务器", "备份",   "用户",   "偏好",   "简短",   "回答",
                                "每周",   "总结",   "任务",   "发布",   "版本",   "配置",   "内存",   "搜索",
                                "索引",   "延迟",   "发票",   "客户",   "项目",   "设计",   "评审",   "测试",
                                "构建",   "缓存",   "队列",   "会议",   "日程",   "预算",   "错误",   "超时"};

// Deterministic xorshift so every run scores the same corpus.
struct Rng {
  // The state must start nonzero: the shifts and XORs in next() turn zero into zero forever.
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1, so n must not be 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Every draw advances the shared generator, so adding, dropping or reordering one changes all
// later texts and makes timings incomparable with earlier runs.
std::string make_text(Rng& rng) {
  std::string t;
  // 8 to 31 words, as below(24) yields 0 to 23.
  const std::size_t words = 8 + rng.below(24);
  for (std::size_t i = 0; i < words; ++i) {
    if (rng.below(2)) {
      t += kEnglish[rng.below(std::size(kEnglish))];
      t += ' ';
    } else {
      t += kChinese[rng.below(std::size(kChinese))];
      // Chinese words get no space after them, so without this comma (one time in three) the next
      // word or number adjoins directly, as in running Chinese text.
      if (rng.below(3) == 0) t += "，";
    }
    if (rng.below(10) == 0) t += std::to_string(rng.below(1000)) + " ";
  }
  return t;
}

// Built once, on the first call, and then shared by reference, so callers must not time that first
// call by accident.
const std::vector<Document>& corpus() {
  static const std::vector<Document> docs = [] {
    Rng rng;
    std::vector<Document> d;
    d.reserve(10000);
    for (int i = 0; i < 10000; ++i) d.emplace_back("mem_" + std::to_string(i), make_text(rng));
    return d;
  }();
  return docs;
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {"数据库备份失败", "deploy docker compose port", "用户偏好简短回答",
                                             "weekly budget report 预算", "缓存 timeout 超时 error",
                                             "项目设计评审会议"};
  return q;
}

// The closing query is part of the build, so its one-time work is charged here and not to the
// first timed query.
RelevanceIndex build_index() {
  RelevanceIndex index;
  index.reserve(corpus().size());
  for (const auto& d : corpus()) index.add(d.second);
  index.query("warm", 1);  // computes idf and norms
  return index;
}

void BM_BuildIndex10k(benchmark::State& state) {
  // Generates the texts before the timed loop starts.
  corpus();
  for (auto _ : state) {
    // The index is also destroyed within each iteration, so its teardown is timed too.
    auto index = build_index();
    benchmark::DoNotOptimize(index);
  }
  state.counters["docs"] = static_cast<double>(corpus().size());
}
BENCHMARK(BM_BuildIndex10k)->Unit(benchmark::kMillisecond);

void BM_QueryIndex10k(benchmark::State& state) {
  auto index = build_index();
  const auto top_k = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the six queries (iteration 6 takes the first again), so the reported time is
    // an average over the mix.
    auto hits = index.query(queries()[i++ % queries().size()], top_k);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_QueryIndex10k)->Arg(10)->Arg(0)->Unit(benchmark::kMicrosecond);

// Scoring from scratch: every document tokenized again on each call.
void BM_ComputeTfidf(benchmark::State& state) {
  // The copy is made outside the timing; the argument may not exceed the corpus size of 10,000.
  std::vector<Document> docs(corpus().begin(), corpus().begin() + state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    auto scores = compute_tfidf(queries()[i++ % queries().size()], docs);
    benchmark::DoNotOptimize(scores);
  }
  state.counters["docs"] = static_cast<double>(docs.size());
}
BENCHMARK(BM_ComputeTfidf)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Tokenize(benchmark::State& state) {
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const auto& text = corpus()[i++ % corpus().size()].second;
    auto tokens = tokenize(text);
    benchmark::DoNotOptimize(tokens);
    // Texts differ in length, so the bytes are summed per iteration.
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Tokenize);

}  // namespace

BENCHMARK_MAIN();
