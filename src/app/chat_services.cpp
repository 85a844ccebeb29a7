/*
 * Fills the chat runtime's service bundle from the application object through small adapters for
 * models, agent records and the agent host. The adapters hold a reference to the application and
 * look components up when called, so the application must outlive the bundle. Turns go through the
 * main agent's conversation port, and chat contexts through the organisation services, which are
 * either passed in or built here.
 */
#include "app/chat_services.hpp"

#include <spdlog/logger.h>

#include "agents/base_agent.hpp"
#include "agents/main_agent.hpp"
#include "app/agent_services.hpp"
#include "app/corvane_app.hpp"
#include "app/group_service.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "chat/agent_records.hpp"
#include "chat/main_agent_turn.hpp"
#include "org/group_department_sync.hpp"
#include "org/agent_chat_context.hpp"
#include "org/organization_services.hpp"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

// With data_dir /d and agent_path a1 this gives /d/agents/a1.
fs::path agent_folder(const fs::path& data_dir, const std::string& agent_path) {
  return data_dir / "agents" / agent_path;
}

// The configuration and the model client the application holds now.
class AppModels final : public chat::ModelAccess {
 public:
  explicit AppModels(CorvaneApp& app) : app_(app) {}
  std::shared_ptr<core::AppConfig> config() override {
    // Before the application holds a configuration of its own, the configuration manager's is
    // used.
    return app_.config ? app_.config : app_.config_mgr->config_ptr();
  }
  std::shared_ptr<llm::LLMClient> shared_client() override { return app_.objects.llm_client; }

 private:
  CorvaneApp& app_;
};

// The organisation services of turns run outside the web server (their own
// knowledge index cache; the server's chat runtime uses the server's).
std::shared_ptr<org::OrgServices> own_org_services(CorvaneApp& app) {
  org::OrgServiceDeps deps;
  deps.data_dir = [&app] { return app.config_mgr->data_dir(); };
  deps.config_mgr = app.config_mgr.get();
  // This lookup and the next run on each call, so a component replaced later is found. The raw
  // pointers own nothing and hold good only while the application keeps that component.
  deps.registry = [&app]() { return app.objects.agent_storage.get(); };
  deps.memory = [&app]() { return app.objects.memory_manager.get(); };
  // Unlike the lookups above, this is evaluated once, when the services are built.
  deps.department_groups = org::department_sync_for(app.objects.group_manager);
  return std::make_shared<org::OrgServices>(std::move(deps));
}

// Knowledge folders, chat contexts and the plain turn over the application.
class AppAgentHost final : public chat::AgentHost {
 public:
  AppAgentHost(CorvaneApp& app, std::shared_ptr<org::OrgServices> org) : app_(app), org_(std::move(org)) {}

  fs::path knowledge_dir(const std::string& agent_path) override {
    return agent_folder(app_.config_mgr->data_dir(), agent_path) / "knowledge";
  }
  std::string chat_context(const std::string& agent_path, const std::optional<Json>& record,
                           const std::string& message) override {
    // The call returns a pair, and only its second part is the chat context.
    return org::build_agent_chat_context(*org_, agent_path, record, message).second;
  }
  // The main agent the application holds now (a restart replaces it).
  platform::Task<chat::TurnReply> process_message(std::string message, std::string session_id,
                                                  agents::RequestOverrides overrides) override {
    // This is a plain function, not a coroutine, so the port is chosen at the call and not when
    // the task is awaited. Without a main agent a null port is passed on.
    auto port = app_.main_agent ? app_.main_agent->conversation_port() : nullptr;
    return chat::run_plain_turn(std::move(port), std::move(message), std::move(session_id), std::move(overrides));
  }

 private:
  CorvaneApp& app_;
  std::shared_ptr<org::OrgServices> org_;
};

}  // namespace

// The data folder and main_agent are read once here, while models, records and host ask the
// application again on each use. After the main agent is replaced, s.main_agent still holds the
// earlier port until the bundle is built again.
chat::ChatServices make_chat_services(CorvaneApp& app, std::shared_ptr<org::OrgServices> org) {
  chat::ChatServices s;
  s.models = std::make_shared<AppModels>(app);
  s.data_dir = app.config_mgr->data_dir();
  s.records = std::make_shared<chat::RegistryAgentRecords>([&app] { return app.config_mgr->data_dir(); },
                                                           [&app] { return app.objects.agent_storage.get(); });
  s.host = std::make_shared<AppAgentHost>(app, org ? std::move(org) : own_org_services(app));
  if (app.main_agent) s.main_agent = app.main_agent->conversation_port();
  return s;
}

}  // namespace corvane::app
