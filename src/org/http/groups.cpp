/*
 * Turns HTTP requests about group chats into calls on the group store, the group conversations and
 * the task persistence, and their results into JSON answers. The handlers are registered by name
 * in four sets; a typical one reads and checks its input in the coroutine, runs the store call on
 * the worker pool through platform::offload, then maps an empty result to a ClientError. Messages,
 * interrupts and stops go to GroupConversations, which brings its own status in a GroupAnswer. A
 * streamed message is checked first, then its response body starts the turn and shares a
 * GroupSseChannel with it, so that the turn can outlast the client while the body waits for
 * whichever ends first.
 */
#include "org/http/groups.hpp"

#include <spdlog/spdlog.h>

#include "agents/frame_sink.hpp"
#include "data/task_persistence.hpp"
#include "org/group_conversations.hpp"
#include "org/group_manager.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/turn_origin.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::org {

namespace text = platform::text;

namespace {

using web::ClientError;
using web::Request;
using web::Response;
using GroupStoreFn = std::function<std::shared_ptr<GroupManager>()>;

// Groups in one answer of the listing: by default, and at most.
constexpr std::int64_t kGroupListDefaultLimit = 200;
constexpr std::int64_t kGroupListMaxLimit = 1000;

std::shared_ptr<spdlog::logger> groups_routes_log() { return platform::get_logger("corvane.groups"); }

// An empty provider and one that yields null end in the same exception. The reference returned
// does not own the store: the shared_ptr taken here is released on return, so callers count on the
// store being held elsewhere while they use it.
GroupManager& groups_routes_store(const GroupStoreFn& groups) {
  auto g = groups ? groups() : nullptr;
  if (!g) throw std::runtime_error("group store unavailable");
  return *g;
}

Response groups_routes_answer(const GroupAnswer& a) { return web::json(a.body, a.status); }

// A body that may be missing or broken: then empty.
Json groups_routes_loose_body(const Request& r) {
  // Used where the body carries nothing but an optional operator. A request without a usable body
  // then goes on with the operator read as "", instead of being refused for its form.
  try {
    return web::json_body(r);
  } catch (const std::exception&) {
    return Json::object();
  }
}

// The group JSON with a failure answer when the store gave nothing.
Response groups_routes_group(const std::optional<Group>& g, int status, const char* error) {
  // The store gives no reason with an empty result, so the caller supplies the status and a
  // message wide enough for the causes it knows of.
  if (!g) throw ClientError(status, error);
  return web::ok(Json{{"group", g->to_json()}});
}

// What the streamed answer and the turn share: the response body's sink
// while the body runs, and whether the client is gone.
struct GroupSseChannel {
  // Borrowed from the response body, not owned. It is null before the body sets it and again once
  // the body has ended, so it is tested before each use.
  platform::StreamSink* sink = nullptr;
  // Set when the sink reports the client gone, when a write fails or returns false, and when the
  // body ends. It is never reset, so one failed frame ends the delivery for good.
  bool gone = false;
  // Set by the turn's completion callback; it ends the body's wait while the client is still
  // connected.
  bool finished = false;
  // Writes now suspended inside the sink. The body does not return before this is back to 0.
  int writing = 0;
  // Set after a change to the fields above. It does not say which one changed, so the waiter tests
  // its condition again after each wake.
  platform::AsyncEvent wake;
};

// Where the turn's events go: the response body's sink while it runs.
GroupStreamTarget groups_routes_target(std::shared_ptr<GroupSseChannel> ch) {
  GroupStreamTarget target;
  target.write = [ch](Json event) -> platform::Task<bool> {
    // After the client or the body has gone, events are dropped here with false, and the sink is
    // not touched.
    if (ch->gone || !ch->sink) co_return false;
    // Raised before the write can suspend, so the body sees it as pending if the client leaves
    // meanwhile.
    ++ch->writing;
    bool written = false;
    try {
      written = co_await ch->sink->write(agents::chat_event_frame(event));
    } catch (const std::exception& e) {
      // Counted as a client that left: the turn goes on without it.
      groups_routes_log()->debug("Group stream frame not written: {}", e.what());
    }
    // Reached after a failed write too, since the exception is caught above. The count and the
    // flag are updated before the wake, so the body finds them current when it resumes.
    --ch->writing;
    if (!written) ch->gone = true;
    ch->wake.set();
    co_return written;
  };
  // Lets the turn ask whether anyone still listens without having to send a frame.
  target.gone = [ch] { return ch->gone; };
  return target;
}

// The response body: the turn runs as a task of the group conversations, so
// a client that leaves does not end it; the body ends with the turn or with
// the client.
platform::Task<void> groups_routes_sse_body(platform::StreamSink& sink, GroupConversations* turns, std::string gid,
                                            GroupTurnRequest req) {
  // Shared ownership, because the turn may go on after this coroutine's frame is destroyed: the
  // sink's callback, the write target and the completion callback each keep a copy.
  auto ch = std::make_shared<GroupSseChannel>();
  ch->sink = &sink;
  sink.on_gone([ch] {
    ch->gone = true;
    ch->wake.set();
  });
  // Runs however the body is left, by exception as well. It cuts the turn off from the sink, which
  // is not to be used after the body ends; a later write finds gone set and returns false.
  struct Detach {
    std::shared_ptr<GroupSseChannel> ch;
    ~Detach() {
      ch->gone = true;
      ch->sink = nullptr;
    }
  } detach{ch};
  // The channel is filled in and the gone callback registered before the turn starts, so that its
  // first event already finds a sink.
  turns->start_group_turn(std::move(gid), std::move(req), groups_routes_target(ch), [ch] {
    ch->finished = true;
    ch->wake.set();
  });
  // The flags are tested before the first wait, so a turn that finished at once does not leave the
  // body waiting. No suspension lies between the test and the clear, so another coroutine on the
  // same loop cannot slip a wake in between and have it lost.
  while (!ch->finished && !ch->gone) {
    ch->wake.clear();
    co_await ch->wake.wait();
  }
  // A write may still be suspended in the sink when the client leaves, and returning now would end
  // the body under it. With two writes pending, the first to finish lowers the count to 1 and the
  // loop waits again; the second brings it to 0 and the body returns.
  while (ch->writing > 0) {
    ch->wake.clear();
    co_await ch->wake.wait();
  }
}

// The groups themselves: listing, records, settings and sessions.
void install_group_record_routes(web::APIServer& server, web::APIServer* srv, const GroupStoreFn& groups) {
  // A page of the groups, most recently updated first; the header
  // X-Total-Count says how many there are. Sorting and reading the members'
  // records grow with the stored groups: on the worker pool.
  server.set_handler("handle_list_groups", [srv, groups](Request& r) -> platform::Task<Response> {
    const auto limit = static_cast<std::size_t>(web::query_int(r, "limit", kGroupListDefaultLimit, 1, kGroupListMaxLimit));
    const auto offset = static_cast<std::size_t>(web::query_int(r, "offset", 0, 0));
    // The shared_ptr is held in the coroutine here, so the store stays alive until the worker has
    // finished with it.
    auto store = groups ? groups() : nullptr;
    if (!store) throw std::runtime_error("group store unavailable");
    auto [out, total] = co_await platform::offload([&] {
      std::vector<Group> all = store->list_groups();
      Json page = Json::array();
      // Comparing i - offset with limit avoids the sum offset + limit, which could wrap for a huge
      // offset. With 450 groups, offset 400 and limit 200, the loop takes indexes 400 to 449 and
      // the page holds 50 groups while the total stays 450. An offset past the end gives an empty
      // page with the same total.
      for (std::size_t i = offset; i < all.size() && i - offset < limit; ++i) {
        Json j = all[i].to_json();
        page.push_back(std::move(srv->enrich_group_dict(j)));
      }
      return std::make_pair(std::move(page), all.size());
    });
    Response answer = web::json(out);
    answer.set_header("X-Total-Count", std::to_string(total));
    co_return answer;
  });

  server.set_handler("handle_create_group", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    // A field of the wrong type is refused, never read as its default: an
    // owner given as a number would make agent 1 the owner, an empty one
    // would leave the group with none, a members text would leave the group
    // without them.
    std::string name = text::strip(web::given_text(body, "name").value_or(""));
    if (name.empty()) throw ClientError(400, "Group name cannot be empty");
    const std::string owner =
        web::given_reference(body, "owner", "an agent path such as \"3\" (without it, agent 1 owns the group)")
            .value_or("1");
    // Empty entries are dropped, not refused: ["3", "", "5"] adds the members 3 and 5.
    std::vector<std::string> members;
    if (auto given = web::given_text_list(body, "members"))
      for (auto& m : *given)
        if (!m.empty()) members.push_back(std::move(m));
    const auto description = web::given_text(body, "description").value_or("");
    const auto emoji = web::given_text(body, "avatar_emoji").value_or("👥");
    const auto color = web::given_text(body, "avatar_color").value_or("");
    // The group file and its first system message are written on the worker pool.
    std::string error;
    // The closure captures by reference. That holds because the locals live in the coroutine's
    // frame, which stays suspended until the worker is done. The error text is fetched in the same
    // job, straight after the failed call it belongs to.
    auto create = [&] {
      auto& store = groups_routes_store(groups);
      auto g = store.create_group(name, owner, description, emoji, color, members);
      if (!g) error = store.last_error();
      return g;
    };
    auto g = co_await platform::offload(create);
    if (!g) throw ClientError(500, "Group could not be saved: " + error);
    co_return web::ok(Json{{"group", g->to_json()}});
  });

