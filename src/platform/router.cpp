/*
 * Turns route patterns into lookup keys and whole-path expressions, then resolves request paths
 * against them. Registration parses a pattern, appends the route to the list and files its index
 * under a key; resolving normalises the path once, then walks from the full path up to "/",
 * testing the routes filed under each key. Expressions compile on first match under a once-flag,
 * but the route list and key map have no lock, so registration must not overlap with resolving.
 */
#include "platform/router.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/http_server_util.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::platform {

// A route's whole-path expression, compiled on its first use.
struct LazyRegex {
  // A once-flag can be neither copied nor moved, so routes hold this object through a shared
  // pointer; that lets the route list grow and relocate its elements.
  explicit LazyRegex(std::string source) : source(std::move(source)) {}
  const Regex& get() {
    // A pattern that does not compile throws here and is tried again next time.
    std::call_once(once, [this] { regex = std::make_unique<const Regex>(source); });
    return *regex;
  }
  std::string source;
  std::once_flag once;
  std::unique_ptr<const Regex> regex;
};

namespace {

// The variable at index i of the names is captured by the group "v" + i, and match() relies on
// this pairing. Numbered groups leave variable names free of the regex syntax for group names.
struct Parsed {
  std::vector<std::string> names;
  std::string regex;  // whole-path expression
  bool literal = true;
};

Parsed parse_pattern(std::string_view pattern) {
  Parsed out;
  std::size_t i = 0;
  std::string literal;
  // Literal text is escaped before it joins the expression, so a "." in a pattern matches only a
  // dot.
  auto flush = [&] {
    if (!literal.empty()) out.regex += Regex::escape(literal);
    literal.clear();
  };
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '}') throw std::invalid_argument("unbalanced '}' in route pattern: " + std::string(pattern));
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    // Variable: find the matching brace (expressions may hold {m,n}).
    int depth = 0;
    std::size_t j = i;
    for (; j < pattern.size(); ++j) {
      // An escaped character is skipped so that "\{" or "\}" inside an expression does not change
      // the depth. For "{id:[0-9]{2,4}}" the depth goes 1, 2, 1, 0 and the last brace closes the
      // variable.
      if (pattern[j] == '\\') {
        ++j;
        continue;
      }
      if (pattern[j] == '{') ++depth;
      if (pattern[j] == '}' && --depth == 0) break;
    }
    if (j >= pattern.size()) throw std::invalid_argument("unclosed '{' in route pattern: " + std::string(pattern));
    std::string_view body = pattern.substr(i + 1, j - i - 1);
    std::string name;
    std::string expr = "[^{}/]+";
    // Only the first colon separates name from expression; later ones, as in "(?:a|b)", stay in
    // the expression.
    if (auto colon = body.find(':'); colon != std::string_view::npos) {
      name = std::string(body.substr(0, colon));
      expr = std::string(body.substr(colon + 1));
    } else {
      name = std::string(body);
    }
    if (name.empty() || expr.empty())
      throw std::invalid_argument("empty variable in route pattern: " + std::string(pattern));
    for (const auto& n : out.names)
      if (n == name) throw std::invalid_argument("duplicate variable in route pattern: " + std::string(pattern));
    flush();
    out.regex += "(?<v" + std::to_string(out.names.size()) + ">" + expr + ")";
    out.names.push_back(std::move(name));
    out.literal = false;
    i = j + 1;
  }
  flush();
  return out;
}

