/*
 * Binds named HTTP handlers of the API server to the Ovix service. Each handler goes through one
 * gate, which takes the agent from the path, applies the registration and permission checks, then
 * runs that handler's body against the service. Bodies read their input first, make an identity
 * only where the action calls for one, and turn the service's result into JSON. Refusals travel as
 * ClientError with an HTTP status, so a body simply throws to stop. The handlers keep no state of
 * their own: everything shared is reached through the one OvixRouteDeps, whose hooks are mostly
 * optional and are tested before use.
 */
#include "ovix/http/ovix_routes.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <stdexcept>

#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "ovix/ovix_service.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::ovix {

namespace {

using platform::Task;
using web::ClientError;
using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> routes_log() { return platform::get_logger("corvane.ovix"); }

using RouteBody = std::function<Task<Response>(Request& r, OvixService& svc, std::string aid)>;

// Looked up at each request, after the agent and permission checks, so an unknown agent gets its
// 404 even when no service is set. A missing service is a wiring mistake, hence logic_error rather
// than a ClientError.
OvixService& routes_service(const OvixRouteDeps& deps) {
  if (!deps.service) throw std::logic_error("no Ovix service was given to the Ovix routes");
  return *deps.service;
}

// The gate before every body: 404 for the agent, then 403 for the permission, then the body. It is
// a coroutine, so `r` must live until the task ends. `body` is taken by value on purpose: a
// coroutine lambda reads its captures through its closure, and the copy in this frame keeps that
// closure alive across the co_await.
Task<Response> routes_run(OvixRouteDeps* deps, bool needs_perm, bool needs_agent, RouteBody body, Request& r) {
  std::string aid = r.param("aid");
  // A path such as "../x" fails on its dot and slash before the agent_exists hook is asked, while
  // "agent_1" passes the character test and goes on to the hook. Without a hook the character test
  // alone decides. When needs_agent is false, `aid` may be empty and reaches the body as it is.
  if (needs_agent) {
    // Identity files and client stores are named after the agent path: only registered agents.
    if (aid.empty() ||
        aid.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") != std::string::npos ||
        (deps->agent_exists && !deps->agent_exists(aid)))
      throw ClientError(404, "Agent not found: " + aid);
  }
  if (needs_perm && deps->check_permission) {
    bool allowed = true;
    try {
      allowed = deps->check_permission(aid, "remote_comm");
    } catch (const std::exception& e) {
      routes_log()->warn("Permission check failed: {}", e.what());
    }
    if (!allowed) throw ClientError(403, ovix_permission_refusal("remote_comm"));
  }
  Response resp = co_await body(r, routes_service(*deps), aid);
  co_return resp;
}

// Registers one body under the server's handler name. The handler stores the address of `deps`,
// not a copy, so `deps` must stay in place for as long as the server can call it; the body and
// both flags are copied.
void routes_add(web::APIServer& server, OvixRouteDeps& deps, const char* name, bool perm, RouteBody body,
                bool needs_agent = true) {
  OvixRouteDeps* d = &deps;
  // This lambda is a plain function that returns the task of routes_run. All it captured is passed
  // by value into that coroutine's frame, so nothing is read from this closure once the call has
  // returned.
  server.set_handler(name, [d, perm, body, needs_agent](Request& r) {
    return routes_run(d, perm, needs_agent, body, r);
  });
}

// Optional text field: a missing key gives an empty string, and stripping makes "  bob " and "bob"
// the same input.
std::string routes_text(const Json& body, const char* key) {
  return platform::text::strip(web::text_field(body, key, ""));
}

// Stripping comes before the test, so a value of blanks counts as missing. The 400 names the
// field, as in "account_id is required".
std::string routes_required(const Json& body, const char* key) {
  std::string v = routes_text(body, key);
  if (v.empty()) throw ClientError(400, std::string(key) + " is required");
  return v;
}

// The agent's identity, loaded, or made when it has none: its account then
// registers under the name its name on this service gives (the name rule
// decides, data::network_registration_name), else the service's default.
Task<void> routes_identity(OvixRouteDeps* deps, OvixService& svc, std::string aid) {
  // An identity that already exists ends the work here, so the name is chosen only when an account
  // is about to be made.
  if (svc.load_identity(aid)) co_return;
  std::string name;
  if (deps->registration_name) {
    // `pick` refers to `aid` in this coroutine's frame. `aid` is a by-value parameter and the
    // frame stays suspended until the offloaded call is done, so the reference holds.
    auto pick = [deps, &aid] { return deps->registration_name(aid); };
    name = co_await platform::offload(pick);
  }
  co_await svc.get_or_create_identity(aid, name);
}

// A failure of the service answers 500 with its text.
template <class F>
Task<Json> routes_guard(F make) {
  // Takes a function that makes the task, not the task itself, so that an exception thrown while
  // making it is caught as well as one thrown while awaiting it. `make` lives in this frame until
  // the end, which matters when it is itself a coroutine lambda with captures.
  std::string failure;
  try {
    Json out = co_await make();
    co_return out;
  } catch (const ClientError&) {
    // A ClientError already carries its status and must come before the general handler; otherwise
    // a 400 raised further down would be answered as 500.
    throw;
  } catch (const std::exception& e) {
    // The text is copied because `e` does not outlive its handler and the new error is thrown
    // after it.
    failure = e.what();
  }
  throw ClientError(500, failure);
}

// Puts the fields of `extra` beside "ok" at the top level. "ok" is written first, so a value of
// the same name in `extra` wins: {"ok": false, "reason": "full"} comes out unchanged, while
// {"room": "r1"} gains "ok": true. Anything but an object yields just {"ok": true}.
Json routes_merge_ok(const Json& extra) {
  Json out = Json::object();
  out["ok"] = true;
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Record keys that the history leaves out of its answer. Add a key here to keep its records from
// the pages.
bool routes_hidden_key(const std::string& key) {
  return key == "llm_input" || key == "llm_output" || key == "llm_callback" || key == "tool_result_raw";
}

// One page of a conversation, read from the memory store and not from the Ovix service. No memory
// store, no conversation and a failed read all answer with the same empty page, so a caller can
// always read messages, has_more and total.
Task<Response> routes_history(Request& r, OvixService&, std::string aid, OvixRouteDeps* deps) {
  auto q = [&](const char* k, const char* fallback) { return r.query_param(k).value_or(fallback); };
  // 50 messages when no limit is given and at most 200: a limit of 500 becomes 200. The value used
  // is sent back as "limit", so the caller can page by it.
  const long long limit = std::min<long long>(web::query_int(r, "limit", 50, 0), 200);
  // A negative offset is raised to 0.
  const long long offset = std::max<long long>(web::query_int(r, "offset", 0), 0);
  std::string before = q("before", "");
  // "1" is what the pages send; "true" must not quietly read the private conversation instead.
  std::string group_flag = platform::text::ascii_lower(q("is_group", ""));
  bool is_group = group_flag == "1" || group_flag == "true";
  // The shape shared by the outcomes without messages; a failure below adds "error" to it.
  Json empty = Json::object();
  empty["messages"] = Json::array();
  empty["has_more"] = false;
  empty["total"] = 0;
  // Both the hook and the manager it returns may be null, and either case means an empty page.
  data::MemoryManager* mm = deps->memory ? deps->memory() : nullptr;
  if (!mm) co_return web::json(empty);
  try {
    // The session name is built from kind, agent and chat: agent "a1" and chat "u9" give
    // "ovix_pv_a1_u9", or "ovix_grp_a1_u9" for a group. The prefix keeps a private chat and a
    // group with equal ids apart.
    std::string chat_id = r.param("chat_id");
    // The account's agent's own conversation: where another agent held the
    // id first, the one its turns went on in, else none.
    const auto conversation =
        mm->conversation_of((is_group ? "ovix_grp_" : "ovix_pv_") + aid + "_" + chat_id, data::agent_reference(aid));
    if (!conversation) co_return web::json(empty);
    const std::string& session = *conversation;
    // Stays empty when the lookup throws; the page is then read without a number instead of
    // failing.
    std::optional<std::int64_t> agent_number;
    try {
      agent_number = mm->get_agent_id(aid);
    } catch (...) {
      // Agent not in the memory store: the session runs without its number.
    }
    auto page = mm->get_conversation(session, limit, offset, {}, agent_number, before);
    Json messages = Json::array();
    for (const auto& m : page.items) {
      // Records are skipped after the page was fetched, so a page can hold fewer messages than
      // "limit", even none, while has_more is true. Callers must go by has_more, not by the number
      // of messages received.
      if (routes_hidden_key(m.key)) continue;
      Json rec = Json::object();
      rec["role"] = m.role;
      rec["content"] = m.content;
      rec["time"] = m.created_at;
      rec["key"] = m.key;
      rec["agent_id"] = m.agent_id;
      const Json& meta = m.metadata;
      // Metadata is not passed on whole: only images, files and a tool call's result are picked
      // out. Each read follows a contains test, because `meta` is const and a missing key cannot
      // be inserted by reading it.
      if (meta.is_object()) {
        if (meta.contains("images") && !meta["images"].empty()) rec["images"] = meta["images"];
        if (meta.contains("files") && meta["files"].is_array()) {
          // Splits one stored list in two: an entry whose _type is "media" goes to _media, the
          // rest to _files. Two photos marked as media and one document give _media with two
          // entries and _files with one; a list that ends up empty is left out.
          Json files = Json::array(), media = Json::array();
          for (const auto& f : meta["files"])
            (platform::json::string_or(f, "_type") == "media" ? media : files).push_back(f);
          if (!files.empty()) rec["_files"] = files;
          if (!media.empty()) rec["_media"] = media;
        }
        // The record's key must match too, so a tool_result stored with another kind of record
        // does not reach the caller.
        if (m.key == "tool_call" && meta.contains("tool_result"))
          rec["metadata"] = Json{{"tool_result", meta["tool_result"]}};
      }
      messages.push_back(std::move(rec));
    }
    Json out = Json::object();
    out["messages"] = messages;
    // has_more and total are the store's own figures for the page, not recounted after the
    // skipping above.
    out["has_more"] = page.has_more;
    out["total"] = page.total_count;
    out["offset"] = offset;
    out["limit"] = limit;
    co_return web::json(out);
  } catch (const std::exception& e) {
    // The log gets the full text, the caller at most a piece cut by the limit of 200, inside an
    // otherwise normal empty page.
    routes_log()->error("Ovix history of agent {} failed: {}", aid, e.what());
    empty["error"] = platform::text::truncate(e.what(), 200);
  }
  co_return web::json(empty);
}

}  // namespace

// The sentence shown with a 403. A permission that has no label is shown by its own name, so a new
// one still gives a readable refusal before it is added to the table.
std::string ovix_permission_refusal(const std::string& permission) {
  static const std::map<std::string, std::string> kLabels = {
      {"remote_comm", "Ovix cross-device communication"}, {"network", "Network access"},
      {"execution", "Code execution"},                     {"file_read", "File read"},
      {"file_write", "File write"},                        {"local_comm", "Local communication"}};
  auto it = kLabels.find(permission);
  std::string label = it == kLabels.end() ? permission : it->second;
  return "This agent does not have the \"" + label +
         "\" permission; please enable it under Admin management → Permission management";
}

namespace {

// The service's state and an agent's connection.
void install_ovix_connection_routes(web::APIServer& server, OvixRouteDeps& deps) {
  // The one route about the whole service: its last argument turns off the agent check, and the
  // body ignores `aid`.
  routes_add(server, deps, "handle_ovix_status", false,
             [](Request&, OvixService& svc, std::string) -> Task<Response> { co_return web::json(svc.get_all_status()); },
             false);

  routes_add(server, deps, "handle_ovix_agent_status", false,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               // Reading creates nothing: an agent without identity shows has_identity false.
               auto id = svc.load_identity(aid);
               Json out = svc.get_agent_status(aid);
               if (id) {
                 // A fresh object is filled from a fixed list of fields, so whatever else the
                 // identity holds stays out of the answer. Adding a name to the list publishes
                 // that field.
                 Json pub = Json::object();
                 for (const char* k : {"account_id", "name", "fingerprint", "signing_pub", "exchange_pub",
                                       "owner_account_id"})
                   pub[k] = ovix_first_text(*id, {k});
                 // An identity that has no "offline" field counts as not offline.
                 pub["offline"] = id->value("offline", false);
                 out["identity"] = pub;
               } else {
                 out["identity"] = nullptr;
               }
               // Set for agents without an identity too, since it comes from the service and not
               // from the identity object.
               out["owner_account_id"] = svc.get_owner(aid);
               co_return web::json(out);
             });

