// The sender: one MIME message, built here, handed to libcurl's SMTP client.
// Logins never travel in the clear: without implicit TLS the server must
// offer STARTTLS, or nothing is sent.


#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "core/number_text.hpp"
#include "platform/base64.hpp"
#include "platform/curl_library.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/email/email_skill.hpp"

namespace corvane::tools::email {

namespace {

namespace fs = std::filesystem;
namespace text = platform::text;

std::shared_ptr<spdlog::logger> smtp_log() { return platform::get_logger("corvane.email"); }

// Base64 in lines of 76 characters, each ended by CRLF.
std::string smtp_base64_lines(std::string_view in) {
  // The whole input is encoded first and only the resulting text is cut, so a line break never
  // disturbs the padding. 60 input bytes give 80 characters, hence one line of 76 and one of 4;
  // empty input gives no line at all.
  const std::string b = platform::base64::encode(in);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

bool smtp_ascii(std::string_view s) {
  // The bytes are read as unsigned because plain char may be signed, and then a UTF-8 byte would
  // compare as negative and pass for ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Line breaks would start new header lines or SMTP commands; a NUL byte ends
// the value early for some servers and clients and hides what follows.
void smtp_refuse_breaks(const std::string& field, const std::string& value) {
  // The length 3 is spelled out because a bare literal would end at its NUL, and the NUL would
  // then drop out of the searched set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw EmailSendError("Email sending failed: the " + field + " must not contain line breaks or NUL characters");
}

// The Content-Disposition value of an attachment. A plain ASCII name goes in
// a quoted string; any other name (quotes, backslashes, control characters,
// non-ASCII) as an RFC 2231 extended value, which carries every byte exactly
// and needs no backslash escapes that some readers keep in the name.
std::string smtp_attachment_disposition(const std::string& name) {
  bool plain = true;
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') plain = false;
  if (plain) return "attachment; filename=\"" + name + "\"";
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  // The extended value declares utf-8, so the name is put into valid UTF-8 before its bytes are
  // escaped.
  for (unsigned char c : text::sanitize_utf8(name)) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high four bits give the first digit and the low four the second: "é" is the bytes C3
      // A9 and comes out as "%C3%A9".
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "attachment; filename*=utf-8''" + encoded;
}

// RFC 2047 encoded words of at most 45 bytes of text each, folded.
std::string smtp_encode_words(const std::string& value) {
  if (smtp_ascii(value)) return value;
  const std::string clean = text::sanitize_utf8(value);
  std::vector<std::string> words;
  std::string chunk;
  for (std::size_t pos = 0; pos < clean.size();) {
    std::size_t start = pos;
    text::decode_next(clean, pos);
    // A full chunk is closed before the next character is added, so no character is split between
    // two words. With two-byte characters a word holds 22 of them (44 bytes), as the 23rd would
    // make 46. 45 bytes become 60 base64 characters, 72 with the markers, which stays under the 75
    // that RFC 2047 allows.
    if (chunk.size() + (pos - start) > 45) words.push_back("=?utf-8?b?" + platform::base64::encode(chunk) + "?="), chunk.clear();
    chunk.append(clean, start, pos - start);
  }
  if (!chunk.empty()) words.push_back("=?utf-8?b?" + platform::base64::encode(chunk) + "?=");
  // The space after each CRLF marks the next line as a continuation of the same header; readers
  // drop that gap between neighbouring encoded words, so the text joins up again.
  return text::join(words, "\r\n ");
}

// An address list header: display names with non-ASCII are encoded, the
// addresses themselves are left as written.
std::string smtp_address_header(const std::string& value) {
  if (smtp_ascii(value)) return value;
  std::vector<std::string> out;
  for (const auto& item : text::split(value, ",")) {
    const std::string s = text::strip(item);
    const auto lt = s.find('<');
    // Only an item with something before "<" has a display name to encode; "<addr>" or a bare
    // address goes through unchanged.
    if (lt != std::string::npos && lt > 0) {
      const std::string name = text::strip(text::strip(s.substr(0, lt)), "\"");
      out.push_back(smtp_encode_words(name) + " " + s.substr(lt));
    } else {
      out.push_back(s);
    }
  }
  return text::join(out, ", ");
}

// The bare address of "Name <addr>" or "addr".
std::string smtp_bare_address(const std::string& item) {
  std::string s = text::strip(item);
  // Searching from the right takes the last bracket pair, so a "<" inside the display name does no
  // harm. Without a proper pair the trimmed text itself is the address.
  const auto lt = s.rfind('<'), gt = s.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) s = text::strip(s.substr(lt + 1, gt - lt - 1));
  return s;
}

std::string smtp_random_hex(std::size_t n) {
  // No owner: a random source for boundaries and message ids; nothing is read back.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator is one static object shared by all callers and each draw changes its state, so
  // concurrent sends must take turns.
  std::lock_guard lock(mu);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each draw supplies one digit from its low four bits, so n is the length of the text, not a
  // number of bytes.
  for (std::size_t i = 0; i < n; ++i) out += hex[gen() & 15];
  return out;
}

std::string smtp_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Day and month names come from fixed tables because mail dates need the English ones, while
  // strftime would follow the process locale. Only the numeric zone, such as "+0100", is left to
  // strftime.
  static const std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  return buf;
}

// Read position of one upload. The message is borrowed, not copied, so it must outlive the
// transfer.
struct SmtpUpload {
  const std::string* data = nullptr;
  std::size_t pos = 0;
};

std::size_t smtp_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* up = static_cast<SmtpUpload*>(ud);
  const std::size_t room = size * n;
  const std::size_t left = up->data->size() - up->pos;
  // Hands over no more than the buffer holds and no more than is left. A message of 100 bytes with
  // a buffer of 64 goes out as 64, then 36, then 0, and the 0 tells curl that the data has ended.
  const std::size_t take = std::min(room, left);
  std::memcpy(buf, up->data->data() + up->pos, take);
  up->pos += take;
  return take;
}

// Keeps the server's last answer line; only what the server sends is seen
// here, so the login the client sends is never recorded.
int smtp_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* ud) {
  if (type == CURLINFO_HEADER_IN) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Each non-empty line replaces the one before, so after a failure this holds the answer that
    // came last. Blank lines are skipped so that they cannot wipe it.
    if (!line.empty()) *static_cast<std::string*>(ud) = text::sanitize_utf8(line);
  }
  return 0;
}

