// Recording stand-ins for the application's components, and a capture of the
// "corvane" logger, shared by the application and main-loop tests.
#pragma once

#include <spdlog/logger.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/logger.hpp"
#include "app/corvane_app.hpp"
#include "app/null_services.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "support/log_lines.hpp"

namespace corvane::app::testing_fakes {

using Journal = std::shared_ptr<std::vector<std::string>>;

// Stands in for the application's services with objects that append short text events to one
// shared journal, so that a test can check which calls were made and in what order.
// `RecordingFactory` owns the journal and the failure switches and hands both to the fakes it
// makes. Some fakes also carry a generation number, which tells the objects of a second start from
// those of the first. Most failure switches throw before anything is journaled, so a failed step
// leaves no event. Several fakes keep a reference to the switches, so the factory must outlive
// them.
inline bool has(const Journal& j, const std::string& event) {
  return std::find(j->begin(), j->end(), event) != j->end();
}

// Matches whole events, so "memory.close" does not count "memory1.close".
inline long count(const Journal& j, const std::string& event) { return std::count(j->begin(), j->end(), event); }

// Captures what the "corvane" logger writes (all levels) while alive. The
// logger is configured here when nobody did yet, so the application's own
// set-up finds it configured and leaves the captured level alone.
class LogCapture {
 public:
  // The pattern puts the level name before the message, so captured text has the form "info some
  // message".
  LogCapture() : configured_(platform::setup_logger("corvane")), lines_("corvane", "%l %v", spdlog::level::trace, spdlog::level::debug) {}
  std::vector<std::string> lines() const { return lines_.lines(); }
  bool contains(const std::string& line) const { return lines_.has_line(line); }
  long count_containing(const std::string& part) const { return lines_.count_containing(part); }

 private:
  // Must stay declared before `lines_`: members are initialised in declaration order, and the
  // logger has to be configured before the capture is set up on it.
  std::shared_ptr<spdlog::logger> configured_;
  test::LogLines lines_;
};

// Fakes that hold this by reference read a switch at the moment of the call, so a test can flip it
// after the object was made. `comm_construct` is read when the factory builds the object, and
// `group_initialize` is copied then, so a later change does not reach an existing group manager.
struct Failures {
  bool comm_construct = false;
  bool comm_initialize = false;
  bool comm_start = false;
  bool comm_stop = false;
  bool group_initialize = false;
  bool memory_initialize = false;
  bool memory_older_file = false;  // the memory file an older version wrote
  bool stt = false;
  bool web_start = false;
  // Holds exact agent paths; scheduling fails for these and goes on working for the others.
  std::set<std::string> alarm_paths_failing;
};

class RecordingMemory : public MemoryStore {
 public:
  RecordingMemory(Journal j, int n, const Failures& f) : j_(std::move(j)), n_(n), f_(f) {}
  void initialize() override {
    // Thrown before the event and before `converted_` is set, so a failed run leaves no trace and
    // the store still reports that it needs conversion.
    if (f_.memory_initialize) throw std::runtime_error("disk full");
    j_->push_back("memory" + std::to_string(n_) + ".initialize");
    converted_ = true;
  }
  // True until `initialize` succeeds on this object. The flag belongs to the object, so with the
  // switch still on, a store made for a second start needs conversion again.
  bool needs_conversion() override { return f_.memory_older_file && !converted_; }
  // A fixed figure that tests can look for; the tray's status note shows it as "Memory: 7".
  Json get_stats() override { return Json{{"total_count", 7}}; }
  std::int64_t clear_conversation(const std::string&) override { return 0; }
  void close() override { j_->push_back("memory" + std::to_string(n_) + ".close"); }

