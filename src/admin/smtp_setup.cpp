/*
 * Reads, saves and tries out the mail settings, and reports or records whether first-time setup is
 * done. Saving merges the request into the stored section under the rules for presets, passwords
 * and switching on. A test overlays the request on the stored section without saving it, checks
 * the result, and hands a copy to a worker thread that holds one SMTP conversation through
 * libcurl. The stored password is tied to the stored server in both paths. The setup handlers rest
 * on a marker in the configuration folder and on the optional agent callbacks in deps.
 */
#include "admin/smtp_setup.hpp"

#include "core/setup_marker.hpp"
#include "platform/curl_library.hpp"


#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "admin/config_write.hpp"
#include "core/config.hpp"
#include "core/outbound_policy.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace {

using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> smtp_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

std::string smtp_mask(const std::string& pw) { return core::mask_password(pw); }

// The user is the login name and also the recipient of the test message. An empty from falls back
// to it. use_tls serves the handler's encryption check alone; the sending code picks its scheme
// from use_ssl and the port.
struct SmtpSettings {
  std::string host;
  std::int64_t port = 587;
  std::string user;
  std::string from;
  std::string password;
  bool use_tls = true;
  bool use_ssl = false;
  // The address the outbound guard checked, connected to instead of looking
  // the host up again; empty: the host as it resolves.
  std::string connect_address;
  std::string ca_file;  // empty: the system's trust store
};

// error is filled only when ok is false, and auth_refused then separates a rejected login from
// every other failure. logged_in is set either way, so a delivered message can still mean that the
// credentials went unchecked.
struct SmtpOutcome {
  bool ok = false;
  bool auth_refused = false;
  // The client logged in: a server that offers no login takes the message
  // without ever seeing the user name or password.
  bool logged_in = false;
  std::string error;
};

// Notes whether the client sent a login command. Only the command's name is
// looked at: the rest of the line carries the credentials.
int smtp_watch_login(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  // libcurl's debug data is not NUL-terminated, so the length is tested before the five bytes are
  // compared.
  if (type == CURLINFO_HEADER_OUT && size >= 5 && std::strncmp(data, "AUTH ", 5) == 0)
    *static_cast<bool*>(user) = true;
  // libcurl requires this callback to return 0.
  return 0;
}

// at counts the bytes already handed over and never passes data.size(); beyond it the unsigned
// subtraction in smtp_read would wrap to a huge count.
struct SmtpPayload {
  std::string data;
  std::size_t at = 0;
};

// Copies the smaller of the buffer's room and what is left. A 500-byte message read through a
// 200-byte buffer goes out as 200, 200 and 100 bytes; the next call returns 0, which tells libcurl
// that the upload is complete.
std::size_t smtp_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<SmtpPayload*>(user);
  std::size_t n = std::min(size * count, p->data.size() - p->at);
  std::memcpy(buffer, p->data.data() + p->at, n);
  p->at += n;
  return n;
}

