/*
 * Builds the application's main services from the objects held in CorvaneApp: the execution
 * engine, the skill registry, the memory, tool and main agents, and the tool dispatcher. The
 * registry and the agents are stored in app.objects as concrete types and returned behind small
 * adapters that show only the service interface; the engine and the dispatcher are simply
 * returned. Each step copies the pointers it finds in app.objects at that moment, so the order
 * matters: engine, model client and registry before the agents, the memory and tool agents before
 * the main agent and the dispatcher. A pointer still empty at that time is passed on empty.
 */
#include <functional>
#include <string_view>

#include "app/agent_services.hpp"

#include <optional>

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"
#include "agents/message_queue.hpp"
#include "browser/browser_owner.hpp"
#include "browser/profiles/profile_skills.hpp"
#include "browser/sites/site_skills.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/stealth_skills.hpp"
#include "data/agent_names.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "ovix/network_names.hpp"
#include "ovix/ovix_service.hpp"
#include "ovix/ovix_tool.hpp"
#include "agents/memory_agent.hpp"
#include "agents/remote_desktop.hpp"
#include "agents/tool_agent.hpp"
#include "chat/main_agent_turn.hpp"
#include "browser/finance/eastmoney_stock_skill.hpp"
#include "browser/finance/yahoo_finance_skill.hpp"
#include "browser/search/academic_search_skill.hpp"
#include "browser/search/web_read_skill.hpp"
#include "browser/search/web_search_skill.hpp"
#include "core/config_broadcast.hpp"
#include "desktop/gui_skills.hpp"
#include "org/department_manager.hpp"
#include "app/corvane_app.hpp"
#include "app/group_service.hpp"
#include "org/group_manager.hpp"
#include "tools/email/email_skill.hpp"
#include "tools/executor/auto_fix.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/office/pdf_skills.hpp"
#include "tools/office/docx_skills.hpp"
#include "tools/office/ppt_skills.hpp"
#include "tools/office/xlsx_skills.hpp"
#include "tools/skill_registry.hpp"
#include "tools/system/system_skills.hpp"
#include "tools/task_plan_skill.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/uploads_store.hpp"
#include "data/agent_storage.hpp"
#include "workflow/alarm_skill.hpp"
#include "workflow/workflow_skill.hpp"
#include "app/workflow_services.hpp"