 private:
  Journal j_;
  int n_;
  const Failures& f_;
  bool converted_ = false;
};

// Its number is the factory's generation when the queue was made, so "queue2.stop" belongs to the
// second memory store's start.
class RecordingQueue : public TaskQueueService {
 public:
  RecordingQueue(Journal j, int n) : j_(std::move(j)), n_(n) {}
  void start() override { j_->push_back("queue" + std::to_string(n_) + ".start"); }
  platform::Task<void> stop() override {
    j_->push_back("queue" + std::to_string(n_) + ".stop");
    co_return;
  }
  Json get_stats() const override { return Json::object(); }

 private:
  Journal j_;
  int n_;
};

// The identifier and the permission check are public, so a test can read or call what the
// application handed over.
class RecordingComm : public CommunicationService {
 public:
  RecordingComm(Journal j, int n, const Failures& f) : j_(std::move(j)), n_(n), f_(f) {}
  void initialize() override {
    if (f_.comm_initialize) throw std::runtime_error("no identity");
    j_->push_back("comm" + std::to_string(n_) + ".initialize");
  }
  std::string agent_id() const override { return id; }
  void set_permission_checker(PermissionCheck c) override { checker = std::move(c); }
  platform::Task<void> start() override {
    // Fails before the journal entry, so a "start" event means that the start went through.
    if (f_.comm_start) throw std::runtime_error("relay down");
    j_->push_back("comm" + std::to_string(n_) + ".start");
    co_return;
  }
  platform::Task<void> stop() override {
    // Journaled before the possible failure, unlike `start`, so a test can see that a stop was
    // attempted even when it throws.
    j_->push_back("comm" + std::to_string(n_) + ".stop");
    if (f_.comm_stop) throw std::runtime_error("stuck channel");
    co_return;
  }
  std::string id;
  PermissionCheck checker;

 private:
  Journal j_;
  int n_;
  const Failures& f_;
};

class RecordingPermissions : public NullPermissionManager {
 public:
  explicit RecordingPermissions(Journal j) : j_(std::move(j)) {}
  bool check_permission(const std::string& agent, const std::string& permission) const override {
    // The method is const, yet it can add an event because the journal is reached through a shared
    // pointer. Every check is granted, so a test judges the agent and permission asked for, not
    // the answer.
    j_->push_back("check:" + agent + ":" + permission);
    return true;
  }
  // Takes the null manager's summary and sets only the `execution` default to true, leaving its
  // other values as they are.
  Json get_config_summary() const override {
    Json s = NullPermissionManager::get_config_summary();
    s["defaults"]["execution"] = true;
    return s;
  }

 private:
  Journal j_;
};

class RecordingSkills : public SkillRegistryService {
 public:
  RecordingSkills(Journal j, bool browser) : j_(std::move(j)), browser_(browser) {}
  void register_builtin(const BuiltinSkill& s) override {
    // Removing an equal name first keeps the list free of duplicates and moves a repeated skill to
    // the end. Registering a, b and a again lists b, a, while the journal holds three events. The
    // list uses the tool name, the journal the class name.
    names_.erase(std::remove(names_.begin(), names_.end(), s.tool_name), names_.end());
    names_.push_back(s.tool_name);
    j_->push_back(std::string("skill:") + s.class_name);
  }
  bool browser_skills_available() const override { return browser_; }
  void auto_discover() override { j_->push_back("skills.auto_discover"); }
  std::vector<std::string> list_skills() const override { return names_; }

 private:
  Journal j_;
  bool browser_;
  std::vector<std::string> names_;
};

class RecordingAlarms : public AlarmSchedulerService {
 public:
  RecordingAlarms(Journal j, const Failures& f) : j_(std::move(j)), f_(f) {}
  // Not journaled; the callback is kept in a public field, so a test can fire an alarm by calling
  // it.
  void set_callback(AlarmCallback c) override { callback = std::move(c); }
  void set_storage(std::shared_ptr<data::AgentStorage>) override { j_->push_back("alarms.set_storage"); }
  void start() override { j_->push_back("alarms.start"); }
  void schedule_all_for_agent(const std::string& path) override {
    // The check comes first, so a failing path has no "alarms.schedule:" event, and the caller's
    // handling of the remaining paths shows in the events that follow.
    if (f_.alarm_paths_failing.count(path)) throw std::runtime_error("bad rows");
    j_->push_back("alarms.schedule:" + path);
  }
  AlarmCallback callback;