  OvixRouteDeps* d = &deps;
  // The identity must exist before connect_agent, so the first connect of an agent may also
  // register its account. A failure there leaves as an exception and no connection is tried.
  routes_add(server, deps, "handle_ovix_connect", true, [d](Request&, OvixService& svc, std::string aid) -> Task<Response> {
    co_await routes_identity(d, svc, aid);
    bool ok = co_await svc.connect_agent(aid);
    if (!ok) {
      // Read after the failed attempt to choose the answer: an offline identity gives 400 with a
      // hint about the network, anything else a plain 500.
      auto now = svc.get_identity(aid);
      if (now && now->value("offline", false))
        throw ClientError(400, "Offline identity cannot connect to the server, please check the network");
      throw ClientError(500, "Connection failed");
    }
    co_return web::ok(Json{{"connected", true}});
  });

  // Asks for no permission, so an agent that has lost remote_comm can still be disconnected.
  routes_add(server, deps, "handle_ovix_disconnect", false,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               co_await svc.disconnect_agent(aid);
               co_return web::ok();
             });
}

// Friends and friend requests.
void install_ovix_friend_routes(web::APIServer& server, OvixRouteDeps& deps) {
  // Runs without routes_guard: an exception of the service goes on to the server as it is instead
  // of becoming a 500 here. The other list routes do the same.
  routes_add(server, deps, "handle_ovix_list_friends", false,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               Json friends = co_await svc.list_friends(aid);
               co_return web::json(Json{{"friends", friends}});
             });

  // The message is optional and goes on as empty text when absent. The lambda given to
  // routes_guard captures by reference; that holds because this frame owns the strings and waits
  // for the task to end.
  routes_add(server, deps, "handle_ovix_add_friend", true, [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
    Json body = web::json_body(r);
    std::string account = routes_required(body, "account_id");
    std::string message = routes_text(body, "message");
    Json result = co_await routes_guard([&]() { return svc.add_friend(aid, account, message); });
    co_return web::ok(Json{{"result", result}});
  });

  // Takes request_id from the body; handle_ovix_accept_friend_request makes the same service call
  // with the id from the path.
  routes_add(server, deps, "handle_ovix_accept_friend", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               Json body = web::json_body(r);
               std::string id = routes_required(body, "request_id");
               Json result = co_await routes_guard([&]() { return svc.accept_friend_request(aid, id); });
               co_return web::ok(Json{{"result", result}});
             });

  routes_add(server, deps, "handle_ovix_list_friend_requests", false,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               Json req = co_await svc.list_friend_requests(aid);
               co_return web::ok(Json{{"requests", req}});
             });

  routes_add(server, deps, "handle_ovix_accept_friend_request", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               // A path value goes through neither routes_text nor routes_required, so the
               // stripping and the empty test are done here by hand.
               std::string id = platform::text::strip(r.param("request_id"));
               if (id.empty()) throw ClientError(400, "request_id is required");
               Json result = co_await routes_guard([&]() { return svc.accept_friend_request(aid, id); });
               co_return web::ok(Json{{"result", result}});
             });

  routes_add(server, deps, "handle_ovix_reject_friend_request", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               std::string id = platform::text::strip(r.param("request_id"));
               if (id.empty()) throw ClientError(400, "request_id is required");
               Json result = co_await routes_guard([&]() { return svc.reject_friend_request(aid, id); });
               co_return web::ok(Json{{"result", result}});
             });

  routes_add(server, deps, "handle_ovix_delete_friend", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               std::string id = r.param("friend_id");
               Json result = co_await routes_guard([&]() { return svc.delete_friend(aid, id); });
               co_return web::ok(Json{{"result", result}});
             });
}

