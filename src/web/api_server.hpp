#pragma once
// The admin web server: one per process, built over the application object.
// It owns the route table, the middleware (security checks, API token,
// failure answer, no-cache headers), the listening sockets of each host mode,
// the start-up sequence and the state that the handler families share.
//
// Handlers are looked up by name: every route of the table is registered at
// construction; a family of handlers plugs its functions in with set_handler,
// and a route whose handler is not there yet answers 501 naming it.
//
// Threading: the loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"

namespace spdlog {
class logger;
}

namespace corvane::platform {
class AsyncEvent;
class Clock;
class Router;
class TaskHandle;
}  // namespace corvane::platform

namespace corvane::core {
class RunCredentials;
}
namespace corvane::data {
class TaskPersistence;
struct UploadRecord;
}

namespace corvane::web {

class AppCore;
class Security;
class APIServer;

using Request = platform::ServerRequest;
using Response = platform::ServerResponse;
using Handler = std::function<platform::Task<Response>(Request&)>;

// How a request an agent makes in process (`ServerRequest::principal`, the
// `admin-api` tool) may reach a route; web/agent_caller.hpp applies it before
// any handler. A request of a connection (the administrator) is not limited.
enum class AgentReach : std::uint8_t {
  closed,     // no agent
  open,       // any agent: file_read to read, file_write to change
  directory,  // the agent list, agent records and rights: file_read
  read,       // an agent's conversations, memories, knowledge, files: its own;
              // every agent's for the main agent only
  own,        // its owner alone (secrets, network identity)
  steer,      // changes, deletes or starts the turns of an agent: its own, or a
              // caller that holds every right it holds and is no more confined
  shared,     // a setting that reaches every agent: a caller that holds every
              // right agent 1 holds and runs its commands on this machine
  org_knowledge,  // the organisation knowledge: `knowledge_admins` (the handler)
};

// A check of the body that the class of a route needs besides (an agent
// principal only; throws ClientError to refuse).
using AgentBodyCheck = void (*)(APIServer&, platform::ServerRequest&);

// The class of a route for agents. It has no default: a row of the table that
// leaves it out does not compile.
class AgentAccess {
 public:
  constexpr AgentAccess(AgentReach reach) : reach_(reach) {}  // NOLINT: rows read "{..., kOpen}"

  // Where the agent the request acts on is named: "path:<var>",
  // "query:<name>", "body:<key>[,<key>]" (a chat's "agent_name" may be an
  // agent's display name), alternatives joined by "|". Objects addressed by
  // their own id are judged by the owner stored with them: "session-..." the
  // owner of a chat session (an id no session has had: nobody's),
  // "turn-session-..." the session a turn or message goes into, whose owner is
  // read and steered (an id no session has had: the caller's own, unless the
  // service gives ids of its form to its own conversations),
  // "run-..." a workflow run, "memory-..." a memory, "profile-..." a browser
  // profile (one no agent on record made is a setting that reaches every
  // agent: people's logins live there). "scope-..." is a
  // knowledge search scope ("agent:<ref>" names an agent), "dept-..." the
  // department a change of members or head concerns. Unset, or named nowhere
  // without a fallback: every agent; an empty fallback: no agent.
  constexpr AgentAccess on(const char* target, const char* fallback = nullptr) const {
    AgentAccess a = *this;
    a.target_ = target;
    a.fallback_ = fallback;
    return a;
  }
  // The tool the caller's tool list must name, when it has one.
  constexpr AgentAccess tool(const char* name) const {
    AgentAccess a = *this;
    a.tool_ = name;
    return a;
  }
  // A right the caller must hold besides.
  constexpr AgentAccess right(const char* name) const {
    AgentAccess a = *this;
    a.right_ = name;
    return a;
  }
  // One of the routes the configuration assistant (agent 2) administers: it may in
  // a turn a user started, against any agent but 1 (and, for deletion, 2).
  constexpr AgentAccess helper() const {
    AgentAccess a = *this;
    a.helper_ = true;
    return a;
  }
  // A change of an agent's record (its settings, persona files, picture,
  // rights, or the agent itself) or of a conversation it owns (cleared,
  // deleted, renamed, its turn stopped): agent 1's are changed by agent 1
  // alone, whatever another agent holds.
  constexpr AgentAccess record() const {
    AgentAccess a = *this;
    a.record_ = true;
    return a;
  }
  constexpr AgentAccess check(AgentBodyCheck c) const {
    AgentAccess a = *this;
    a.check_ = c;
    return a;
  }
  // The alarms of the agent named by the path variable "agent" (one named
  // by "alarm_id", or the agent's list): managed with the rights that set
  // them, not the file rights. The agent changes and lists its own; the
  // agents its `set_by` names (the setter, with every agent whose turn it was
  // set in) also pause, resume (with `local_comm` for another agent's) and
  // delete it; a list shows a caller that may not read it in full only what
  // it set (web/agent_caller.hpp).
  constexpr AgentAccess alarm_setters() const {
    AgentAccess a = *this;
    a.alarm_setters_ = true;
    return a;
  }

