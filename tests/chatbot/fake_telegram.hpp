#pragma once
// A Bot API stand-in on 127.0.0.1: getMe, deleteWebhook (drops pending
// updates when asked), getUpdates with offsets, sendMessage (refused by a
// flood limit when asked), sendDocument. Updates are queued by the test; sent messages are
// recorded.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::chatbot::test {

class FakeTelegram {
 public:
  explicit FakeTelegram(std::string token = "123456:AAH-secret-token-value") : token_(std::move(token)) {
    auto st = state_;
    server.route("*", "/bot" + token_ + "/*", [st](const corvane::test::RecordedRequest& r) {
      return answer(*st, r);
    });
    server.set_default([](const corvane::test::RecordedRequest&) {
      return corvane::test::FakeResponse::json(Json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}},
                                               401);
    });
    server.start();
  }

  const std::string& token() const { return token_; }
  std::string api_base() const { return server.base_url(); }
  // The config.json entry of a Telegram bot served by this stand-in.
  Json platform_entry(Json allowed_users = Json::array({"42"})) const {
    return Json{{"id", "tg"},
                {"enabled", true},
                {"platform", "telegram"},
                {"token", token_},
                {"allowed_users", std::move(allowed_users)},
                {"extra", Json{{"api_base", api_base()}, {"poll_timeout", 1}}}};
  }

  // Queues a text message; private chats when chat_id > 0.
  void push_text(std::int64_t chat_id, std::int64_t user_id, const std::string& text,
                 const std::string& username = "alice") {
    std::lock_guard lock(state_->mu);
    Json chat{{"id", chat_id}, {"type", chat_id > 0 ? "private" : "supergroup"}};
    Json msg{{"message_id", state_->next_message++},
             {"from", Json{{"id", user_id}, {"is_bot", false}, {"first_name", "A"}, {"username", username}}},
             {"chat", chat},
             {"date", 1735689600},
             {"text", text}};
    state_->pending.push_back(Json{{"update_id", state_->next_update++}, {"message", msg}});
  }
  // Queues text messages of one sender that the next poll answers together;
  // their message ids.
  std::vector<std::int64_t> push_texts(std::int64_t chat_id, std::int64_t user_id, const std::vector<std::string>& texts,
                                       const std::string& username = "alice") {
    std::lock_guard lock(state_->mu);
    std::vector<std::int64_t> ids;
    for (const auto& text : texts) {
      Json chat{{"id", chat_id}, {"type", chat_id > 0 ? "private" : "supergroup"}};
      ids.push_back(state_->next_message);
      Json msg{{"message_id", state_->next_message++},
               {"from", Json{{"id", user_id}, {"is_bot", false}, {"first_name", "A"}, {"username", username}}},
               {"chat", chat},
               {"date", 1735689600},
               {"text", text}};
      state_->pending.push_back(Json{{"update_id", state_->next_update++}, {"message", msg}});
    }
    return ids;
  }
  // Queues an update with the given message object as it is.
  void push_message(Json message) {
    std::lock_guard lock(state_->mu);
    state_->pending.push_back(Json{{"update_id", state_->next_update++}, {"message", std::move(message)}});
  }
  // The next getUpdates calls answer with this status (502: a hiccup, 401: token revoked).
  void fail_polls(int count, int status) {
    std::lock_guard lock(state_->mu);
    state_->fail_polls = count;
    state_->fail_status = status;
  }
  // Empty polls are answered at once instead of after a short wait, as a
  // server that ignores the long-poll time-out would.
  void answer_at_once() {
    std::lock_guard lock(state_->mu);
    state_->hold_empty = false;
  }
  // The getUpdates calls so far, as sent.
  std::vector<Json> polls() const {
    std::lock_guard lock(state_->mu);
    return state_->polls;
  }
  // The next `count` sendMessage calls (every one from now on when
  // negative) are refused as Telegram's flood limit refuses them: 429 with
  // `retry_after` seconds.
  void flood(int count, int retry_after) {
    std::lock_guard lock(state_->mu);
    state_->flood = count;
    state_->retry_after = retry_after;
  }
  // sendMessage calls so far, refused ones included.
  std::size_t send_attempts() const {
    std::lock_guard lock(state_->mu);
    return state_->send_attempts;
  }
  void refuse_markup() {
    std::lock_guard lock(state_->mu);
    state_->refuse_markup = true;
  }

  // The documents sent (sendDocument): {"file_name", "data", and each form field as text}.
  std::vector<Json> documents() const {
    std::lock_guard lock(state_->mu);
    return state_->documents;
  }
  // sendDocument calls are refused from now on.
  void refuse_documents() {
    std::lock_guard lock(state_->mu);
    state_->refuse_documents = true;
  }
  std::vector<Json> sent() const {
    std::lock_guard lock(state_->mu);
    return state_->sent;
  }
  std::size_t pending() const {
    std::lock_guard lock(state_->mu);
    return state_->pending.size();
  }

  corvane::test::FakeHttpServer server;

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<Json> pending;
    std::vector<Json> sent;
    std::int64_t next_update = 1000;
    std::int64_t next_message = 1;
    bool refuse_markup = false;
    bool hold_empty = true;
    std::vector<Json> polls;
    int fail_polls = 0;
    int fail_status = 502;
    int flood = 0;
    int retry_after = 0;
    std::size_t send_attempts = 0;
    std::vector<Json> documents;
    bool refuse_documents = false;
  };

  static Json ok(Json result) { return Json{{"ok", true}, {"result", std::move(result)}}; }

  static corvane::test::FakeResponse answer(State& st, const corvane::test::RecordedRequest& r) {
    using corvane::test::FakeResponse;
    const std::string method = r.path.substr(r.path.rfind('/') + 1);
    const bool form = r.header("Content-Type").value_or("").starts_with("multipart/");
    Json body = r.body.empty() || form ? Json::object() : r.json();
    std::lock_guard lock(st.mu);
    if (method == "getMe") return FakeResponse::json(ok(Json{{"id", 123456}, {"is_bot", true}, {"username", "corvane_bot"}}));
    if (method == "deleteWebhook") {
      if (body.value("drop_pending_updates", false)) st.pending.clear();
      return FakeResponse::json(ok(true));
    }
    if (method == "getUpdates") {
      st.polls.push_back(body);
      if (st.fail_polls > 0) {
        --st.fail_polls;
        return FakeResponse::json(
            Json{{"ok", false}, {"error_code", st.fail_status}, {"description", "failed on purpose"}}, st.fail_status);
      }
      std::int64_t offset = body.value("offset", std::int64_t(0));
      while (!st.pending.empty() && st.pending.front()["update_id"].get<std::int64_t>() < offset) st.pending.pop_front();
      Json list = Json::array();
      for (const auto& u : st.pending) list.push_back(u);
      auto resp = FakeResponse::json(ok(list));
      if (list.empty() && st.hold_empty) resp.with_delay(std::chrono::milliseconds(20));
      return resp;
    }
    if (method == "sendDocument") {
      Json document = Json::object();
      for (const auto& part : r.multipart()) {
        if (part.name == "document") {
          document["file_name"] = part.filename;
          document["data"] = part.data;
        } else {
          document[part.name] = part.data;
        }
      }
      if (st.refuse_documents)
        return FakeResponse::json(
            Json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: wrong file identifier"}}, 400);
      st.documents.push_back(std::move(document));
      return FakeResponse::json(ok(Json{{"message_id", st.next_message++}}));
    }
    if (method == "sendMessage") {
      ++st.send_attempts;
      if (st.flood != 0) {
        if (st.flood > 0) --st.flood;
        return FakeResponse::json(Json{{"ok", false},
                                       {"error_code", 429},
                                       {"description", "Too Many Requests: retry after " + std::to_string(st.retry_after)},
                                       {"parameters", {{"retry_after", st.retry_after}}}},
                                  429);
      }
      if (st.refuse_markup && body.contains("parse_mode"))
        return FakeResponse::json(
            Json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: can't parse entities"}}, 400);
      st.sent.push_back(body);
      return FakeResponse::json(ok(Json{{"message_id", st.next_message++}}));
    }
    return FakeResponse::json(Json{{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}, 404);
  }

  std::string token_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::chatbot::test
