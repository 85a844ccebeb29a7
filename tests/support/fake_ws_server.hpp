#pragma once
// A scripted WebSocket server on 127.0.0.1 for the chat-platform tests. It
// runs on its own thread; every public method is safe from the test thread.
// Each connection gets the frames of `on_open`, and each text frame it sends
// is recorded and answered with the frames `on_message` returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

class FakeWsServer {
 public:
  using OnOpen = std::function<std::vector<std::string>()>;
  using OnMessage = std::function<std::vector<std::string>(const std::string& text)>;

  FakeWsServer();
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  void on_open(OnOpen f);
  void on_message(OnMessage f);
  void start();
  std::string url(const std::string& path = "/ws") const;

  // Sends a text frame to every open connection.
  void push(const std::string& text);
  // Closes every connection with a close frame carrying `code`.
  void close_all(std::uint16_t code = 1000);
  // Cuts every connection without a close frame.
  void drop_all();

  std::vector<std::string> received() const;
  std::size_t accepted() const;
  std::size_t open_connections() const;
  // Handshake headers of the latest connection, names lower-cased.
  std::vector<std::pair<std::string, std::string>> last_headers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::test
