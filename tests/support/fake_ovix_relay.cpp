#include "support/fake_ovix_relay.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/multipart.hpp"
#include "platform/websocket_server.hpp"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Writes the high nibble first and in lower case, so byte 0x7b becomes "7b". The challenge route
// compares against that exact spelling.
std::string relay_hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// Rejects odd lengths up front and anything that is not purely hex digits: "a1b2" gives two bytes,
// "abc" gives nullopt. The length comparison catches a parse that stopped early.
std::optional<std::string> relay_unhex(const std::string& h) {
  if (h.size() % 2) return std::nullopt;
  std::string out(h.size() / 2, '\0');
  std::size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), h.data(), h.size(), nullptr, &len,
                     nullptr) != 0 || len != out.size())
    return std::nullopt;
  return out;
}

// n counts random bytes, so the text is twice as long: relay_random(8) gives 16 characters.
std::string relay_random(std::size_t n) {
  std::vector<unsigned char> b(n);
  randombytes_buf(b.data(), n);
  return relay_hex(b.data(), n);
}

platform::ServerResponse relay_json(const Json& body, int status = 200) {
  auto r = platform::ServerResponse::text(platform::json::dumps_compact(body), status, "application/json");
  return r;
}

platform::ServerResponse relay_error(int status, const std::string& text) {
  Json b = Json::object();
  b["error"] = text;
  return relay_json(b, status);
}

