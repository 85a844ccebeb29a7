// The program keeps its word, end to end: every way a text is accepted (the
// plain and streamed chat, inject "continue" and "queue", interrupt, group
// messages, private messages between agents, chat-platform messages and
// injects), in every phase the turn it meets can be in (idle, waiting for a
// lock, in a model call, in a tool call, in its last model call). Each text
// the program accepts reaches a model request and is stored with its answer;
// otherwise the acceptance answer was an error. And a conversation cleared
// while a reply runs stays cleared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "chatbot/fake_telegram.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "program_support.hpp"
#include "scripted_model.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "word_model.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::test::WordModel;

// The program with a Telegram bot on a local Bot API stand-in, two agents
// that run commands on this machine, and a model that tells its requests
// apart by their newest user message.
class AcceptedTexts : public corvane::test::WebProgramTest {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    fs::create_directories(tmp_ / ".corvane");
    fs::create_directories(gates());
    Json users = Json::array();
    for (int u = 40; u < 50; ++u) users.push_back(std::to_string(u));
    // Two models of the library on the same fake server, told apart by name:
    // an agent's own model and its backup.
    auto entry = [this](const char* id) {
      return Json{{"id", id},        {"name", id},        {"provider", "openai"}, {"model", std::string(id) + "-model"},
                  {"api_key", "k"},  {"base_url", model.server.openai_base_url()}, {"is_global_fallback", false}};
    };
    platform::fs::write_private_file(
        tmp_ / ".corvane" / "config.json",
        Json{{"chat_platforms", Json::array({telegram.platform_entry(users)})},
             {"models_library", Json::array({entry("primary"), entry("backup")})}}
            .dump());
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
    start(model.server);
    ASSERT_TRUE(eventually([&] { return !telegram.server.requests_to("/bot" + telegram.token() + "/getUpdates").empty(); }))
        << output();
    worker = make_agent("Worker");
    helper = make_agent("Helper");
    for (const auto& agent : {worker, helper}) {
      auto r = call_api("PUT", "/api/permissions/" + agent, corvane::test::rights(true));
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }

  // Every call may wait as long as a turn takes.
  platform::HttpResponse call_api(const std::string& method, const std::string& path, const Json& body,
                                  std::chrono::milliseconds timeout = 120s) const {
    return WebProgramTest::call_api(method, path, body, timeout);
  }
  std::future<platform::HttpResponse> in_background(std::string method, std::string path, Json body) {
    return std::async(std::launch::async, [this, method, path, body] { return call_api(method, path, body); });
  }

  std::string make_agent(const std::string& name, const std::string& mode = "local", const Json& more = Json::object()) {
    Json body = Json{{"name", name}, {"execution_mode", mode}};
    for (const auto& [k, v] : more.items()) body[k] = v;
    auto r = call_api("POST", "/api/agents", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body).value("path", "");
  }

  // Turns waiting for an agent's execution lock now.
  std::size_t lock_waiters() const {
    auto r = call_api("GET", "/api/execution-lock", Json(), 10s);
    return Json::parse(r.body, nullptr, false).value("waiters", std::size_t{0});
  }

