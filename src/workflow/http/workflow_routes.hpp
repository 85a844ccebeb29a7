#pragma once
// The REST face of workflows, their run records and schedules, the secrets
// their steps use, and the alarms.
#include <functional>
#include <memory>

#include "workflow/workflow_engine.hpp"

namespace corvane::web {
class APIServer;
}

namespace corvane::workflow {

struct WorkflowRoutesDeps {
  // The registry every request's components open; null: the default registry.
  std::function<std::shared_ptr<data::AgentStorage>()> storage;
  WorkflowEnvironment environment;
  // The application's runtime handed to manual runs (each may be null).
  std::function<std::shared_ptr<tools::SkillRegistry>()> skills;
  std::function<std::shared_ptr<tools::ExecutionEngine>()> executor;
  std::function<std::shared_ptr<llm::LLMClient>()> llm;
};

void install_workflow_routes(web::APIServer& server, WorkflowRoutesDeps& deps);

}  // namespace corvane::workflow
