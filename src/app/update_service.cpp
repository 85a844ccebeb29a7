/*
 * Connects the update manager to the application: a bridge lets it drain and resume the task
 * queue, and a settings object carries the program folder, arguments and a reload callback. The
 * service owns the manager and forwards the automatic-check calls to it.
 */
#include "app/update_service.hpp"

#include "core/config_broadcast.hpp"
#include "app/corvane_app.hpp"
#include "ops/update_manager.hpp"

namespace corvane::app {

namespace {

class QueueBridge final : public ops::UpdateQueue {
 public:
  explicit QueueBridge(std::shared_ptr<TaskQueueService> queue) : queue_(std::move(queue)) {}
  platform::Task<bool> drain(double seconds) override { co_return co_await queue_->drain(seconds); }
  void resume() override { queue_->resume(); }

 private:
  std::shared_ptr<TaskQueueService> queue_;
};

ops::UpdateSettings settings_for(CorvaneApp& app) {
  ops::UpdateSettings s;
  s.program_folder = app.program_folder();
  s.args = app.arguments();
  // Holds the application by reference, so it must outlive this callback. The configuration is
  // replaced first because the model client then takes its settings from the new one.
  s.reload_config = [&app] {
    app.config = app.config_mgr->reload();
    if (app.llm) app.llm->apply_settings(app.config->llm);
  };
  return s;
}

class UpdateServiceImpl final : public UpdateService {
 public:
  // Without a task queue there is no bridge, and the manager receives a null queue pointer.
  explicit UpdateServiceImpl(CorvaneApp& app)
      : broadcaster_(app.config_broadcaster),
        queue_(app.task_queue ? std::make_unique<QueueBridge>(app.task_queue) : nullptr),
        manager_(broadcaster_.get(), queue_.get(), app.config_mgr->data_dir(), settings_for(app)) {}

  void initialize() override { manager_.initialize(); }
  platform::Task<void> start_auto_check(std::chrono::seconds initial_delay, std::chrono::seconds interval) override {
    manager_.start_auto_check(initial_delay, interval);
    co_return;
  }
  void stop_auto_check() override { manager_.stop_auto_check(); }
  ops::UpdateManager& manager() { return manager_; }

 private:
  std::shared_ptr<core::ConfigBroadcaster> broadcaster_;  // kept alive for the manager
  // Declared before the manager, which holds raw pointers to both: members are built in this order
  // and destroyed in reverse.
  std::unique_ptr<QueueBridge> queue_;
  ops::UpdateManager manager_;
};

}  // namespace

std::shared_ptr<UpdateService> make_update_service(CorvaneApp& app) {
  // The aliasing pointer below keeps the whole service alive, even after the caller drops the
  // returned one.
  auto service = std::make_shared<UpdateServiceImpl>(app);
  // The manager lives in the service: the entry shares the service's ownership.
  app.objects.update_manager = std::shared_ptr<ops::UpdateManager>(service, &service->manager());
  return service;
}

}  // namespace corvane::app
