#include "org/http/groups.hpp"

#include <spdlog/spdlog.h>

#include "agents/frame_sink.hpp"
#include "data/task_persistence.hpp"
#include "org/group_conversations.hpp"
#include "org/group_manager.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::org {

namespace text = platform::text;

namespace {

using web::ClientError;
using web::Request;
using web::Response;
using GroupStoreFn = std::function<std::shared_ptr<GroupManager>()>;

std::shared_ptr<spdlog::logger> groups_routes_log() { return platform::get_logger("corvane.groups"); }

GroupManager& groups_routes_store(const GroupStoreFn& groups) {
  auto g = groups ? groups() : nullptr;
  if (!g) throw std::runtime_error("group store unavailable");
  return *g;
}

Response groups_routes_answer(const GroupAnswer& a) { return web::json(a.body, a.status); }

// A body that may be missing or broken: then empty.
Json groups_routes_loose_body(const Request& r) {
  try {
    return web::json_body(r);
  } catch (const std::exception&) {
    return Json::object();
  }
}

// The group JSON with a failure answer when the store gave nothing.
Response groups_routes_group(const std::optional<Group>& g, int status, const char* error) {
  if (!g) throw ClientError(status, error);
  return web::ok(Json{{"group", g->to_json()}});
}

// What the streamed answer and the turn share: the response body's sink
// while the body runs, and whether the client is gone.
struct GroupSseChannel {
  platform::StreamSink* sink = nullptr;
  bool gone = false;
  bool finished = false;
  int writing = 0;
  platform::AsyncEvent wake;
};

// Where the turn's events go: the response body's sink while it runs.
GroupStreamTarget groups_routes_target(std::shared_ptr<GroupSseChannel> ch) {
  GroupStreamTarget target;
  target.write = [ch](Json event) -> platform::Task<bool> {
    if (ch->gone || !ch->sink) co_return false;
    ++ch->writing;
    bool written = false;
    try {
      written = co_await ch->sink->write(agents::chat_event_frame(event));
    } catch (const std::exception& e) {
      // Counted as a client that left: the turn goes on without it.
      groups_routes_log()->debug("Group stream frame not written: {}", e.what());
    }
    --ch->writing;
    if (!written) ch->gone = true;
    ch->wake.set();
    co_return written;
  };
  target.gone = [ch] { return ch->gone; };
  return target;
}

// The response body: the turn runs as a task of the group conversations, so
// a client that leaves does not end it; the body ends with the turn or with
// the client.
platform::Task<void> groups_routes_sse_body(platform::StreamSink& sink, GroupConversations* turns, std::string gid,
                                            GroupTurnRequest req) {
  auto ch = std::make_shared<GroupSseChannel>();
  ch->sink = &sink;
  sink.on_gone([ch] {
    ch->gone = true;
    ch->wake.set();
  });
  struct Detach {
    std::shared_ptr<GroupSseChannel> ch;
    ~Detach() {
      ch->gone = true;
      ch->sink = nullptr;
    }
  } detach{ch};
  turns->start_group_turn(std::move(gid), std::move(req), groups_routes_target(ch), [ch] {
    ch->finished = true;
    ch->wake.set();
  });
  while (!ch->finished && !ch->gone) {
    ch->wake.clear();
    co_await ch->wake.wait();
  }
  while (ch->writing > 0) {
    ch->wake.clear();
    co_await ch->wake.wait();
  }
}

}  // namespace

