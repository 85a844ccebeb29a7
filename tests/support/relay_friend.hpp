#pragma once
// Someone on a (fake) relay who befriends an agent, with what reached them,
// and the wait that runs the loop so their client reads its frames.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovix/core.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"

namespace corvane::test {

// Runs the loop until `pred` holds; the limit is a safety net only, never a timing.
inline bool loop_until(std::function<bool()> pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto waiting = [](std::function<bool()> p, std::chrono::seconds l) -> platform::Task<bool> {
    const auto deadline = std::chrono::steady_clock::now() + l;
    while (!p()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await platform::sleep_for(std::chrono::milliseconds(20));
    }
    co_return true;
  };
  return platform::run_until_complete(waiting(std::move(pred), limit));
}

struct RelayFriend {
  std::unique_ptr<ovix::OvixCore> core;
  std::string id;
  std::vector<Json> messages, chunks, ends;
  // The messages, text chunks and stream ends that reached the friend, in order.
  std::vector<std::string> order;

  RelayFriend(const std::filesystem::path& dir, const std::string& relay, const std::string& name = "Friend") {
    // Each friend keeps its own store beside the others.
    static int made = 0;
    core = std::make_unique<ovix::OvixCore>((dir / ("friend" + std::to_string(made++) + ".db")).string(), relay);
    id = platform::run_until_complete(core->create_my_agent(name)).account_id;
    core->on_message({[this](const Json& m) {
                        messages.push_back(m);
                        order.push_back("message " + platform::json::string_or(m, "content"));
                      },
                      nullptr});
    core->on_stream_chunk({[this](const Json& m) {
                             chunks.push_back(m);
                             if (is_text(m)) order.push_back("chunk " + m["data"].get<std::string>());
                           },
                           nullptr});
    core->on_stream_end({[this](const Json& m) {
                           ends.push_back(m);
                           order.push_back("end");
                         },
                         nullptr});
    platform::run_until_complete(core->connect());
  }
  ~RelayFriend() {
    try {
      platform::run_until_complete(core->close());
    } catch (...) {
      // The relay may be gone first; nothing is left to close then.
    }
  }
  RelayFriend(const RelayFriend&) = delete;
  RelayFriend& operator=(const RelayFriend&) = delete;

  std::string streamed_text() const {
    std::string out;
    for (const auto& c : chunks)
      if (is_text(c)) out += c["data"].get<std::string>();
    return out;
  }
  bool got_message(const std::string& part) const {
    for (const auto& m : messages)
      if (platform::json::string_or(m, "content").find(part) != std::string::npos) return true;
    return false;
  }
  void send(const std::string& to, const std::string& text) { platform::run_until_complete(core->send_message(to, text)); }

 private:
  static bool is_text(const Json& chunk) {
    return platform::json::string_or(chunk, "chunkType") == "text" && chunk["data"].is_string();
  }
};

}  // namespace corvane::test