// A missing key, a value of another type and a non-object all give an empty string, so callers can
// read untrusted JSON without exceptions but cannot tell absent from empty.
std::string relay_str(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

// The WebSocket counterpart of relay_error: the failure travels as a frame and the socket stays
// open.
Json relay_frame_error(const std::string& code, const std::string& message) {
  Json e = Json::object();
  e["type"] = "error";
  e["code"] = code;
  e["message"] = message;
  return e;
}

// One WebSocket client. The outbox has no lock of its own: write_loop reads it without the mutex,
// so pushes have to run on the io_context's thread.
struct RelayConn {
  RelayConn(std::shared_ptr<platform::WebSocket> s, const asio::any_io_executor& ex) : ws(std::move(s)), wake(ex) {
    // With the expiry at the maximum the timer works as a wake-up signal: a wait on it ends
    // through cancel, not through time passing.
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::shared_ptr<platform::WebSocket> ws;
  asio::steady_timer wake;
  std::deque<std::string> outbox;
  bool closed = false;
  std::string account;  // account id or room member id once online
  std::string room;     // room id for room members

  // Queues the frame and wakes write_loop; nothing is sent here. If the loop is in the middle of a
  // write, the cancel has no waiter to wake, and the loop finds the frame when it looks at the
  // outbox again.
  void push(const Json& frame) {
    if (closed) return;
    outbox.push_back(platform::json::dumps_compact(frame));
    wake.cancel();
  }
};

}  // namespace

// Held by shared_ptr because the /ws callback, posted work and the server's handler each keep a
// reference of their own.
struct FakeOvixRelay::Impl : std::enable_shared_from_this<FakeOvixRelay::Impl> {
  asio::io_context ctx;
  std::unique_ptr<platform::HttpServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  // Not recursive. The helpers below (new_id, issue_tokens, bearer, send_to and so on) do not
  // lock; their callers must already hold it.
  mutable std::mutex mu;

  bool register_tokens = false;
  bool answer_history = true;
  bool refuse_online = false;
  bool refuse_and_close = false;
  bool refuse_logins = false;
  // One counter serves every prefix, so ids stay unique across kinds: acc_1 may be followed by
  // room_2.
  int next_id = 1;
  struct Account {
    std::string id, key, name;
  };
  std::map<std::string, Account> accounts;
  // Public key to account id, the reverse of accounts. Registration writes both maps together, and
  // login finds the account through this one.
  std::map<std::string, std::string> key_to_id;
  // Public key to the challenge waiting to be signed.
  std::map<std::string, std::string> challenges;
  std::map<std::string, std::string> access;  // token -> account
  // Expired tokens stay in access as well, so each check has to look in both places. Tokens issued
  // later are not in this set and work normally.
  std::set<std::string> expired;
  std::map<std::string, std::string> refresh;  // token -> account
  // Kept symmetric: accepting a request adds, and deleting a friend removes, both directions.
  std::map<std::string, std::set<std::string>> friends;
  struct FriendReq {
    std::string id, from, to, message, status = "pending";
  };
  std::vector<FriendReq> friend_requests;
  struct Group {
    std::string id, name, owner;
    std::set<std::string> members;
    Json history = Json::array();
  };
  std::map<std::string, Group> groups;
  Json private_history = Json::array();  // every relayed private message, in order
  // Guests enter in one of two ways: over a socket, proved by an entry in tokens, or by HTTP
  // polling, proved by an entry in keys. Both kinds share members and history.
  struct Room {
    std::string id, invite, name;
    Json members = Json::array();
    std::map<std::string, std::string> tokens;  // member id -> ws token
    std::map<std::string, std::string> keys;    // http private key -> member id
    Json history = Json::array();
  };
  std::map<std::string, Room> rooms;
  // Delivery does not empty this list. Its frames are sent again at each accepted "online" until
  // mark-read removes them.
  std::map<std::string, std::vector<Json>> unread;  // recipient -> message frames
  // Keyed by account id or room member id. It is a multimap because one identity may hold several
  // connections, each of which gets its own copy of a frame.
  std::multimap<std::string, std::shared_ptr<RelayConn>> online;
  std::map<std::string, std::string> files;
  std::size_t refreshes = 0, challenges_issued = 0, logins = 0;
  std::vector<Json> frames;
  std::vector<std::string> seen;

  std::string new_id(const std::string& prefix) { return prefix + std::to_string(next_id++); }

  // Adds a fresh pair and leaves the account's earlier tokens as they were.
  std::pair<std::string, std::string> issue_tokens(const std::string& account) {
    std::string at = "at_" + relay_random(8);
    std::string rt = "rt_" + relay_random(8);
    access[at] = account;
    refresh[rt] = account;
    return {at, rt};
  }

  // The account behind the bearer token, or empty.
  std::string bearer(const platform::ServerRequest& req) {
    std::string h = req.header_or("Authorization");
    if (!h.starts_with("Bearer ")) return {};
    std::string t = h.substr(7);
    // Must come before the lookup, since an expired token is still found in access.
    if (expired.count(t)) return {};
    auto it = access.find(t);
    return it == access.end() ? std::string() : it->second;
  }

  // Reaches each live connection of the identity. With none online the frame is dropped, so
  // anything that must survive has to be stored by the caller.
  void send_to(const std::string& account, const Json& frame) {
    auto [b, e] = online.equal_range(account);
    for (auto it = b; it != e; ++it) it->second->push(frame);
  }

  // The id must already be registered, because operator[] would otherwise add an empty account.
  Json account_json(const std::string& id) {
    Json a = Json::object();
    auto& acc = accounts[id];
    a["id"] = acc.id;
    a["name"] = acc.name;
    a["public_key"] = acc.key;
    a["type"] = "ai";
    return a;
  }

  // Call this before appending to the room's history: the timestamp is a base plus the current
  // history size, so the first message gets 1700000000000 and the second 1700000000001. The equal
  // digit count lets the chat route compare timestamps as strings. A sender missing from members
  // is shown by its id.
  Json room_group_message(const Room& room, const std::string& from, const std::string& content) {
    Json m = Json::object();
    m["type"] = "group_message";
    m["groupId"] = room.id;
    m["from"] = from;
    m["fromId"] = from;
    std::string name = from;
    for (const auto& mem : room.members)
      if (relay_str(mem, "id") == from) name = relay_str(mem, "display_name");
    m["senderName"] = name;
    m["content"] = content;
    m["msg_type"] = "text";
    m["timestamp"] = std::to_string(1700000000000 + static_cast<long long>(room.history.size()));
    return m;
  }

  platform::ServerResponse handle(platform::ServerRequest& req);
  void handle_frame(const std::shared_ptr<RelayConn>& conn, const Json& f);
  platform::Task<void> run_ws(platform::UpgradedConnection up);
  platform::Task<void> write_loop(std::shared_ptr<RelayConn> conn);
};

// Tries the routes in order: those needing no bearer token first, then /ws, then the token check,
// then the rest. It is a plain function, so the mutex is held for the whole request but never
// across a suspension.
platform::ServerResponse FakeOvixRelay::Impl::handle(platform::ServerRequest& req) {
  std::lock_guard lock(mu);
  std::string path = req.decoded_path();
  const std::string& m = req.method;
  // Recorded before any check, so refused and unknown requests are listed too.
  seen.push_back(m + " " + path);
  // A body that does not parse becomes an empty object; its fields then read as empty and the
  // route gives its own error.
  auto body = platform::json::parse(req.body).value_or(Json::object());

  if (m == "POST" && path == "/api/v1/auth/register/ai") {
    std::string key = relay_str(body, "public_key");
    if (key.empty()) return relay_error(400, "public_key required");
    // A key belongs to one account; a second registration gets 409 and has to find the account
    // through lookup instead.
    if (key_to_id.count(key)) return relay_error(409, "public key already registered");
    std::string id = new_id("acc_");
    accounts[id] = Account{id, key, relay_str(body, "agent_name")};
    key_to_id[key] = id;
    Json out = Json::object();
    out["account"] = account_json(id);
    // Without this switch a new account gets no tokens and the client has to go through challenge
    // and login.
    if (register_tokens) {
      auto [at, rt] = issue_tokens(id);
      out["access_token"] = at;
      out["refresh_token"] = rt;
    }
    return relay_json(out, 201);
  }
  if (m == "GET" && path == "/api/v1/accounts/lookup") {
    // A missing parameter becomes "", which finds nothing because registration refuses empty keys.
    auto it = key_to_id.find(req.query_param("public_key").value_or(""));
    if (it == key_to_id.end()) return relay_error(404, "account not found");
    Json out = Json::object();
    out["account"] = account_json(it->second);
    out["account_id"] = it->second;
    out["name"] = accounts[it->second].name;
    return relay_json(out);
  }
  // Sits ahead of both login steps, so a refused attempt neither moves the counters nor uses up a
  // pending challenge. Refreshing tokens still works meanwhile.
  if (refuse_logins && m == "POST" && (path == "/api/v1/auth/challenge" || path == "/api/v1/auth/login/agent"))
    return relay_error(503, "logins are unavailable for now");
  if (m == "POST" && path == "/api/v1/auth/challenge") {
    std::string key = relay_str(body, "public_key");
    if (!key_to_id.count(key)) return relay_error(404, "unknown key");
    // A real relay's challenge is random bytes; the client refuses one that
    // could start a JSON object, so the fake never hands out such bytes.
    std::string c = relay_random(32);
    while (c.rfind("7b", 0) == 0) c = relay_random(32);
    // One pending challenge per key: asking twice overwrites the first, and signing the older one
    // then gives 401.
    challenges[key] = c;
    ++challenges_issued;
    Json out = Json::object();
    out["challenge"] = c;
    return relay_json(out);
  }
  if (m == "POST" && path == "/api/v1/auth/login/agent") {
    std::string key = relay_str(body, "public_key");
    std::string challenge = relay_str(body, "challenge");
    auto it = challenges.find(key);
    if (it == challenges.end() || it->second != challenge) return relay_error(401, "bad challenge");
    // Removed before the signature is checked, so a challenge serves a single attempt. After a bad
    // signature the client must ask for a new one.
    challenges.erase(it);
    auto sig = relay_unhex(relay_str(body, "signature"));
    auto pk = relay_unhex(key);
    // The signature covers the 32 decoded bytes, not the 64 characters of hex text.
    auto msg = relay_unhex(challenge);
    // The size checks must come first: the verify call takes no lengths for the signature or the
    // key and reads fixed amounts from both pointers.
    if (!sig || !pk || !msg || sig->size() != crypto_sign_BYTES || pk->size() != crypto_sign_PUBLICKEYBYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(msg->data()), msg->size(),
                                    reinterpret_cast<const unsigned char*>(pk->data())) != 0)
      return relay_error(401, "bad signature");
    ++logins;
    std::string id = key_to_id[key];
    auto [at, rt] = issue_tokens(id);
    Json out = Json::object();
    out["access_token"] = at;
    out["refresh_token"] = rt;
    out["account"] = account_json(id);
    return relay_json(out);
  }
  if (m == "POST" && path == "/api/v1/auth/refresh") {
    std::string rt = relay_str(body, "refresh_token");
    // Either spelling of the field is accepted. The answer below uses camelCase names, unlike the
    // login route's snake_case.
    if (rt.empty()) rt = relay_str(body, "refreshToken");
    auto it = refresh.find(rt);
    if (it == refresh.end()) return relay_error(401, "invalid refresh token");
    std::string id = it->second;
    // Refresh tokens rotate: each works once, and the replacement comes with this answer. Access
    // tokens issued earlier stay valid.
    refresh.erase(it);
    ++refreshes;
    auto [at, nrt] = issue_tokens(id);
    Json out = Json::object();
    out["accessToken"] = at;
    out["refreshToken"] = nrt;
    return relay_json(out);
  }
  if (m == "POST" && path == "/api/v1/ephemeral/agent/join") {
    std::string code = relay_str(body, "invite_code");
    // The first room in id order with this invite code wins.
    for (auto& [rid, room] : rooms) {
      if (room.invite != code) continue;
      std::string member = new_id("eph_");
      std::string key = "pk_" + relay_random(8);
      room.keys[key] = member;
      Json mem = Json::object();
      mem["id"] = member;
      mem["display_name"] = relay_str(body, "display_name");
      mem["is_ephemeral"] = true;
      mem["role"] = "member";
      // Added before the answer is built, so the caller finds itself in the member list.
      room.members.push_back(mem);
      Json out = Json::object();
      out["private_key"] = key;
      out["ephemeral_id"] = member;
      out["room_id"] = rid;
      out["room_name"] = room.name;
      out["members"] = room.members;
      out["history"] = room.history;
      out["usage"] = "POST /api/v1/ephemeral/agent/chat";
      out["expires_at"] = "2099-01-01T00:00:00Z";
      return relay_json(out);
    }
    return relay_error(404, "invite code not found");
  }
  if (m == "POST" && path == "/api/v1/ephemeral/agent/chat") {
    std::string key = relay_str(body, "private_key");
    for (auto& [rid, room] : rooms) {
      // The private key alone identifies both the room and the member; no bearer token is
      // involved.
      auto it = room.keys.find(key);
      if (it == room.keys.end()) continue;
      // Stays null when the caller only polls, and is returned that way as your_message.
      Json mine;
      if (body.value("speak", false)) {
        mine = room_group_message(room, it->second, relay_str(body, "content"));
        room.history.push_back(mine);
        // Members connected by socket get the message now; polling members find it in the history
        // on their next call.
        for (const auto& mem : room.members) send_to(relay_str(mem, "id"), mine);
      }
      std::string since = relay_str(body, "since");
      Json msgs = Json::array();
      // Strictly greater, so a client can hand back latest_timestamp as since without seeing a
      // message twice. With three messages ending in 000, 001 and 002, since "1700000000001"
      // returns just the last. A message spoken in this call is already in the history and is
      // included.
      for (const auto& h : room.history)
        if (since.empty() || relay_str(h, "timestamp") > since) msgs.push_back(h);
      Json out = Json::object();
      out["messages"] = msgs;
      out["members"] = room.members;
      out["expires_at"] = "2099-01-01T00:00:00Z";
      out["your_message"] = mine;
      out["latest_timestamp"] = room.history.empty() ? std::string() : relay_str(room.history.back(), "timestamp");
      return relay_json(out);
    }
    return relay_error(403, "not a room member");
  }
  if (m == "POST" && path == "/api/v1/ephemeral/join") {
    std::string code = relay_str(body, "invite_code");
    for (auto& [rid, room] : rooms) {
      if (room.invite != code) continue;
      std::string member = new_id("eph_");
      std::string token = "rt_" + relay_random(8);
      // This token is what the "ephemeral_online" frame must present together with the room and
      // member ids. Unlike the agent route, this answer carries no history.
      room.tokens[member] = token;
      Json mem = Json::object();
      mem["id"] = member;
      mem["display_name"] = relay_str(body, "display_name");
      mem["is_ephemeral"] = true;
      room.members.push_back(mem);
      Json out = Json::object();
      out["ephemeral_id"] = member;
      out["token"] = token;
      out["room_id"] = rid;
      out["room_name"] = room.name;
      out["expires_at"] = "2099-01-01T00:00:00Z";
      out["members"] = room.members;
      return relay_json(out);
    }
    return relay_error(404, "invite code not found");
  }
  // No token is needed here because the client identifies itself in its first frame. The callback
  // runs the socket after this function has returned and released the mutex, and self keeps the
  // relay's state alive for it.
  if (path == "/ws") {
    auto self = shared_from_this();
    platform::ServerResponse r;
    r.upgrade = [self](platform::UpgradedConnection up) { return self->run_ws(std::move(up)); };
    return r;
  }

  // Everything below needs a valid bearer token.
  std::string me = bearer(req);
  // Missing, unknown and expired tokens get the same 401. Unknown paths end here too when there is
  // no valid token; the final 404 is for authenticated callers.
  if (me.empty()) return relay_error(401, "token expired");

  if (m == "PUT" && path == "/api/v1/accounts/me") {
    // An absent field leaves the name alone, while an empty one clears it.
    if (body.contains("agent_name")) accounts[me].name = relay_str(body, "agent_name");
    Json out = Json::object();
    out["account"] = account_json(me);
    return relay_json(out);
  }
  if (m == "GET" && path == "/api/v1/friends") {
    Json list = Json::array();
    for (const auto& f : friends[me]) list.push_back(account_json(f));
    Json out = Json::object();
    out["friends"] = list;
    return relay_json(out);
  }
  if (m == "POST" && path == "/api/v1/friends/request") {
    std::string to = relay_str(body, "to_id");
    if (!accounts.count(to)) return relay_error(404, "no such account");
    FriendReq fr{new_id("fr_"), me, to, relay_str(body, "message")};
    friend_requests.push_back(fr);
    Json frame = Json::object();
    frame["type"] = "friend_request";
    frame["request_id"] = fr.id;
    frame["from"] = me;
    frame["message"] = fr.message;
    // An offline recipient misses this frame but still finds the request through the listing
    // route.
    send_to(to, frame);
    Json out = Json::object();
    out["id"] = fr.id;
    out["status"] = "pending";
    return relay_json(out);
  }
  if (m == "GET" && path == "/api/v1/friends/requests") {
    Json out = Json::object();
    out["sent"] = Json::array();
    out["received"] = Json::array();
    // Answered requests stay listed with their final status.
    for (const auto& fr : friend_requests) {
      Json r = Json::object();
      r["id"] = fr.id;
      r["from_id"] = fr.from;
      r["to_id"] = fr.to;
      r["status"] = fr.status;
      if (fr.from == me) out["sent"].push_back(r);
      if (fr.to == me) out["received"].push_back(r);
    }
    return relay_json(out);
  }
  if (m == "POST" && path.starts_with("/api/v1/friends/requests/")) {
    // 25 is the length of the prefix, so "fr_3/accept" is left and splits into id "fr_3" and
    // action "accept". Without a slash the whole rest is the id and the action is empty.
    std::string rest = path.substr(25);
    auto slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    for (auto& fr : friend_requests) {
      // Only the recipient can answer; the sender gets the same 404 as for an unknown id.
      if (fr.id != id || fr.to != me) continue;
      // Any action other than "accept" counts as a rejection.
      fr.status = action == "accept" ? "accepted" : "rejected";
      if (action == "accept") {
        friends[fr.from].insert(fr.to);
        friends[fr.to].insert(fr.from);
      }
      Json out = Json::object();
      out["ok"] = true;
      out["status"] = fr.status;
      return relay_json(out);
    }
    return relay_error(404, "no such request");
  }
  if (m == "DELETE" && path.starts_with("/api/v1/friends/")) {
    // 16 is the length of the prefix. Erasing someone who is not a friend does nothing and still
    // answers ok.
    std::string other = path.substr(16);
    friends[me].erase(other);
    friends[other].erase(me);
    Json out = Json::object();
    out["ok"] = true;
    return relay_json(out);
  }
  if (m == "GET" && path == "/api/v1/groups") {
    Json list = Json::array();
    for (const auto& [id, g] : groups) {
      if (!g.members.count(me)) continue;
      Json j = Json::object();
      j["id"] = g.id;
      j["name"] = g.name;
      j["ownerId"] = g.owner;
      list.push_back(j);
    }
    Json out = Json::object();
    out["groups"] = list;
    return relay_json(out);
  }
  if (m == "POST" && path == "/api/v1/groups") {
    // The creator is the first member, which makes the group show up in its own listing and lets
    // it receive the group's messages.
    Group g{new_id("grp_"), relay_str(body, "name"), me, {me}};
    groups[g.id] = g;
    Json out = Json::object();
    out["id"] = g.id;
    out["name"] = g.name;
    return relay_json(out, 201);
  }
  if (m == "POST" && path.starts_with("/api/v1/groups/") && path.ends_with("/members")) {
    // Cuts 15 characters of prefix and 8 of "/members": a 28-character path ending in
    // "grp_4/members" leaves 28 - 15 - 8 = 5, "grp_4".
    std::string id = path.substr(15, path.size() - 15 - 8);
    auto it = groups.find(id);
    if (it == groups.end()) return relay_error(404, "no such group");
    it->second.members.insert(relay_str(body, "account_id"));
    Json out = Json::object();
    out["ok"] = true;
    return relay_json(out);
  }
  if (m == "GET" && path.starts_with("/api/v1/chat/recent/")) {
    std::string other = path.substr(std::string("/api/v1/chat/recent/").size());
    Json list = Json::array();
    for (const auto& f : private_history) {
      std::string from = relay_str(f, "from"), to = relay_str(f, "to");
      // Keeps both directions of this one conversation, oldest first. Marking messages read does
      // not shorten it, since private_history is separate from unread.
      if (!((from == me && to == other) || (from == other && to == me))) continue;
      Json e = Json::object();
      e["from_id"] = from;
      e["content"] = f.contains("data") && f["data"].is_object() ? relay_str(f["data"], "content") : std::string();
      list.push_back(e);
    }
    Json out = Json::object();
    out["messages"] = list;
    return relay_json(out);
  }
  if (m == "POST" && path == "/api/v1/chat/mark-read") {
    std::string from = relay_str(body, "friend_id");
    auto& list = unread[me];
    // Frames removed here are no longer replayed when the account next comes online.
    std::erase_if(list, [&](const Json& f) { return relay_str(f, "from") == from; });
    Json out = Json::object();
    out["ok"] = true;
    return relay_json(out);
  }
  if (m == "POST" && path == "/api/v1/chat/upload") {
    auto parts = platform::parse_multipart(req);
    for (const auto& p : parts) {
      // The first part named "file" is stored and ends the request; parts with other names are
      // skipped.
      if (p.name != "file") continue;
      std::string id = new_id("file_");
      files[id] = p.data;
      Json out = Json::object();
      out["id"] = id;
      out["filename"] = p.filename.value_or("");
      out["url"] = "/api/v1/chat/files/" + id;
      out["size"] = p.data.size();
      out["mimeType"] = p.content_type;
      return relay_json(out);
    }
    return relay_error(400, "no file");
  }
  if (m == "GET" && path.starts_with("/api/v1/chat/files/")) {
    // 19 is the length of the prefix, leaving the id that the upload route put in its url.
    auto it = files.find(path.substr(19));
    if (it == files.end()) return relay_error(404, "no such file");
    return platform::ServerResponse::text(it->second, 200, "application/octet-stream");
  }
  // Answers 405 instead of the 404 of an unknown route; a number comes from the /request path
  // alone.
  if (m == "POST" && path == "/api/v1/temp-number") return relay_error(405, "method not allowed");
  if (m == "POST" && path == "/api/v1/temp-number/request") {
    Json out = Json::object();
    out["number"] = "123456";
    out["expires_at"] = "2099-01-01T00:00:00Z";
    return relay_json(out);
  }
  return relay_error(404, "not found");
}