  server.set_handler("handle_get_group", [srv, groups](Request& r) -> platform::Task<Response> {
    const std::string gid = r.param("gid");
    // The members' records are read on the worker pool.
    auto read = [&]() -> std::optional<Json> {
      auto g = groups_routes_store(groups).get_group(gid);
      if (!g) return std::nullopt;
      Json j = g->to_json();
      return std::move(srv->enrich_group_dict(j));
    };
    // A missing group travels back as an empty optional, and the 404 is thrown here in the
    // coroutine.
    auto out = co_await platform::offload(read);
    if (!out) throw ClientError(404, "Group does not exist");
    co_return web::json(*out);
  });

  server.set_handler("handle_update_group", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    // Kept optional, unlike the fields below: the store can tell a description that was not given
    // from one given as "". For the name, the emoji and the colour both cases arrive as "".
    const std::optional<std::string> description = web::given_text(body, "description");
    const std::string gid = r.param("gid");
    const auto name = web::given_text(body, "name").value_or("");
    const auto emoji = web::given_text(body, "avatar_emoji").value_or("");
    const auto color = web::given_text(body, "avatar_color").value_or("");
    auto update = [&] { return groups_routes_store(groups).update_group(gid, name, description, emoji, color); };
    auto g = co_await platform::offload(update);
    co_return groups_routes_group(g, 404, "Group does not exist");
  });

  server.set_handler("handle_delete_group", [groups](Request& r) -> platform::Task<Response> {
    Json body = groups_routes_loose_body(r);
    const std::string gid = r.param("gid");
    const auto by = web::given_text(body, "operator").value_or("");
    auto disband = [&] { return groups_routes_store(groups).delete_group(gid, by); };
    // The store answers with a plain bool, so an unknown group and an operator without the right
    // share one message.
    if (!co_await platform::offload(disband))
      throw ClientError(400, "Disband failed (group does not exist or insufficient permissions)");
    co_return web::ok();
  });

  server.set_handler("handle_group_stats", [groups](Request& r) -> platform::Task<Response> {
    const std::string gid = r.param("gid");
    auto read = [&] { return groups_routes_store(groups).get_group_stats(gid); };
    auto stats = co_await platform::offload(read);
    if (!stats) throw ClientError(404, "Group does not exist");
    co_return web::json(*stats);
  });

  server.set_handler("handle_get_group_session", [groups](Request& r) -> platform::Task<Response> {
    const std::string gid = r.param("gid");
    auto& store = groups_routes_store(groups);
    // Asked first, because the call below creates a session where none is found; an unknown group
    // gets a 404 and never reaches it.
    if (!store.get_group(gid)) throw ClientError(404, "Group does not exist");
    auto session = [&store, &gid] { return store.get_or_create_group_session(gid); };
    const std::string sid = co_await platform::offload(session);
    co_return web::ok(Json{{"sid", sid}, {"group_id", gid}});
  });
}

