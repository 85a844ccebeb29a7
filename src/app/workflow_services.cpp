/*
 * Puts the workflow alarm scheduler, timer and engine behind the application's service interfaces,
 * mostly by forwarding calls. The make functions for the scheduler and the timer also store the
 * wrapped object in the application's objects, where workflow_environment_of() picks it up. That
 * environment is a snapshot: the engine service takes it when constructed and the timer service on
 * each start, so both schedulers should be stored before then.
 */
#include "app/workflow_services.hpp"

#include "app/agent_services.hpp"
#include "app/corvane_app.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/process_view.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "workflow/workflow_timer.hpp"

namespace corvane::app {
namespace {

// Owns the scheduler together with its process-wide installation. `scheduler_` is declared first
// because `installed_` is initialised from it; on destruction the installation therefore ends
// before this reference is dropped.
class AlarmSchedulerAdapter final : public AlarmSchedulerService {
 public:
  AlarmSchedulerAdapter() : scheduler_(std::make_shared<workflow::AlarmScheduler>()), installed_(scheduler_) {}
  void set_callback(AlarmCallback callback) override { scheduler_->set_callback(std::move(callback)); }
  void set_storage(std::shared_ptr<data::AgentStorage> storage) override {
    // A null storage is ignored, so the scheduler keeps whatever it had.
    if (storage) scheduler_->set_storage(std::move(storage));
  }
  void start() override { scheduler_->start(); }
  platform::Task<void> stop() override { co_await scheduler_->stop(); }
  void schedule_all_for_agent(const std::string& agent_path) override {
    scheduler_->schedule_all_for_agent(agent_path);
  }
  void cancel_agent(const std::string& agent_path) override { scheduler_->cancel_agent(agent_path); }
  const std::shared_ptr<workflow::AlarmScheduler>& scheduler() const { return scheduler_; }

 private:
  std::shared_ptr<workflow::AlarmScheduler> scheduler_;
  platform::ProcessView<workflow::AlarmScheduler>::Installation installed_;
};

// Same ownership and member order as the alarm adapter, plus a reference to the application, which
// must still exist when start() is called.
class WorkflowTimerAdapter final : public WorkflowTimerService {
 public:
  explicit WorkflowTimerAdapter(CorvaneApp& app)
      : app_(app), timer_(std::make_shared<workflow::WorkflowTimerScheduler>()), installed_(timer_) {}
  void set_storage(std::shared_ptr<data::AgentStorage> storage) override {
    if (storage) timer_->set_storage(std::move(storage));
  }
  void set_runtime_components(std::shared_ptr<tools::SkillRegistry> skills,
                              std::shared_ptr<tools::ExecutionEngine> executor, std::shared_ptr<llm::LLMClient> llm,
                              std::function<std::shared_ptr<llm::LLMClient>()> shared_llm) override {
    timer_->set_runtime_components(std::move(skills), std::move(executor), std::move(llm), std::move(shared_llm));
  }
  // Runs are coroutines on the application's loop already.
  void set_main_loop(boost::asio::io_context&) override {}
  void start() override {
    // The environment is built here and not in the constructor, because
    // make_workflow_timer_service() stores the timer in the application's objects only after
    // construction; built earlier, it would lack this timer. It has to be set before the timer
    // starts.
    timer_->set_run_environment(workflow_environment_of(app_));
    timer_->start();
  }
  platform::Task<void> stop() override { co_await timer_->stop(); }
  bool running() const override { return timer_->running(); }
  void forget_agent(const std::string& agent_path) override { timer_->forget_agent(agent_path); }
  const std::shared_ptr<workflow::WorkflowTimerScheduler>& timer() const { return timer_; }