// One blocking SMTP conversation: log in and send the test message to the
// user. Runs on a worker thread.
SmtpOutcome send_test_mail(const SmtpSettings& s) {
  SmtpOutcome out;
  CURL* curl = platform::curl::easy_init();
  if (!curl) {
    out.error = "cannot start the mail client";
    return out;
  }
  bool implicit_tls = s.use_ssl || s.port == 465;
  std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + s.host + ":" + std::to_string(s.port);
  std::string sender = s.from.empty() ? s.user : s.from;
  auto now = std::chrono::system_clock::now();
  SmtpPayload payload;
  // Lines end in CRLF as SMTP expects, and the empty line after Content-Transfer-Encoding divides
  // the headers from the body.
  payload.data = "Date: " + platform::time::format_local(now, "%a, %d %b %Y %H:%M:%S %z") + "\r\n" +
                 "From: <" + sender + ">\r\nTo: <" + s.user + ">\r\nSubject: Corvane email test\r\n" +
                 "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                 "Content-Transfer-Encoding: 8bit\r\n\r\n" + "This is a test email from Corvane.\r\n" +
                 "If you received this email, the SMTP configuration is correct.\r\n\r\n" + "Server: " + s.host + ":" +
                 std::to_string(s.port) + "\r\n" + "Sender: " + s.user + "\r\n" +
                 "Time: " + platform::time::format_local(now, "%Y-%m-%d %H:%M:%S") + "\r\n";
  curl_slist* rcpt = platform::curl::slist_append(nullptr, ("<" + s.user + ">").c_str());
  curl_slist* pinned = nullptr;
  if (!s.connect_address.empty()) {
    // The entry has libcurl's host:port:address form. It replaces only the name lookup: the URL
    // keeps the host name, so the certificate is still checked against that name.
    pinned = platform::curl::slist_append(nullptr, (s.host + ":" + std::to_string(s.port) + ":" + s.connect_address).c_str());
    platform::curl::easy_setopt(curl, CURLOPT_RESOLVE, pinned);
  }
  // Zeroed so that an empty first byte later means libcurl left no message. Like payload and
  // sent_login, it is handed over as a pointer and must stay in place until the transfer ends.
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool sent_login = false;
  platform::curl::easy_setopt(curl, CURLOPT_URL, url.c_str());
  platform::curl::easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
  platform::curl::easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
  // Never a plain connection once a password is involved: STARTTLS must succeed.
  platform::curl::easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // A temporary string is enough here because libcurl copies string options; lists and data
  // pointers are not copied.
  platform::curl::easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + sender + ">").c_str());
  platform::curl::easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  platform::curl::easy_setopt(curl, CURLOPT_READFUNCTION, smtp_read);
  platform::curl::easy_setopt(curl, CURLOPT_READDATA, &payload);
  platform::curl::easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  platform::curl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  platform::curl::easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
  // Keeps libcurl from using signals for timeouts, which are process-wide and do not suit a worker
  // thread.
  platform::curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  platform::curl::easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  platform::curl::easy_setopt(curl, CURLOPT_DEBUGFUNCTION, smtp_watch_login);
  platform::curl::easy_setopt(curl, CURLOPT_DEBUGDATA, &sent_login);
  // libcurl calls the debug function only in verbose mode, so without this logged_in would stay
  // false.
  platform::curl::easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // feeds the watch only
  if (!s.ca_file.empty()) platform::curl::easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
  CURLcode rc = platform::curl::easy_perform(curl);
  // Copied before the result is judged, so it is known for failed conversations too.
  out.logged_in = sent_login;
  if (rc == CURLE_OK) {
    out.ok = true;
  } else {
    out.auth_refused = rc == CURLE_LOGIN_DENIED;
    // The buffer holds the more specific text, so the generic text for the code is only a
    // fallback.
    out.error = errbuf[0] ? errbuf : platform::curl::easy_strerror(rc);
  }
  // The handle goes first because it still refers to both lists. pinned may be null, which
  // slist_free_all accepts.
  platform::curl::easy_cleanup(curl);
  platform::curl::slist_free_all(rcpt);
  platform::curl::slist_free_all(pinned);
  return out;
}


}  // namespace

// An unknown provider gives a null Json, so callers must test for an object before reading keys.
// Looking it up with contains first matters, since indexing a const Json needs an existing key.
Json smtp_preset(const std::string& provider) {
  static const Json presets = {
      {"gmail", {{"smtp_host", "smtp.gmail.com"}, {"smtp_port", 587}, {"use_tls", true}, {"use_ssl", false}}},
      {"outlook", {{"smtp_host", "smtp.office365.com"}, {"smtp_port", 587}, {"use_tls", true}, {"use_ssl", false}}},
      {"qq", {{"smtp_host", "smtp.qq.com"}, {"smtp_port", 465}, {"use_tls", false}, {"use_ssl", true}}},
      {"163", {{"smtp_host", "smtp.163.com"}, {"smtp_port", 465}, {"use_tls", false}, {"use_ssl", true}}},
      {"126", {{"smtp_host", "smtp.126.com"}, {"smtp_port", 465}, {"use_tls", false}, {"use_ssl", true}}},
  };
  return presets.contains(provider) ? presets[provider] : Json();
}