// A group's members and its conversation's state.
void install_group_member_routes(web::APIServer& server, GroupConversations* t, const GroupStoreFn& groups) {
  server.set_handler("handle_group_status", [t](Request& r) -> platform::Task<Response> {
    co_return web::json(t->group_status(r.param("gid")));
  });

  server.set_handler("handle_add_member", [t, groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    std::string path = text::strip(web::given_text(body, "agent_path").value_or(""));
    if (path.empty()) throw ClientError(400, "agent_path cannot be empty");
    const std::string gid = r.param("gid");
    const auto role = web::given_text(body, "role").value_or("member");
    // Stripped before the test below, so a nickname of blanks counts as none and is not judged.
    const auto nickname = text::strip(web::given_text(body, "nickname").value_or(""));
    const auto by = web::given_text(body, "operator").value_or("");
    // A nickname is a name the member is shown and mentioned by.
    if (!nickname.empty()) {
      // Judged before the member is added, so a refused nickname leaves the group as it was.
      auto judge = [&] { return t->nickname_refusal(gid, path, nickname); };
      if (auto refusal = co_await platform::offload(judge)) throw ClientError(400, "nickname: " + *refusal);
    }
    auto add = [&] { return groups_routes_store(groups).add_member(gid, path, role, nickname, by); };
    auto g = co_await platform::offload(add);
    co_return groups_routes_group(
        g, 400, "Add failed (group does not exist, already exists, or insufficient permissions)");
  });

  server.set_handler("handle_remove_member", [groups](Request& r) -> platform::Task<Response> {
    Json body = groups_routes_loose_body(r);
    const std::string gid = r.param("gid"), path = r.param("agent_path");
    const auto by = web::given_text(body, "operator").value_or("");
    auto remove = [&] { return groups_routes_store(groups).remove_member(gid, path, by); };
    auto g = co_await platform::offload(remove);
    // The store answers a refused removal (the owner, or an operator without
    // the right) with the unchanged group: that is no success.
    if (g && g->get_member(path))
      throw ClientError(400, "Remove failed (the owner cannot be removed, or the operator may not remove members)");
    co_return groups_routes_group(g, 400, "Remove failed");
  });

  server.set_handler("handle_set_member_role", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string gid = r.param("gid"), path = r.param("agent_path");
    // A body without a role asks for "member"; it does not leave the present role alone.
    const auto role = web::given_text(body, "role").value_or("member");
    const auto by = web::given_text(body, "operator").value_or("");
    auto change = [&] { return groups_routes_store(groups).set_member_role(gid, path, role, by); };
    auto g = co_await platform::offload(change);
    co_return groups_routes_group(
        g, 400, "Setting failed (group does not exist, no permission, or the target does not exist)");
  });

  server.set_handler("handle_set_member_muted", [groups](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string gid = r.param("gid"), path = r.param("agent_path");
    // A body without the key asks for unmuting, the same as an explicit false.
    const bool muted = web::given_bool(body, "muted").value_or(false);
    const auto by = web::given_text(body, "operator").value_or("");
    auto change = [&] { return groups_routes_store(groups).set_member_muted(gid, path, muted, by); };
    auto g = co_await platform::offload(change);
    // The store answers a refused change with the unchanged group: that is no success.
    if (g) {
      // The returned group is compared with the request to find out whether the change was taken.
      // If muted is true in the request and the member still shows false, the operator was
      // refused. Membership is tested first, as the pointer is null for a path that is not in the
      // group.
      const GroupMember* target = g->get_member(path);
      if (!target) throw ClientError(400, "Setting failed: " + path + " is not a member of this group");
      if (path == g->owner) throw ClientError(400, "Setting failed: the group's owner cannot be muted");
      if (target->muted != muted) throw ClientError(400, "Setting failed: the operator may not mute members");
    }
    co_return groups_routes_group(g, 400, "Setting failed");
  });
}