 private:
  Journal j_;
  const Failures& f_;
};

class RecordingTimer : public NullWorkflowTimer {
 public:
  explicit RecordingTimer(Journal j) : j_(std::move(j)) {}
  void start() override { j_->push_back("timer.start"); }
  // Reports the `runs` field, not whether `start` was called; a test sets it to false to play a
  // timer that is not running.
  bool running() const override { return runs; }
  bool runs = true;

 private:
  Journal j_;
};

// Answers from fields that the test fills in. `j` must be set before the first call, since the
// methods here write to it without a check; the factory does this when it creates the object.
class ScriptedWorkflows : public WorkflowEngineService {
 public:
  // Left empty, every lookup finds nothing.
  std::optional<Json> workflow;
  bool run_fails = false;
  Journal j;
  // When set, only this agent has the workflow.
  std::optional<std::string> owner;
  // "workflow id|alarm id" -> the agent whose workflow is bound to that alarm.
  std::map<std::string, std::string> bindings;
  std::optional<Json> get_workflow(const std::string& agent, const std::string& id) override {
    // Journaled before the owner check, so lookups that find nothing are visible too, and a test
    // can follow the order in which agents were tried.
    j->push_back("get_workflow:" + agent + "/" + id);
    if (owner && agent != *owner) return std::nullopt;
    return workflow;
  }
  std::optional<std::string> alarm_bound_owner(const std::string& workflow_id, const std::string& alarm_id) override {
    j->push_back("alarm_bound_owner:" + workflow_id + "|" + alarm_id);
    // The key must be built exactly as in `bindings`: workflow "w" and alarm "a" are looked up as
    // "w|a".
    auto it = bindings.find(workflow_id + "|" + alarm_id);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
  }
  platform::Task<Json> run_workflow(std::string agent, std::string id, Json vars, std::shared_ptr<tools::SkillRegistry>,
                                    std::shared_ptr<tools::ExecutionEngine>, std::shared_ptr<llm::LLMClient> llm,
                                    std::vector<std::string> started_by) override {
    // For agent "a", workflow "w", empty object variables and no client the event is
    // "run_workflow:a/w:{}:key=none". Starters "x" and "y" add ":started_by=x,y"; with none, that
    // part is left out. The event is written before the scripted failure, so a failed run is
    // journaled as well.
    j->push_back("run_workflow:" + agent + "/" + id + ":" + vars.dump() + ":key=" + (llm ? llm->api_key : "none") +
                 (started_by.empty() ? std::string() : ":started_by=" + platform::text::join(started_by, ",")));
    if (run_fails) throw std::runtime_error("step 2 failed");
    co_return Json{{"status", "completed"}};
  }
};

class RecordingUpdates : public UpdateService {
 public:
  RecordingUpdates(Journal j, int n) : j_(std::move(j)), n_(n) {}
  void initialize() override { j_->push_back("updates" + std::to_string(n_) + ".initialize"); }
  platform::Task<void> start_auto_check(std::chrono::seconds first, std::chrono::seconds every) override {
    // Carries the two intervals in seconds but no generation number, unlike the other two events
    // of this class. A first check after 60 and then every 3600 seconds gives
    // "updates.start_auto_check:60:3600".
    j_->push_back("updates.start_auto_check:" + std::to_string(first.count()) + ":" + std::to_string(every.count()));
    co_return;
  }
  void stop_auto_check() override { j_->push_back("updates" + std::to_string(n_) + ".stop"); }