namespace corvane::app {

namespace {

// The built-in classes that work on browser objects.
bool browser_class(const std::string& class_name) {
  // Goes by the start of the class name, so a new browser tool with one of these prefixes is
  // covered without a change here. "SiteManageAddSkill" matches; "WebSearchSkill" does not, and is
  // therefore still made when there are no browsers.
  for (std::string_view prefix : {"StealthBrowser", "BrowserWaitStatus", "BrowserProfile", "SiteManage"})
    if (class_name.starts_with(prefix)) return true;
  return false;
}

// Built-in skill classes of this build, by class name. Classes of subsystems
// that are not built yet are skipped. `browsers`: the application's browser
// objects, given to the browser, profile, site and search tools; null when the
// application runs without browsers, and then those tools are skipped.
std::shared_ptr<tools::Skill> make_builtin(const std::string& class_name, const browser::BrowserSkillContext* browsers) {
  if (!browsers && browser_class(class_name)) return nullptr;
  // Every pointer falls back to null, so the tools that work without browsers can be made below;
  // search, reading and finance tools then get a SearchEnv with a null tracker. None of these
  // pointers owns its object.
  browser::BrowserPool* pool = browsers ? browsers->pool : nullptr;
  browser::BrowserProfileManager* profiles = browsers ? browsers->profiles : nullptr;
  browser::SiteRegistry* sites = browsers ? browsers->sites : nullptr;
  browser::SearchEnv search;
  search.tracker = browsers ? browsers->engine_health : nullptr;
  // Each test is for the exact class name, so the order of the lines does not matter. The name
  // must match the one in the BuiltinSkill entry letter for letter, or the tool falls through to
  // the null at the end.
  if (class_name == "TaskPlanSkill") return std::make_shared<tools::TaskPlanSkill>();
  if (class_name == "WebSearchSkill") return std::make_shared<browser::WebSearchSkill>(search);
  if (class_name == "WebReadSkill") return std::make_shared<browser::WebReadSkill>(search);
  if (class_name == "URLReadSkill") return std::make_shared<browser::URLReadSkill>(search);
  if (class_name == "AcademicSearchSkill") return std::make_shared<browser::AcademicSearchSkill>(search);
  if (class_name == "PDFCreateSkill") return std::make_shared<tools::PDFCreateSkill>();
  if (class_name == "PDFReadSkill") return std::make_shared<tools::PDFReadSkill>();
  if (class_name == "DOCXCreateSkill") return std::make_shared<tools::office::DOCXCreateSkill>();
  if (class_name == "DOCXReadSkill") return std::make_shared<tools::office::DOCXReadSkill>();
  if (class_name == "XLSXCreateSkill") return std::make_shared<tools::office::XLSXCreateSkill>();
  if (class_name == "XLSXReadSkill") return std::make_shared<tools::office::XLSXReadSkill>();
  if (class_name == "XLSXEditSkill") return std::make_shared<tools::office::XLSXEditSkill>();
  if (class_name == "PPTCreateSkill") return std::make_shared<tools::office::PPTCreateSkill>();
  if (class_name == "PPTReadSkill") return std::make_shared<tools::office::PPTReadSkill>();
  if (class_name == "SystemInfoSkill") return std::make_shared<tools::SystemInfoSkill>();
  if (class_name == "ProcessListSkill") return std::make_shared<tools::ProcessListSkill>();
  if (class_name == "EnvironmentGetSkill") return std::make_shared<tools::EnvironmentGetSkill>();
  if (class_name == "PathExpandSkill") return std::make_shared<tools::PathExpandSkill>();
  // The stealth tools and BrowserWaitStatusSkill all receive the same pool, so a browser started
  // through one of them can be reached through the others.
  if (class_name == "StealthBrowserStartSkill") return std::make_shared<browser::StealthBrowserStartSkill>(pool);
  if (class_name == "StealthBrowserNavigateSkill") return std::make_shared<browser::StealthBrowserNavigateSkill>(pool);
  if (class_name == "StealthBrowserClickSkill") return std::make_shared<browser::StealthBrowserClickSkill>(pool);
  if (class_name == "StealthBrowserFillSkill") return std::make_shared<browser::StealthBrowserFillSkill>(pool);
  if (class_name == "StealthBrowserTypeSkill") return std::make_shared<browser::StealthBrowserTypeSkill>(pool);
  if (class_name == "StealthBrowserPressKeySkill") return std::make_shared<browser::StealthBrowserPressKeySkill>(pool);
  if (class_name == "StealthBrowserScreenshotSkill") return std::make_shared<browser::StealthBrowserScreenshotSkill>(pool);
  if (class_name == "StealthBrowserEvalSkill") return std::make_shared<browser::StealthBrowserEvalSkill>(pool);
  if (class_name == "StealthBrowserGetContentSkill") return std::make_shared<browser::StealthBrowserGetContentSkill>(pool);
  if (class_name == "StealthBrowserCookieSkill") return std::make_shared<browser::StealthBrowserCookieSkill>(pool);
  if (class_name == "StealthBrowserCloseSkill") return std::make_shared<browser::StealthBrowserCloseSkill>(pool);
  if (class_name == "StealthBrowserWaitManualSkill") return std::make_shared<browser::StealthBrowserWaitManualSkill>(pool);
  if (class_name == "StealthBrowserWaitSkill") return std::make_shared<browser::StealthBrowserWaitSkill>(pool);
  if (class_name == "BrowserWaitStatusSkill") return std::make_shared<browser::BrowserWaitStatusSkill>(pool);
  if (class_name == "BrowserProfileListSkill") return std::make_shared<browser::BrowserProfileListSkill>(profiles);
  if (class_name == "BrowserProfileCreateSkill") return std::make_shared<browser::BrowserProfileCreateSkill>(profiles);
  // Deleting a profile also needs a way to close the browser that uses it, so the tool gets a
  // callback into the pool. The callback keeps the plain pool pointer, which means the pool must
  // outlive this skill. Without browsers this line is not reached, because the prefix test has
  // already returned.
  if (class_name == "BrowserProfileDeleteSkill")
    return std::make_shared<browser::BrowserProfileDeleteSkill>(
        profiles, [pool](std::string profile) { return pool->close_stealth_browser_async(std::move(profile)); });
  if (class_name == "SiteManageListSkill") return std::make_shared<browser::SiteManageListSkill>(sites);
  if (class_name == "SiteManageShowSkill") return std::make_shared<browser::SiteManageShowSkill>(sites);
  if (class_name == "SiteManageAddSkill") return std::make_shared<browser::SiteManageAddSkill>(sites);
  if (class_name == "SiteManageRemoveSkill") return std::make_shared<browser::SiteManageRemoveSkill>(sites);
  if (class_name == "SiteManageInitSkill") return std::make_shared<browser::SiteManageInitSkill>(sites);
  if (class_name == "EastMoneyStockSkill") return std::make_shared<browser::EastMoneyStockSkill>(search);
  if (class_name == "YahooFinanceSkill") return std::make_shared<browser::YahooFinanceSkill>(search);
  if (class_name == "ScreenShotSkill") return std::make_shared<desktop::ScreenShotSkill>();
  if (class_name == "WindowListSkill") return std::make_shared<desktop::WindowListSkill>();
  if (class_name == "WindowFocusSkill") return std::make_shared<desktop::WindowFocusSkill>();
  // An unknown name is not an error: register_builtin sees the null and registers nothing.
  return nullptr;
}

// Connects the application's list of built-in skills to the real registry. It turns a class name
// into an object and passes discovery and listing straight through.
class SkillRegistryAdapter final : public SkillRegistryService {
 public:
  // `app_builtin` makes the built-in classes that need the application's
  // shared runtime (execution engine, model client, schedulers); null for the others.
  using AppBuiltin = std::function<std::shared_ptr<tools::Skill>(const std::string& class_name)>;
  SkillRegistryAdapter(std::shared_ptr<tools::SkillRegistry> registry, AppBuiltin app_builtin = nullptr,
                       std::optional<browser::BrowserSkillContext> browsers = std::nullopt)
      : registry_(std::move(registry)), app_builtin_(std::move(app_builtin)), browsers_(browsers) {}
  void register_builtin(const BuiltinSkill& skill) override {
    // The application's maker is asked first, so it wins if both could build a class. Its null
    // means "not mine" and leads on to make_builtin. When both give null the skill is left out
    // without an error or a log line.
    std::shared_ptr<tools::Skill> s = app_builtin_ ? app_builtin_(skill.class_name) : nullptr;
    if (!s) s = make_builtin(skill.class_name, browsers_ ? &*browsers_ : nullptr);
    if (s) registry_->register_skill(std::move(s));
  }
  // The browser tools drive Chromium over its DevTools protocol, built in.
  bool browser_skills_available() const override { return true; }
  // Discovery can add built-in kinds that are not registered yet, so the built-in skills should be
  // registered before this call.
  void auto_discover() override { registry_->auto_discover(); }
  std::vector<std::string> list_skills() const override { return registry_->list_skills(); }