// The "before" stamp of a message page: a number as std::stod reads it
// (leading blanks, a prefix, "inf"); anything else is refused.
double groups_routes_before(const std::string& text) {
  // For example "12.5abc" reads as 12.5, while "abc" has no number to start with and "1e999" is
  // too large for a double; the last two are each answered with a 400.
  try {
    return std::stod(text);
  } catch (const std::out_of_range&) {
    throw ClientError(400, "number out of range");
  } catch (const std::invalid_argument&) {
    throw ClientError(400, "invalid number");
  }
}

// A group's messages and the turns they start.
void install_group_message_routes(web::APIServer& server, GroupConversations* t, const GroupStoreFn& groups) {
  server.set_handler("handle_get_group_messages", [groups](Request& r) -> platform::Task<Response> {
    const std::int64_t limit = web::query_int(r, "limit", 100, 0);
    // Without the parameter the store is given 0, so it cannot tell a missing stamp from before=0.
    double before = 0.0;
    if (auto v = r.query_param("before")) before = groups_routes_before(*v);
    const std::string gid = r.param("gid");
    auto read = [&] {
      Json out = Json::array();
      for (const auto& m : groups_routes_store(groups).get_messages(gid, limit, before))
        out.push_back(group_message_to_json(m));
      return out;
    };
    Json out = co_await platform::offload(read);
    co_return web::json(out);
  });

  server.set_handler("handle_send_group_message", [t](Request& r) -> platform::Task<Response> {
    // A message with files is parsed on the worker pool and moved, not copied.
    Json body = co_await web::json_body_off_loop(r);
    GroupTurnRequest req = GroupTurnRequest::from_body(std::move(body));
    // Filled in after the body is read, so for a request with a principal its id and starters
    // replace whatever the body may have put in these two fields. The streamed handler does the
    // same.
    if (r.principal) {
      req.sent_by = r.principal->id;
      req.sent_origin = r.principal->started_by;
    }
    GroupAnswer a = co_await t->send_group_message(r.param("gid"), std::move(req));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_send_group_message_stream", [t](Request& r) -> platform::Task<Response> {
    Json body = co_await web::json_body_off_loop(r);
    const std::string gid = r.param("gid");
    GroupTurnRequest req = GroupTurnRequest::from_body(std::move(body));
    if (r.principal) {
      req.sent_by = r.principal->id;
      req.sent_origin = r.principal->started_by;
    }
    // Must come before the response is built: once a stream has begun with status 200, a refusal
    // can no longer be sent as a status of its own.
    if (auto refused = t->check_group_message(gid, req)) co_return groups_routes_answer(*refused);
    Response resp;
    resp.status = 200;
    resp.set_header("Content-Type", "text/event-stream");
    resp.set_header("Cache-Control", "no-cache");
    resp.set_header("Connection", "keep-alive");
    // Asks a proxy such as nginx not to buffer the answer; otherwise events could be held back and
    // arrive in bursts.
    resp.set_header("X-Accel-Buffering", "no");
    // The body runs after this handler has returned, so the lambda holds its own copies of gid and
    // req instead of referring to the request. It passes them on by value, and the body's
    // coroutine then keeps them in its own frame.
    resp.stream = [t, gid, req](platform::StreamSink& sink) { return groups_routes_sse_body(sink, t, gid, req); };
    co_return resp;
  });

  server.set_handler("handle_group_interrupt", [t](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    // Both stay empty for a request without a principal. The sender_name below is taken from the
    // body and is separate from this identity.
    std::string sent_by;
    std::vector<std::string> origin;
    if (r.principal) {
      sent_by = r.principal->id;
      origin = r.principal->started_by;
    }
    GroupAnswer a = co_await t->interrupt(r.param("gid"), web::text_field(body, "message", ""),
                                          web::text_field(body, "sender_name", "User"), std::move(sent_by),
                                          std::move(origin));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_group_stop", [t](Request& r) -> platform::Task<Response> {
    GroupAnswer a = co_await t->stop(r.param("gid"));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_clear_group_messages", [t](Request& r) -> platform::Task<Response> {
    // The members' own sessions of the group are cleared with it.
    const bool cleared = co_await t->clear_conversation(r.param("gid"));
    // A conversation that was not cleared is reported by ok being false in the body, not by a
    // ClientError.
    co_return web::json(Json{{"ok", cleared}});
  });

  server.set_handler("handle_resolve_group_session", [groups](Request& r) -> platform::Task<Response> {
    const std::string sid = r.param("session_id");
    // The reverse of the session lookup above: from a session id back to its group.
    auto find = [&] { return groups_routes_store(groups).get_group_id_by_session(sid); };
    auto gid = co_await platform::offload(find);
    if (!gid) throw ClientError(404, "Group chat session does not exist");
    co_return web::ok(Json{{"group_id", *gid}, {"session_id", sid}});
  });
}