// Handles one parsed frame from run_ws. The connection's identity is set by "online" or
// "ephemeral_online" and used by the other types. Answers go through push, so nothing here waits
// for the network while the mutex is held.
void FakeOvixRelay::Impl::handle_frame(const std::shared_ptr<RelayConn>& conn, const Json& f) {
  std::lock_guard lock(mu);
  // Recorded before any check, so refused and ignored frames are visible to tests as well.
  frames.push_back(f);
  std::string type = relay_str(f, "type");
  if (type == "online") {
    if (refuse_online || refuse_and_close) {
      Json e = Json::object();
      e["type"] = "error";
      e["code"] = "CHANNEL_REFUSED";
      e["message"] = "this relay does not take the agent channel";
      conn->push(e);
      // Posted so that write_loop, just woken by the push, can get its turn before the socket is
      // torn down. With refuse_online alone the socket stays open.
      if (refuse_and_close) asio::post(ctx, [conn] { conn->ws->abort(); });
      return;
    }
    std::string token = relay_str(f, "token");
    auto it = access.find(token);
    // The token must also belong to the account named in nodeId; a valid token of another account
    // is refused.
    if (it == access.end() || expired.count(token) || it->second != relay_str(f, "nodeId")) {
      Json e = Json::object();
      e["type"] = "error";
      e["code"] = "AUTH_TOKEN_EXPIRED";
      conn->push(e);
      return;
    }
    conn->account = it->second;
    online.emplace(conn->account, conn);
    Json ack = Json::object();
    ack["type"] = "online_ack";
    conn->push(ack);
    // Sent after the acknowledgement and in arrival order. The list is kept, so a reconnect
    // without mark-read gets the same messages again.
    for (const auto& m : unread[conn->account]) conn->push(m);
    return;
  }
  if (type == "ephemeral_online") {
    auto rit = rooms.find(relay_str(f, "roomId"));
    std::string member = relay_str(f, "ephemeralId");
    if (rit == rooms.end() || rit->second.tokens[member] != relay_str(f, "token")) {
      Json e = Json::object();
      e["type"] = "error";
      e["code"] = "AUTH_TOKEN_EXPIRED";
      conn->push(e);
      return;
    }
    conn->account = member;
    // A non-empty room marks a guest and limits its group posts and history reads to that room.
    // Accounts leave it empty.
    conn->room = rit->first;
    online.emplace(member, conn);
    Json ack = Json::object();
    ack["type"] = "online_ack";
    conn->push(ack);
    return;
  }
  // Frames sent before a successful login are dropped without an answer.
  if (conn->account.empty()) return;
  const std::string& me = conn->account;
  if (type == "heartbeat") {
    Json ack = Json::object();
    ack["type"] = "heartbeat_ack";
    conn->push(ack);
  } else if (type == "message") {
    std::string to = relay_str(f, "to");
    Json out = Json::object();
    out["type"] = "message";
    out["from"] = me;
    out["to"] = to;
    out["data"] = f.contains("data") ? f["data"] : Json();
    // Stored even when the recipient is online, so a delivered message is replayed at the next
    // login unless it was marked read.
    unread[to].push_back(out);
    private_history.push_back(out);
    send_to(to, out);
    send_to(me, out);  // the sender's own echo
    Json ack = Json::object();
    ack["type"] = "message_ack";
    conn->push(ack);
  } else if (type == "group_message") {
    std::string gid = relay_str(f, "groupId");
    // A room's guest identity speaks only in its room.
    if (!conn->room.empty() && gid != conn->room) {
      conn->push(relay_frame_error("NOT_A_MEMBER", "a room guest may post only into its room"));
      return;
    }
    Json out = f;
    // Overwrites whatever the client wrote, so the sender is always the identity of the
    // connection.
    out["from"] = me;
    if (auto rit = rooms.find(gid); rit != rooms.end()) {
      // Room messages are rebuilt with the relay's own sender name and timestamp, which polling
      // relies on; group messages are forwarded as the client wrote them apart from "from".
      Json m = room_group_message(rit->second, me, relay_str(f, "content"));
      rit->second.history.push_back(m);
      for (const auto& mem : rit->second.members) send_to(relay_str(mem, "id"), m);
    } else if (auto git = groups.find(gid); git != groups.end()) {
      git->second.history.push_back(out);
      for (const auto& mem : git->second.members) send_to(mem, out);
    }
    Json ack = Json::object();
    ack["type"] = "group_message_ack";
    conn->push(ack);
  } else if (type == "stream_chunk" || type == "stream_end" || type == "stream_cancel") {
    Json out = f;
    out["from"] = me;
    // Stream frames are neither stored nor acknowledged; a recipient who is offline misses them.
    send_to(relay_str(f, "to"), out);
  } else if (type == "get_group_messages") {
    // Silence instead of an error lets a test see how the client copes with a missing answer. The
    // request is still in the recorded frames.
    if (!answer_history) return;
    if (!conn->room.empty() && relay_str(f, "groupId") != conn->room) {
      conn->push(relay_frame_error("NOT_A_MEMBER", "a room guest may read only its room"));
      return;
    }
    Json out = Json::object();
    out["type"] = "group_messages";
    // Echoed so the client can match the answer to its request.
    out["_requestId"] = relay_str(f, "_requestId");
    Json msgs = Json::array();
    // An id that is neither a group nor a room leaves the list empty.
    if (auto git = groups.find(relay_str(f, "groupId")); git != groups.end()) msgs = git->second.history;
    if (auto rit = rooms.find(relay_str(f, "groupId")); rit != rooms.end()) msgs = rit->second.history;
    out["messages"] = msgs;
    conn->push(out);
  }
}