 private:
  // Shared with app.objects.skill_registry: a skill registered through this adapter is visible to
  // the agents and the dispatcher, which hold the same registry.
  std::shared_ptr<tools::SkillRegistry> registry_;
  AppBuiltin app_builtin_;
  std::optional<browser::BrowserSkillContext> browsers_;  // the application's; none without browsers
};

// Gives the memory and tool agents the small AgentService interface. It shares ownership, so the
// agent lives at least as long as the adapter, even if app.objects lets go of it.
template <class A>
class AgentAdapter final : public AgentService {
 public:
  explicit AgentAdapter(std::shared_ptr<A> agent) : agent_(std::move(agent)) {}
  std::string name() const override { return agent_->name; }

 private:
  std::shared_ptr<A> agent_;
};

// Shows the main agent to the application and carries the steps that complete it after
// construction: its context builder, its dispatcher and the port for conversations.
class MainAgentAdapter final : public MainAgentService {
 public:
  explicit MainAgentAdapter(std::shared_ptr<agents::MainAgent> agent) : agent_(std::move(agent)) {}
  std::string name() const override { return agent_->name; }
  platform::Task<void> stop() override { co_await agent_->stop(); }
  void init_context_builder(std::shared_ptr<data::MemoryManager> memory, std::shared_ptr<tools::SkillRegistry> skills,
                            const std::filesystem::path& knowledge_dir) override {
    agent_->init_context_builder(std::move(memory), std::move(skills), knowledge_dir.string());
  }
  void set_dispatcher(std::shared_ptr<tools::ToolDispatcher> dispatcher) override {
    // A null dispatcher is ignored, so a dispatcher set earlier stays in use; this call cannot be
    // used to remove one.
    if (dispatcher) agent_->dispatcher = std::move(dispatcher);
  }
  void warm_host_probe() override {
    // Does nothing while the agent has no context builder, and nothing here repeats the probe
    // later. Call it after init_context_builder.
    if (agent_->context_builder) agent_->context_builder->warm_host_probe();
  }
  std::shared_ptr<chat::MainAgentPort> conversation_port() override {
    // Made at the first request and then kept, so every caller shares one port. The port is given
    // the shared agent pointer.
    if (!port_) port_ = std::make_shared<chat::MainAgentConversationPort>(agent_);
    return port_;
  }