 private:
  Journal j_;
  int n_;
};

class RecordingChat : public ChatBotService {
 public:
  explicit RecordingChat(Journal j) : j_(std::move(j)) {}
  void setup_platforms(const std::vector<core::ChatPlatformConfig>& entries, ChatMessageHandler) override {
    // One event for each entry, whether enabled or not, and none for an empty list. The message
    // handler is dropped, so no chat message can be played through this fake.
    for (const auto& e : entries) j_->push_back("chat.setup:" + e.platform);
  }
  platform::Task<void> start_all() override {
    j_->push_back("chat.start_all");
    co_return;
  }
  platform::Task<void> stop_all() override {
    j_->push_back("chat.stop_all");
    co_return;
  }
  std::vector<std::string> get_active_platforms() const override { return {}; }
  Json get_stats() const override { return Json::object(); }

 private:
  Journal j_;
};

class RecordingWeb : public WebServerService {
 public:
  RecordingWeb(Journal j, const Failures& f) : j_(std::move(j)), f_(f) {}
  platform::Task<void> start(std::int64_t port, std::string host) override {
    // Thrown before the event, so a "web.start:" entry means that the port was accepted. The
    // switch is read on each call, so a test can clear it and try again.
    if (f_.web_start) throw PortInUseError(port);
    j_->push_back("web.start:" + std::to_string(port) + ":" + host);
    co_return;
  }
  platform::Task<void> stop() override {
    j_->push_back("web.stop");
    co_return;
  }

 private:
  Journal j_;
  const Failures& f_;
};

class RecordingBrowsers : public BrowserPoolService {
 public:
  explicit RecordingBrowsers(Journal j) : j_(std::move(j)) {}
  platform::Task<void> close_stealth_browser(std::string profile) override {
    j_->push_back("browsers.close:" + profile);
    co_return;
  }

 private:
  Journal j_;
};

// Tests set the public fields to script a start and read them afterwards. Calls not overridden
// here keep the behaviour of `ServiceFactory`.
class RecordingFactory : public ServiceFactory {
 public:
  // Must stay above the members below that take it, because their initialisers copy this pointer;
  // the same holds for `fail`, which the alarms keep by reference.
  Journal journal = std::make_shared<std::vector<std::string>>();
  Failures fail;
  bool browser_available = true;
  std::set<std::string> agent_paths;
  std::shared_ptr<ScriptedWorkflows> workflows = [this] {
    auto w = std::make_shared<ScriptedWorkflows>();
    w->j = journal;
    return w;
  }();
  RecordingAlarms alarms{journal, fail};
  RecordingTimer timer{journal};
  std::shared_ptr<RecordingBrowsers> browsers = std::make_shared<RecordingBrowsers>(journal);
  std::shared_ptr<RecordingComm> last_comm;
  std::string comm_id;
  int generation = 0;  // counts initialize runs (by memory stores made)

