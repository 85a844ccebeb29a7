// The route table, in registration order. Order matters where routes share a
// key: literal paths always win over patterns, and among patterns of one key
// the earlier registration wins (department sub-resources before the bare
// department path, the agent knowledge delete before the agent delete, the
// per-workflow run routes before the single-run routes).
//
// Each row carries how an agent's request reaches it (AgentAccess,
// web/agent_caller.hpp): a route added without that does not compile, and a
// closed one refuses every agent.
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"

namespace corvane::web {

namespace {

// Closed rows chain no target, check or right, since no agent gets through. The value does not
// follow the method: beside writes such as shutdown, configuration import and update apply there
// are GET rows, among them the log stream, the chat reconnect and notify routes, the list of all
// secrets and the remote desktop proxy and socket. Neighbouring paths differ too: /api/logs uses
// kReadEvery while /api/logs/stream is closed, and /api/config/get is open while /api/config/set
// is closed. Choose the value for a new row on its own, not by copying the row above it.
constexpr AgentAccess kClosed = AgentReach::closed;
// Open is not the same as read-only. Besides many GET rows it covers POST rows that create an
// agent, test the model or mail settings, turn speech into text and back, analyse an image or read
// one configuration key. Where such a row still needs a limit, the limit sits elsewhere: agent
// creation chains check_agent_fields, and for stored files the handler decides. An open row names
// no target agent, so a handler that starts to return or change one agent's data needs a different
// access value here as well.
constexpr AgentAccess kOpen = AgentReach::open;
// Covers the descriptions of agents: list, tree, soul, identity, user, children, bindings, the
// single agent and the permissions. All these rows are GET. A write to one named agent takes
// steer_of instead, even on the same path: GET /api/agents/{name}/soul is kDirectory, PUT on it is
// steer_of("path:name"). A new path below /api/agents/{name} does not inherit this value either:
// sessions and knowledge of an agent are read_of rows, because they hold its data and not its
// description.
constexpr AgentAccess kDirectory = AgentReach::directory;
// For things that belong to no single agent, such as platforms, models, groups, departments,
// sites, the tunnel and the remote desktop. Nearly all of these rows change something, but two are
// GET: the platform QR code and the remote desktop screenshot. The constant itself cannot be
// modified, so kShared.helper() or kShared.tool("save_memory") gives an access value for that one
// row, and the rows with plain kShared keep theirs. Four department rows also chain
// .on("dept-path:path"), which points at the department captured from the URL.
constexpr AgentAccess kShared = AgentReach::shared;
// Used by two rows only, the upload to and the delete from the organisation's knowledge. Listing
// and reading that knowledge are kOpen, and the organisation's other settings are kShared, so this
// value separates changes to the knowledge from both. The upload chains tool("save_knowledge"), as
// the agent upload, the department upload and the chat's save-to-knowledge row do; the delete does
// not. Department knowledge is not covered here: its upload and delete rows are kShared.
constexpr AgentAccess kOrgKnowledge = AgentReach::org_knowledge;
// Every agent's conversations or data at once: the main agent's to read.
constexpr AgentAccess kReadEvery = AgentReach::read;

// An agent's data, named by `target` (AgentAccess::on).
constexpr AgentAccess read_of(const char* target, const char* fallback = nullptr) {
  // A target is written as source:field, with "|" between alternative places and "," between
  // alternative field names: "session-query:sid|session-body:sid,session_id" points at the query's
  // sid or at either field of the body. A path target must repeat the capture's name, as
  // "path:aid" does for {aid}. This function receives only the target and not the route's path, so
  // it cannot compare the two: rename a capture and its target together. The reach is the same as
  // kReadEvery's; what differs is that the row is tied to one agent.
  return AgentAccess(AgentReach::read).on(target, fallback);
}
// Sits only on POST, PUT and DELETE rows, where an agent or something belonging to it is changed
// or set to work. The target need not name the agent directly: "memory-path:mid",
// "session-path:sid", "profile-path:name" and "run-path:rid" name a memory, session, profile or
// run instead. What matters is that the target covers the places the handler takes its subject
// from. If a handler began to accept the session id from another field, the rule would be judged
// on one value and the work done on another, so both have to change together.
constexpr AgentAccess steer_of(const char* target, const char* fallback = nullptr) {
  // The fallback is for rows whose request may leave the target out. The chat, chat stream, task
  // plan and save-to-knowledge rows give one; chat inject, stop and interrupt do not, and then
  // nullptr is passed on. Leaving it out is therefore a decision about requests without a name,
  // not a detail of style. The result is returned by value, so a row can go on chaining:
  // steer_of("path:name").helper().record() starts from a fresh AgentAccess each time and shares
  // nothing with other rows.
  return AgentAccess(AgentReach::steer).on(target, fallback);
}
// Takes no fallback, unlike read_of and steer_of, so a row cannot say what happens when the
// request names no agent; all its targets are path captures, which a matching URL supplies. Two
// groups use it. The secrets of one agent use it for listing too, where sessions, workflows and
// alarms use read_of for their GET rows. The Ovix rows use it for their POST and DELETE requests,
// each with right("remote_comm") chained on, while the Ovix GET rows for an agent use
// read_of("path:aid"). Keep that right on a new Ovix action.
constexpr AgentAccess own_of(const char* target) { return AgentAccess(AgentReach::own).on(target); }
// The fallback of a row whose request may name no agent at all, and then
// reads no agent's data (a knowledge search of the organisation's knowledge).
constexpr const char* kNoAgent = "";

}  // namespace

// Each row gives method, path pattern, handler name and agent access. The handler is named by a
// string, so a misspelt or renamed one still compiles here; change the name in both places. The
// same path may stand in several rows, as GET, PUT and DELETE of /api/agents/{name} do, and each
// row carries its own access, so tightening one method does nothing for the others. Some actions
// also have two paths: a session can be named in the URL, /api/sessions/{sid}/messages, or in the
// query, /api/session/messages, and a change of access belongs in both rows.
const std::vector<RouteSpec>& route_table() {
  // An example of why the order matters: [\w%/-]+ accepts slashes, so GET
  // /api/departments/a/b/info fits the info row with path "a/b" and the bare department row with
  // path "a/b/info". The info row comes first and wins; below the bare row it would lose the
  // request. DELETE /api/agents/{name:.+} is as greedy: "bob/knowledge" fits it as a name, so the
  // knowledge delete has to stay above. Put a new sub-resource of either above the bare row. The
  // raw strings let \w and \- stand in a pattern without doubled backslashes.
  static const std::vector<RouteSpec> kRoutes = {
    // System
    {"GET", R"(/api/status)", "handle_status", kOpen},
    {"POST", R"(/api/shutdown)", "handle_shutdown", kClosed},
    // Soul templates
    {"GET", R"(/api/souls)", "handle_list_souls", kOpen},
    {"GET", R"(/api/souls/{name:.+})", "handle_get_soul_template", kOpen},
    // Agents
    {"GET", R"(/api/agents)", "handle_list_agents", kDirectory},
    {"GET", R"(/api/agents/tree)", "handle_agents_tree", kDirectory},
    {"POST", R"(/api/agents)", "handle_create_agent", kOpen.check(&check_agent_fields)},
    {"GET", R"(/api/agents/{name:[^/]+}/soul)", "handle_get_soul", kDirectory},
    {"PUT", R"(/api/agents/{name:[^/]+}/soul)", "handle_set_soul", steer_of("path:name").helper().record()},
    {"GET", R"(/api/agents/{name:[^/]+}/identity)", "handle_get_identity", kDirectory},
    {"PUT", R"(/api/agents/{name:[^/]+}/identity)", "handle_set_identity", steer_of("path:name").helper().record()},
    {"GET", R"(/api/agents/{name:[^/]+}/user)", "handle_get_user", kDirectory},
    {"PUT", R"(/api/agents/{name:[^/]+}/user)", "handle_set_user", steer_of("path:name").helper().record()},
    {"GET", R"(/api/agents/{name:[^/]+}/sessions)", "handle_agent_sessions", read_of("path:name")},
    {"GET", R"(/api/agents/{name:[^/]+}/children)", "handle_list_children", kDirectory},
    {"POST", R"(/api/agents/{name:[^/]+}/children)", "handle_create_child", steer_of("path:name").helper().check(&check_agent_fields)},
    {"GET", R"(/api/agents/{name:[^/]+}/bindings)", "handle_agent_bindings", kDirectory},
    {"GET", R"(/api/agents/{name:[^/]+}/knowledge)", "handle_list_agent_knowledge", read_of("path:name")},
    {"GET", R"(/api/agents/{name:[^/]+}/knowledge/file)", "handle_read_agent_knowledge", read_of("path:name")},
    {"POST", R"(/api/agents/{name:[^/]+}/knowledge/upload)", "handle_upload_agent_knowledge", steer_of("path:name").tool("save_knowledge")},
    {"DELETE", R"(/api/agents/{name:[^/]+}/knowledge)", "handle_delete_agent_knowledge", steer_of("path:name")},
    {"POST", R"(/api/agents/{name:[^/]+}/avatar)", "handle_upload_agent_avatar", steer_of("path:name").record()},
    {"GET", R"(/api/agents/{name:[^/]+}/avatar.png)", "handle_get_agent_avatar", kOpen},
    {"GET", R"(/api/agents/{name:[^/]+})", "handle_get_agent", kDirectory},
    {"PUT", R"(/api/agents/{name:[^/]+})", "handle_update_agent", steer_of("path:name").helper().record().check(&check_agent_fields)},
    {"DELETE", R"(/api/agents/{name:.+})", "handle_delete_agent", steer_of("path:name").helper().record().check(&check_not_builtin)},
    // Chat platforms
    {"GET", R"(/api/platforms)", "handle_list_platforms", kOpen},
    {"POST", R"(/api/platforms)", "handle_add_platform", kShared},
    {"GET", R"(/api/platforms/{name})", "handle_get_platform", kOpen},
    {"PUT", R"(/api/platforms/{name})", "handle_update_platform", kShared},
    {"DELETE", R"(/api/platforms/{name})", "handle_delete_platform", kShared},
    {"POST", R"(/api/platforms/{name}/toggle)", "handle_toggle_platform", kShared},
    {"POST", R"(/api/platforms/{name}/restart)", "handle_restart_platform", kShared},
    {"GET", R"(/api/platforms/{name}/agents)", "handle_platform_agents", kOpen},
    {"GET", R"(/api/platforms/{name}/qr)", "handle_get_platform_qr", kShared},
    {"POST", R"(/api/platforms/{name}/qr)", "handle_start_platform_qr", kShared},
    // Model library
    {"GET", R"(/api/models)", "handle_list_models", kOpen},
    {"POST", R"(/api/models)", "handle_add_model", kShared.helper()},
    {"PUT", R"(/api/models/{model_id})", "handle_update_model", kShared.helper()},
    {"DELETE", R"(/api/models/{model_id})", "handle_delete_model", kShared.helper()},
    // Sessions
    {"GET", R"(/api/sessions)", "handle_list_sessions", read_of("query:agent")},
    {"GET", R"(/api/sessions/{sid}/messages)", "handle_get_messages", read_of("session-path:sid")},
    {"GET", R"(/api/sessions/{sid}/raw)", "handle_get_raw_messages", read_of("session-path:sid")},
    {"GET", R"(/api/session/messages)", "handle_get_messages_query", read_of("session-query:sid")},
    {"GET", R"(/api/session/raw)", "handle_get_raw_messages_query", read_of("session-query:sid")},
    {"DELETE", R"(/api/sessions/{sid})", "handle_delete_session", steer_of("session-path:sid").record()},
    {"DELETE", R"(/api/session)", "handle_delete_session_query", steer_of("session-query:sid|session-body:sid,session_id").record()},
    {"DELETE", R"(/api/sessions/{sid}/messages)", "handle_clear_session_messages", steer_of("session-path:sid").record()},
    {"DELETE", R"(/api/session/messages)", "handle_clear_session_messages_query", steer_of("session-query:sid|session-body:sid,session_id").record()},
    {"PUT", R"(/api/sessions/{sid}/rename)", "handle_rename_session", steer_of("session-path:sid").record()},
    {"PUT", R"(/api/session/rename)", "handle_rename_session_query", steer_of("session-query:sid|session-body:sid,session_id").record()},
    {"GET", R"(/api/session/status)", "handle_session_status_query", read_of("session-query:sid")},
    // Memory
    {"GET", R"(/api/memory/stats)", "handle_memory_stats", kOpen},
    {"GET", R"(/api/memory/search)", "handle_memory_search", kReadEvery},
    {"GET", R"(/api/memory/list)", "handle_memory_list", kReadEvery},
    {"DELETE", R"(/api/memory/{mid})", "handle_delete_memory", steer_of("memory-path:mid")},
    {"POST", R"(/api/memory/cleanup)", "handle_memory_cleanup", kShared},
    {"POST", R"(/api/memory/create)", "handle_create_memory", kShared.tool("save_memory")},
    // Permissions
    {"GET", R"(/api/permissions)", "handle_get_permissions", kDirectory},
    {"PUT", R"(/api/permissions/defaults)", "handle_set_default_permissions", kShared},
    {"GET", R"(/api/permissions/{agent})", "handle_get_agent_permissions", kDirectory},
    {"PUT", R"(/api/permissions/{agent})", "handle_set_agent_permissions", steer_of("path:agent").helper().record()},
    {"DELETE", R"(/api/permissions/{agent})", "handle_reset_agent_permissions", steer_of("path:agent").helper().record()},
    // Global model settings
    {"GET", R"(/api/llm)", "handle_get_llm", kOpen},
    {"PUT", R"(/api/llm)", "handle_update_llm", kShared},
    {"POST", R"(/api/llm/test)", "handle_test_llm", kOpen},
    {"GET", R"(/api/llm/usage)", "handle_llm_usage", kOpen},
    // Skills and skill market
    {"GET", R"(/api/skills)", "handle_list_skills", kOpen},
    {"GET", R"(/api/skills/{name})", "handle_get_skill", kOpen},
    {"POST", R"(/api/skills/{name}/toggle)", "handle_toggle_skill", kShared},
    {"GET", R"(/api/clawhub/search)", "handle_clawhub_search", kOpen},
    {"GET", R"(/api/clawhub/explore)", "handle_clawhub_explore", kOpen},
    {"GET", R"(/api/clawhub/info/{slug})", "handle_clawhub_info", kOpen},
    {"POST", R"(/api/clawhub/install/{slug})", "handle_clawhub_install", kShared},
    {"POST", R"(/api/clawhub/uninstall/{slug})", "handle_clawhub_uninstall", kShared},
    {"POST", R"(/api/clawhub/update/{slug})", "handle_clawhub_update", kShared},
    {"GET", R"(/api/clawhub/installed)", "handle_clawhub_installed", kOpen},
    // Executor
    {"GET", R"(/api/executor)", "handle_get_executor", kOpen},
    {"PUT", R"(/api/executor)", "handle_update_executor", kShared},
    // Working folders
    {"GET", R"(/api/workdir)", "handle_get_workdir", kOpen},
    {"PUT", R"(/api/workdir)", "handle_set_workdir", kShared},
    {"GET", R"(/api/workdir/files)", "handle_list_workdir", read_of("query:agent")},
    {"GET", R"(/api/workdir/download/{path:.*})", "handle_workdir_download", read_of("query:agent")},
    {"DELETE", R"(/api/workdir/delete/{path:.*})", "handle_workdir_delete", steer_of("query:agent")},
    // Task plans
    {"GET", R"(/api/task-plan)", "handle_get_task_plan", read_of("session-query:session|query:agent", "1")},
    {"GET", R"(/api/task-plan/all)", "handle_get_all_task_plans", kReadEvery},
    {"PUT", R"(/api/task-plan)", "handle_update_task_plan", steer_of("session-body:session|body:agent", "1")},
    {"POST", R"(/api/task-plan)", "handle_add_task_item", steer_of("session-body:session|body:agent", "1")},
    {"DELETE", R"(/api/task-plan/{idx})", "handle_delete_task_item", steer_of("session-query:session|query:agent", "1")},
    {"DELETE", R"(/api/task-plan/delete)", "handle_delete_task_item_query", steer_of("session-query:session|query:agent", "1")},
    // Logs
    {"GET", R"(/api/logs)", "handle_get_logs", kReadEvery},
    {"GET", R"(/api/logs/stream)", "handle_log_stream", kClosed},
    // Chat
    {"POST", R"(/api/chat)", "handle_chat", steer_of("body:agent_path,agent_name|turn-session-body:sid,session_id", "1").check(&check_chat_turn)},
    {"POST", R"(/api/chat/stream)", "handle_chat_stream", steer_of("body:agent_path,agent_name|turn-session-body:sid,session_id", "1").check(&check_chat_turn)},
    {"GET", R"(/api/chat/stream/reconnect)", "handle_chat_stream_reconnect", kClosed},
    {"POST", R"(/api/chat/inject)", "handle_chat_inject", steer_of("turn-session-body:sid,session_id")},
    {"GET", R"(/api/chat/notify)", "handle_chat_notify", kClosed},
    {"POST", R"(/api/chat/stop)", "handle_chat_stop", steer_of("session-body:sid,session_id").record()},
    {"POST", R"(/api/chat/interrupt)", "handle_chat_interrupt", steer_of("body:agent_path|turn-session-body:session_id")},
    // Voice input
    {"POST", R"(/api/voice-optimize)", "handle_voice_optimize", read_of("body:agent_path|voice-session-body:sid,session_id", "1")},
    {"POST", R"(/api/voice-stt)", "handle_voice_stt", kOpen},
    // The companion program's model calls, run with the service's model and keys
    {"POST", R"(/api/companion/analyze-image)", "handle_companion_analyze_image", kOpen},
    // Chat page and execution progress
    {"GET", R"(/chat)", "handle_chat_page", kOpen},
    {"GET", R"(/api/execution/progress)", "handle_execution_progress", kReadEvery},
    // Organisation and knowledge search
    {"GET", R"(/api/organization)", "handle_get_organization", kOpen},
    {"PUT", R"(/api/organization)", "handle_update_organization", kShared},
    {"GET", R"(/api/organization/info)", "handle_get_org_info", kOpen},
    {"PUT", R"(/api/organization/info)", "handle_update_org_info", kShared},
    {"GET", R"(/api/organization/knowledge)", "handle_list_org_knowledge", kOpen},
    {"GET", R"(/api/organization/knowledge/file)", "handle_read_org_knowledge", kOpen},
    {"POST", R"(/api/organization/knowledge/upload)", "handle_upload_org_knowledge", kOrgKnowledge.tool("save_knowledge")},
    {"DELETE", R"(/api/organization/knowledge)", "handle_delete_org_knowledge", kOrgKnowledge},
    {"PUT", R"(/api/organization/admins)", "handle_org_admins", kShared},
    {"POST", R"(/api/knowledge/search)", "handle_knowledge_search", read_of("scope-body:scope", kNoAgent)},
    // Configuration, SMTP, first-run setup and updates
    {"GET", R"(/api/config)", "handle_get_config", kOpen},
    {"POST", R"(/api/config/get)", "handle_get_config_key", kOpen},
    {"POST", R"(/api/config/set)", "handle_set_config_key", kClosed},
    {"POST", R"(/api/config/reload)", "handle_reload_config", kShared},
    {"POST", R"(/api/config/export)", "handle_export_config", kClosed},
    {"POST", R"(/api/config/import)", "handle_import_config", kClosed},
    {"POST", R"(/api/config/safe-save)", "handle_safe_save_config", kClosed},
    {"POST", R"(/api/config/diff)", "handle_config_diff", kShared},
    {"GET", R"(/api/smtp)", "handle_smtp_get", kOpen},
    {"POST", R"(/api/smtp)", "handle_smtp_save", kShared},
    {"POST", R"(/api/smtp/test)", "handle_smtp_test", kOpen},
    {"GET", R"(/api/setup/status)", "handle_setup_status", kOpen},
    {"POST", R"(/api/setup/complete)", "handle_setup_complete", kShared},
    {"GET", R"(/api/update/status)", "handle_update_status", kOpen},
    {"POST", R"(/api/update/check)", "handle_update_check", kShared},
    {"POST", R"(/api/update/apply)", "handle_update_apply", kClosed},
    {"GET", R"(/api/update/history)", "handle_update_history", kOpen},
    // Agent-to-agent communication
    {"GET", R"(/api/communication)", "handle_get_communication", kOpen},
    {"PUT", R"(/api/communication)", "handle_update_communication", kShared},
    {"GET", R"(/api/communication/status)", "handle_comm_status", kOpen},
    {"GET", R"(/api/communication/peers)", "handle_list_peers", kOpen},
    {"POST", R"(/api/communication/peers)", "handle_add_peer", kShared},
    {"DELETE", R"(/api/communication/peers/{agent_id})", "handle_remove_peer", kShared},
    {"GET", R"(/api/communication/messages)", "handle_comm_messages", kReadEvery},
    {"POST", R"(/api/communication/messages)", "handle_send_message", kShared},
    {"POST", R"(/api/communication/messages/{msg_id}/ack)", "handle_ack_message", kShared},
    // Ovix
    {"GET", R"(/api/ovix/status)", "handle_ovix_status", kOpen},
    {"GET", R"(/api/ovix/agents/{aid})", "handle_ovix_agent_status", read_of("path:aid")},
    {"POST", R"(/api/ovix/agents/{aid}/connect)", "handle_ovix_connect", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/disconnect)", "handle_ovix_disconnect", own_of("path:aid").right("remote_comm")},
    {"GET", R"(/api/ovix/agents/{aid}/friends)", "handle_ovix_list_friends", read_of("path:aid")},
    {"POST", R"(/api/ovix/agents/{aid}/friends/add)", "handle_ovix_add_friend", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/friends/accept)", "handle_ovix_accept_friend", own_of("path:aid").right("remote_comm")},
    {"GET", R"(/api/ovix/agents/{aid}/friends/requests)", "handle_ovix_list_friend_requests", read_of("path:aid")},
    {"POST", R"(/api/ovix/agents/{aid}/friends/requests/{request_id}/accept)", "handle_ovix_accept_friend_request", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/friends/requests/{request_id}/reject)", "handle_ovix_reject_friend_request", own_of("path:aid").right("remote_comm")},
    {"DELETE", R"(/api/ovix/agents/{aid}/friends/{friend_id})", "handle_ovix_delete_friend", own_of("path:aid").right("remote_comm")},
    {"GET", R"(/api/ovix/agents/{aid}/chat/{chat_id})", "handle_ovix_chat_history", read_of("path:aid")},
    {"GET", R"(/api/ovix/agents/{aid}/groups)", "handle_ovix_list_groups", read_of("path:aid")},
    {"POST", R"(/api/ovix/agents/{aid}/groups/{group_id}/send)", "handle_ovix_send_group", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/groups/{group_id}/invite)", "handle_ovix_group_invite", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/ephemeral/join)", "handle_ovix_ephemeral_join", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/agent/join)", "handle_ovix_agent_join", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/agent/chat)", "handle_ovix_agent_chat", own_of("path:aid").right("remote_comm")},
    {"GET", R"(/api/ovix/agents/{aid}/owner)", "handle_ovix_get_owner", read_of("path:aid")},
    {"POST", R"(/api/ovix/agents/{aid}/owner)", "handle_ovix_set_owner", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/rename)", "handle_ovix_rename", own_of("path:aid").right("remote_comm")},
    {"GET", R"(/api/ovix/agents/{aid}/resolve-temp)", "handle_ovix_resolve_temp", read_of("path:aid")},
    {"POST", R"(/api/ovix/agents/{aid}/generate-temp)", "handle_ovix_generate_temp", own_of("path:aid").right("remote_comm")},
    {"POST", R"(/api/ovix/agents/{aid}/customer-service)", "handle_ovix_set_customer_service", own_of("path:aid").right("remote_comm")},
    {"GET", R"(/api/ovix/agents/{aid}/customer-service)", "handle_ovix_get_customer_service", read_of("path:aid")},
    // Tunnel
    {"GET", R"(/api/tunnel)", "handle_get_tunnel", kOpen},
    {"POST", R"(/api/tunnel)", "handle_save_tunnel", kShared},
    {"POST", R"(/api/tunnel/status)", "handle_tunnel_status", kShared},
    // Groups, agent chats and private chats
    {"GET", R"(/api/groups)", "handle_list_groups", kReadEvery},
    {"POST", R"(/api/groups)", "handle_create_group", kShared},
    {"GET", R"(/api/groups/{gid})", "handle_get_group", kReadEvery},
    {"PUT", R"(/api/groups/{gid})", "handle_update_group", kShared},
    {"DELETE", R"(/api/groups/{gid})", "handle_delete_group", kShared},
    {"GET", R"(/api/groups/{gid}/stats)", "handle_group_stats", kReadEvery},
    {"GET", R"(/api/groups/{gid}/session)", "handle_get_group_session", kReadEvery},
    {"GET", R"(/api/groups/{gid}/status)", "handle_group_status", kReadEvery},
    {"POST", R"(/api/groups/{gid}/members)", "handle_add_member", kShared},
    {"DELETE", R"(/api/groups/{gid}/members/{agent_path:[a-zA-Z0-9_/-]+})", "handle_remove_member", kShared},
    {"PUT", R"(/api/groups/{gid}/members/{agent_path:[a-zA-Z0-9_/-]+}/role)", "handle_set_member_role", kShared},
    {"PUT", R"(/api/groups/{gid}/members/{agent_path:[a-zA-Z0-9_/-]+}/mute)", "handle_set_member_muted", kShared},
    {"GET", R"(/api/groups/{gid}/messages)", "handle_get_group_messages", kReadEvery},
    {"POST", R"(/api/groups/{gid}/messages)", "handle_send_group_message", kShared},
    {"POST", R"(/api/groups/{gid}/messages/stream)", "handle_send_group_message_stream", kShared},
    {"POST", R"(/api/groups/{gid}/messages/interrupt)", "handle_group_interrupt", kShared},
    {"POST", R"(/api/groups/{gid}/stop)", "handle_group_stop", kShared},
    {"DELETE", R"(/api/groups/{gid}/messages)", "handle_clear_group_messages", kShared},
    {"GET", R"(/api/group-session/{session_id})", "handle_resolve_group_session", kReadEvery},
    {"GET", R"(/api/agent-chat/pairs)", "handle_get_agent_chat_pairs", kReadEvery},
    {"GET", R"(/api/agent-chat/messages)", "handle_get_agent_chat_messages", kReadEvery},
    {"DELETE", R"(/api/agent-chat/messages)", "handle_clear_agent_chat_messages", kShared},
    {"GET", R"(/api/private-chats/sessions)", "handle_get_private_chat_sessions", kReadEvery},
    // Departments
    {"GET", R"(/api/departments)", "handle_dept_tree", kOpen},
    {"POST", R"(/api/departments)", "handle_create_dept", kShared.helper()},
    {"GET", R"(/api/departments/{path:[\w%/-]+}/info)", "handle_get_dept_info", kOpen},
    {"PUT", R"(/api/departments/{path:[\w%/-]+}/info)", "handle_update_dept_info", kShared.helper().on("dept-path:path")},
    {"GET", R"(/api/departments/{path:[\w%/-]+}/knowledge)", "handle_list_dept_knowledge", kOpen},
    {"POST", R"(/api/departments/{path:[\w%/-]+}/knowledge/upload)", "handle_upload_dept_knowledge", kShared.tool("save_knowledge")},
    {"GET", R"(/api/departments/{path:[\w%/-]+}/knowledge/file)", "handle_read_dept_knowledge", kOpen},
    {"DELETE", R"(/api/departments/{path:[\w%/-]+}/knowledge)", "handle_delete_dept_knowledge", kShared},
    {"PUT", R"(/api/departments/{path:[\w%/-]+}/agents)", "handle_dept_agents", kShared.helper().on("dept-path:path")},
    {"PUT", R"(/api/departments/{path:[\w%/-]+}/head)", "handle_dept_head", kShared.helper().on("dept-path:path")},
    {"GET", R"(/api/departments/{path:[\w%/-]+})", "handle_get_dept", kOpen},
    {"PUT", R"(/api/departments/{path:[\w%/-]+})", "handle_update_dept", kShared.helper()},
    {"DELETE", R"(/api/departments/{path:[\w%/-]+})", "handle_delete_dept", kShared.helper().on("dept-path:path")},
    // Sites and browser profiles
    {"GET", R"(/api/sites)", "handle_list_sites", kOpen},
    {"GET", R"(/api/sites/categories)", "handle_site_categories", kOpen},
    {"GET", R"(/api/sites/{name})", "handle_get_site", kOpen},
    {"POST", R"(/api/sites)", "handle_add_site", kShared},
    {"PUT", R"(/api/sites/{name})", "handle_update_site", kShared},
    {"DELETE", R"(/api/sites/{name})", "handle_remove_site", kShared},
    {"POST", R"(/api/sites/{name}/init-profile)", "handle_init_site_profile", kShared},
    {"GET", R"(/api/sites/profiles)", "handle_list_profiles", kOpen},
    // A profile holds the logins of a site: its maker's, else a shared setting.
    // Opening its browser loads pages, as the browser tools do: the network
    // right besides (the remote desktop it needs starts by that route's rule).
    {"DELETE", R"(/api/sites/profiles/{name})", "handle_delete_profile", steer_of("profile-path:name")},
    {"POST", R"(/api/sites/{name}/open-browser)", "handle_open_site_browser", steer_of("profile-path:name").right("network")},
    {"POST", R"(/api/sites/{name}/close-browser)", "handle_close_site_browser", steer_of("profile-path:name")},
    // Workflows
    {"GET", R"(/api/workflows)", "handle_list_workflows", kReadEvery},
    {"GET", R"(/api/workflows/stats)", "handle_workflow_stats", kOpen},
    {"GET", R"(/api/workflows/{agent:[^/]+})", "handle_list_agent_workflows", read_of("path:agent")},
    {"POST", R"(/api/workflows/{agent:[^/]+})", "handle_create_workflow", steer_of("path:agent").tool("workflow")},
    {"GET", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+})", "handle_get_workflow", read_of("path:agent")},
    {"PUT", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+})", "handle_update_workflow", steer_of("path:agent").check(&check_workflow_move)},
    {"DELETE", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+})", "handle_delete_workflow", steer_of("path:agent")},
    {"POST", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+}/run)", "handle_run_workflow", steer_of("path:agent").tool("workflow")},
    {"POST", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+}/toggle)", "handle_toggle_workflow", steer_of("path:agent")},
    {"POST", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+}/duplicate)", "handle_duplicate_workflow", steer_of("path:agent")},
    {"POST", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+}/schedule)", "handle_schedule_workflow", steer_of("path:agent")},
    {"DELETE", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+}/schedule)", "handle_unschedule_workflow", steer_of("path:agent")},
    {"GET", R"(/api/workflows/runs)", "handle_list_all_workflow_runs", kReadEvery},
    {"DELETE", R"(/api/workflows/runs)", "handle_delete_all_workflow_runs_global", kShared},
    {"GET", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+}/runs)", "handle_list_workflow_runs", read_of("path:agent")},
    {"GET", R"(/api/workflows/{agent:[^/]+}/runs/{rid:[\w\-]+})", "handle_get_workflow_run", read_of("path:agent|run-path:rid")},
    {"DELETE", R"(/api/workflows/{agent:[^/]+}/{wid:[\w\-]+}/runs)", "handle_delete_all_workflow_runs", steer_of("path:agent")},
    {"DELETE", R"(/api/workflows/{agent:[^/]+}/runs/{rid:[\w\-]+})", "handle_delete_workflow_run", steer_of("path:agent|run-path:rid")},
    // Secrets
    {"GET", R"(/api/secrets)", "handle_list_secrets", kClosed},
    {"GET", R"(/api/secrets/{agent:[^/]+})", "handle_list_agent_secrets", own_of("path:agent")},
    {"POST", R"(/api/secrets/{agent:[^/]+})", "handle_set_secret", own_of("path:agent")},
    {"DELETE", R"(/api/secrets/{agent:[^/]+}/{name:[^/]+})", "handle_delete_secret", own_of("path:agent")},
    {"GET", R"(/api/secrets/agents)", "handle_list_secrets_agents", kReadEvery},
    // Alarms
    {"GET", R"(/api/alarms)", "handle_list_all_alarms", kReadEvery},
    {"GET", R"(/api/alarms/agents)", "handle_list_alarms_agents", kReadEvery},
    {"GET", R"(/api/alarms/{agent:[^/]+})", "handle_list_agent_alarms", read_of("path:agent").alarm_setters()},
    {"DELETE", R"(/api/alarms/{agent:[^/]+}/{alarm_id:[\w\-]+})", "handle_delete_alarm", steer_of("path:agent").alarm_setters()},
    {"POST", R"(/api/alarms/{agent:[^/]+}/{alarm_id:[\w\-]+}/pause)", "handle_pause_alarm", steer_of("path:agent").alarm_setters()},
    {"POST", R"(/api/alarms/{agent:[^/]+}/{alarm_id:[\w\-]+}/resume)", "handle_resume_alarm", steer_of("path:agent").alarm_setters()},
    // Group tasks
    {"GET", R"(/api/tasks)", "handle_list_tasks", kReadEvery},
    {"POST", R"(/api/tasks/{task_id}/retry)", "handle_retry_task", kShared},
    {"DELETE", R"(/api/tasks/{task_id})", "handle_delete_task", kShared},
    // Speech output
    {"POST", R"(/api/tts)", "handle_tts", kOpen},
    {"GET", R"(/api/tts/voices)", "handle_tts_voices", kOpen},
    // Chat text size check and saving to knowledge
    {"POST", R"(/api/chat/check-text-size)", "handle_check_text_size", kOpen},
    {"POST", R"(/api/chat/save-to-knowledge)", "handle_save_to_knowledge", steer_of("body:agent_path", "1").tool("save_knowledge")},
    // Execution and browser locks
    {"GET", R"(/api/execution-lock)", "handle_get_execution_lock", kOpen},
    {"POST", R"(/api/execution-lock)", "handle_execution_lock", steer_of("body:agent_path")},
    {"GET", R"(/api/browser-lock/status)", "handle_get_browser_lock_status", kOpen},
    // Interface redirects
    {"GET", R"(/ui/)", "handle_ui_index", kOpen},
    {"GET", R"(/)", "handle_index", kOpen},
    {"GET", R"(/favicon.ico)", "handle_favicon", kOpen},
    // Files
    // A stored file goes to the agents its record hands it to: the handler judges.
    {"GET", R"(/api/file/{file_id})", "handle_get_file", kOpen},
    {"GET", R"(/api/file/{file_id}/download)", "handle_download_file", kOpen},
    // Remote desktop
    {"GET", R"(/api/vnc/status)", "handle_vnc_status", kOpen},
    {"POST", R"(/api/vnc/start)", "handle_vnc_start", kShared},
    {"POST", R"(/api/vnc/stop)", "handle_vnc_stop", kShared},
    {"POST", R"(/api/vnc/restart)", "handle_vnc_restart", kShared},
    {"GET", R"(/api/vnc/screenshot)", "handle_vnc_screenshot", kShared},
    {"POST", R"(/api/vnc/rotate)", "handle_vnc_rotate", kShared},
    {"POST", R"(/api/vnc/resize)", "handle_vnc_resize", kShared},
    {"POST", R"(/api/vnc/password)", "handle_vnc_password", kClosed},
    {"GET", R"(/vnc/{path:.*})", "handle_novnc_proxy", kClosed},
    {"GET", R"(/api/vnc/ws)", "handle_vnc_websocket", kClosed},
  };
  // The table is built on the first call, once even if several threads arrive together, and lives
  // until the program ends, so a caller may keep references to its rows. Nothing can add a route
  // through the const reference. A literal path may stand below a pattern that also fits it, since
  // literals win: GET /api/workflows/runs comes after /api/workflows/{agent:[^/]+} and still
  // reaches the list of all runs. The price is that "runs" and "stats" are taken at that place and
  // cannot be read there as an agent's name.
  return kRoutes;
}

}  // namespace corvane::web