// Chats, groups and rooms.
void install_ovix_chat_routes(web::APIServer& server, OvixRouteDeps& deps) {
  OvixRouteDeps* d = &deps;
  // `d` is captured because the history needs the memory hook. The lambda is no coroutine: it
  // hands over the task of routes_history, and `aid` is moved into that task's own frame.
  routes_add(server, deps, "handle_ovix_chat_history", false,
             [d](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               return routes_history(r, svc, std::move(aid), d);
             });

  routes_add(server, deps, "handle_ovix_list_groups", false,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               Json groups = co_await svc.list_groups(aid);
               co_return web::json(Json{{"groups", groups}});
             });

  routes_add(server, deps, "handle_ovix_send_group", true, [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
    Json body = web::json_body(r);
    std::string content = routes_required(body, "content");
    std::string group = r.param("group_id");
    // send_group_message yields a bool while routes_guard expects a Task<Json>, so a small
    // coroutine converts it. A message the service did not send therefore answers {"ok": false},
    // and only an exception becomes a 500.
    Json sent = co_await routes_guard([&]() -> Task<Json> {
      bool ok = co_await svc.send_group_message(aid, group, content);
      co_return Json(ok);
    });
    co_return web::json(Json{{"ok", sent}});
  });

  routes_add(server, deps, "handle_ovix_group_invite", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               Json body = web::json_body(r);
               std::string account = routes_required(body, "account_id");
               std::string group = r.param("group_id");
               Json result = co_await routes_guard([&]() { return svc.invite_group_member(aid, group, account); });
               co_return web::ok(Json{{"result", result}});
             });

  // Only invite_code is required; a missing display_name is passed on as empty text. The room's
  // fields end up beside "ok" and not under a key of their own.
  routes_add(server, deps, "handle_ovix_ephemeral_join", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               Json body = web::json_body(r);
               std::string code = routes_required(body, "invite_code");
               std::string name = routes_text(body, "display_name");
               Json room = co_await routes_guard([&]() { return svc.join_ephemeral_room(aid, code, name); });
               co_return web::json(routes_merge_ok(room));
             });

  routes_add(server, deps, "handle_ovix_agent_join", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               Json body = web::json_body(r);
               std::string code = routes_required(body, "invite_code");
               std::string name = routes_text(body, "display_name");
               Json room = co_await routes_guard([&]() { return svc.agent_join_room(aid, code, name); });
               co_return web::json(routes_merge_ok(room));
             });

  routes_add(server, deps, "handle_ovix_agent_chat", true,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               Json body = web::json_body(r);
               // Read as optional, so empty content is passed on to the service and not refused.
               // Left out, speak is true and wait_seconds is 60.
               std::string content = routes_text(body, "content");
               bool speak = web::bool_field(body, "speak", true);
               int wait = static_cast<int>(web::int_field(body, "wait_seconds", 60));
               Json answer = co_await routes_guard([&]() { return svc.agent_chat(aid, content, speak, wait); });
               co_return web::json(routes_merge_ok(answer));
             });
}

