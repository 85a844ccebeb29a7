// Request/response helpers, curl option set-up shared by both paths, and the
// blocking client.
#include "platform/text.hpp"
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <mutex>

#include "platform/http_transfer.hpp"
#include "platform/json.hpp"

namespace corvane::platform {

namespace {

// Only ASCII letters are folded, so the result does not depend on the locale, and any other byte
// must match exactly: "Content-Type" equals "content-type".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A NUL counts too, because the text reaches curl through c_str() and would be cut off there. The
// explicit length of 3 keeps that NUL in the search set.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Accepts the characters HTTP allows in a method or header name: "X-Id" passes, while "X Id", "X:"
// and the empty string fail.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// ASCII only. configure() relies on it so that "post" takes the same branch as "POST".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Loopback never goes through a proxy, whatever the environment says.
std::string no_proxy_list() {
  std::string list;
  // The lower-case variable wins. One that is set but empty is passed over, so the other can still
  // supply the list.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  // curl takes "*" as "no proxy for any host" only when it is the whole list, so nothing may be
  // appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

}  // namespace

// Returns a copy of the first match in list order. Later headers of the same name, such as
// repeated Set-Cookie lines, are reached only by walking the list.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Removes each header of that name in any letter case, then appends the new one at the end. Both
// views are read again after the erase, so they must not point into this request's own headers.
// Nothing is validated until configure().
HttpRequest& HttpRequest::set_header(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
  return *this;
}

// Keeps existing headers of the same name, so a repeated name is sent as several lines.
HttpRequest& HttpRequest::add_header(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
  return *this;
}

// Overwrites any earlier body and replaces an earlier Content-Type, so a different type has to be
// set after this call.
HttpRequest& HttpRequest::set_json(const Json& value) {
  body = json::dumps(value);
  return set_header("Content-Type", "application/json");
}

HttpRequest& HttpRequest::set_bearer(std::string_view token) {
  return set_header("Authorization", "Bearer " + std::string(token));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

namespace detail {

// A null handle is accepted here; callers must check easy() before configure().
Transfer::Transfer(CURL* easy, bool owns_easy, bool streaming)
    : easy_(easy), owns_easy_(owns_easy), streaming_(streaming) {}

// The easy handle is cleaned up or reset before the lists and the mime data are freed, because it
// still refers to them until then.
Transfer::~Transfer() {
  if (easy_) {
    if (owns_easy_) {
      platform::curl::easy_cleanup(easy_);
    } else {
      // The borrowed handle outlives us: drop every pointer into this object.
      platform::curl::easy_reset(easy_);
    }
  }
  if (header_list_) platform::curl::slist_free_all(header_list_);
  if (connect_to_) platform::curl::slist_free_all(connect_to_);
  if (mime_) platform::curl::mime_free(mime_);
}

// Returns an empty string on success, else the reason for refusal. Call it once per Transfer,
// before the transfer starts: the header list is appended to and never restarted.
std::string Transfer::configure(HttpRequest request) {
  request_ = std::move(request);
  // Changed in the stored request, not only in curl's option, because on_header() reads it too: a
  // pinned 302 with a Location must count as the final head, not as a step to another URL.
  if (!request_.connect_address.empty()) request_.follow_redirects = false;
  const HttpRequest& r = request_;
  if (r.url.empty()) return "No URL given";
  if (has_line_break(r.url)) return "Invalid URL: contains a line break";
  std::string method = upper(r.method.empty() ? "GET" : r.method);
  if (!is_token(method)) return "Invalid HTTP method: " + r.method;

  bool user_content_type = false;
  bool user_expect = false;
  for (const auto& [name, value] : r.headers) {
    // Header text goes onto the wire as is: a line break would let a value
    // smuggle in headers or a second request.
    if (!is_token(name) || has_line_break(value)) return "Invalid HTTP header: " + name;
    if (iequals(name, "Content-Type")) user_content_type = true;
    if (iequals(name, "Expect")) user_expect = true;
  }

  CURL* e = easy_;
  // CurlMultiService::settle() reads this pointer back to find the transfer that a finished easy
  // handle belongs to.
  platform::curl::easy_setopt(e, CURLOPT_PRIVATE, this);
  platform::curl::easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Outside input reaches URLs (tools, redirects): never file:// or the like.
  platform::curl::easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  platform::curl::easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would be unsafe with transfers on several
  // threads.
  platform::curl::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  platform::curl::easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  platform::curl::easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  platform::curl::easy_setopt(e, CURLOPT_HEADERDATA, this);
  platform::curl::easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  platform::curl::easy_setopt(e, CURLOPT_WRITEDATA, this);
  platform::curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  platform::curl::easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  platform::curl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  platform::curl::easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  platform::curl::easy_setopt(e, CURLOPT_SSL_VERIFYPEER, r.verify_tls ? 1L : 0L);
  // 2 makes curl check that the certificate names the requested host.
  platform::curl::easy_setopt(e, CURLOPT_SSL_VERIFYHOST, r.verify_tls ? 2L : 0L);
  if (!r.proxy.empty()) platform::curl::easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
  platform::curl::easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
  // Without this, a proxy's reply to CONNECT would reach on_header() and be taken for the server's
  // own head.
  platform::curl::easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  platform::curl::easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every decoder curl has
  platform::curl::easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  platform::curl::easy_setopt(e, CURLOPT_USERAGENT, "corvane");
  if (!r.connect_address.empty()) {
    // Pinned: any host and port of this transfer connects to this address,
    // never through a proxy, and a redirect is the caller's to check.
    in6_addr probe{};
    // The address must be a literal, not a host name. The in6_addr is large enough to take the
    // IPv4 result as well.
    const bool v6 = inet_pton(AF_INET6, r.connect_address.c_str(), &probe) == 1;
    if (!v6 && inet_pton(AF_INET, r.connect_address.c_str(), &probe) != 1)
      return "Invalid connect address: " + r.connect_address;
    const std::string entry = "::" + (v6 ? "[" + r.connect_address + "]" : r.connect_address) + ":";
    connect_to_ = platform::curl::slist_append(nullptr, entry.c_str());
    platform::curl::easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
    // An empty string, unlike an unset option, also turns off proxies from the environment, and it
    // overrides the request's own proxy set above.
    platform::curl::easy_setopt(e, CURLOPT_PROXY, "");
    platform::curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }

  if (!r.multipart.empty()) {
    mime_ = platform::curl::mime_init(e);
    for (const auto& p : r.multipart) {
      curl_mimepart* part = platform::curl::mime_addpart(mime_);
      platform::curl::mime_name(part, p.name.c_str());
      platform::curl::mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) platform::curl::mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) platform::curl::mime_type(part, p.content_type.c_str());
    }
    platform::curl::easy_setopt(e, CURLOPT_MIMEPOST, mime_);
    // A mime body implies POST; another method only replaces the word on the request line.
    if (method != "POST") platform::curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Tested before the body branches, so a body given with HEAD is not sent.
    platform::curl::easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && r.body.empty()) {
    platform::curl::easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (!r.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // curl keeps this pointer without copying, so the bytes must stay in request_ until the
    // transfer ends. An empty POST, PUT or PATCH comes here too and sends a zero length.
    platform::curl::easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    platform::curl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (method != "POST") platform::curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // What is left is a method such as DELETE without a body.
    platform::curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = platform::curl::slist_append(header_list_, line.c_str());
  }
  // curl would wait up to a second for "100 Continue" before larger bodies.
  if (!user_expect) header_list_ = platform::curl::slist_append(header_list_, "Expect:");
  // A raw body is not a form: drop curl's x-www-form-urlencoded default.
  if (!user_content_type && r.multipart.empty())
    header_list_ = platform::curl::slist_append(header_list_, "Content-Type:");
  platform::curl::easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  return {};
}

// curl calls this once per header line, for every response in a redirect chain. Each path returns
// the full length, since any other value would abort the transfer.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    if (t->head_done) return len;  // cannot start over once handed out
    // Forgets the previous interim or redirect response, so only the last head's headers and
    // status remain.
    t->headers.clear();
    t->intermediate_ = false;
    t->saw_location_ = false;
    t->status = 0;
    auto sp = line.find(' ');
    // "HTTP/1.1 200 OK" has its first space at index 8, so the three characters from index 9 give
    // 200.
    if (sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (t->head_done) return len;  // trailers
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200) return len;  // interim, the real one follows
    if (t->request_.follow_redirects && t->status >= 300 && t->status < 400 && t->saw_location_) {
      t->intermediate_ = true;  // curl goes on to the next URL
      return len;
    }
    t->head_done = true;
    t->changed();
    return len;
  }
  // A folded line continues the previous value: "a" followed by "  b" becomes "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    auto& v = t->headers.back().second;
    v += ' ';
    v += text::trim_ows(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(text::trim_ows(line.substr(0, colon)));
  if (iequals(name, "Location")) t->saw_location_ = true;
  t->headers.emplace_back(std::move(name), std::string(text::trim_ows(line.substr(colon + 1))));
  return len;
}

// Receives decoded bytes, so the body limit counts the size after decompression.
size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * count;
  if (!t->head_done) {
    if (t->intermediate_) return len;  // body of a redirect being followed
    t->head_done = true;
  }
  if (t->streaming_ && t->body.size() >= HttpStream::kPauseThreshold) {
    // curl keeps this piece and hands it over again after the un-pause.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Zero means no limit. received_ counts the whole transfer, as a stream's body is emptied by
  // each read, and it never passes the limit, so the subtraction cannot wrap. With limit 100 and
  // 90 received, 16 more bytes keep 10 and set truncated, while exactly 10 more fit without it.
  const std::size_t limit = t->request_.max_body_bytes;
  if (limit > 0 && len > limit - t->received_) {
    // Keep what fits and stop: a short count makes curl end the transfer.
    const std::size_t keep = limit - t->received_;
    t->body.append(data, keep);
    t->received_ = limit;
    t->truncated = true;
    t->changed();
    return keep;  // less than len
  }
  t->body.append(data, len);
  t->received_ += len;
  t->changed();
  return len;
}

// Call once curl is done and before take_response(), which copies the error and status settled
// here.
void Transfer::finish(CURLcode code) {
  // The write callback's own stop at the body limit is no transport failure.
  if (truncated && code == CURLE_WRITE_ERROR) code = CURLE_OK;
  if (code != CURLE_OK) {
    error = errbuf_[0] ? std::string(errbuf_) : std::string(platform::curl::easy_strerror(code));
    if (error.empty()) error = "HTTP transfer failed";
  }
  // No status line was parsed, so curl is asked; the status stays 0 when no response arrived.
  if (status == 0) {
    long code_seen = 0;
    platform::curl::easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code_seen);
    status = static_cast<int>(code_seen);
  }
}

// Moves headers and body out, so it gives a full result only once. The easy handle must still be
// alive and not reset, as the effective URL is read from it and copied.
HttpResponse Transfer::take_response() {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.error = error;
  r.truncated = truncated;
  char* url = nullptr;
  if (platform::curl::easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) r.effective_url = url;
  return r;
}

}  // namespace detail

namespace {

// One handle per thread: reset between requests, it keeps its connection
// cache, so repeated calls to the same host reuse the connection.
struct ThreadEasy {
  CURL* easy = nullptr;
  ~ThreadEasy() {
    if (easy) platform::curl::easy_cleanup(easy);
  }
};

}  // namespace

// Blocks the calling thread. Refusals and transport failures come back in the response's error
// field.
HttpResponse http_request_sync(HttpRequest request) {
  thread_local ThreadEasy handle;
  if (!handle.easy) handle.easy = platform::curl::easy_init();
  HttpResponse failed;
  if (!handle.easy) {
    failed.error = "Could not create a curl handle";
    return failed;
  }
  platform::curl::easy_reset(handle.easy);
  // Its destructor resets the shared handle on every return path, so no pointer to this local
  // object stays behind for the thread's next request.
  detail::Transfer t(handle.easy, /*owns_easy=*/false, /*streaming=*/false);
  if (std::string bad = t.configure(std::move(request)); !bad.empty()) {
    failed.error = std::move(bad);
    return failed;
  }
  t.finish(platform::curl::easy_perform(handle.easy));
  return t.take_response();
}

}  // namespace corvane::platform