  // A streamed chat request read off a plain socket up to the frame holding
  // `until` (the client then hangs up); its status and the bytes read.
  platform::HttpResponse open_stream(const Json& body, const std::string& until) const {
    platform::HttpResponse out;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return out;
    }
    const std::string text = body.dump();
    std::string token = platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or("");
    std::string req = "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Authorization: Bearer " + std::string(platform::text::strip(token)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\n\r\n" + text;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // a safety net only
    while (raw.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (auto sp = raw.find(' '); sp != std::string::npos) out.status = std::atoi(raw.c_str() + sp + 1);
    out.body = raw;
    return out;
  }

  fs::path gates() const { return tmp_ / "gates"; }
  fs::path data() const { return tmp_ / ".corvane" / "data"; }

  // A command that runs until the test opens its gate.
  Json gated_command(const std::string& gate) const {
    const std::string at = (gates() / gate).string();
    return Json{{"command", "touch '" + at + ".started'; while [ ! -e '" + at + ".go' ]; do sleep 0.05; done; echo passed"}};
  }
  bool command_started(const std::string& gate) const { return fs::exists(gates() / (gate + ".started")); }
  void open_gate(const std::string& gate) const { platform::fs::write_private_file(gates() / (gate + ".go"), "go"); }

  // A session's stored rows, oldest first, as (role, content).
  std::vector<std::pair<std::string, std::string>> rows(const std::string& sid) const {
    std::vector<std::pair<std::string, std::string>> out;
    SQLite::Database db((data() / "memory.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT role, content FROM session_messages WHERE session_id = ? ORDER BY created_at, rowid");
    q.bind(1, sid);
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return out;
  }
  // A row of the user holding `text`, and after it an answer that shows its model saw `text`.
  bool stored_with_answer(const std::vector<std::pair<std::string, std::string>>& stored, const std::string& user_role,
                          const std::string& answer_role, const std::string& text) const {
    bool asked = false;
    for (const auto& [role, content] : stored) {
      if (!asked && role == user_role && content.find(text) != std::string::npos) asked = true;
      else if (asked && role == answer_role && content.starts_with("heard:") && content.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  // The rows of an agent's reminder sessions, oldest first.
  std::vector<std::pair<std::string, std::string>> reminder_rows(const std::string& agent) const {
    std::vector<std::pair<std::string, std::string>> out;
    SQLite::Database db((data() / "memory.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db,
                        "SELECT role, content FROM session_messages WHERE session_id LIKE ? ORDER BY created_at, rowid");
    q.bind(1, "reminder_" + agent + "_%");
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return out;
  }
  std::vector<std::pair<std::string, std::string>> group_rows(const std::string& gid) const {
    std::vector<std::pair<std::string, std::string>> out;
    SQLite::Database db((data() / "groups" / "messages.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT sender, content FROM group_messages WHERE group_id = ? ORDER BY timestamp, rowid");
    q.bind(1, gid);
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return out;
  }
  // The private messages between two agents, oldest first, as (sender, content).
  std::vector<std::pair<std::string, std::string>> private_rows(const std::string& a, const std::string& b) const {
    std::vector<std::pair<std::string, std::string>> out;
    SQLite::Database db((data() / "groups" / "messages.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db,
                        "SELECT from_agent, content FROM agent_chat WHERE (from_agent = ? AND to_agent = ?) OR "
                        "(from_agent = ? AND to_agent = ?) ORDER BY timestamp, rowid");
    q.bind(1, a);
    q.bind(2, b);
    q.bind(3, b);
    q.bind(4, a);
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return out;
  }
  std::vector<std::string> telegram_texts(int chat) const {
    std::vector<std::string> out;
    for (const auto& m : telegram.sent())
      if (m.value("chat_id", Json()) == Json(chat)) out.push_back(m.value("text", ""));
    return out;
  }

  chatbot::test::FakeTelegram telegram;
  WordModel model;
  std::string worker, helper;
};

// Where an accepted text must be found stored, with its answer.
enum class Store { session, group, private_chat, telegram, reminder };

// What one way in did with one text.
struct Outcome {
  // The acceptance answer's status (200 for a text a chat platform took).
  int status = 0;
  std::string answer;
  std::string text;
  Store store = Store::session;
  // The session, group id, or the other agent of a private message, or the Telegram chat.
  std::string where;
};

// A streamed chat request whose answer the test reads in steps.
class LiveStream {
 public:
  LiveStream(int port, const std::string& token, const Json& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string text = body.dump();
    const std::string req = "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(text.size()) + "\r\n\r\n" + text;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~LiveStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;
  // Reads until `text` came (true) or the server ended the answer.
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // a safety net only
    while (raw_.find(text) == std::string::npos && !ended_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    return raw_.find(text) != std::string::npos;
  }
  const std::string& raw() const { return raw_; }

 private:
  int fd_ = -1;
  std::string raw_;
  bool ended_ = false;
};

TEST_F(AcceptedTexts, EveryAcceptedTextIsAnsweredAndStoredOrTheAcceptanceWasAnError) {
  std::string low_sender;
  const auto chat_body = [&](const std::string& text, const std::string& sid) {
    return Json{{"message", text}, {"sid", sid}, {"agent_path", worker}};
  };
  // A turn of `sid` pinned in its model call (`hold`: the request of `first`
  // waits; with `tool` it then calls a quick command, so the call is not its
  // last) or in a command; `streamed`: through the streamed chat. Returns the
  // turn's request in flight.
  enum class Phase { model_call, tool_call, last_call };
  const auto pin = [&](const std::string& first, const std::string& sid, Phase phase, bool streamed) {
    if (phase == Phase::model_call) {
      model.hold(first);
      model.call(first, "command", Json{{"command", "echo quick"}});
    } else if (phase == Phase::tool_call) {
      model.call(first, "command", gated_command(first));
    } else {
      model.hold(first);
    }
    auto turn = in_background("POST", streamed ? "/api/chat/stream" : "/api/chat", chat_body(first, sid));
    if (phase == Phase::tool_call)
      EXPECT_TRUE(eventually([&] { return command_started(first); })) << first << "\n" << output();
    else
      EXPECT_TRUE(model.wait_held(first)) << first << "\n" << output();
    return turn;
  };
  const auto unpin = [&](const std::string& first, Phase phase, std::future<platform::HttpResponse>& turn) {
    if (phase == Phase::tool_call)
      open_gate(first);
    else
      model.release(first);
    auto r = turn.get();
    EXPECT_EQ(r.status, 200) << first << ": " << r.body;
    return r;
  };
  const auto outcome = [](const platform::HttpResponse& r, std::string text, std::string where,
                          Store store = Store::session) {
    return Outcome{r.status, r.body, std::move(text), store, std::move(where)};
  };
  // A text sent to a turn pinned in `phase`, by `send`; the turn is then let go.
  const auto while_pinned = [&](const std::string& tag, Phase phase, bool streamed,
                                const std::function<platform::HttpResponse(const std::string& sid)>& send) {
    std::string sid = "sess_" + tag;
    std::replace(sid.begin(), sid.end(), ' ', '_');
    auto turn = pin(tag + " first", sid, phase, streamed);
    auto r = send(sid);
    unpin(tag + " first", phase, turn);
    return std::make_pair(r, sid);
  };
  const auto inject = [&](const std::string& text, const std::string& choice) {
    return [&, text, choice](const std::string& sid) {
      return call_api("POST", "/api/chat/inject", Json{{"message", text}, {"sid", sid}, {"choice", choice}});
    };
  };
  const auto interrupt = [&](const std::string& text) {
    return [&, text](const std::string& sid) {
      return call_api("POST", "/api/chat/interrupt", Json{{"agent_path", worker}, {"message", text}, {"session_id", sid}});
    };
  };
  // A second message of the streamed chat to the session: it joins the run
  // as a follow-up once the answer stream to it begins ("queued").
  const auto stream_follow_up = [&](const std::string& text) {
    return [&, text](const std::string& sid) {
      return open_stream(chat_body(text, sid), "\"queued\"");
    };
  };

  struct Row {
    std::string way, phase;
    std::function<Outcome()> run;
  };
  std::vector<Row> table = {
      // ---- the plain chat: a message either runs or waits for the session
      // (a new message is never inside a turn's model or tool call).
      {"plain chat", "idle",
       [&] {
         auto r = call_api("POST", "/api/chat", chat_body("plain idle", "sess_plain_idle"));
         return outcome(r, "plain idle", "sess_plain_idle");
       }},
      {"plain chat", "waiting for the lock",
       [&] {
         auto [r, sid] = while_pinned("plain waits", Phase::last_call, false, [&](const std::string& s) {
           return call_api("POST", "/api/chat", chat_body("plain waiting", s));
         });
         return outcome(r, "plain waiting", sid);
       }},
      // ---- the streamed chat: a message for a running run is its follow-up.
      {"streamed chat", "idle",
       [&] {
         auto r = call_api("POST", "/api/chat/stream", chat_body("stream idle", "sess_stream_idle"));
         return outcome(r, "stream idle", "sess_stream_idle");
       }},
      {"streamed chat", "in a model call",
       [&] {
         auto [r, sid] = while_pinned("stream model", Phase::model_call, true, stream_follow_up("stream during model"));
         return outcome(r, "stream during model", sid);
       }},
      {"streamed chat", "in a tool call",
       [&] {
         auto [r, sid] = while_pinned("stream tool", Phase::tool_call, true, stream_follow_up("stream during tool"));
         return outcome(r, "stream during tool", sid);
       }},
      {"streamed chat", "in its last streamed step",
       [&] {
         auto [r, sid] = while_pinned("stream last", Phase::last_call, true, stream_follow_up("stream during last"));
         return outcome(r, "stream during last", sid);
       }},
      // ---- inject "continue"
      {"inject continue", "idle",
       [&] { return outcome(inject("continue idle", "continue")("sess_never_ran"), "continue idle", "sess_never_ran"); }},
      {"inject continue", "waiting for the lock",
       [&] {
         // The session's turn waits for the agent's execution lock, held by
         // another session's turn: it is not running yet.
         auto other = pin("lock holder one", "sess_lock_one", Phase::last_call, false);
         auto waiting = in_background("POST", "/api/chat/stream", chat_body("continue waits for lock", "sess_lock_wait"));
         EXPECT_TRUE(eventually([&] { return lock_waiters() >= 1; })) << output();
         auto r = inject("continue while waiting", "continue")("sess_lock_wait");
         unpin("lock holder one", Phase::last_call, other);
         EXPECT_EQ(waiting.get().status, 200);
         return outcome(r, "continue while waiting", "sess_lock_wait");
       }},
      {"inject continue", "in a model call (streamed)",
       [&] {
         auto [r, sid] = while_pinned("continue model", Phase::model_call, true, inject("continue during model", "continue"));
         return outcome(r, "continue during model", sid);
       }},
      {"inject continue", "in a tool call (streamed)",
       [&] {
         auto [r, sid] = while_pinned("continue tool", Phase::tool_call, true, inject("continue during tool", "continue"));
         return outcome(r, "continue during tool", sid);
       }},
      {"inject continue", "in a tool call (plain)",
       [&] {
         auto [r, sid] = while_pinned("continue ptool", Phase::tool_call, false, inject("continue during plain tool", "continue"));
         return outcome(r, "continue during plain tool", sid);
       }},
      {"inject continue", "in its last streamed step",
       [&] {
         auto [r, sid] = while_pinned("continue last", Phase::last_call, true, inject("continue during last", "continue"));
         return outcome(r, "continue during last", sid);
       }},
      {"inject continue", "in the last model call of a plain chat",
       [&] {
         auto [r, sid] = while_pinned("continue plast", Phase::last_call, false, inject("continue during plain last", "continue"));
         return outcome(r, "continue during plain last", sid);
       }},
      // ---- inject "queue": only a streamed run takes queued texts; every
      // other running turn refuses them. (A queued text meets no tool call
      // of a streamed run the "model call" row does not already show: both
      // wait for the run's next turn.)
      {"inject queue", "idle",
       [&] { return outcome(inject("queue idle", "queue")("sess_never_ran_q"), "queue idle", "sess_never_ran_q"); }},
      {"inject queue", "in a model call (streamed)",
       [&] {
         auto [r, sid] = while_pinned("queue model", Phase::model_call, true, inject("queue during model", "queue"));
         return outcome(r, "queue during model", sid);
       }},
      {"inject queue", "in its last streamed step",
       [&] {
         auto [r, sid] = while_pinned("queue last", Phase::last_call, true, inject("queue during last", "queue"));
         return outcome(r, "queue during last", sid);
       }},
      {"inject queue", "in a model call of a plain chat",
       [&] {
         auto [r, sid] = while_pinned("queue plain", Phase::last_call, false, inject("queue during plain", "queue"));
         return outcome(r, "queue during plain", sid);
       }},
      {"inject queue", "in a tool call of a plain chat",
       [&] {
         auto [r, sid] = while_pinned("queue ptool", Phase::tool_call, false, inject("queue during plain tool", "queue"));
         return outcome(r, "queue during plain tool", sid);
       }},
      // ---- interrupt: the agent's running turn takes it at its next step
      // (a model call that is not the last behaves as the tool call after it).
      {"interrupt", "idle",
       [&] {
         // Stored for the session's next turn, which reads it.
         auto r = interrupt("interrupt idle")("sess_interrupt_idle");
         auto next = call_api("POST", "/api/chat", chat_body("after the note", "sess_interrupt_idle"));
         EXPECT_EQ(next.status, 200) << next.body;
         return outcome(r, "interrupt idle", "sess_interrupt_idle");
       }},
      {"interrupt", "in a tool call (streamed)",
       [&] {
         auto [r, sid] = while_pinned("interrupt tool", Phase::tool_call, true, interrupt("interrupt during tool"));
         return outcome(r, "interrupt during tool", sid);
       }},
      {"interrupt", "in its last streamed step",
       [&] {
         auto [r, sid] = while_pinned("interrupt last", Phase::last_call, true, interrupt("interrupt during last"));
         return outcome(r, "interrupt during last", sid);
       }},
      {"interrupt", "in the last model call of a plain chat",
       [&] {
         auto [r, sid] = while_pinned("interrupt plast", Phase::last_call, false, interrupt("interrupt during plain last"));
         return outcome(r, "interrupt during plain last", sid);
       }},
      // ---- chat platform (Telegram, the main agent): a chat's messages are
      // taken one after another, so a message never meets its chat's turn
      // in a model or tool call; an API inject does.
      {"chat-platform message", "idle",
       [&] {
         telegram.push_text(41, 41, "telegram idle");
         EXPECT_TRUE(eventually([&] { return !telegram_texts(41).empty(); })) << output();
         return Outcome{200, "", "telegram idle", Store::telegram, "41"};
       }},
      {"chat-platform message", "waiting for the lock",
       [&] {
         model.hold("telegram first");
         telegram.push_text(42, 42, "telegram first");
         EXPECT_TRUE(model.wait_held("telegram first")) << output();
         telegram.push_text(42, 42, "telegram waiting");
         model.release("telegram first");
         EXPECT_TRUE(eventually([&] { return telegram_texts(42).size() >= 2; })) << output();
         return Outcome{200, "", "telegram waiting", Store::telegram, "42"};
       }},
      {"chat-platform inject continue", "in the last model call",
       [&] {
         model.hold("telegram busy");
         telegram.push_text(43, 43, "telegram busy");
         EXPECT_TRUE(model.wait_held("telegram busy")) << output();
         auto r = inject("telegram continue", "continue")("telegram_dm_43");
         model.release("telegram busy");
         EXPECT_TRUE(eventually([&] { return !telegram_texts(43).empty(); })) << output();
         return Outcome{r.status, r.body, "telegram continue", Store::telegram, "43"};
       }},
      {"chat-platform inject queue", "in the last model call",
       [&] {
         model.hold("telegram busy again");
         telegram.push_text(44, 44, "telegram busy again");
         EXPECT_TRUE(model.wait_held("telegram busy again")) << output();
         auto r = inject("telegram queue", "queue")("telegram_dm_44");
         model.release("telegram busy again");
         EXPECT_TRUE(eventually([&] { return !telegram_texts(44).empty(); })) << output();
         return Outcome{r.status, r.body, "telegram queue", Store::telegram, "44"};
       }},
      // ---- a group: each member answers every message; members answer
      // messages side by side, so a message never waits for another.
      {"group message", "idle",
       [&] {
         auto created = call_api("POST", "/api/groups", Json{{"name", "Team"}, {"members", Json::array({worker})}});
         EXPECT_EQ(created.status, 200) << created.body;
         const std::string gid = Json::parse(created.body)["group"].value("id", "");
         auto r = call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "group idle"}});
         return outcome(r, "group idle", gid, Store::group);
       }},
      {"group message", "in a member's model call",
       [&] {
         auto created = call_api("POST", "/api/groups", Json{{"name", "Busy team"}, {"members", Json::array({worker})}});
         const std::string gid = Json::parse(created.body)["group"].value("id", "");
         model.hold("group first");
         auto first = in_background("POST", "/api/groups/" + gid + "/messages", Json{{"message", "group first"}});
         EXPECT_TRUE(model.wait_held("group first")) << output();
         auto r = call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "group second"}});
         model.release("group first");
         EXPECT_EQ(first.get().status, 200);
         return outcome(r, "group second", gid, Store::group);
       }},
      {"group interrupt", "in a member's last model call",
       [&] {
         auto created = call_api("POST", "/api/groups", Json{{"name", "Busy team two"}, {"members", Json::array({worker})}});
         const std::string gid = Json::parse(created.body)["group"].value("id", "");
         model.hold("group working");
         auto first = in_background("POST", "/api/groups/" + gid + "/messages", Json{{"message", "group working"}});
         EXPECT_TRUE(model.wait_held("group working")) << output();
         auto r = call_api("POST", "/api/groups/" + gid + "/messages/interrupt", Json{{"message", "group interrupt"}});
         model.release("group working");
         EXPECT_EQ(first.get().status, 200);
         return outcome(r, "group interrupt", gid, Store::group);
       }},
      // ---- a private message between agents: the tool's success is the
      // acceptance. It wakes a turn of its own, so it never meets a model or
      // tool call; it waits while the receiver runs another turn.
      {"private message", "idle",
       [&] {
         model.call("send one", "send_private_message",
                    Json{{"target_agent", helper}, {"message", "private idle"}, {"wait_timeout", 0}});
         auto r = call_api("POST", "/api/chat", chat_body("send one", "sess_pm_idle"));
         EXPECT_TRUE(eventually([&] { return private_rows(worker, helper).size() >= 2; })) << output();
         return outcome(r, "private idle", helper, Store::private_chat);
       }},
      {"private message", "waiting for the agent's lock",
       [&] {
         // The receiver runs commands on this machine and is busy in a chat of its own.
         model.hold("helper busy");
         auto busy = in_background("POST", "/api/chat", Json{{"message", "helper busy"}, {"sid", "sess_helper"}, {"agent_path", helper}});
         EXPECT_TRUE(model.wait_held("helper busy")) << output();
         const std::size_t before = private_rows(worker, helper).size();
         model.call("send two", "send_private_message",
                    Json{{"target_agent", helper}, {"message", "private waiting"}, {"wait_timeout", 0}});
         auto r = call_api("POST", "/api/chat", chat_body("send two", "sess_pm_wait"));
         // Its wake-up (after the messages' batch window) finds the receiver busy and waits.
         EXPECT_TRUE(eventually([&] {
           return log_text().find("[Private Chat trigger] " + helper + " is executing") != std::string::npos;
         })) << output();
         model.release("helper busy");
         EXPECT_EQ(busy.get().status, 200);
         EXPECT_TRUE(eventually([&] { return private_rows(worker, helper).size() >= before + 2; })) << output();
         return outcome(r, "private waiting", helper, Store::private_chat);
       }},
      // ---- an alarm, rung by the helper for the worker (a test ring: the
      // alarm fires at once). An alarm is never inside a turn's model or
      // tool call: its reminder is a turn of its own, which waits while the
      // worker runs another turn.
      {"alarm", "idle",
       [&] {
         model.call("ring one", "alarm",
                    Json{{"action", "test"}, {"agentid", worker}, {"label", "Ring"}, {"message", "alarm idle"}});
         auto r = call_api("POST", "/api/chat", Json{{"message", "ring one"}, {"sid", "sess_ring_one"}, {"agent_path", helper}});
         return outcome(r, "alarm idle", worker, Store::reminder);
       }},
      {"alarm", "waiting for the agent's lock",
       [&] {
         model.hold("worker busy");
         auto busy = in_background("POST", "/api/chat", chat_body("worker busy", "sess_worker_busy"));
         EXPECT_TRUE(model.wait_held("worker busy")) << output();
         model.call("ring two", "alarm",
                    Json{{"action", "test"}, {"agentid", worker}, {"label", "Ring"}, {"message", "alarm waiting"}});
         auto ring = in_background("POST", "/api/chat", Json{{"message", "ring two"}, {"sid", "sess_ring_two"}, {"agent_path", helper}});
         EXPECT_TRUE(eventually([&] { return lock_waiters() >= 1; })) << output();
         model.release("worker busy");
         EXPECT_EQ(busy.get().status, 200);
         return outcome(ring.get(), "alarm waiting", worker, Store::reminder);
       }},
      {"alarm", "rung by the agent itself, from its own turn",
       [&] {
         // The worker runs commands on this machine: the turn that rings
         // holds the worker's execution lock until it ends, so the reminder
         // comes after it.
         model.call("ring myself", "alarm", Json{{"action", "test"}, {"label", "Self"}, {"message", "alarm from myself"}});
         auto r = call_api("POST", "/api/chat", chat_body("ring myself", "sess_ring_self"));
         EXPECT_NE(model.tool_answer("ring myself").value_or("").find("Test alarm triggered"), std::string::npos)
             << model.tool_answer("ring myself").value_or("<no answer>");
         return outcome(r, "alarm from myself", worker, Store::reminder);
       }},
      // ---- a turn confined by who started it: a sandboxed sender that may
      // only talk wakes the worker, whose turn then runs every tool with no
      // more than the sender holds (its command is refused and never runs),
      // and still answers the text.
      {"private message from a low-rights sender", "idle",
       [&] {
         const std::string low = make_agent("Low", "sandbox");
         auto set = call_api("PUT", "/api/permissions/" + low, corvane::test::rights(false, "local_comm"));
         EXPECT_EQ(set.status, 200) << set.body;
         const fs::path ran = gates() / "low_ran";
         model.call_within("private from low", "command", Json{{"command", "echo confined > '" + ran.string() + "'"}});
         model.call("send low", "send_private_message",
                    Json{{"target_agent", worker}, {"message", "private from low"}, {"wait_timeout", 0}});
         auto r = call_api("POST", "/api/chat", Json{{"message", "send low"}, {"sid", "sess_pm_low"}, {"agent_path", low}});
         EXPECT_TRUE(eventually([&] { return private_rows(low, worker).size() >= 2; })) << output();
         const std::string refused = model.tool_answer("private from low").value_or("<no answer>");
         EXPECT_NE(refused.find("[Permission]"), std::string::npos) << refused;
         EXPECT_FALSE(fs::exists(ran));
         low_sender = low;
         return outcome(r, "private from low", worker, Store::private_chat);
       }},
  };

  for (auto& row : table) {
    SCOPED_TRACE(row.way + ", " + row.phase);
    Outcome o = row.run();
    if (o.status >= 400) {
      // Refused: the answer says why, and nothing of the text was taken.
      const Json answer = Json::parse(o.answer, nullptr, false);
      EXPECT_TRUE(answer.is_object() && !answer.value("error", "").empty()) << o.answer;
      EXPECT_FALSE(model.saw(o.text)) << o.text;
      continue;
    }
    EXPECT_EQ(o.status, 200) << o.answer;
    // Accepted: its model saw it, and it is stored with its answer.
    EXPECT_TRUE(eventually([&] { return model.saw(o.text); }, 30s)) << o.text;
    switch (o.store) {
      case Store::session: {
        EXPECT_TRUE(eventually([&] { return stored_with_answer(rows(o.where), "user", "assistant", o.text); }, 30s))
            << o.text << " in " << o.where;
        break;
      }
      case Store::telegram: {
        EXPECT_TRUE(eventually([&] {
          return stored_with_answer(rows("telegram_dm_" + o.where), "user", "assistant", o.text);
        }, 30s)) << o.text;
        bool told = false;
        for (const auto& t : telegram_texts(std::stoi(o.where))) told |= t.find(o.text) != std::string::npos;
        EXPECT_TRUE(told) << o.text;
        break;
      }
      case Store::group:
        EXPECT_TRUE(eventually([&] { return stored_with_answer(group_rows(o.where), "user", "agent", o.text); }, 30s))
            << o.text;
        break;
      case Store::reminder:
        EXPECT_TRUE(eventually([&] { return stored_with_answer(reminder_rows(o.where), "user", "assistant", o.text); }, 30s))
            << o.text;
        break;
      case Store::private_chat: {
        // The sender is the worker, but for the low-rights sender's row.
        const std::string sender = o.where == worker ? low_sender : worker;
        EXPECT_TRUE(eventually([&] {
          return stored_with_answer(private_rows(sender, o.where), sender, o.where, o.text);
        }, 30s)) << o.text;
        break;
      }
    }
  }

  // ---- a conversation cleared while its reply runs: the running turn keeps
  // nothing of itself, so the chat's next request holds no row from before.
  model.hold("before the clear");
  telegram.push_text(49, 49, "before the clear");
  ASSERT_TRUE(model.wait_held("before the clear")) << output();
  telegram.push_text(49, 49, "/clear");
  ASSERT_TRUE(eventually([&] { return telegram_texts(49).size() == 1; })) << output();
  EXPECT_EQ(telegram_texts(49)[0], "🗑️ Conversation history cleared.");
  model.release("before the clear");
  ASSERT_TRUE(eventually([&] { return telegram_texts(49).size() == 2; })) << output();
  telegram.push_text(49, 49, "after the clear");
  ASSERT_TRUE(eventually([&] { return telegram_texts(49).size() == 3; })) << output();
  for (const auto& message : model.request_of("after the clear"))
    EXPECT_EQ(message.find("before the clear"), std::string::npos) << message;
  EXPECT_EQ(rows("telegram_dm_49").size(), 2u);
  stop();
}

// What is acknowledged happens once. A clear, whichever way it comes and
// whatever the session's turn is doing, leaves the conversation empty: the
// session's next model request holds nothing from before it. A command a
// turn ran is never run again by a backup model of its chain. And a text
// the streamed chat takes twice in a row is answered once, so every model
// request holds the user's row it answers.
TEST_F(AcceptedTexts, EveryClearHoldsAndNothingAcknowledgedHappensTwice) {
  const auto body_of = [](const std::string& text, const std::string& sid, const std::string& agent = {}) {
    Json b = Json{{"message", text}, {"sid", sid}};
    if (!agent.empty()) b["agent_path"] = agent;
    return b;
  };
  // The session's only rows are the exchange after the clear, and the
  // request that exchange made holds nothing from before it.
  const auto only_after = [&](const std::string& sid, const std::string& before, const std::string& after) {
    EXPECT_TRUE(eventually([&] { return stored_with_answer(rows(sid), "user", "assistant", after); }, 30s)) << sid;
    const auto stored = rows(sid);
    EXPECT_EQ(stored.size(), 2u) << ::testing::PrintToString(stored);
    const auto request = model.request_of(after);
    EXPECT_FALSE(request.empty()) << after;
    for (const auto& message : request) EXPECT_EQ(message.find(before), std::string::npos) << message;
  };
  const auto web_clear = [&](const std::string& sid, bool query_form) {
    auto r = query_form ? call_api("DELETE", "/api/session/messages?sid=" + sid, Json())
                        : call_api("DELETE", "/api/sessions/" + sid + "/messages", Json());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"ok", true}, {"cleared", true}})) << r.body;
  };

  struct ClearRow {
    std::string way, phase;
    std::function<void()> run;
  };
  const std::vector<ClearRow> clears = {
      {"web clear", "idle",
       [&] {
         ASSERT_EQ(call_api("POST", "/api/chat", body_of("idle before", "sess_clear_idle", worker)).status, 200);
         web_clear("sess_clear_idle", false);
         EXPECT_TRUE(rows("sess_clear_idle").empty());
         ASSERT_EQ(call_api("POST", "/api/chat", body_of("idle after", "sess_clear_idle", worker)).status, 200);
         only_after("sess_clear_idle", "idle before", "idle after");
       }},
      {"web clear", "in a tool call of a plain chat",
       [&] {
         model.call("plain tool before", "command", gated_command("plain tool before"));
         auto turn = in_background("POST", "/api/chat", body_of("plain tool before", "sess_clear_ptool", worker));
         ASSERT_TRUE(eventually([&] { return command_started("plain tool before"); })) << output();
         web_clear("sess_clear_ptool", false);
         open_gate("plain tool before");
         EXPECT_EQ(turn.get().status, 200);
         EXPECT_TRUE(rows("sess_clear_ptool").empty()) << ::testing::PrintToString(rows("sess_clear_ptool"));
         ASSERT_EQ(call_api("POST", "/api/chat", body_of("plain tool after", "sess_clear_ptool", worker)).status, 200);
         only_after("sess_clear_ptool", "plain tool before", "plain tool after");
       }},
      {"web clear (query form)", "in a tool call of a streamed chat",
       [&] {
         model.call("stream tool before", "command", gated_command("stream tool before"));
         auto turn = in_background("POST", "/api/chat/stream", body_of("stream tool before", "sess_clear_stool", worker));
         ASSERT_TRUE(eventually([&] { return command_started("stream tool before"); })) << output();
         web_clear("sess_clear_stool", true);
         open_gate("stream tool before");
         EXPECT_EQ(turn.get().status, 200);
         EXPECT_TRUE(rows("sess_clear_stool").empty()) << ::testing::PrintToString(rows("sess_clear_stool"));
         ASSERT_EQ(call_api("POST", "/api/chat/stream", body_of("stream tool after", "sess_clear_stool", worker)).status, 200);
         only_after("sess_clear_stool", "stream tool before", "stream tool after");
       }},
      {"web clear", "in the last model call of a streamed chat",
       [&] {
         model.hold("stream last before");
         auto turn = in_background("POST", "/api/chat/stream", body_of("stream last before", "sess_clear_slast", worker));
         ASSERT_TRUE(model.wait_held("stream last before")) << output();
         web_clear("sess_clear_slast", false);
         model.release("stream last before");
         EXPECT_EQ(turn.get().status, 200);
         EXPECT_TRUE(rows("sess_clear_slast").empty()) << ::testing::PrintToString(rows("sess_clear_slast"));
         ASSERT_EQ(call_api("POST", "/api/chat/stream", body_of("stream last after", "sess_clear_slast", worker)).status, 200);
         only_after("sess_clear_slast", "stream last before", "stream last after");
       }},
      {"web clear", "in the model call of a chat platform's turn",
       [&] {
         model.hold("telegram turn before");
         telegram.push_text(45, 45, "telegram turn before");
         ASSERT_TRUE(model.wait_held("telegram turn before")) << output();
         web_clear("telegram_dm_45", false);
         model.release("telegram turn before");
         ASSERT_TRUE(eventually([&] { return telegram_texts(45).size() == 1; })) << output();
         EXPECT_TRUE(rows("telegram_dm_45").empty()) << ::testing::PrintToString(rows("telegram_dm_45"));
         telegram.push_text(45, 45, "telegram turn after");
         ASSERT_TRUE(eventually([&] { return telegram_texts(45).size() == 2; })) << output();
         only_after("telegram_dm_45", "telegram turn before", "telegram turn after");
       }},
      {"chat-platform /clear", "idle",
       [&] {
         telegram.push_text(46, 46, "telegram idle before");
         ASSERT_TRUE(eventually([&] { return telegram_texts(46).size() == 1; })) << output();
         telegram.push_text(46, 46, "/clear");
         ASSERT_TRUE(eventually([&] { return telegram_texts(46).size() == 2; })) << output();
         EXPECT_EQ(telegram_texts(46)[1], "🗑️ Conversation history cleared.");
         EXPECT_TRUE(rows("telegram_dm_46").empty());
         telegram.push_text(46, 46, "telegram idle after");
         ASSERT_TRUE(eventually([&] { return telegram_texts(46).size() == 3; })) << output();
         only_after("telegram_dm_46", "telegram idle before", "telegram idle after");
       }},
      {"chat-platform /clear", "in the last model call of a streamed web turn of its session",
       [&] {
         // The chat platforms and the console clear through the application's
         // runtime, the web's turns run in the server's: one clear reaches both.
         model.hold("web turn before");
         auto turn = in_background("POST", "/api/chat/stream", body_of("web turn before", "telegram_dm_47"));
         ASSERT_TRUE(model.wait_held("web turn before")) << output();
         telegram.push_text(47, 47, "/clear");
         ASSERT_TRUE(eventually([&] { return telegram_texts(47).size() == 1; })) << output();
         model.release("web turn before");
         EXPECT_EQ(turn.get().status, 200);
         EXPECT_TRUE(rows("telegram_dm_47").empty()) << ::testing::PrintToString(rows("telegram_dm_47"));
         telegram.push_text(47, 47, "telegram after the web turn");
         ASSERT_TRUE(eventually([&] { return telegram_texts(47).size() == 2; })) << output();
         only_after("telegram_dm_47", "web turn before", "telegram after the web turn");
       }},
  };
  for (const auto& row : clears) {
    SCOPED_TRACE(row.way + ", " + row.phase);
    row.run();
  }

  // ---- a backup model after tools ran: each command of the turn ran once,
  // plain and streamed, whether the agent's own model then answered with
  // nothing or failed; the backup continued from the tool's result.
  const std::string chained =
      make_agent("Chained", "local", Json{{"model_id", "primary"}, {"backup_model_ids", Json::array({"backup"})}});
  ASSERT_EQ(call_api("PUT", "/api/permissions/" + chained, corvane::test::rights(true)).status, 200);
  struct BackupRow {
    std::string what;
    bool streamed;
    std::optional<corvane::test::ModelReply> after_tool;  // nullopt: no tool, an empty answer
  };
  const std::vector<BackupRow> backups = {
      {"an empty answer after the tool, plain", false, corvane::test::ModelReply::say("")},
      {"an empty answer after the tool, streamed", true, corvane::test::ModelReply::say("")},
      {"a failed call after the tool, plain", false, corvane::test::ModelReply::fail(401, "invalid key")},
      {"a failed call after the tool, streamed", true, corvane::test::ModelReply::fail(401, "invalid key")},
      {"an empty answer before any tool, plain", false, std::nullopt},
      {"an empty answer before any tool, streamed", true, std::nullopt},
  };
  int n = 0;
  for (const auto& row : backups) {
    SCOPED_TRACE(row.what);
    const std::string text = "backup row " + std::to_string(n);
    const std::string sid = "sess_backup_" + std::to_string(n++);
    const fs::path ran = gates() / (sid + ".runs");
    if (row.after_tool) {
      // Asked from the start, a model would call the command again.
      model.call_every_time(text, "command", Json{{"command", "echo ran >> '" + ran.string() + "'"}});
      model.answer_for("primary-model", text, true, *row.after_tool);
    } else {
      model.answer_for("primary-model", text, false, corvane::test::ModelReply::say(""));
    }
    auto r = call_api("POST", row.streamed ? "/api/chat/stream" : "/api/chat", body_of(text, sid, chained));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(eventually([&] { return stored_with_answer(rows(sid), "user", "assistant", text); }, 30s))
        << ::testing::PrintToString(rows(sid));
    if (row.after_tool) {
      EXPECT_EQ(platform::fs::read_file(ran).value_or(""), "ran\n");
      // The backup went on from the command's result.
      EXPECT_TRUE(model.tool_result_for("backup-model", text).has_value());
    }
    if (!row.streamed) {
      const Json reply = Json::parse(r.body, nullptr, false);
      EXPECT_EQ(reply.value("response", "").rfind("heard:", 0), 0u) << r.body;
      EXPECT_FALSE(reply.contains("error")) << r.body;
    } else {
      EXPECT_NE(r.body.find("heard: " + text), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("\"error\": true"), std::string::npos) << r.body;
    }
  }

  // ---- the same text twice in a row on the streamed chat (a quick second
  // "yes", a client that posts again as it reconnects): answered once, and
  // no model request lacks the user's row it answers.
  auto first = call_api("POST", "/api/chat/stream", body_of("same again", "sess_repeat", worker));
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = call_api("POST", "/api/chat/stream", body_of("same again", "sess_repeat", worker));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find("heard: same again"), std::string::npos) << second.body;
  EXPECT_NE(second.body.find("\"type\": \"done\""), std::string::npos) << second.body;
  const auto requests = model.requests_of("same again");
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request.front().rfind("user: ", 0), 0u) << ::testing::PrintToString(request);
    EXPECT_EQ(request.back(), "user: same again") << ::testing::PrintToString(request);
  }
  const auto stored = rows("sess_repeat");
  for (std::size_t i = 1; i < stored.size(); ++i)
    EXPECT_FALSE(stored[i].first == "assistant" && stored[i - 1].first == "assistant") << ::testing::PrintToString(stored);
  EXPECT_TRUE(stored_with_answer(stored, "user", "assistant", "same again")) << ::testing::PrintToString(stored);
  stop();
}