  constexpr AgentReach reach() const { return reach_; }
  constexpr const char* target() const { return target_; }
  constexpr const char* fallback() const { return fallback_; }
  constexpr const char* tool_name() const { return tool_; }
  constexpr const char* extra_right() const { return right_; }
  constexpr bool helper_admin() const { return helper_; }
  constexpr bool agent_record() const { return record_; }
  constexpr AgentBodyCheck body_check() const { return check_; }
  constexpr bool setters_admitted() const { return alarm_setters_; }

 private:
  AgentReach reach_;
  const char* target_ = nullptr;
  const char* fallback_ = nullptr;
  const char* tool_ = nullptr;
  const char* right_ = nullptr;
  bool helper_ = false;
  bool record_ = false;
  bool alarm_setters_ = false;
  AgentBodyCheck check_ = nullptr;
};

// One row of the route table.
struct RouteSpec {
  const char* method;
  const char* path;
  const char* handler;
  AgentAccess agents;  // how an agent may reach it
};
// Every route in registration order (the static folder "/ui" comes after them).
const std::vector<RouteSpec>& route_table();


// What the other families provide to the server, handed in at construction
// (app/web_server.cpp builds them over the families it assembles). Each may be
// empty: the server then does without it. None changes after construction.
struct ApiServerHooks {
  // One pass of the reminder loop, and the periodic clean-up run on every
  // sixth pass.
  std::function<platform::Task<void>()> on_reminder_pass;
  std::function<platform::Task<void>()> on_periodic_cleanup;
  // An agent's configuration record (name, avatar_emoji, avatar_color, ...),
  // an agent's department paths in joining order, and a department's record
  // (with "name").
  std::function<std::optional<Json>(const std::string& agent_path)> read_agent_config;
  std::function<std::vector<std::string>(const std::string& agent_path)> agent_departments;
  std::function<std::optional<Json>(const std::string& dept_path)> get_dept;
  // The execution-progress records by id, as the streamed chat keeps them.
  std::function<Json()> execution_progress;
};

struct ApiServerOptions {
  platform::Clock* clock = nullptr;  // null: the system clock
  // LAN IPv4 addresses for host mode "mixed"; null: get_lan_ipv4_addresses.
  std::function<std::vector<std::string>()> lan_addresses;
  std::filesystem::path ui_dir;       // empty: "web/ui" in the program folder
  std::filesystem::path uploads_dir;  // empty: the uploads store's folder
  std::chrono::milliseconds shutdown_grace{1000};
  // Writes the token to a 0600 file "api_token" in the configuration folder.
  bool write_token_file = true;
  // How long GET /api/status reuses the memory-store and task-queue
  // statistics: polling clients would otherwise run two store queries per
  // request. Zero reads them every time.
  std::chrono::milliseconds status_stats_max_age{1000};
  // Reruns a group task that the last run left "running"; the group
  // subsystem provides it. Without it such tasks are left as they are.
  std::function<platform::Task<void>(Json task)> retry_interrupted_task;
  ApiServerHooks hooks;
  // The credentials of the runs the service starts, taken on the companion's
  // routes (Security::run_routes); null: none.
  std::shared_ptr<const core::RunCredentials> run_credentials;
};

// The model settings GET /api/status shows, compared field by field.
struct StatusModelFields {
  struct Entry {
    std::string id, name, provider, model;
    std::vector<std::string> input_modes;
    bool enabled = false, is_global_fallback = false;
    bool operator==(const Entry&) const = default;
  };
  struct Global {
    std::string provider, model, base_url;
    std::vector<std::string> input_modes;
    bool nothing_set = false;  // no model at all: the defaults' model name is not shown
    bool operator==(const Global&) const = default;
  };
  Global llm;
  std::vector<Entry> library;
  bool operator==(const StatusModelFields&) const = default;
};

class APIServer {
 public:
  static constexpr std::size_t kClientMaxSize = 52428800;  // 50 MiB
  static constexpr int kCascadeMentionMaxDepth = 3;
  // The error text of a 500 answer: a handler failed otherwise than by
  // refusing the request with a ClientError (the failure itself is logged).
  static constexpr const char* kInternalError = "Internal server error";
  static const std::vector<std::string>& sensitive_routes();