void install_smtp_setup_routes(web::APIServer& server, SmtpSetupDeps& deps) {
  web::AppCore& app = server.core;

  server.set_handler("handle_smtp_get", [&app](Request&) -> platform::Task<Response> {
    const auto& s = app.config_mgr().config_ptr()->smtp;
    // The password is sent masked. configured tells whether host, user and password are all
    // present, whatever enabled says.
    co_return web::json(Json{{"enabled", s.enabled},
                             {"provider", s.provider},
                             {"smtp_host", s.smtp_host},
                             {"smtp_port", s.smtp_port},
                             {"smtp_user", s.smtp_user},
                             {"smtp_password", smtp_mask(s.smtp_password)},
                             {"smtp_from", s.smtp_from},
                             {"use_tls", s.use_tls},
                             {"use_ssl", s.use_ssl},
                             {"configured", !s.smtp_host.empty() && !s.smtp_user.empty() && !s.smtp_password.empty()}});
  });

  server.set_handler("handle_smtp_save", [&app](Request& r) -> platform::Task<Response> {
    Json body;
    try {
      body = web::json_body(r);
    } catch (const web::ClientError&) {
      throw web::ClientError(400, "Invalid JSON");
    }
    auto strip = [](const std::string& v) { return platform::text::strip(v); };
    core::SMTPConfig saved;
    bool password_dropped = false;
    // The edits are made on the configuration that gets stored; saved and password_dropped carry
    // the outcome out for the log line and the reply.
    change_and_save(app.config_mgr(), [&](core::AppConfig& cfg) {
      auto& s = cfg.smtp;
      // Noted before any field is changed, because the password rule below compares the old server
      // with the final one.
      const std::string old_host = s.smtp_host;
      const std::int64_t old_port = s.smtp_port;
      bool brings_password = false;
      // Kept as an optional: an absent value and an explicit false lead to different results when
      // a complete section switches itself on.
      auto enabled = web::bool_field(body, "enabled");
      if (enabled) s.enabled = *enabled;
      if (auto v = web::bool_field(body, "use_tls")) s.use_tls = *v;
      if (auto v = web::bool_field(body, "use_ssl")) s.use_ssl = *v;
      if (auto v = web::text_field(body, "provider")) s.provider = strip(*v);
      if (auto v = web::text_field(body, "smtp_host")) s.smtp_host = strip(*v);
      if (auto v = web::text_field(body, "smtp_user")) s.smtp_user = strip(*v);
      if (auto v = web::text_field(body, "smtp_from")) s.smtp_from = strip(*v);
      if (auto v = web::int_field(body, "smtp_port")) s.smtp_port = *v;
      if (auto v = web::text_field(body, "smtp_password")) {
        std::string pw = strip(*v);
        // An empty value or one starting with the mask's asterisks leaves the stored password as
        // it is and does not count as bringing one.
        if (!pw.empty() && !pw.starts_with("****")) {
          s.smtp_password = pw;
          brings_password = true;
        }
      }
      // A preset applies only while the host is empty, and then also overrides the port and TLS
      // flags from the request. Provider "qq" with port 587 and no host ends as smtp.qq.com, 465,
      // use_ssl on. This runs before the server comparison, so a host filled in here counts as a
      // change.
      if (!s.provider.empty() && s.smtp_host.empty()) {
        Json preset = smtp_preset(s.provider);
        if (preset.is_object()) {
          s.smtp_host = preset["smtp_host"].get<std::string>();
          s.smtp_port = preset.value("smtp_port", 587);
          s.use_tls = preset.value("use_tls", true);
          s.use_ssl = preset.value("use_ssl", false);
        }
      }
      // The stored password goes only to the server it was stored for: a new
      // server gets it only when this request brings it again.
      if ((s.smtp_host != old_host || s.smtp_port != old_port) && !brings_password && !s.smtp_password.empty()) {
        // Changing only the port from 587 to 465 without sending the password again is enough to
        // land here.
        s.smtp_password.clear();
        password_dropped = true;
      }
      if (s.smtp_from.empty() && !s.smtp_user.empty()) s.smtp_from = s.smtp_user;
      // A complete section switches itself on, unless this request says off.
      bool complete = !s.smtp_host.empty() && !s.smtp_user.empty() && !s.smtp_password.empty();
      // With all three fields present, a missing or true enabled switches the section on and false
      // keeps it off. An incomplete section keeps the value set above.
      if (complete && !(enabled && !*enabled)) s.enabled = true;
      saved = s;
    });
    smtp_log()->info("SMTP config saved: provider={}, host={}:{}, user={}", saved.provider, saved.smtp_host,
                     saved.smtp_port, saved.smtp_user);
    if (password_dropped)
      co_return web::ok(Json{{"message", "SMTP configuration saved. The server changed, so the stored password was "
                                         "removed: enter the password (authorization code) again for the new server"},
                             {"password_cleared", true}});
    co_return web::ok(Json{{"message", "SMTP configuration saved"}});
  });

  server.set_handler("handle_smtp_test", [&app, &deps](Request& r) -> platform::Task<Response> {
    Json body = Json::object();
    try {
      body = web::json_body(r);
    } catch (const web::ClientError&) {
      // The body is optional: an empty one reads as {}, and one that is no
      // JSON object is taken as none, so the defaults apply.
    }
    // Copied, so the checks below work on one set of values even if the configuration changes
    // while the test waits.
    const core::SMTPConfig stored = app.config_mgr().config_ptr()->smtp;
    SmtpSettings s;
    s.host = web::text_field(body, "smtp_host", stored.smtp_host);
    s.port = body.contains("smtp_port") ? web::int_field(body, "smtp_port", 587) : stored.smtp_port;
    s.user = web::text_field(body, "smtp_user", stored.smtp_user);
    s.from = web::text_field(body, "smtp_from", stored.smtp_from);
    s.password = web::text_field(body, "smtp_password", stored.smtp_password);
    s.use_tls = web::bool_field(body, "use_tls", stored.use_tls);
    s.use_ssl = web::bool_field(body, "use_ssl", stored.use_ssl);
    // Must be decided before the next line swaps the mask for the real password, after which the
    // two cases look alike.
    bool uses_stored = s.password.starts_with("****") || !body.contains("smtp_password");
    if (s.password.starts_with("****")) s.password = stored.smtp_password;
    // Comes after the swap, so a mask sent when no password is stored is refused as incomplete.
    if (s.host.empty() || s.user.empty() || s.password.empty())
      throw web::ClientError::not_ok(
          400, "SMTP configuration incomplete. Please fill in server address, email, and authorization code");
    // The addresses become SMTP commands and header lines: a line break would
    // add commands of its own (another RCPT TO), a NUL cut them short.
    for (const std::string* v : {&s.host, &s.user, &s.from, &s.password})
      if (v->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw web::ClientError::not_ok(400, "SMTP settings must not contain line breaks or NUL characters");
    // The stored password goes only to the stored server.
    if (uses_stored && s.host != stored.smtp_host)
      throw web::ClientError::not_ok(400, "The saved password is only sent to the saved server; enter the password "
                                          "to test another server");
    // Port 25 with both flags off is refused. Port 587 with both off passes, because the sending
    // code demands STARTTLS whenever it does not start with TLS.
    bool encrypted = s.use_ssl || s.port == 465 || s.use_tls || s.port == 587;
    if (!encrypted)
      throw web::ClientError::not_ok(400, "The password is never sent over an unencrypted connection; turn on TLS "
                                          "or SSL");
    // An agent's test reaches only what the outbound guard allows, pinned to
    // the address it checked; the administrator may test a server on this
    // machine or the home network.
    if (web::acting_agent(r)) {
      platform::outbound::Policy policy = deps.outbound_policy ? deps.outbound_policy() : core::outbound_policy();
      // Clamped before narrowing: 70000 becomes 65535, whereas a bare cast would wrap it to 4464.
      const auto port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(s.port, 0, 65535));
      auto check = [host = s.host, port, policy] { return platform::outbound::check_host(host, port, policy); };
      // The check runs off the request's thread because looking up a host can block.
      platform::outbound::Verdict verdict = co_await platform::offload(check);
      if (!verdict.allowed()) throw web::ClientError::not_ok(403, verdict.message);
      const std::string address = verdict.address.text();
      // An IPv6 address gets brackets to keep its colons apart from those of the host:port:address
      // entry.
      s.connect_address = verdict.address.family == AF_INET6 ? "[" + address + "]" : address;
    }
    s.ca_file = deps.ca_file;
    // Captures the settings by value, so the worker has its own copy, including the pinned address
    // and ca_file set just above.
    auto send = [s] { return send_test_mail(s); };  // named: see docs/pitfalls.md
    SmtpOutcome outcome = co_await platform::offload(send);
    if (outcome.ok && !outcome.logged_in)
      co_return web::ok(Json{{"message", "Test email sent to " + s.user +
                                             ", but the server asked for no login: the email address and "
                                             "authorization code were not checked. Check that this is the "
                                             "server you meant; a mail provider's server asks for a login."},
                             {"login_checked", false}});
    if (outcome.ok)
      co_return web::ok(Json{{"message", "Test email sent to " + s.user + ", please check your inbox"},
                             {"login_checked", true}});
    // A refused login answers 400, as the entered values are at fault; other failures of the
    // conversation fall through to the 500.
    if (outcome.auth_refused)
      throw web::ClientError::not_ok(400, "SMTP Authentication failed: Email or authorization code error. " +
                                              outcome.error);
    throw web::ClientError::not_ok(500, "Test failed: " + outcome.error);
  });

  server.set_handler("handle_setup_status", [&app, &deps](Request&) -> platform::Task<Response> {
    // Runs before the lookup below, so agents it creates are counted in helper_exists.
    if (deps.ensure_agents) deps.ensure_agents();
    const auto config_dir = app.config_mgr().config_dir();
    const auto program = app.program_folder();
    // The marker is a file and the helper agent is looked up in the registry.
    bool helper = false;
    // Capturing locals by reference works because this handler stays suspended, with its locals
    // alive, until look has finished; helper is read only after that.
    auto look = [&config_dir, &program, &deps, &helper] {
      helper = deps.agent_exists ? deps.agent_exists("2") : false;
      return core::setup_marker_exists(config_dir, program);
    };
    bool done = co_await platform::offload(look);
    auto cfg = app.config_mgr().config_ptr();
    co_return web::json(Json{{"needs_setup", !done},
                             {"setup_done", done},
                             {"helper_exists", helper},
                             {"has_api_key", !cfg->llm.api_key.empty()},
                             {"provider", cfg->llm.provider},
                             {"model", cfg->llm.model},
                             {"default_agent", "1"}});
  });

  server.set_handler("handle_setup_complete", [&app, &deps](Request&) -> platform::Task<Response> {
    const auto config_dir = app.config_mgr().config_dir();
    const auto program = app.program_folder();
    // Carries the error text out of the catch, so the reply is thrown after the try has ended.
    std::string failure;
    try {
      // An existing marker is left untouched, so completing setup twice does not renew its time.
      if (!core::setup_marker_exists(config_dir, program))
        core::write_setup_marker(config_dir, std::chrono::system_clock::now());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) throw web::ClientError::not_ok(500, failure);
    // Reached only once the marker exists; a failed write leaves the agents alone.
    if (deps.ensure_agents) deps.ensure_agents();
    co_return web::ok();
  });
}

}  // namespace corvane::admin
