#pragma once
// A small SMTP server on 127.0.0.1 for the e-mail tests: plain (no STARTTLS
// offered), STARTTLS, or implicit TLS with a certificate made at start-up.
// It records each message's envelope, login and data; one accepted login.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::tools::test {

class FakeSmtpServer {
 public:
  enum class Mode { Plain, StartTls, ImplicitTls };

  struct Message {
    std::string mail_from;
    std::vector<std::string> rcpt;
    std::string data;  // dot-unstuffed, CRLF line ends
    std::string user, password;
    bool tls = false;
  };

  // `cert_dir` receives the certificate the client is told to trust.
  FakeSmtpServer(Mode mode, std::string user, std::string password, const std::filesystem::path& cert_dir);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return cert_file_; }
  std::vector<Message> messages() const;
  // Commands seen, login lines excepted, across all sessions.
  std::vector<std::string> commands() const;
  // Every password a client offered, accepted or not.
  std::vector<std::string> passwords_seen() const;
  // false: the server offers no login (no AUTH in its EHLO answer) and takes
  // mail from anyone, as an open relay or a local mail server does.
  void offer_login(bool offer) { offer_login_ = offer; }

 private:
  struct Conn;
  void serve();
  void session(int fd);

  Mode mode_;
  std::string user_, password_;
  std::filesystem::path cert_file_, key_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> offer_login_{true};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::vector<std::string> commands_;
  std::vector<std::string> passwords_;
};

}  // namespace corvane::tools::test
