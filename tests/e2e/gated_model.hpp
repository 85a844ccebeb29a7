#pragma once
// A fake model for tests of the real program whose turns must be held at the
// model call while the test does something beside them: a request whose
// newest user message is a held text gets no answer until the test releases
// it. Every answer repeats the user messages the request carried, so a test
// reads from the reply (and from the recorded requests) what the model saw.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {

class GatedModel {
 public:
  GatedModel() {
    server.http().route("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  }
  ~GatedModel() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
      cv_.notify_all();
      for (auto& [text, feed] : feeds_)
        if (feed) feed->cut();
    }
    server.http().stop();  // no handler runs past this object
  }

  // Requests whose newest user message is `text` wait for release(text).
  void hold(const std::string& text) {
    std::lock_guard lock(mu_);
    held_.insert(text);
  }
  // True once a request for the held `text` came in.
  bool wait_held(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return feeds_.contains(text); });
  }
  // Answers the held request for `text`.
  void release(const std::string& text) {
    std::shared_ptr<FakeStreamFeed> feed;
    std::string reply;
    {
      std::lock_guard lock(mu_);
      held_.erase(text);
      cv_.notify_all();  // a held plain request answers now
      auto it = feeds_.find(text);
      if (it == feeds_.end() || !it->second) return;
      feed = it->second;
      reply = replies_[text];
    }
    for (const auto& event : FakeModelServer::render_events(ModelDialect::openai, ModelReply::say(reply), "m"))
      feed->push(event);
    feed->finish();
  }
  // The user messages of every chat request, in the order the requests came.
  std::vector<std::vector<std::string>> user_messages() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Replies "heard: " and the request's user messages joined by " | "; a
  // failure instead while set.
  void fail_with(std::optional<ModelReply> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }

  FakeModelServer server;

 private:
  FakeResponse answer(const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    std::vector<std::string> users;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array())
      for (const auto& m : body["messages"])
        if (m.is_object() && m.value("role", "") == "user")
          users.push_back(FakeModelServer::text_of(m.value("content", Json(""))));
    std::string reply = "heard:";
    for (std::size_t i = 0; i < users.size(); ++i) reply += (i ? " | " : " ") + users[i];
    std::unique_lock lock(mu_);
    seen_.push_back(users);
    if (failure_) return FakeModelServer::render(ModelDialect::openai, *failure_, "m", stream);
    const std::string newest = users.empty() ? std::string() : users.back();
    if (held_.contains(newest) && !feeds_.contains(newest)) {
      if (stream) {
        auto feed = std::make_shared<FakeStreamFeed>();
        feeds_[newest] = feed;
        replies_[newest] = reply;
        cv_.notify_all();
        return FakeResponse::from_feed(feed);
      }
      // A plain request holds the server's thread until released (a safety
      // limit, not a time rule).
      feeds_[newest] = nullptr;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(120), [&] { return !held_.contains(newest); });
    }
    return FakeModelServer::render(ModelDialect::openai, ModelReply::say(reply), "m", stream);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::string, std::shared_ptr<FakeStreamFeed>> feeds_;
  std::map<std::string, std::string> replies_;
  std::vector<std::vector<std::string>> seen_;
  std::optional<ModelReply> failure_;
};

}  // namespace corvane::test