 private:
  CorvaneApp& app_;
  std::shared_ptr<workflow::WorkflowTimerScheduler> timer_;
  platform::ProcessView<workflow::WorkflowTimerScheduler>::Installation installed_;
};

// Runs workflows on one long-lived engine, or on a temporary one with the same storage when other
// agents started the run.
class WorkflowEngineAdapter final : public WorkflowEngineService {
 public:
  // `storage_` must stay declared before `engine_`, which is built from it. The engine's
  // environment is taken once, so a scheduler stored in the application's objects later does not
  // appear in it.
  explicit WorkflowEngineAdapter(CorvaneApp& app)
      : storage_(std::make_shared<data::AgentStorage>(app.config_mgr->data_dir() / "agents.db", app.secret_cipher())),
        engine_(storage_, workflow_environment_of(app)) {}
  std::optional<Json> get_workflow(const std::string& agent_path, const std::string& workflow_id) override {
    return engine_.get_workflow(agent_path, workflow_id);
  }
  std::optional<std::string> alarm_bound_owner(const std::string& workflow_id, const std::string& alarm_id) override {
    return engine_.alarm_bound_owner(workflow_id, alarm_id);
  }
  platform::Task<Json> run_workflow(std::string agent_path, std::string workflow_id, Json variables,
                                    std::shared_ptr<tools::SkillRegistry> skills,
                                    std::shared_ptr<tools::ExecutionEngine> executor,
                                    std::shared_ptr<llm::LLMClient> llm, std::vector<std::string> started_by) override {
    // With no starting agents, the run uses the shared engine and its environment unchanged.
    if (started_by.empty()) {
      Json record = co_await engine_.run_workflow(std::move(agent_path), std::move(workflow_id), std::move(variables),
                                                   std::move(skills), std::move(executor), std::move(llm));
      co_return record;
    }
    // Started for the owner by other agents: an engine whose steps ask them too.
    workflow::WorkflowEnvironment env = engine_.environment();
    // Only the copied environment gets the agents: with `started_by` holding "a", this run also
    // asks "a", while other runs on `engine_` are unaffected.
    env.acting_agents = std::move(started_by);
    // The temporary engine lives in this coroutine's frame, so the run must be awaited here;
    // handing its task back directly would destroy the engine before the run ended.
    workflow::WorkflowEngine bounded(storage_, std::move(env));
    Json record = co_await bounded.run_workflow(std::move(agent_path), std::move(workflow_id), std::move(variables),
                                                 std::move(skills), std::move(executor), std::move(llm));
    co_return record;
  }

 private:
  std::shared_ptr<data::AgentStorage> storage_;
  workflow::WorkflowEngine engine_;
};

}  // namespace

// The returned function keeps a reference to the application and must not outlive it. It copies
// the manager pointer on each call, so a manager replaced later is used from the next check on,
// and the one in use stays alive during the check.
std::function<bool(const std::string&, const std::string&)> app_capability_check(CorvaneApp& app) {
  return [&app](const std::string& agent, const std::string& capability) {
    auto manager = app.objects.permission_manager;
    // The main assistant's own name is no registry path: its rights are the manager's for that name.
    if (agent == "main_agent") return data::permission_granted(manager.get(), agent, capability);
    return data::agent_permission_granted(manager.get(), agent, capability);
  };
}

// The two schedulers are passed as bare pointers, null if not stored yet, and the environment does
// not keep them alive. The model client is instead looked up whenever `global_llm` is called, so a
// client changed later is seen.
workflow::WorkflowEnvironment workflow_environment_of(CorvaneApp& app) {
  workflow::WorkflowEnvironment env;
  env.alarms = app.objects.alarm_scheduler.get();
  env.timer = app.objects.workflow_timer.get();
  env.permission_check = app_capability_check(app);
  env.global_llm = [&app] { return app.shared_llm_object(); };
  return env;
}

// The scheduler is shared with `objects` and can outlive the returned service, but its
// process-wide installation ends with the service.
std::shared_ptr<AlarmSchedulerService> make_alarm_scheduler_service(AppObjects& objects) {
  auto service = std::make_shared<AlarmSchedulerAdapter>();
  objects.alarm_scheduler = service->scheduler();
  return service;
}

// Storing the timer here is what lets environments built afterwards, including the timer's own at
// start, point to it.
std::shared_ptr<WorkflowTimerService> make_workflow_timer_service(CorvaneApp& app) {
  auto service = std::make_shared<WorkflowTimerAdapter>(app);
  app.objects.workflow_timer = service->timer();
  return service;
}

// Call this after the alarm and timer services are made, because the engine copies their pointers
// during construction.
std::shared_ptr<WorkflowEngineService> make_workflow_engine_service(CorvaneApp& app) {
  return std::make_shared<WorkflowEngineAdapter>(app);
}

}  // namespace corvane::app