void install_group_routes(web::APIServer& server, GroupConversations& turns, GroupStoreFn groups) {
  web::APIServer* srv = &server;
  GroupConversations* t = &turns;

  server.set_handler("handle_list_groups", [srv, groups](Request&) -> platform::Task<Response> {
    Json out = Json::array();
    for (const auto& g : groups_routes_store(groups).list_groups()) {
      Json j = g.to_json();
      out.push_back(std::move(srv->enrich_group_dict(j)));
    }
    co_return web::json(out);
  });

  server.set_handler("handle_create_group", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    std::string name = text::strip(web::text_field(body, "name", ""));
    if (name.empty()) throw ClientError(400, "Group name cannot be empty");
    std::vector<std::string> members;
    if (auto it = body.find("members"); it != body.end() && it->is_array())
      for (const auto& m : *it)
        if (m.is_string() && !m.get<std::string>().empty()) members.push_back(m.get<std::string>());
    auto& store = groups_routes_store(groups);
    auto g = store.create_group(name, web::text_field(body, "owner", "1"), web::text_field(body, "description", ""),
                                web::text_field(body, "avatar_emoji", "👥"),
                                web::text_field(body, "avatar_color", ""), members);
    if (!g) throw ClientError(500, "Group could not be saved: " + store.last_error());
    co_return web::ok(Json{{"group", g->to_json()}});
  });

  server.set_handler("handle_get_group", [srv, groups](Request& r) -> platform::Task<Response> {
    auto g = groups_routes_store(groups).get_group(r.param("gid"));
    if (!g) throw ClientError(404, "Group does not exist");
    Json j = g->to_json();
    co_return web::json(srv->enrich_group_dict(j));
  });

  server.set_handler("handle_update_group", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    std::optional<std::string> description;
    if (auto it = body.find("description"); it != body.end() && !it->is_null())
      description = it->is_string() ? it->get<std::string>() : it->dump();
    auto g = groups_routes_store(groups).update_group(r.param("gid"), web::text_field(body, "name", ""), description,
                                                      web::text_field(body, "avatar_emoji", ""),
                                                      web::text_field(body, "avatar_color", ""));
    co_return groups_routes_group(g, 404, "Group does not exist");
  });

  server.set_handler("handle_delete_group", [groups](Request& r) -> platform::Task<Response> {
    Json body = groups_routes_loose_body(r);
    if (!groups_routes_store(groups).delete_group(r.param("gid"), web::text_field(body, "operator", "")))
      throw ClientError(400, "Disband failed (group does not exist or insufficient permissions)");
    co_return web::ok();
  });

  server.set_handler("handle_group_stats", [groups](Request& r) -> platform::Task<Response> {
    auto stats = groups_routes_store(groups).get_group_stats(r.param("gid"));
    if (!stats) throw ClientError(404, "Group does not exist");
    co_return web::json(*stats);
  });

  server.set_handler("handle_get_group_session", [groups](Request& r) -> platform::Task<Response> {
    const std::string gid = r.param("gid");
    auto& store = groups_routes_store(groups);
    if (!store.get_group(gid)) throw ClientError(404, "Group does not exist");
    co_return web::ok(Json{{"sid", store.get_or_create_group_session(gid)}, {"group_id", gid}});
  });

  server.set_handler("handle_group_status", [t](Request& r) -> platform::Task<Response> {
    co_return web::json(t->group_status(r.param("gid")));
  });

  server.set_handler("handle_add_member", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    std::string path = text::strip(web::text_field(body, "agent_path", ""));
    if (path.empty()) throw ClientError(400, "agent_path cannot be empty");
    auto g = groups_routes_store(groups).add_member(r.param("gid"), path, web::text_field(body, "role", "member"),
                                                    web::text_field(body, "nickname", ""),
                                                    web::text_field(body, "operator", ""));
    co_return groups_routes_group(
        g, 400, "Add failed (group does not exist, already exists, or insufficient permissions)");
  });

  server.set_handler("handle_remove_member", [groups](Request& r) -> platform::Task<Response> {
    Json body = groups_routes_loose_body(r);
    auto g = groups_routes_store(groups).remove_member(r.param("gid"), r.param("agent_path"),
                                                       web::text_field(body, "operator", ""));
    co_return groups_routes_group(g, 400, "Remove failed");
  });

  server.set_handler("handle_set_member_role", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    auto g = groups_routes_store(groups).set_member_role(r.param("gid"), r.param("agent_path"),
                                                         web::text_field(body, "role", "member"),
                                                         web::text_field(body, "operator", ""));
    co_return groups_routes_group(
        g, 400, "Setting failed (group does not exist, no permission, or the target does not exist)");
  });

  server.set_handler("handle_set_member_muted", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    auto g = groups_routes_store(groups).set_member_muted(r.param("gid"), r.param("agent_path"),
                                                          web::bool_field(body, "muted", false),
                                                          web::text_field(body, "operator", ""));
    co_return groups_routes_group(g, 400, "Setting failed");
  });

  server.set_handler("handle_get_group_messages", [groups](Request& r) -> platform::Task<Response> {
    const std::int64_t limit = web::query_int(r, "limit", 100);
    double before = 0.0;
    if (auto v = r.query_param("before")) before = std::stod(*v);
    Json out = Json::array();
    for (const auto& m : groups_routes_store(groups).get_messages(r.param("gid"), limit, before))
      out.push_back(group_message_to_json(m));
    co_return web::json(out);
  });

  server.set_handler("handle_send_group_message", [t](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    GroupAnswer a = co_await t->send_group_message(r.param("gid"), GroupTurnRequest::from_body(body));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_send_group_message_stream", [t](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string gid = r.param("gid");
    GroupTurnRequest req = GroupTurnRequest::from_body(body);
    if (auto refused = t->check_group_message(gid, req)) co_return groups_routes_answer(*refused);
    Response resp;
    resp.status = 200;
    resp.set_header("Content-Type", "text/event-stream");
    resp.set_header("Cache-Control", "no-cache");
    resp.set_header("Connection", "keep-alive");
    resp.set_header("X-Accel-Buffering", "no");
    resp.stream = [t, gid, req](platform::StreamSink& sink) { return groups_routes_sse_body(sink, t, gid, req); };
    co_return resp;
  });

  server.set_handler("handle_group_interrupt", [t](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    GroupAnswer a = co_await t->interrupt(r.param("gid"), web::text_field(body, "message", ""),
                                          web::text_field(body, "sender_name", "User"));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_group_stop", [t](Request& r) -> platform::Task<Response> {
    GroupAnswer a = co_await t->stop(r.param("gid"));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_clear_group_messages", [groups](Request& r) -> platform::Task<Response> {
    co_return web::json(Json{{"ok", groups_routes_store(groups).clear_messages(r.param("gid"))}});
  });

  server.set_handler("handle_resolve_group_session", [groups](Request& r) -> platform::Task<Response> {
    const std::string sid = r.param("session_id");
    auto gid = groups_routes_store(groups).get_group_id_by_session(sid);
    if (!gid) throw ClientError(404, "Group chat session does not exist");
    co_return web::ok(Json{{"group_id", *gid}, {"session_id", sid}});
  });

  server.set_handler("handle_list_tasks", [srv](Request& r) -> platform::Task<Response> {
    std::vector<std::string> statuses;
    for (const auto& piece : text::split(r.query_param("status").value_or(""), ","))
      if (auto s = text::strip(piece); !s.empty()) statuses.push_back(s);
    auto tasks = srv->get_task_persistence().get_all_tasks(statuses);
    Json list = Json::array();
    for (auto& task : tasks) list.push_back(std::move(task));
    const auto total = list.size();
    co_return web::json(Json{{"tasks", std::move(list)}, {"total", total}});
  });

  server.set_handler("handle_retry_task", [t](Request& r) -> platform::Task<Response> {
    GroupAnswer a = co_await t->retry_task(r.param("task_id"));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_delete_task", [srv](Request& r) -> platform::Task<Response> {
    const std::string id = r.param("task_id");
    auto& tp = srv->get_task_persistence();
    if (!tp.get_task(id)) throw ClientError(404, "Task does not exist: " + id);
    tp.delete_task(id);
    srv->log()->info("Task deleted: {}", id);
    co_return web::ok(Json{{"task_id", id}});
  });
}

}  // namespace corvane::org
