#pragma once
// Shared bits of the agent-runtime tests: a bare agent, stream sinks that
// record or fail, and a runner for one coroutine.
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/base_agent.hpp"
#include "agents/frame_sink.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"

namespace corvane::agents::testing {

class TestAgent final : public BaseAgent {
 public:
  explicit TestAgent(AgentDeps deps = {}) : BaseAgent(std::move(deps)) { name = "test_agent"; }
  platform::Task<AgentContext> process(AgentContext context) override { co_return context; }
};

// Keeps every write; frames() splits them into parsed events.
class RecordingSink final : public FrameSink {
 public:
  platform::Task<void> write(std::string bytes) override {
    writes.push_back(std::move(bytes));
    co_return;
  }
  std::vector<Json> frames() const {
    std::vector<Json> out;
    for (const auto& w : writes) {
      std::size_t pos = 0;
      while (pos < w.size()) {
        std::size_t end = w.find("\n\n", pos);
        std::string frame = w.substr(pos, end - pos);
        out.push_back(Json::parse(frame.substr(6)));
        pos = end + 2;
      }
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(f["type"].get<std::string>());
    return out;
  }
  std::vector<std::string> writes;
};

// The browser went away: every write fails.
class FailingSink final : public FrameSink {
 public:
  platform::Task<void> write(std::string) override {
    ++attempts;
    throw std::runtime_error("Broken pipe");
    co_return;
  }
  int attempts = 0;
};

inline AgentDeps deps(std::shared_ptr<llm::LLMClient> llm, std::shared_ptr<data::MemoryManager> memory = nullptr,
                      std::shared_ptr<tools::SkillRegistry> skills = nullptr) {
  AgentDeps d;
  d.llm = std::move(llm);
  d.memory = std::move(memory);
  d.skills = std::move(skills);
  return d;
}

// Runs `task` on the process-wide loop. Not on a private loop: work handed to
// the worker pool finishes its bookkeeping on the awaiting loop's executor
// after the task has resumed, so that loop must outlive the call.
template <class T>
T run(platform::Task<T> task) {
  return platform::run_until_complete(std::move(task));
}

inline llm::LLMSettings openai_settings(const std::string& base_url, const std::string& model = "m") {
  llm::LLMSettings s;
  s.provider = "openai";
  s.api_key = "k";
  s.base_url = base_url;
  s.model = model;
  s.max_retries = 1;
  return s;
}

}  // namespace corvane::agents::testing
