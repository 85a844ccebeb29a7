/*
 * Lets a test issue tool calls and inspect what they leave behind. A test builds a call, which is
 * wired to record its stream events and sent files in the fixture, then runs it to completion or
 * starts it and pumps the loop itself. Results land in slots that the fixture keeps, while the
 * stores are shared with whichever dispatcher is current.
 */
#pragma once
// A dispatcher over a real engine (fake clock), a registry, an uploads store
// and an agent registry, all inside this test's temp home.

#include <fstream>

#include "data/agent_storage.hpp"
#include "engine_fixture.hpp"
#include "support/installed_config.hpp"
#include "test_skills.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/uploads_store.hpp"
#include "support/test_cipher.hpp"

namespace corvane::tools::test {

// The task holds the call by value but the dispatcher and slot by raw pointer, so both must
// outlive it. The slot stays empty until dispatch returns.
inline platform::Task<void> dispatch_into(ToolDispatcher* d, ToolCall call, std::optional<Json>* out) {
  *out = co_await d->dispatch(std::move(call));
}

class DispatcherTest : public EngineTest {
 protected:
  DispatcherTest() {
    engine = make();
    registry = std::make_shared<SkillRegistry>(home.path() / "aiskills");
    uploads = std::make_shared<UploadsStore>(home.path() / "uploads", [] { return std::string(); });
    storage = std::make_shared<data::AgentStorage>(home.path() / "agents.db", corvane::test::test_cipher(temp_home.path()));
    rebuild();
  }

  // Replaces the dispatcher but keeps the same engine and stores, so agents and uploads added
  // earlier remain. Call it only when no started call is still running, since those point at the
  // old dispatcher.
  void rebuild(std::optional<PermissionChecker> checker = std::nullopt, AgentCapabilityCheck by_agent = {},
               OvixToolRunner ovix = {}) {
    ToolDispatcherOptions o;
    o.executor = engine;
    o.skill_registry = registry;
    o.permission_checker = std::move(checker);
    o.agent_capability = std::move(by_agent);
    o.ovix_tool = std::move(ovix);
    o.agent_storage = storage;
    o.uploads = uploads;
    dispatcher = std::make_unique<ToolDispatcher>(std::move(o));
  }

  // A checker that denies the named capabilities.
  static PermissionChecker deny(std::set<std::string> denied) {
    // With {"network"} denied, "network" gives false and "file_read" gives true.
    return PermissionChecker{[denied](const std::string& cap) { return denied.count(cap) == 0; }, "tester"};
  }

  void add_agent(const std::string& path, const std::string& enabled_tools) {
    data::AgentConfig a;
    a.path = path;
    // Path "3" gives id "id3" and name "agent3".
    a.id = "id" + path;
    a.name = "agent" + path;
    a.enabled_tools = enabled_tools;
    storage->create(a);
  }

  ToolCall call(std::string tool, Json params = Json::object()) {
    ToolCall c;
    c.tool_name = std::move(tool);
    c.params = std::move(params);
    c.task_id = "task_test";
    c.stream_callback = [this](const Json& e) { events.push_back(e); };
    c.sent_files = &sent;
    c.request.work_dir = work.string();
    return c;
  }

  std::optional<Json>& start_call(ToolCall c) {
    auto& out = calls_.emplace_back();
    platform::spawn("dispatch", dispatch_into(dispatcher.get(), std::move(c), &out));
    return out;
  }
  Json run_call(ToolCall c) {
    auto& out = start_call(std::move(c));
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    // On a timeout the expectation has already failed, and the caller gets a null Json.
    return out.value_or(Json());
  }

  std::filesystem::path make_file(const std::string& rel, const std::string& content = "content") {
    auto p = work / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::vector<Json> events_of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }

  corvane::test::TempHome temp_home;  // the agent registry's cipher key lands here
  corvane::test::InstalledConfig config;  // the agents' data folder, in the temp home
  std::shared_ptr<ExecutionEngine> engine;
  std::shared_ptr<SkillRegistry> registry;
  std::shared_ptr<UploadsStore> uploads;
  std::shared_ptr<data::AgentStorage> storage;
  std::unique_ptr<ToolDispatcher> dispatcher;
  std::vector<Json> events;
  SentFiles sent;

 private:
  // A deque, because adding at its end leaves references to earlier slots valid while their tasks
  // still write to them.
  std::deque<std::optional<Json>> calls_;
};

}  // namespace corvane::tools::test