  std::shared_ptr<MemoryStore> make_memory(const std::string&, AppObjects&) override {
    // Raised here only, so the memory store has to be made before the queue, the communication
    // manager and the update manager for their numbers to agree. The first store gives 1, and a
    // queue made after it journals "queue1.start".
    ++generation;
    return std::make_shared<RecordingMemory>(journal, generation, fail);
  }
  std::shared_ptr<AgentRegistry> make_agent_registry(const std::filesystem::path&, std::shared_ptr<data::SecretCipher>,
                                                     AppObjects&) override {
    struct Registry : NullAgentRegistry {
      std::set<std::string> paths;
      std::set<std::string> get_all_agent_paths() override { return paths; }
    };
    auto r = std::make_shared<Registry>();
    // Copied when the registry is made; paths added to the factory later show up only in the next
    // registry.
    r->paths = agent_paths;
    return r;
  }
  std::shared_ptr<SkillRegistryService> make_skill_registry(CorvaneApp&) override {
    return std::make_shared<RecordingSkills>(journal, browser_available);
  }
  std::shared_ptr<TaskQueueService> make_task_queue(std::int64_t) override {
    return std::make_shared<RecordingQueue>(journal, generation);
  }
  std::shared_ptr<PermissionService> make_permission_manager(const std::filesystem::path&,
                                                             std::shared_ptr<data::AgentStorage>, AppObjects&) override {
    return std::make_shared<RecordingPermissions>(journal);
  }
  std::shared_ptr<CommunicationService> make_communication_manager(std::shared_ptr<core::AppConfig>,
                                                                   const std::filesystem::path&, AppObjects&) override {
    // Thrown before `last_comm` is replaced, so after a failed construction it still points to the
    // previous object, or to nothing on a first start.
    if (fail.comm_construct) throw std::runtime_error("bad key");
    last_comm = std::make_shared<RecordingComm>(journal, generation, fail);
    // Copied once, so a change to `comm_id` takes effect with the next communication manager, not
    // the current one.
    last_comm->id = comm_id;
    return last_comm;
  }
  std::shared_ptr<GroupService> make_group_manager(const std::filesystem::path&, AppObjects&) override {
    struct Groups : NullGroupManager {
      bool fail = false;
      void initialize() override {
        if (fail) throw std::runtime_error("groups db locked");
      }
      std::size_t group_count() const override { return 2; }
    };
    auto g = std::make_shared<Groups>();
    // Inside the local struct `fail` is a plain flag of its own that hides the factory's set of
    // switches, so the one value needed is copied over here.
    g->fail = fail.group_initialize;
    return g;
  }
  void set_stt_config(const std::string&, const std::string&) override {
    if (fail.stt) throw std::runtime_error("no speech module");
  }
  std::shared_ptr<UpdateService> make_update_manager(CorvaneApp&) override {
    return std::make_shared<RecordingUpdates>(journal, generation);
  }
  std::shared_ptr<ChatBotService> make_chat_manager(AppObjects&) override {
    return std::make_shared<RecordingChat>(journal);
  }
  std::shared_ptr<BrowserPoolService> make_browser_pool(AppObjects&) override { return browsers; }
  // The application keeps these for its life; the factory keeps the objects (the tests read them).
  std::shared_ptr<AlarmSchedulerService> make_alarm_scheduler(AppObjects&) override {
    // The empty owner makes this a pointer that never deletes its target, which is right because
    // `alarms` is a member of the factory. It also keeps nothing alive, so the factory must
    // outlive the application.
    return std::shared_ptr<AlarmSchedulerService>(std::shared_ptr<void>(), &alarms);
  }
  std::shared_ptr<WorkflowTimerService> make_workflow_timer(CorvaneApp&) override {
    return std::shared_ptr<WorkflowTimerService>(std::shared_ptr<void>(), &timer);
  }
  std::shared_ptr<WorkflowEngineService> make_workflow_engine(CorvaneApp&) override { return workflows; }
  // Model clients that call nobody, with an object that carries the key.
  static std::shared_ptr<ModelClient> keyed_client(const core::LLMConfig& c, AppObjects& objects) {
    llm::LLMSettings s;
    s.api_key = c.api_key;
    // Replaces the client the objects held before. A workflow run that is given this client shows
    // its key in the journal, so "key=shared-key" tells the shared client from a configured one.
    objects.llm_client = std::make_shared<llm::LLMClient>(std::move(s));
    return std::make_shared<NullModelClient>(c);
  }
  std::shared_ptr<ModelClient> make_llm(const core::LLMConfig& c, AppObjects& objects) override {
    return keyed_client(c, objects);
  }
  std::shared_ptr<ModelClient> make_shared_llm_client(AppObjects& objects) override {
    core::LLMConfig c;
    c.api_key = "shared-key";
    return keyed_client(c, objects);
  }
  std::shared_ptr<WebServerService> make_web_server(CorvaneApp&) override {
    return std::make_shared<RecordingWeb>(journal, fail);
  }
};

}  // namespace corvane::app::testing_fakes