// An agent's owner, name, temporary identity and customer service.
void install_ovix_identity_routes(web::APIServer& server, OvixRouteDeps& deps) {
  routes_add(server, deps, "handle_ovix_get_owner", false,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               co_return web::ok(Json{{"owner_account_id", svc.get_owner(aid)}});
             });

  OvixRouteDeps* d = &deps;
  // Storing the owner is the main act and the friend request an extra. Once set_owner has
  // succeeded, trouble with the friend list or the request does not undo it: the answer keeps
  // "ok": true and carries the reason in friend_request_error.
  routes_add(server, deps, "handle_ovix_set_owner", true, [d](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
    Json body = web::json_body(r);
    // Another kind of value than text is no account: refused, never read as "clear the owner".
    std::string owner = platform::text::strip(web::given_text(body, "owner_account_id").value_or(""));
    // Comes after the body was read, so a malformed owner is refused before an account is made for
    // the agent.
    co_await routes_identity(d, svc, aid);
    co_await routes_guard([&]() { return svc.set_owner(aid, owner); });
    Json out = Json::object();
    out["ok"] = true;
    bool already = false, sent = false;
    std::string error;
    // An empty owner has nobody to befriend, so both flags stay false.
    if (!owner.empty()) {
      Json friends = Json::array();
      try {
        // If this throws, `friends` stays an empty array, nobody matches and the request is sent
        // anyway: an unavailable list does not hold it back.
        friends = co_await svc.list_friends(aid);
      } catch (...) {
        routes_log()->warn("Agent {}: friend list unavailable", aid);
      }
      // The friend's id is looked for under several spellings. One match is enough to skip the
      // request, and already_friends is then true.
      for (const auto& f : friends)
        if (ovix_first_text(f, {"friend_id", "accountId", "account_id", "id"}) == owner) already = true;
      if (!already) {
        try {
          co_await svc.add_friend(aid, owner, "I am your agent, automatically added you as a friend");
          sent = true;
        } catch (const std::exception& e) {
          routes_log()->warn("Friend request to owner {} failed: {}", owner, e.what());
          error = e.what();
        }
      }
    }
    out["already_friends"] = already;
    out["friend_request_sent"] = sent;
    if (!error.empty()) out["friend_request_error"] = error;
    co_return web::json(out);
  });

  // The account's name is a name of the agent: the one name rule judges it,
  // as it judges the agent's name on this service.
  routes_add(server, deps, "handle_ovix_rename", true, [d](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
    Json body = web::json_body(r);
    std::string name = routes_required(body, "name");
    // Declared outside the `if` so that the lock, once taken, is held to the end of the handler.
    // The judgement and the rename must happen under one hold; released in between, two requests
    // could both have the same name approved. Without a naming_lock the guard stays empty.
    platform::AsyncMutex::Guard naming;
    if (d->naming_lock) naming = co_await d->naming_lock->scoped_lock();
    if (d->name_refusal) {
      // Both references point into this frame, which waits for the offloaded check. A refusal ends
      // the handler before any account is made or renamed.
      auto judge = [d, &aid, &name] { return d->name_refusal(aid, name); };
      std::optional<std::string> refusal = co_await platform::offload(judge);
      if (refusal) throw ClientError(400, "name: " + *refusal);
    }
    // An agent without an account registers under the name it asked for.
    if (!svc.load_identity(aid)) co_await svc.get_or_create_identity(aid, name);
    // Also runs right after a registration under the same name, so both paths answer with what
    // rename_agent returns.
    Json out = co_await routes_guard([&]() { return svc.rename_agent(aid, name); });
    co_return web::json(out);
  });

  // A lookup, so no permission is asked. The number comes from the query string and a blank one is
  // refused.
  routes_add(server, deps, "handle_ovix_resolve_temp", false,
             [](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               std::string num = platform::text::strip(r.query_param("num").value_or(""));
               if (num.empty()) throw ClientError(400, "num is required");
               Json answer = co_await routes_guard([&]() { return svc.resolve_temp_number(aid, num); });
               co_return web::json(routes_merge_ok(answer));
             });

  routes_add(server, deps, "handle_ovix_generate_temp", true,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               // A status without a "connected" field counts as not online. The test comes first
               // so that the caller gets a 400 telling it to connect, not a failure of the
               // service.
               if (!svc.get_agent_status(aid).value("connected", false))
                 throw ClientError(400, "Agent is not online on Ovix, please connect first");
               Json answer = co_await routes_guard([&]() { return svc.generate_temp_number(aid); });
               co_return web::json(routes_merge_ok(answer));
             });

  routes_add(server, deps, "handle_ovix_set_customer_service", true,
             [d](Request& r, OvixService& svc, std::string aid) -> Task<Response> {
               // An empty body stands for {} and so means every default. Valid JSON that is no
               // object, such as [1], is refused like broken JSON.
               auto parsed = platform::json::parse(r.body.empty() ? "{}" : r.body);
               if (!parsed || !parsed->is_object()) throw ClientError(400, "Invalid JSON");
               const Json& body = *parsed;
               // Read whole before anything is made or stored: a switch given
               // as a word or a target given as a number answers 400 naming it.
               Json settings = Json::object();
               // Every setting is always filled in, so a field left out of the body reaches the
               // service as its default, not as "unchanged". {"enabled": true} alone sends mode
               // "open", an empty prompt, no tools and no transfer; callers must send the whole
               // set each time.
               settings["enabled"] = web::given_bool(body, "enabled").value_or(false);
               settings["mode"] = web::given_text(body, "mode").value_or("open");
               // Domains may come in two forms and keep the one they came in: ["a", "b"] stays a
               // list, "a, b" stays one text, and absent means empty text.
               if (auto it = body.find("domains"); it != body.end() && it->is_array())
                 settings["domains"] = *web::given_text_list(body, "domains");
               else
                 settings["domains"] = web::given_text(body, "domains").value_or("");
               settings["system_prompt"] = web::given_text(body, "system_prompt").value_or("");
               settings["enabled_tools"] = web::given_text_list(body, "enabled_tools").value_or(std::vector<std::string>{});
               settings["transfer_to_human"] = web::given_bool(body, "transfer_to_human").value_or(false);
               settings["transfer_target"] = web::given_text(body, "transfer_target").value_or("");
               // A failure to make the identity is let go here, because the store below reports
               // the outcome. An aborted operation is the exception: it is rethrown so that the
               // cancelled request stops instead of going on to store settings.
               try {
                 co_await routes_identity(d, svc, aid);
               } catch (const std::exception&) {
                 if (platform::is_operation_aborted(std::current_exception())) throw;
                 // Without an identity the settings are refused below.
               }
               // An empty result means there was no identity to attach the settings to, which
               // becomes the 404.
               auto stored = co_await svc.set_customer_service(aid, settings);
               if (!stored) throw ClientError(404, "Agent has no Ovix identity");
               co_return web::ok(Json{{"enabled", settings["enabled"]}, {"mode", settings["mode"]}});
             });

  routes_add(server, deps, "handle_ovix_get_customer_service", false,
             [](Request&, OvixService& svc, std::string aid) -> Task<Response> {
               // Reading creates nothing: an agent without identity has no settings.
               svc.load_identity(aid);
               auto cs = svc.loaded_customer_service(aid);
               // Two cases without settings: an identity that never had any answers {"enabled":
               // false}, and an agent with no identity answers 404.
               if (!cs) {
                 if (svc.get_identity(aid)) co_return web::json(Json{{"enabled", false}});
                 throw ClientError(404, "Agent has no Ovix identity");
               }
               co_return web::json(*cs);
             });
}

}  // namespace

// Only stores handlers; no hook is called and the service is not touched until a request arrives.
// The fields of `deps` may thus be filled in later, but before the first request.
void install_ovix_routes(web::APIServer& server, OvixRouteDeps& deps) {
  install_ovix_connection_routes(server, deps);
  install_ovix_friend_routes(server, deps);
  install_ovix_chat_routes(server, deps);
  install_ovix_identity_routes(server, deps);
}

}  // namespace corvane::ovix