// A clear is a point in the conversation: whatever was accepted before it
// and not yet answered goes with it, wherever it waits (a streamed run's
// queue, the session's lock, the running turn's inject and interrupt queue,
// a chat platform's per-chat queue), its sender told so; the running turn
// keeps nothing it writes. After each clear the next model request carries
// only the newest message and the session holds only the rows after it. A
// group's clear takes its members' own sessions of the group with it.
TEST_F(AcceptedTexts, AClearTakesEverythingAcceptedBeforeItWithIt) {
  const auto body_of = [this](const std::string& text, const std::string& sid) {
    return Json{{"message", text}, {"sid", sid}, {"agent_path", worker}};
  };
  const std::string token(platform::text::strip(platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or("")));
  const auto web_clear = [&](const std::string& sid) {
    auto r = call_api("DELETE", "/api/sessions/" + sid + "/messages", Json());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"ok", true}, {"cleared", true}})) << r.body;
  };
  // The session's rows are the newest exchange alone, its model request
  // held nothing of before the clear, and no model ever saw what the clear took.
  const auto only_after = [&](const std::string& sid, const std::string& after, const std::vector<std::string>& before,
                              const std::vector<std::string>& never_seen) {
    EXPECT_TRUE(eventually([&] { return stored_with_answer(rows(sid), "user", "assistant", after); }, 30s)) << sid;
    const auto stored = rows(sid);
    EXPECT_EQ(stored.size(), 2u) << ::testing::PrintToString(stored);
    const auto request = model.request_of(after);
    EXPECT_FALSE(request.empty()) << after;
    for (const auto& message : request)
      for (const auto& old : before) EXPECT_EQ(message.find(old), std::string::npos) << message;
    for (const auto& text : never_seen) EXPECT_FALSE(model.saw(text)) << text;
  };
  const auto telegram_has = [&](int chat, const std::string& text) {
    for (const auto& t : telegram_texts(chat))
      if (t.find(text) != std::string::npos) return true;
    return false;
  };
  const std::string cleared_note = "🗑️ Not answered: the conversation was cleared after this message.";
  const std::string confirmed = "🗑️ Conversation history cleared.";

  struct ClearRow {
    std::string what;
    std::function<void()> run;
  };
  const std::vector<ClearRow> table = {
      {"a streamed turn and a follow-up queued behind it, then the clear route",
       [&] {
         const std::string sid = "sess_clear_queued";
         model.hold("queued first");
         auto turn = in_background("POST", "/api/chat/stream", body_of("queued first", sid));
         ASSERT_TRUE(model.wait_held("queued first")) << output();
         LiveStream follow(port_, token, body_of("queued follow-up", sid));
         // Taken in once its answer begins.
         ASSERT_TRUE(follow.read_until("data: ")) << follow.raw();
         EXPECT_NE(follow.raw().find("\"queued\""), std::string::npos) << follow.raw();
         web_clear(sid);
         // Its sender hears that the clear took it.
         ASSERT_TRUE(follow.read_until("\"done\"")) << follow.raw();
         EXPECT_NE(follow.raw().find("\"cleared\": true"), std::string::npos) << follow.raw();
         model.release("queued first");
         EXPECT_EQ(turn.get().status, 200);
         EXPECT_TRUE(rows(sid).empty()) << ::testing::PrintToString(rows(sid));
         ASSERT_EQ(call_api("POST", "/api/chat/stream", body_of("queued after", sid)).status, 200);
         only_after(sid, "queued after", {"queued first", "queued follow-up"}, {"queued follow-up"});
       }},
      {"a stream waiting behind another turn of its session, then the clear route",
       [&] {
         const std::string sid = "sess_clear_waiting";
         model.hold("waiting first");
         auto turn = in_background("POST", "/api/chat", body_of("waiting first", sid));
         ASSERT_TRUE(model.wait_held("waiting first")) << output();
         auto waiting = std::async(std::launch::async, [&] { return open_stream(body_of("waiting behind", sid), "\"done\""); });
         ASSERT_TRUE(eventually([&] {
           return output().find("Session " + sid + " runs another turn: this message waits for it") != std::string::npos;
         })) << output();
         web_clear(sid);
         model.release("waiting first");
         EXPECT_EQ(turn.get().status, 200);
         // Told that the clear took it (or, on a machine too slow to clear
         // within the wait, that the session was busy): never answered.
         const auto r = waiting.get();
         EXPECT_TRUE(r.body.find("\"cleared\": true") != std::string::npos ||
                     r.body.find("Session is busy") != std::string::npos)
             << r.body;
         EXPECT_TRUE(rows(sid).empty()) << ::testing::PrintToString(rows(sid));
         ASSERT_EQ(call_api("POST", "/api/chat", body_of("waiting after", sid)).status, 200);
         only_after(sid, "waiting after", {"waiting first", "waiting behind"}, {"waiting behind"});
       }},
      {"a text injected into the running turn, then the clear route",
       [&] {
         const std::string sid = "sess_clear_injected";
         model.hold("injected first");
         model.call("injected first", "command", Json{{"command", "echo quick"}});
         auto turn = in_background("POST", "/api/chat", body_of("injected first", sid));
         ASSERT_TRUE(model.wait_held("injected first")) << output();
         auto r = call_api("POST", "/api/chat/inject",
                           Json{{"message", "injected text"}, {"sid", sid}, {"choice", "continue"}});
         ASSERT_EQ(r.status, 200) << r.body;
         web_clear(sid);
         model.release("injected first");
         EXPECT_EQ(turn.get().status, 200);
         EXPECT_TRUE(rows(sid).empty()) << ::testing::PrintToString(rows(sid));
         ASSERT_EQ(call_api("POST", "/api/chat", body_of("injected after", sid)).status, 200);
         only_after(sid, "injected after", {"injected first", "injected text"}, {"injected text"});
       }},
      {"an interrupt for the running streamed turn, then the clear route",
       [&] {
         const std::string sid = "sess_clear_interrupt";
         model.hold("interrupt first");
         model.call("interrupt first", "command", Json{{"command", "echo quick"}});
         auto turn = in_background("POST", "/api/chat/stream", body_of("interrupt first", sid));
         ASSERT_TRUE(model.wait_held("interrupt first")) << output();
         auto r = call_api("POST", "/api/chat/interrupt",
                           Json{{"agent_path", worker}, {"message", "interrupt text"}, {"session_id", sid}});
         ASSERT_EQ(r.status, 200) << r.body;
         web_clear(sid);
         model.release("interrupt first");
         EXPECT_EQ(turn.get().status, 200);
         EXPECT_TRUE(rows(sid).empty()) << ::testing::PrintToString(rows(sid));
         ASSERT_EQ(call_api("POST", "/api/chat/stream", body_of("interrupt after", sid)).status, 200);
         only_after(sid, "interrupt after", {"interrupt first", "interrupt text"}, {"interrupt text"});
       }},
      {"Telegram: a message, /clear and a message in one batch",
       [&] {
         telegram.push_texts(44, 44, {"batch before", "/clear", "batch after"});
         ASSERT_TRUE(eventually([&] { return telegram_has(44, "heard: batch after") && telegram_has(44, cleared_note); }))
             << output();
         EXPECT_TRUE(telegram_has(44, confirmed));
         only_after("telegram_dm_44", "batch after", {"batch before"}, {"batch before"});
       }},
      {"Telegram: a slow message, one waiting behind it, then /clear",
       [&] {
         model.hold("slow before");
         telegram.push_text(43, 43, "slow before");
         ASSERT_TRUE(model.wait_held("slow before")) << output();
         telegram.push_texts(43, 43, {"waiting before", "/clear"});
         ASSERT_TRUE(eventually([&] { return telegram_has(43, confirmed); })) << output();
         model.release("slow before");
         ASSERT_TRUE(eventually([&] { return telegram_has(43, "heard: slow before") && telegram_has(43, cleared_note); }))
             << output();
         EXPECT_TRUE(rows("telegram_dm_43").empty()) << ::testing::PrintToString(rows("telegram_dm_43"));
         telegram.push_text(43, 43, "slow after");
         ASSERT_TRUE(eventually([&] { return telegram_has(43, "heard: slow after"); })) << output();
         only_after("telegram_dm_43", "slow after", {"slow before", "waiting before"}, {"waiting before"});
       }},
      {"a group's clear: its members' sessions, a member turn still running among them",
       [&] {
         auto created = call_api("POST", "/api/groups", Json{{"name", "Cleared team"}, {"members", Json::array({worker})}});
         ASSERT_EQ(created.status, 200) << created.body;
         const std::string gid = Json::parse(created.body)["group"].value("id", "");
         ASSERT_FALSE(gid.empty()) << created.body;
         const std::string member_sid = "group_" + gid + "_" + worker;
         ASSERT_EQ(call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "group before"}}).status, 200);
         EXPECT_FALSE(rows(member_sid).empty());
         model.hold("group running");
         auto running = in_background("POST", "/api/groups/" + gid + "/messages", Json{{"message", "group running"}});
         ASSERT_TRUE(model.wait_held("group running")) << output();
         auto r = call_api("DELETE", "/api/groups/" + gid + "/messages", Json());
         ASSERT_EQ(r.status, 200) << r.body;
         EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"ok", true}})) << r.body;
         EXPECT_TRUE(rows(member_sid).empty()) << ::testing::PrintToString(rows(member_sid));
         model.release("group running");
         EXPECT_EQ(running.get().status, 200);
         EXPECT_TRUE(rows(member_sid).empty()) << ::testing::PrintToString(rows(member_sid));
         // Nor does the group's own history keep the reply the running turn gave.
         EXPECT_TRUE(group_rows(gid).empty()) << ::testing::PrintToString(group_rows(gid));
         // A member's session of a group holds its replies (the people's
         // words are the group's): only the one after the clear is left, and
         // its request held nothing of before.
         ASSERT_EQ(call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "group after"}}).status, 200);
         EXPECT_EQ(rows(member_sid), (std::vector<std::pair<std::string, std::string>>{{"assistant", "heard: group after"}}));
         const auto request = model.request_of("group after");
         EXPECT_FALSE(request.empty());
         for (const auto& message : request)
           for (const char* old : {"group before", "group running", "heard: group running"})
             EXPECT_EQ(message.find(old), std::string::npos) << message;
       }},
      {"a group's clear: a member removed before it and added again",
       [&] {
         auto created = call_api("POST", "/api/groups",
                                 Json{{"name", "Changing team"}, {"members", Json::array({worker, helper})}});
         ASSERT_EQ(created.status, 200) << created.body;
         const std::string gid = Json::parse(created.body)["group"].value("id", "");
         ASSERT_FALSE(gid.empty()) << created.body;
         const std::string helper_sid = "group_" + gid + "_" + helper;
         ASSERT_EQ(call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "readd before"}}).status, 200);
         ASSERT_FALSE(rows(helper_sid).empty());
         auto removed = call_api("DELETE", "/api/groups/" + gid + "/members/" + helper, Json());
         ASSERT_EQ(removed.status, 200) << removed.body;
         auto r = call_api("DELETE", "/api/groups/" + gid + "/messages", Json());
         ASSERT_EQ(r.status, 200) << r.body;
         // The former member's session went with the group's clear too.
         EXPECT_TRUE(rows(helper_sid).empty()) << ::testing::PrintToString(rows(helper_sid));
         auto added = call_api("POST", "/api/groups/" + gid + "/members", Json{{"agent_path", helper}});
         ASSERT_EQ(added.status, 200) << added.body;
         ASSERT_EQ(call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "readd after"}}).status, 200);
         // Its next turn holds nothing of before the clear.
         EXPECT_EQ(rows(helper_sid),
                   (std::vector<std::pair<std::string, std::string>>{{"assistant", "heard: readd after"}}));
         for (const auto& request : model.requests_of("readd after"))
           for (const auto& message : request)
             EXPECT_EQ(message.find("readd before"), std::string::npos) << message;
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    row.run();
  }
  stop();
}

}  // namespace
}  // namespace corvane::app