std::string smtp_text(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  // A missing key and a null both read as empty, which lets the sender report them together as
  // missing settings. Other non-string values are taken as their JSON text, so a password stored
  // as the number 123456 still works.
  if (it == cfg.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool smtp_flag(const Json& cfg, const char* key, bool fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  // Numbers count as flags, with zero as false; a string, even "true", yields the fallback.
  if (it->is_number()) return it->get<double>() != 0;
  return fallback;
}

}  // namespace

// Entries keep their display names here, and the sender strips each to its bare address for the
// envelope. Duplicates are kept, and a result may be empty, which the sender refuses.
std::vector<std::string> envelope_recipients(const std::string& to, const std::string& cc) {
  std::vector<std::string> out;
  for (const std::string* list : {&to, &cc})
    for (const auto& item : text::split(*list, ",")) {
      std::string s = text::strip(item);
      if (!s.empty()) out.push_back(std::move(s));
    }
  return out;
}

std::string build_message(const OutgoingMail& mail, const std::string& from, const std::string& date,
                          const std::string& message_id) {
  // These values are checked before any header is written, since they are then joined into the
  // header text directly. The date and message id are not checked here, so the caller must pass
  // single-line values.
  smtp_refuse_breaks("sender", from);
  smtp_refuse_breaks("recipient", mail.to);
  smtp_refuse_breaks("cc", mail.cc);
  smtp_refuse_breaks("subject", mail.subject);
  // Part bodies are base64, whose alphabet has no "-", so no body line can be mistaken for a "--"
  // boundary line. The "=" signs in the boundary are why the header puts it in quotes.
  const std::string boundary = "===============" + smtp_random_hex(24) + "==";
  std::string m;
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "From: " + smtp_address_header(from) + "\r\n";
  m += "To: " + smtp_address_header(mail.to) + "\r\n";
  m += "Subject: " + smtp_encode_words(mail.subject) + "\r\n";
  if (!mail.cc.empty()) m += "Cc: " + smtp_address_header(mail.cc) + "\r\n";
  m += "Date: " + date + "\r\n";
  m += "Message-ID: " + message_id + "\r\n";
  m += "\r\n";
  // Only "html", in any letter case, selects HTML; every other content type is sent as plain text.
  const bool html = text::ascii_lower(mail.content_type) == "html";
  m += "--" + boundary + "\r\n";
  m += std::string("Content-Type: text/") + (html ? "html" : "plain") + "; charset=\"utf-8\"\r\n";
  m += "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // The body is cleaned because its part declares utf-8; attachments below are encoded byte for
  // byte.
  m += smtp_base64_lines(text::sanitize_utf8(mail.body));
  for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
    const std::string& path = mail.attachments[i];
    std::error_code ec;
    // The message is built before any connection: a missing attachment
    // stops the send instead of reaching the recipient without it.
    if (!fs::exists(path, ec)) throw EmailSendError("Email sending failed: attachment does not exist: " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EmailSendError("Email sending failed: cannot read attachment " + path);
    std::ostringstream data;
    // An empty file sets the fail state on the string stream, not on the input, so the check that
    // follows lets it through and it is attached as an empty part.
    data << in.rdbuf();
    if (in.bad()) throw EmailSendError("Email sending failed: cannot read attachment " + path);
    // Names are paired with paths by index, so a name list that is shorter than the path list, or
    // has blanks in it, falls back to the path's own file name.
    std::string name = i < mail.attachment_names.size() && !mail.attachment_names[i].empty()
                           ? mail.attachment_names[i]
                           : fs::path(path).filename().string();
    smtp_refuse_breaks("attachment name", name);
    m += "--" + boundary + "\r\n";
    m += "Content-Type: application/octet-stream\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: " + smtp_attachment_disposition(name) + "\r\n\r\n";
    m += smtp_base64_lines(data.str());
  }
  // The trailing "--" marks the end of the last part; without it readers may treat the message as
  // cut off.
  m += "--" + boundary + "--\r\n";
  return m;
}

std::string send_email_core(const OutgoingMail& mail, const Json& smtp_config, const SmtpTransport& transport) {
  // Anything but an object is treated as an empty map, so it ends in the missing-settings error
  // below and not in a JSON type error.
  const Json cfg = smtp_config.is_object() ? smtp_config : Json::object();
  const std::string host = smtp_text(cfg, "smtp_host");
  long port = 587;
  // An integer is used as it is and a string is parsed; a missing port, a fraction or unreadable
  // text leaves 587.
  if (auto it = cfg.find("smtp_port"); it != cfg.end() && it->is_number_integer()) port = it->get<long>();
  else if (it != cfg.end() && it->is_string()) {
    if (auto n = core::parse_int_text(it->get<std::string>()))
      port = static_cast<long>(*n);
    else
      smtp_log()->warn("smtp_port '{}' is not a number; port 587 is used", it->get<std::string>());
  }
  const std::string user = smtp_text(cfg, "smtp_user");
  const std::string password = smtp_text(cfg, "smtp_password");
  std::string from = smtp_text(cfg, "smtp_from");
  if (from.empty()) from = user;
  const bool use_ssl = smtp_flag(cfg, "use_ssl", false);

  // All gaps are collected first so that one error names every missing setting.
  std::vector<std::string> missing;
  if (host.empty()) missing.push_back("smtp_host (SMTP server address)");
  if (user.empty()) missing.push_back("smtp_user (mailbox address)");
  if (password.empty()) missing.push_back("smtp_password (authorization code/password)");
  if (!missing.empty())
    throw EmailConfigError("Email sending failed: missing SMTP settings (" + text::join(missing, ", ") +
                           ").\n\n👉 Please save the mail server with POST /api/smtp (provider, smtp_user, "
                           "smtp_password) or the email tool's config_save\n\n📋 Setup guide:\n" +
                           setup_guide_text());
  // The host is pasted into a URL below, where characters such as "/", "@" or "#" would change
  // which server or path is meant. Colons are allowed because an IPv6 address needs them.
  if (host.find_first_of("/@?#\\ \t\r\n") != std::string::npos || port < 1 || port > 65535)
    throw EmailSendError("Email sending failed: invalid SMTP server " + host + ":" + std::to_string(port));

  // Building comes before the curl handle is created, so a refused header or an unreadable
  // attachment throws with nothing to release. The id takes its domain from the sender's address
  // when that has an "@".
  const std::string message = build_message(mail, from, smtp_date_now(),
                                            "<" + smtp_random_hex(32) + "@" +
                                                (from.find('@') != std::string::npos
                                                     ? smtp_bare_address(from).substr(smtp_bare_address(from).find('@') + 1)
                                                     : std::string("corvane.local")) +
                                                ">");
  const auto recipients = envelope_recipients(mail.to, mail.cc);
  if (recipients.empty()) throw EmailSendError("Email sending failed: no recipient address");

  smtp_log()->info("Send email → {} | Subject: {} | SMTP: {}:{}", mail.to, mail.subject, host, port);

  CURL* curl = platform::curl::easy_init();
  if (!curl) throw EmailSendError("Email sending failed: cannot start the SMTP client");
  struct curl_slist* rcpt = nullptr;
  for (const auto& r : recipients) rcpt = platform::curl::slist_append(rcpt, ("<" + smtp_bare_address(r) + ">").c_str());

  // Implicit TLS for use_ssl and port 465; otherwise STARTTLS, required.
  const bool implicit = use_ssl || port == 465;
  // A colon in the host means an IPv6 address, which needs brackets so that its colons are not
  // read as the start of the port.
  const std::string host_part = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string url = std::string(implicit ? "smtps://" : "smtp://") + host_part + ":" + std::to_string(port);
  const std::string mail_from = "<" + smtp_bare_address(from) + ">";
  // The upload state, reply text and error buffer are handed to curl by pointer, so they must stay
  // alive until the transfer is over.
  SmtpUpload upload{&message, 0};
  std::string last_reply;
  char errbuf[CURL_ERROR_SIZE] = {0};

  platform::curl::easy_setopt(curl, CURLOPT_URL, url.c_str());
  platform::curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // With this level curl gives up when the connection cannot be switched to TLS, before it sends
  // the login; that failure is reported separately below.
  platform::curl::easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  platform::curl::easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
  platform::curl::easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  platform::curl::easy_setopt(curl, CURLOPT_MAIL_FROM, mail_from.c_str());
  // Curl does not copy this list, so it may be freed only after the transfer.
  platform::curl::easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  platform::curl::easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  platform::curl::easy_setopt(curl, CURLOPT_READFUNCTION, smtp_read);
  platform::curl::easy_setopt(curl, CURLOPT_READDATA, &upload);
  platform::curl::easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  platform::curl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, transport.timeout_seconds);
  // Together with the next option this aborts when less than one byte per second moves for the
  // whole timeout. It limits stalls, not total time, so a large attachment may take longer than
  // the timeout as long as data flows.
  platform::curl::easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  platform::curl::easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, transport.timeout_seconds);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  platform::curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  platform::curl::easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  platform::curl::easy_setopt(curl, CURLOPT_DEBUGFUNCTION, smtp_debug);
  platform::curl::easy_setopt(curl, CURLOPT_DEBUGDATA, &last_reply);
  platform::curl::easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // feeds the debug callback only
  if (!transport.ca_file.empty()) platform::curl::easy_setopt(curl, CURLOPT_CAINFO, transport.ca_file.c_str());
  // A checked server: connect to the address that was checked, keeping the
  // name for the certificate.
  curl_slist* connect_to = nullptr;
  if (!transport.connect_address.empty()) {
    const std::string address = transport.connect_address.find(':') != std::string::npos
                                    ? "[" + transport.connect_address + "]"
                                    : transport.connect_address;
    // The form is host:port:address:port. The empty first two fields match any host and port, and
    // the empty last one keeps the port from the URL.
    const std::string entry = "::" + address + ":";
    connect_to = platform::curl::slist_append(nullptr, entry.c_str());
    platform::curl::easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  }

  const CURLcode rc = platform::curl::easy_perform(curl);
  long code = 0;
  // The reply code belongs to the handle, so it must be read before the cleanup.
  platform::curl::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  platform::curl::slist_free_all(rcpt);
  platform::curl::slist_free_all(connect_to);
  platform::curl::easy_cleanup(curl);

  if (rc == CURLE_OK) {
    smtp_log()->info("Email sent successfully → {}", mail.to);
    return "Email sent to " + mail.to + ", subject: " + mail.subject;
  }
  // The error buffer starts out empty and curl does not fill it for every failure, hence the
  // general text for the result code as a fallback.
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(platform::curl::easy_strerror(rc));
  // A refused login usually also carries a reply code above 400, so it is tested first; otherwise
  // it would surface as a send error and lose the provider's hint.
  if (rc == CURLE_LOGIN_DENIED) {
    const SmtpPreset* preset = find_preset(smtp_text(cfg, "provider"));
    throw EmailConfigError("SMTP authentication failed: wrong mailbox or authorization code/password.\nDetails: " +
                           (last_reply.empty() ? detail : last_reply) + "\n💡 " +
                           (preset ? preset->hint
                                   : std::string("Please confirm that the mailbox address and the authorization "
                                                 "code/password are correct.")));
  }
  // The last reply is quoted only when its code is an error. After a dropped connection it may
  // still be a success line, which would mislead, so curl's own detail is used then.
  if (code >= 400 && !last_reply.empty())
    throw EmailSendError("Email sending failed (SMTP error): " + last_reply);
  if (rc == CURLE_USE_SSL_FAILED)
    throw EmailSendError("Email sending failed: the server " + host + ":" + std::to_string(port) +
                         " does not offer TLS (STARTTLS); the login is never sent unencrypted");
  throw EmailSendError("Email sending failed: " + detail);
}

}  // namespace corvane::tools::email