 private:
  std::shared_ptr<agents::MainAgent> agent_;
  std::shared_ptr<chat::MainAgentPort> port_;
};

agents::AgentDeps deps_of(CorvaneApp& app) {
  agents::AgentDeps d;
  d.llm = app.objects.llm_client;
  d.memory = app.objects.memory_manager;
  d.executor = app.objects.execution_engine;
  d.skills = app.objects.skill_registry;
  d.config = app.config;
  d.config_broadcaster = app.config_broadcaster;
  d.permissions = app.objects.permission_manager;
  return d;
}

}  // namespace

// Spreads one configuration over two objects: limits, retry and sandbox settings go to the engine,
// the permission to install packages goes to its fixer.
std::shared_ptr<tools::ExecutionEngine> make_execution_engine(const core::ExecutorConfig& config) {
  tools::ExecutorSettings s;
  s.timeout = config.timeout;
  s.max_retries = config.max_retries;
  s.auto_fix = config.auto_fix;
  s.max_output_length = config.max_output_length;
  s.execution_mode = config.execution_mode;
  s.sandbox_image = config.sandbox_image;
  s.sandbox_network = config.sandbox_network;
  s.sandbox_memory = config.sandbox_memory;
  auto engine = std::make_shared<tools::ExecutionEngine>(std::move(s));
  tools::AutoFixSettings fix;
  fix.allow_install = config.auto_install_packages;
  // The fixer is attached whatever config.auto_fix says, because that switch travels in the
  // engine's own settings. auto_install_packages decides only allow_install.
  engine->set_auto_fixer(std::make_shared<tools::ExecutionAutoFixer>(std::move(fix)));
  return engine;
}

std::shared_ptr<SkillRegistryService> make_skill_registry_service(CorvaneApp& app) {
  auto registry = std::make_shared<tools::SkillRegistry>(app.program_folder() / "aiskills");
  // The desktop and browsers start before the skills.
  std::optional<browser::BrowserSkillContext> browsers;
  // Stays empty when the application has no browser owner. The adapter then passes null to
  // make_builtin, which leaves out the browser tools.
  if (auto* owner = app.objects.browsers.get())
    browsers = browser::BrowserSkillContext::of(*owner);
  browser::SearchEnv search;
  search.tracker = browsers ? browsers->engine_health : nullptr;
  // Built-in skills that discovery adds when the application has not registered them.
  registry->set_builtin_kinds({
      {"email", [] { return std::make_shared<tools::email::EmailSkill>(); }},
      {"academic-search", [search] { return std::make_shared<browser::AcademicSearchSkill>(search); }},
      {"eastmoney-stock", [] { return std::make_shared<browser::EastMoneyStockSkill>(); }},
      {"yahoo-finance", [] { return std::make_shared<browser::YahooFinanceSkill>(); }},
  });
  // Worked out once and copied into the maker below, so both tools that need agents.db use the
  // same folder.
  auto data_dir = app.config_mgr->data_dir();
  // Holds the application by reference and reads its objects only when a skill is registered, not
  // now. The engine, the model client and the alarm scheduler must therefore be in place before
  // register_builtin is called for these classes, and the application must outlive the returned
  // adapter.
  auto app_builtin = [&app, data_dir](const std::string& class_name) -> std::shared_ptr<tools::Skill> {
    // The workflow and alarm tools work with the application's schedulers
    // and, for a call that brings no check of its own, its permission manager.
    if (class_name == "WorkflowSkill") {
      workflow::WorkflowSkillOptions o;
      // Opens its own AgentStorage on agents.db instead of sharing app.objects.agent_storage. It
      // needs the application's cipher as well as the path.
      o.storage = std::make_shared<data::AgentStorage>(data_dir / "agents.db", app.secret_cipher());
      o.executor = app.objects.execution_engine;
      o.llm_client = app.objects.llm_client;
      o.environment = workflow_environment_of(app);
      return std::make_shared<workflow::WorkflowSkill>(std::move(o));
    }
    if (class_name == "AlarmSkill") {
      workflow::AlarmSkillOptions options;
      options.db_path = data_dir / "agents.db";
      // Only a plain pointer is passed, so the application keeps ownership of the scheduler. If
      // the scheduler has not been made when the skill is registered, the skill gets null and is
      // not updated later.
      options.scheduler = app.objects.alarm_scheduler.get();
      options.permission_check = app_capability_check(app);
      return std::make_shared<workflow::AlarmSkill>(std::move(options));
    }
    // Null here sends register_builtin on to make_builtin for every other class.
    return nullptr;
  };
  // Stored before the next line moves the local pointer away; swapping the two would store an
  // empty registry. The agents and the dispatcher take the registry from here.
  app.objects.skill_registry = registry;
  return std::make_shared<SkillRegistryAdapter>(std::move(registry), std::move(app_builtin), browsers);
}

// The memory agent gets the common dependencies without the execution engine and the skill
// registry, so it has no way through them to run code or skills.
std::shared_ptr<AgentService> make_memory_agent_service(CorvaneApp& app) {
  agents::AgentDeps d = deps_of(app);
  d.executor.reset();
  d.skills.reset();
  auto agent = std::make_shared<agents::MemoryAgent>(std::move(d));
  // Must come before the move below. The main agent and the dispatcher pick the memory agent up
  // from this field, so this function has to run before theirs.
  app.objects.memory_agent = agent;
  return std::make_shared<AgentAdapter<agents::MemoryAgent>>(std::move(agent));
}

// Unlike the memory agent, this one keeps the engine and the registry, since it runs code and
// skills itself. Both must already be in app.objects, because they are copied here.
std::shared_ptr<AgentService> make_tool_agent_service(CorvaneApp& app) {
  auto agent = std::make_shared<agents::ToolAgent>(deps_of(app));
  app.objects.tool_agent = agent;
  return std::make_shared<AgentAdapter<agents::ToolAgent>>(std::move(agent));
}

// Needs the tool and memory agents made first: they are read from app.objects when the agent is
// constructed, and one that is missing is passed as null.
std::shared_ptr<MainAgentService> make_main_agent_service(CorvaneApp& app, agents::VNCManagerProvider remote_desktop) {
  agents::AgentDeps d = deps_of(app);
  // Copied out before the reset below, because the registry goes to the constructor as an argument
  // of its own.
  auto registry = d.skills;
  // The skill registry is the agent's own field, not the base's.
  d.skills.reset();
  agents::MainAgentOptions options;
  options.remote_desktop = std::move(remote_desktop);
  options.queues = app.message_queues();
  options.data_dir = app.config_mgr->data_dir();
  options.uploads_dir = tools::uploads_dir();
  // A read-only view of the department tree turns department paths into names.
  auto departments = std::make_shared<org::DepartmentManager>(app.config_mgr->data_dir());
  // The department store is opened at the first question instead of at start-up. The flag lives in
  // the closure, which is why the lambda is mutable: a copy made before the first call would
  // initialize the shared manager once more. A path with no department gives an empty name.
  options.department_name = [departments, initialized = false](const std::string& dept_path) mutable {
    if (!initialized) {
      departments->initialize();
      initialized = true;
    }
    auto dept = departments->get_dept(dept_path);
    return dept ? platform::json::text_of(*dept, "name") : std::string();
  };
  // The permission hint's private inbox reads the application's group store.
  options.private_messages = [&app](const std::string& agent_path) {
    // Read from the application at each call, so a group manager created after this agent is still
    // found. While there is none, the answer is an empty list.
    auto groups = app.objects.group_manager;
    return groups ? groups->get_agent_chats(agent_path, "", 5) : std::vector<data::AgentChatRecord>();
  };
  // The context reports the agent's real Ovix state; no service yet means nobody is online.
  options.ovix_connected = [svc = app.ovix_service()](const std::string& agent_key) {
    // In contrast to the group manager, the service pointer was captured when the agent was built.
    // A service created later is not seen, and the answer then stays false.
    return svc && svc->is_agent_connected(agent_key);
  };
  auto agent = std::make_shared<agents::MainAgent>(std::move(d), app.objects.tool_agent,
                                                   app.objects.memory_agent, registry,
                                                   std::move(options));
  // Keeps the concrete agent within reach of the application before the pointer moves into the
  // adapter; both then own the same agent.
  app.objects.main_agent = agent;
  return std::make_shared<MainAgentAdapter>(std::move(agent));
}

// Collects what the dispatcher needs into one options object, mostly as callbacks that look things
// up at call time. The result is not put into app.objects: the caller holds it and can give it to
// the main agent through set_dispatcher.
std::shared_ptr<tools::ToolDispatcher> make_dispatcher_service(CorvaneApp& app) {
  tools::ToolDispatcherOptions o;
  o.executor = app.objects.execution_engine;
  o.memory_agent = app.objects.memory_agent;
  o.skill_registry = app.objects.skill_registry;
  // One dispatcher serves every agent: each check asks about the agent that
  // makes the call, by its own record; without a permission store nothing is
  // granted.
  std::weak_ptr<data::PermissionManager> weak_permissions = app.objects.permission_manager;
  o.agent_capability = [weak_permissions](const std::string& agent_path, const std::string& capability) {
    // The lock keeps the permission manager alive for the length of one check, while the weak
    // pointer keeps the dispatcher from extending its life. Once the manager is gone, m.get() is
    // null and the check runs without a store.
    auto m = weak_permissions.lock();
    return data::agent_permission_granted(m.get(), agent_path, capability);
  };
  o.llm_client = app.objects.llm_client;
  o.memory_manager = app.objects.memory_manager;
  o.knowledge_base_dir = app.knowledge_dir().string();
  o.dir_tree = [](const std::filesystem::path& root, int max_depth, int max_items) {
    return agents::ContextBuilder::build_dir_tree(root, max_depth, max_items);
  };
  o.agent_storage = app.objects.agent_storage;
  {
    // Shared with the tool callback below, so these dependencies live as long as that callback
    // does. The fields are filled in first, and o.agent_capability must already be set because it
    // is copied from here.
    auto ovix_deps = std::make_shared<ovix::OvixToolDeps>();
    // A plain pointer that does not keep the service alive, and null when the application has no
    // service.
    ovix_deps->service = app.ovix_service().get();
    std::weak_ptr<data::MemoryManager> weak_memory = app.objects.memory_manager;
    ovix_deps->memory = [weak_memory]() -> data::MemoryManager* { return weak_memory.lock().get(); };
    // The Ovix tool asks the same question as the dispatcher's other checks, so a right granted or
    // withdrawn in an agent's record counts for both.
    ovix_deps->capability = o.agent_capability;
    // Names from the relay are marked where they read as a name here.
    if (const auto& svc = app.ovix_service())
      ovix_deps->names_held_here = [&app, ovix_dir = svc->ovix_dir()](const std::vector<std::string>& names) {
        // Fetched anew at each call, and the local shared pointer holds the store until the lookup
        // ends. Known names come from two places, the agent store and the network names kept in
        // the Ovix folder. Without a service this callback is not set at all.
        const std::shared_ptr<data::AgentStorage> registry = app.objects.agent_storage;
        return data::names_held_here(registry.get(), names, ovix::stored_network_names(ovix_dir));
      };
    // Takes its arguments by value and moves them on, so the call does not depend on the caller's
    // variables.
    o.ovix_tool = [ovix_deps](Json params, std::string task_id, std::string agent_path) {
      return ovix::exec_ovix_tool(*ovix_deps, std::move(params), std::move(task_id), std::move(agent_path));
    };
  }
  // Private messages and reminders: the group store's database in the data folder.
  o.data_dir = app.config_mgr->data_dir();
  o.has_pending_message = [queues = app.message_queues()](const std::string& agent_path) {
    // has_queue is asked first, so get_queue runs only for an agent that already has a queue;
    // without one the answer is false.
    return queues->has_queue(agent_path) && queues->get_queue(agent_path)->has_pending();
  };
  o.config_mgr = app.config_mgr;
  // The options are moved, so everything above must be set before this line.
  return std::make_shared<tools::ToolDispatcher>(std::move(o));
}

}  // namespace corvane::app