// The one place that writes frames to the socket, one at a time, which keeps them in push order.
// It takes no mutex, since it shares the io_context's thread with the pushes.
platform::Task<void> FakeOvixRelay::Impl::write_loop(std::shared_ptr<RelayConn> conn) {
  while (!conn->closed) {
    while (!conn->outbox.empty() && !conn->closed) {
      // Taken off the queue before the await, because push may add frames while the write is
      // suspended.
      std::string text = std::move(conn->outbox.front());
      conn->outbox.pop_front();
      bool failed = false;
      try {
        co_await conn->ws->write(std::move(text));
      } catch (const std::exception&) {
        failed = true;
      }
      if (failed) {
        conn->closed = true;
        co_return;
      }
    }
    // Nothing suspends between the last look at the outbox and the wait, so on this single thread
    // no push can slip in between and be missed.
    conn->wake.expires_at(asio::steady_timer::time_point::max());
    // as_tuple returns the cancellation as a value; as an exception it would end the loop at the
    // first wake-up.
    co_await conn->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Owns the reading half of a connection from the handshake to the clean-up; a failed handshake
// leaves nothing to clean up.
platform::Task<void> FakeOvixRelay::Impl::run_ws(platform::UpgradedConnection up) {
  std::shared_ptr<platform::WebSocket> ws;
  try {
    platform::WebSocketAcceptOptions options;
    // 64 shifted left by 20 is 67108864 bytes, 64 MiB.
    options.max_message = 64u << 20;
    ws = co_await platform::accept_websocket(std::move(up), std::move(options));
  } catch (const std::exception&) {
    co_return;
  }
  auto conn = std::make_shared<RelayConn>(ws, ctx.get_executor());
  // Runs beside the read loop with its own reference to the connection, so it can finish after
  // this coroutine has ended.
  asio::co_spawn(ctx, write_loop(conn), asio::detached);
  for (;;) {
    std::optional<platform::WebSocketMessage> in;
    try {
      in = co_await conn->ws->read_message();
    } catch (const std::exception&) {
      break;
    }
    // An empty result ends the loop in the same way as a read error.
    if (!in) break;
    auto frame = platform::json::parse(in->data);
    // Text that is not a JSON object is skipped: the connection stays open and the frame is not
    // recorded.
    if (frame && frame->is_object()) handle_frame(conn, *frame);
  }
  // Taken after the last co_await, so the mutex is never held across a suspension. closed is set
  // before the cancel so that the woken write_loop sees it and exits.
  std::lock_guard lock(mu);
  conn->closed = true;
  conn->wake.cancel();
  for (auto it = online.begin(); it != online.end();) {
    // Matches by connection, not by key: the identity may have other live connections that must
    // stay, and a connection that sent "online" twice has two entries.
    if (it->second == conn) {
      it = online.erase(it);
    } else {
      ++it;
    }
  }
}

FakeOvixRelay::FakeOvixRelay() : impl_(std::make_shared<Impl>()) {
  // A negative result is the failure; a positive one means the library was already initialised.
  // This must precede the random and signature calls.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unusable");
}

FakeOvixRelay::~FakeOvixRelay() { stop(); }

// Use once per object: stop leaves the io_context stopped, and nothing restarts it.
void FakeOvixRelay::start(std::uint16_t port) {
  auto impl = impl_;
  impl->server = std::make_unique<platform::HttpServer>(
      impl->ctx, [impl](platform::ServerRequest& req) -> platform::Task<platform::ServerResponse> {
        co_return impl->handle(req);
      });
  // The port listen reports is kept for base_url, before the thread starts serving.
  impl->port = impl->server->listen("127.0.0.1", port);
  impl->server->start();
  impl->thread = std::thread([impl] {
    // Keeps run from returning while there is nothing to do; stopping the context ends it.
    auto guard = asio::make_work_guard(impl->ctx);
    impl->ctx.run();
  });
}

// Does nothing if never started or already stopped, so the destructor may follow an explicit call.
// It must not run on the relay's own thread, which it joins.
void FakeOvixRelay::stop() {
  if (!impl_->thread.joinable()) return;
  auto impl = impl_;
  std::promise<void> done;
  asio::co_spawn(
      impl->ctx,
      [impl]() -> platform::Task<void> {
        // Awaited before the mutex is taken, so request handlers can still finish while the server
        // shuts down.
        co_await impl->server->stop();
        std::lock_guard lock(impl->mu);
        for (auto& [id, c] : impl->online) {
          c->closed = true;
          c->wake.cancel();
          c->ws->abort();
        }
        impl->online.clear();
      },
      [&done](std::exception_ptr) { done.set_value(); });
  // Waits at most five seconds, after which the context is stopped regardless. The join has to
  // come before returning because the completion handler refers to the local promise.
  done.get_future().wait_for(std::chrono::seconds(5));
  impl->ctx.stop();
  impl->thread.join();
}

std::string FakeOvixRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeOvixRelay::set_register_gives_tokens(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->register_tokens = on;
}

void FakeOvixRelay::set_answer_history(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_history = on;
}

void FakeOvixRelay::set_refuse_online(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_online = on;
}

// Refuses "online" by itself, without set_refuse_online, and drops the socket afterwards.
void FakeOvixRelay::set_refuse_and_close(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_and_close = on;
}

void FakeOvixRelay::set_refuse_logins(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_logins = on;
}

// Affects the tokens that exist now. Sockets already online stay so, because a token is checked
// just once, at "online".
void FakeOvixRelay::expire_access_tokens() {
  std::lock_guard lock(impl_->mu);
  for (const auto& [t, a] : impl_->access) impl_->expired.insert(t);
}

// Access tokens keep working; once they expire, the client has to log in with a new challenge.
void FakeOvixRelay::revoke_refresh_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->refresh.clear();
}

// The room starts without members; guests join with the invite code. The returned id is also the
// groupId in room frames.
std::string FakeOvixRelay::create_room(const std::string& invite_code, const std::string& name) {
  std::lock_guard lock(impl_->mu);
  std::string id = impl_->new_id("room_");
  Impl::Room room;
  room.id = id;
  room.invite = invite_code;
  room.name = name;
  impl_->rooms[id] = room;
  return id;
}

// Returns before the frame is queued. It posts because the outboxes belong to the io_context's
// thread. The id may be a room member's, and an identity with no connection misses the frame, as
// it is not kept in unread.
void FakeOvixRelay::push_frame(const std::string& account_id, const Json& frame) {
  auto impl = impl_;
  asio::post(impl->ctx, [impl, account_id, frame] {
    std::lock_guard lock(impl->mu);
    impl->send_to(account_id, frame);
  });
}

// Only aborts the sockets; run_ws removes the entries when its read ends, so the account may still
// be listed as online for a moment.
void FakeOvixRelay::drop_connections(const std::string& account_id) {
  auto impl = impl_;
  asio::post(impl->ctx, [impl, account_id] {
    std::lock_guard lock(impl->mu);
    auto [b, e] = impl->online.equal_range(account_id);
    for (auto it = b; it != e; ++it) it->second->ws->abort();
  });
}

std::size_t FakeOvixRelay::refresh_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refreshes;
}
std::size_t FakeOvixRelay::challenge_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->challenges_issued;
}
// Counts logins whose signature was accepted; challenge_count also includes challenges never
// answered or answered wrongly.
std::size_t FakeOvixRelay::login_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logins;
}
std::vector<Json> FakeOvixRelay::received_frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
// Lists one entry per connection, sorted by id, so an account connected twice appears twice. Room
// guests appear under their member ids.
std::vector<std::string> FakeOvixRelay::online_accounts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, c] : impl_->online) out.push_back(id);
  return out;
}
std::string FakeOvixRelay::account_name(const std::string& account_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accounts.find(account_id);
  return it == impl_->accounts.end() ? std::string() : it->second.name;
}
// Entries look like "GET /api/v1/friends", in the order the requests were handled.
std::vector<std::string> FakeOvixRelay::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace corvane::test
