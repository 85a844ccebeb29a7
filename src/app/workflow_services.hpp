// Alarms and scheduled workflows behind the application's ports: the
// default factory's alarm scheduler, workflow timer and workflow engine, and
// what every workflow component the application builds is given (the
// application's schedulers and its permission check).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/services.hpp"
#include "workflow/workflow_engine.hpp"

namespace corvane::app {

// Whether an agent (a registry path, or "main_agent" for the main assistant)
// holds a capability, by the application's permission manager at the time
// of the call; nothing is granted while it has none.
std::function<bool(const std::string& agent, const std::string& capability)> app_capability_check(CorvaneApp& app);

// The environment of the workflow components the application builds: its
// alarm scheduler and workflow timer, its permission check and its shared
// model client.
workflow::WorkflowEnvironment workflow_environment_of(CorvaneApp& app);

// Each builds its object and installs it in the process for as long as the
// returned component lives (get_instance() reaches it).
std::shared_ptr<AlarmSchedulerService> make_alarm_scheduler_service(AppObjects& objects);
std::shared_ptr<WorkflowTimerService> make_workflow_timer_service(CorvaneApp& app);
std::shared_ptr<WorkflowEngineService> make_workflow_engine_service(CorvaneApp& app);

}  // namespace corvane::app