  explicit APIServer(AppCore& core, ApiServerOptions options = {});
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Opens the listeners of the host mode ("mixed", "0.0.0.0", "127.0.0.1" or
  // an address/name) and starts the background work. Throws PortInUseError
  // (after logging why) when the port is taken; other listener failures
  // propagate. Port 0 binds an ephemeral port shared by every listener.
  platform::Task<void> start(std::int64_t port = 8767, std::string host = "127.0.0.1");
  // Called before start(): until open_routes(), the server answers only the
  // routes that read nothing the later start steps write (the status); a
  // request to any other route waits for open_routes(), its agent rule
  // included, and start() leaves its background work (recovered group tasks,
  // reminders) to open_routes() too.
  void hold_routes();
  // The memory figures of the status (AppCore::memory_stats) as they are now,
  // read by the caller: the status answers them as it answers figures it
  // read itself, until they are `status_stats_max_age` old.
  void seed_memory_stats(Json memory);
  // Lets every held request through and starts what start() left. Safe to
  // call twice or without hold_routes().
  void open_routes();
  // Closes the listeners; open connections get the grace period. Background
  // tasks and shared state stay. Safe to call twice or without start.
  platform::Task<void> stop();

  // ---- handlers and routing
  // Plugs in the handler of that name; throws std::invalid_argument for a name
  // no route uses.
  void set_handler(std::string_view name, Handler handler);
  bool has_handler(std::string_view name) const;
  std::size_t route_count() const;
  // Checks made once the request header is in (Host, Origin, API token); an
  // answer refuses the request before its body is read.
  std::optional<Response> check_request_header(Request& request);
  // The answer to a page opened with the right ?token=: the session cookie,
  // and a redirect to the same page without the token.
  Response signed_in_redirect(const Request& request) const;
  // One request through the failure answer, the no-cache step and the routes.
  platform::Task<Response> handle(Request& request);
  // The agent rule of the route `request` names, without its handler: a tool
  // action that does that route's work is decided by it (tools/route_rule.hpp).
  // Throws what the rule throws (ClientError), or the router's HttpError for a
  // request no route takes; nothing for a request without a principal.
  platform::Task<void> check_agent_rule(Request& request);
  // The class for agents of the route a method and raw path reach; nullopt
  // when no route takes them.
  std::optional<AgentAccess> route_access(const std::string& method, const std::string& path) const;

  // ---- identity of this server
  const std::string& api_token() const;
  // Listen addresses as logged ("127.0.0.1:8767", "[::1]:8767").
  const std::vector<std::string>& listen_addresses() const { return listen_addresses_; }
  // Started in the "mixed" mode: whether a LAN IPv4 address was found and listened on.
  bool lan_listening() const { return lan_listening_; }
  std::uint16_t port() const { return port_; }
  // Whether the request comes from this machine itself (loopback peer, not
  // forwarded by a proxy) and whether it carries valid credentials.
  bool is_local_request(const Request& request) const;
  bool is_authenticated(const Request& request) const;

  AppCore& core;

  // Adds agent_name, avatar_emoji and avatar_color to each member of a group
  // record where the member lacks them (one lookup per distinct agent).
  // The lookups read agent records: call it on the worker pool.
  Json& enrich_group_dict(Json& group);
  // The names of the agent's departments (the path where a department is unknown).
  std::vector<std::string> get_agent_dept_names(const std::string& agent_path);
  // A department's record (with "head", "agents" and "children"); nullopt for
  // an unknown one or without the department family. Reads files: call it on
  // the worker pool.
  std::optional<Json> department_record(const std::string& path) const;

  // Starts `task` on the loop and keeps it until it ends (result ignored).
  void create_tracked_task(std::string name, platform::Task<void> task);
  std::size_t background_task_count() { return background_.size(); }

  data::TaskPersistence& get_task_persistence();
  std::filesystem::path data_dir() const;
  const std::filesystem::path& uploads_dir() const { return uploads_dir_; }
  const std::filesystem::path& ui_dir() const { return ui_dir_; }
  // True when a web client is installed (the static folder exists).
  bool has_web_client() const;
  platform::Clock& clock() const { return *clock_; }
  const std::shared_ptr<spdlog::logger>& log() const { return log_; }

  // ---- start-up pieces
  void load_disabled_skills();
  platform::Task<void> background_task_recovery();
  platform::Task<void> reminder_scheduler();
  static std::vector<std::string> get_lan_ipv4_addresses();
  static bool is_private_ipv4(std::string_view address);

  // ---- handlers of this family
  platform::Task<Response> handle_status(Request& request);
  platform::Task<Response> handle_shutdown(Request& request);
  platform::Task<Response> handle_execution_progress(Request& request);
  platform::Task<Response> handle_index(Request& request);
  platform::Task<Response> handle_chat_page(Request& request);
  platform::Task<Response> handle_ui_index(Request& request);
  platform::Task<Response> handle_favicon(Request& request);
  platform::Task<Response> handle_get_file(Request& request);
  platform::Task<Response> handle_download_file(Request& request);
  platform::Task<Response> handle_static(Request& request);

  // ---- file service (uploads store)
  // Stores bytes a person sent, recording `owner` (file id filled in) when
  // given; the id. Throws when the bytes or the record cannot be written.
  std::string save_upload(const std::string& filename, const std::string& mime_type, std::string_view data,
                          const data::UploadRecord* owner = nullptr);
  // (path, served type); both empty when no stored file has that id.
  std::pair<std::filesystem::path, std::string> find_upload(const std::string& file_id) const;
  // Text files of a knowledge upload: [{"name", "content"}].
  Json read_multipart(const Request& request) const;

 private:
  void register_routes();
  platform::Task<Response> route(Request& request);
  platform::Task<Response> serve_file(Request& request, const char* disposition);
  [[noreturn]] void port_busy(std::int64_t port);

  ApiServerOptions options_;
  platform::Clock* clock_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<Security> security_;
  std::unique_ptr<platform::Router> router_;
  std::vector<std::string> route_handler_names_;  // by route id
  std::vector<AgentAccess> route_agent_access_;    // by route id
  std::vector<Handler> route_handlers_;           // by route id
  std::vector<bool> route_answers_early_;         // by route id: answers while routes are held
  std::unordered_map<std::string, std::size_t> handler_routes_;  // handler name -> route id
  std::unique_ptr<platform::HttpServer> http_;
  std::vector<std::string> listen_addresses_;
  bool lan_listening_ = false;
  std::uint16_t port_ = 0;
  // The port handed to the outbound guard while this server listens on it.
  std::uint16_t guarded_port_ = 0;
  std::filesystem::path ui_dir_;
  std::filesystem::path uploads_dir_;
  std::unique_ptr<data::TaskPersistence> task_persistence_;
  // Set while the routes are held (hold_routes()); null when they are open.
  std::shared_ptr<platform::AsyncEvent> routes_open_;
  void start_loops();
  struct StatsCache {
    bool valid = false;
    bool refreshing = false;  // a request is reading them on the worker pool
    std::chrono::steady_clock::time_point at;
    std::optional<Json> memory;
    std::optional<Json> queue;
    std::string text;  // both as the status answer writes them
  } stats_cache_;
  // Takes `memory` and the queue's figures as read now.
  void keep_status_stats(std::optional<Json> memory);
  // The status answer's part written from the model settings it was made of.
  struct StatusText {
    bool config_part_valid = false;
    StatusModelFields fields;
    std::string config_part;
  } status_text_;
  // Declared last, so they end before anything their tasks use: the tasks
  // handed in by routes (updates, preloads) and the server's own loops
  // (reminders, recovery). stop() ends both.
  platform::TaskGroup background_{"web server background"};
  platform::TaskGroup loops_{"web server loops"};
};

}  // namespace corvane::web