// The group tasks left unfinished.
void install_group_task_routes(web::APIServer& server, web::APIServer* srv, GroupConversations* t) {
  server.set_handler("handle_list_tasks", [srv](Request& r) -> platform::Task<Response> {
    // The parameter is a comma-separated list whose blank pieces are skipped: "running, ,done"
    // gives the two statuses running and done. A missing or blank parameter passes an empty list
    // on.
    std::vector<std::string> statuses;
    for (const auto& piece : text::split(r.query_param("status").value_or(""), ","))
      if (auto s = text::strip(piece); !s.empty()) statuses.push_back(s);
    auto tasks = srv->get_task_persistence().get_all_tasks(statuses);
    Json list = Json::array();
    for (auto& task : tasks) list.push_back(std::move(task));
    // Read before the list is moved into the answer, as its size could not be relied on
    // afterwards. It counts the tasks returned for these statuses, not all that are stored.
    const auto total = list.size();
    co_return web::json(Json{{"tasks", std::move(list)}, {"total", total}});
  });

  server.set_handler("handle_retry_task", [t](Request& r) -> platform::Task<Response> {
    // Collects the principal itself and then those that started it, so the retried turn carries
    // the whole chain; without a principal it stays empty.
    tools::TurnStarters retried_by;
    if (r.principal) {
      tools::add_starter(retried_by, r.principal->id);
      tools::add_starters(retried_by, r.principal->started_by);
    }
    GroupAnswer a = co_await t->retry_task(r.param("task_id"), std::move(retried_by));
    co_return groups_routes_answer(a);
  });

  server.set_handler("handle_delete_task", [srv](Request& r) -> platform::Task<Response> {
    const std::string id = r.param("task_id");
    auto& tp = srv->get_task_persistence();
    // Looked up first, so an unknown id is answered with a 404 and is not logged as deleted.
    if (!tp.get_task(id)) throw ClientError(404, "Task does not exist: " + id);
    tp.delete_task(id);
    srv->log()->info("Task deleted: {}", id);
    co_return web::ok(Json{{"task_id", id}});
  });
}

}  // namespace

// The handlers keep plain pointers to the server and to `turns`, so `turns` must live as long as
// requests can be served. The store provider is copied into the handlers that use it and called
// for each request, so it may yield a store that was not there at installation.
void install_group_routes(web::APIServer& server, GroupConversations& turns, GroupStoreFn groups) {
  web::APIServer* srv = &server;
  GroupConversations* t = &turns;

  install_group_record_routes(server, srv, groups);
  install_group_member_routes(server, t, groups);
  install_group_message_routes(server, t, groups);
  install_group_task_routes(server, srv, t);
}

}  // namespace corvane::org
