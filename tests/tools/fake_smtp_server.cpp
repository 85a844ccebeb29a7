/*
 * Plays the server side of SMTP on a loopback socket, in clear or under TLS, and keeps what
 * clients send for tests to read back. The constructor makes a certificate, binds a port and
 * starts one thread, which runs a client's session to its end before accepting the next. A session
 * talks through a Conn, which hides whether TLS is in use. One mutex guards the recorded messages,
 * commands and passwords, since the server thread appends while other threads copy them out.
 */
#include "fake_smtp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace corvane::tools::test {

namespace {

// EVP_DecodeBlock counts '=' padding as zero bytes, so one byte per '=' is cut off afterwards:
// "AGI=" decodes to three bytes and is trimmed to two, NUL and "b". Malformed input gives an empty
// string, which the login branch reads as an empty user and password.
std::string smtp_fake_b64decode(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  std::size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}

// A self-signed certificate for 127.0.0.1 and localhost.
void smtp_fake_make_cert(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour in the past keeps the certificate valid if clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

}  // namespace

struct FakeSmtpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;

  bool fill() {
    char tmp[4096];
    int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Bytes after the first CRLF stay in buf for the next call: "NOOP\r\nQUIT\r\n" yields "NOOP" and
  // leaves "QUIT\r\n". Returns false on a close, an error or a receive timeout.
  bool read_line(std::string& line) {
    for (;;) {
      auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        line = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  void send(const std::string& s) {
    if (ssl) SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    else ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  bool start_tls(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Drops anything sent in clear behind STARTTLS, so it cannot pass for a command received under
    // TLS.
    buf.clear();
    return SSL_accept(ssl) == 1;
  }
};

FakeSmtpServer::FakeSmtpServer(Mode mode, std::string user, std::string password,
                               const std::filesystem::path& cert_dir)
    : mode_(mode), user_(std::move(user)), password_(std::move(password)) {
  cert_file_ = cert_dir / "smtp-test-cert.pem";
  key_file_ = cert_dir / "smtp-test-key.pem";
  smtp_fake_make_cert(cert_file_, key_file_);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, cert_file_.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("fake SMTP server cannot listen");
  // The port was left at zero, so the kernel chose one; it is read back here. The socket already
  // listens, so clients can connect as soon as the constructor returns.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The thread uses the listening socket and the TLS context, so it must end before either is
  // released. A session in progress delays this.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<FakeSmtpServer::Message> FakeSmtpServer::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> FakeSmtpServer::passwords_seen() const {
  std::lock_guard lock(mu_);
  return passwords_;
}

std::vector<std::string> FakeSmtpServer::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void FakeSmtpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ regularly even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A silent client would otherwise hold the only thread forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    session(fd);
    ::close(fd);
  }
}

void FakeSmtpServer::session(int fd) {
  Conn c;
  c.fd = fd;
  auto* ctx = static_cast<SSL_CTX*>(ctx_);
  if (mode_ == Mode::ImplicitTls && !c.start_tls(ctx)) return;
  Message msg;
  c.send("220 fake.test ESMTP ready\r\n");
  std::string line;
  while (c.read_line(line)) {
    const std::string upper = [&] {
      std::string u = line;
      for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return u;
    }();
    // Login lines stay out of the command log because they can carry the password.
    if (upper.rfind("AUTH", 0) != 0) {
      std::lock_guard lock(mu_);
      commands_.push_back(line);
    }
    if (upper.rfind("EHLO", 0) == 0 || upper.rfind("HELO", 0) == 0) {
      std::string caps = "250-fake.test\r\n";
      if (mode_ == Mode::StartTls && !c.ssl) caps += "250-STARTTLS\r\n";
      if (offer_login_) caps += "250-AUTH PLAIN\r\n";
      caps += "250 SIZE 10000000\r\n";
      c.send(caps);
    } else if (upper == "STARTTLS" && mode_ == Mode::StartTls && !c.ssl) {
      c.send("220 go ahead\r\n");
      if (!c.start_tls(ctx)) break;
    } else if (upper.rfind("AUTH PLAIN", 0) == 0) {
      // "AUTH PLAIN " is 11 characters long; without a response on the same line, the server asks
      // for it with 334.
      std::string blob = line.size() > 11 ? line.substr(11) : std::string();
      if (blob.empty()) {
        c.send("334 \r\n");
        if (!c.read_line(blob)) break;
      }
      const std::string plain = smtp_fake_b64decode(blob);
      // The decoded text is identity, NUL, user, NUL, password. For "\0bob\0pw", a is 0 and b is
      // 4, giving "bob" and "pw".
      const auto a = plain.find('\0'), b = plain.find('\0', a + 1);
      msg.user = a == std::string::npos ? "" : plain.substr(a + 1, b - a - 1);
      msg.password = b == std::string::npos ? "" : plain.substr(b + 1);
      {
        std::lock_guard lock(mu_);
        passwords_.push_back(msg.password);
      }
      if (msg.user == user_ && msg.password == password_)
        c.send("235 2.7.0 Authentication successful\r\n");
      else
        c.send("535 5.7.8 Username and Password not accepted\r\n");
    } else if (upper.rfind("MAIL FROM:", 0) == 0) {
      // Cuts parameters after the address: in "MAIL FROM:<a> SIZE=5" the space is at 13, so three
      // characters, "<a>", remain.
      msg.mail_from = line.substr(10, line.find(' ', 10) == std::string::npos ? std::string::npos
                                                                                : line.find(' ', 10) - 10);
      c.send("250 OK\r\n");
    } else if (upper.rfind("RCPT TO:", 0) == 0) {
      msg.rcpt.push_back(line.substr(8));
      c.send("250 OK\r\n");
    } else if (upper == "DATA") {
      c.send("354 End data with <CR><LF>.<CR><LF>\r\n");
      // A lone dot ends the data; a line that starts with two dots loses one, undoing the client's
      // dot-stuffing.
      std::string data;
      while (c.read_line(line) && line != ".") data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
      msg.data = data;
      msg.tls = c.ssl != nullptr;
      {
        std::lock_guard lock(mu_);
        messages_.push_back(msg);
      }
      c.send("250 OK queued\r\n");
    } else if (upper == "QUIT") {
      c.send("221 bye\r\n");
      break;
    } else {
      c.send("250 OK\r\n");
    }
  }
  // Frees only the TLS state; serve() closes the descriptor afterwards.
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
}

}  // namespace corvane::tools::test