// The value of the hex digit at `at`, or -1 (also past the end).
int router_hex(std::string_view s, std::size_t at) {
  if (at >= s.size()) return -1;
  const char c = s[at];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string literal_key(std::string_view path) {
  std::string key(path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key.empty()) key = "/";
  return key;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// The key is cut back to a whole segment because resolve() shortens the path by whole segments.
// "/files/v{n}" gets "/files"; a key of "/files/v" would not be visited for "/files/v3".
std::string Router::key_of(std::string_view pattern) {
  auto brace = pattern.find('{');
  if (brace == std::string_view::npos) return literal_key(pattern);
  std::string_view head = pattern.substr(0, brace);
  auto slash = head.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(head.substr(0, slash));
}

std::size_t Router::add(std::string method, std::string pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must begin with '/': " + pattern);
  if (registered_.count(method + " " + pattern))
    throw std::invalid_argument("route registered twice: " + method + " " + pattern);
  // Parsing can throw, so it runs before any member changes and a rejected pattern leaves the
  // router as it was.
  Parsed p = parse_pattern(pattern);
  Route r;
  r.method = std::move(method);
  r.pattern = pattern;
  r.literal = p.literal;
  r.names = std::move(p.names);
  if (!r.literal) r.regex = std::make_shared<LazyRegex>(std::move(p.regex));
  std::size_t id = routes_.size();
  registered_.insert(r.method + " " + pattern);
  by_key_[key_of(pattern)].push_back(id);
  routes_.push_back(std::move(r));
  return id;
}

// The trimmed prefix serves as both pattern and key, so "/ui/" is stored as "/ui".
std::size_t Router::add_prefix(std::string prefix, std::vector<std::string> methods) {
  Route r;
  r.method = methods.empty() ? std::string() : methods.front();
  r.pattern = literal_key(prefix);
  r.prefix = true;
  r.literal = false;
  r.methods = std::move(methods);
  std::size_t id = routes_.size();
  by_key_[r.pattern].push_back(id);
  routes_.push_back(std::move(r));
  return id;
}

// HEAD is implied by GET for ordinary routes only; a prefix route answers exactly the methods it
// lists.
bool Router::serves(const Route& r, std::string_view method) const {
  if (r.prefix) return std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end();
  return r.method == method || (method == "HEAD" && r.method == "GET");
}

std::string Router::match_path(std::string_view raw_path) {
  std::string out;
  out.reserve(raw_path.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = raw_path.find('/', start);
    const std::string_view segment =
        raw_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string bytes;
    bool escaped = false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      const int hi = router_hex(segment, i + 1);
      const int lo = router_hex(segment, i + 2);
      // A "%" without two hex digits after it is copied as an ordinary byte.
      if (segment[i] == '%' && hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        escaped = true;
      } else {
        bytes += segment[i];
      }
    }
    // A segment whose bytes are not UTF-8 is matched as it came.
    if (!escaped || !text::valid_utf8(bytes)) {
      out += segment;
    } else {
      for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Decoded "%", "/" and control bytes are escaped again with upper-case digits: "a%2fb%20c"
        // becomes "a%2Fb c". Keeping "%" escaped means the later decoding of a variable does not
        // decode twice: "%2541" yields "%41", not "A".
        if (c == '%' || c == '/' || u < 0x20 || u == 0x7F) {
          static const char* const kHex = "0123456789ABCDEF";
          out += '%';
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
      }
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::optional<Router::Params> Router::match(const Route& r, std::string_view path) const {
  if (r.prefix) {
    if (path == r.pattern) return Params{{"filename", ""}};
    // The added slash keeps "/ui" from matching "/uix"; the root already ends in one.
    std::string base = r.pattern == "/" ? "/" : r.pattern + "/";
    if (!path.starts_with(base)) return std::nullopt;
    return Params{{"filename", http::percent_decode(path.substr(base.size()))}};
  }
  if (r.literal) {
    if (path == r.pattern) return Params{};
    return std::nullopt;
  }
  // The first call compiles the expression, so a malformed one throws from here.
  auto m = r.regex->get().fullmatch(path);
  if (!m) return std::nullopt;
  Params out;
  for (std::size_t i = 0; i < r.names.size(); ++i)
    out.emplace_back(r.names[i], http::percent_decode(m->group("v" + std::to_string(i))));
  return out;
}

Router::Resolution Router::resolve(std::string_view method, std::string_view raw_path) const {
  Resolution res;
  std::set<std::string> allowed;
  const std::string path = match_path(raw_path.empty() ? std::string_view("/") : raw_path);
  std::string at = path;
  for (;;) {
    if (auto it = by_key_.find(at); it != by_key_.end()) {
      for (std::size_t id : it->second) {
        const Route& r = routes_[id];
        // The whole path is tested, not the shortened key, and before the method, so that a route
        // of another method can still be recorded for the 405 answer.
        auto params = match(r, path);
        if (!params) continue;
        if (serves(r, method)) {
          res.kind = Resolution::Kind::Found;
          res.id = id;
          res.params = std::move(*params);
          return res;
        }
        if (r.prefix) {
          allowed.insert(r.methods.begin(), r.methods.end());
        } else {
          allowed.insert(r.method);
          if (r.method == "GET") allowed.insert("HEAD");
        }
      }
    }
    if (at == "/") break;
    auto slash = at.rfind('/');
    // "/a/b" is tried as "/a/b", "/a" and "/". A path without any slash goes straight to "/", so
    // the loop ends.
    at = (slash == 0 || slash == std::string::npos) ? "/" : at.substr(0, slash);
  }
  // The set has already sorted the methods and dropped duplicates; if it is empty, the result
  // keeps its default NotFound.
  if (!allowed.empty()) {
    res.kind = Resolution::Kind::MethodNotAllowed;
    res.allowed.assign(allowed.begin(), allowed.end());
  }
  return res;
}

}  // namespace corvane::platform
