#pragma once
// Path-pattern routing.
//
// A pattern is literal text with variables: "{name}" is one path segment (no
// "/"), "{name:expr}" is text matching the regular expression `expr`, which
// may cross "/" where it allows. Patterns match the path with each segment
// percent-decoded ("/api/secrets/3/%E5%AF%86" is matched as ".../3/密"), so a
// route's pattern is written for the names it takes, not for their escapes.
// Only a segment's "%" and "/" stay escaped ("%25", "%2F"): segments stay
// apart, and a variable may still hold them. Variables are handed over
// decoded.
//
// Resolution: every route has a key: a literal path is its own key (trailing
// "/" removed, "/" for the root); a pattern's key is its literal text before
// the first variable cut back to the last "/" in it. For a request the router
// looks at the path, then at the path with its last segment removed, and so on
// down to "/", trying at each step the routes with that key in registration
// order. The first route whose pattern matches the whole path and that serves
// the method answers; a matching route of another method only counts towards
// 405. So a literal path always wins over a pattern that also matches it, and
// among patterns of the same key the earlier one wins. Routes for GET also
// answer HEAD.
//
// A prefix route ("/ui") matches the prefix itself and every path below it;
// its variable "filename" is the decoded rest after "<prefix>/".

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvane::platform {

class Regex;
struct LazyRegex;

class Router {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  struct Resolution {
    enum class Kind { Found, NotFound, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    std::size_t id = 0;  // the route's registration index (Found)
    Params params;
    std::vector<std::string> allowed;  // sorted methods (MethodNotAllowed)
  };

  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Returns the route's id (its registration index). Throws
  // std::invalid_argument for a malformed pattern or a (method, pattern) pair
  // registered before. A pattern's expression is compiled when a path is
  // first matched against it (a service registers hundreds of routes at start
  // and a request meets a few), so a variable's malformed regular expression
  // throws std::invalid_argument from resolve().
  std::size_t add(std::string method, std::string pattern);
  // A prefix route serving `methods` (e.g. GET and HEAD for a static folder).
  std::size_t add_prefix(std::string prefix, std::vector<std::string> methods);

  Resolution resolve(std::string_view method, std::string_view raw_path) const;

  // The text patterns are matched against (see above).
  static std::string match_path(std::string_view raw_path);

  std::size_t size() const { return routes_.size(); }
  const std::string& method(std::size_t id) const { return routes_[id].method; }
  const std::string& pattern(std::size_t id) const { return routes_[id].pattern; }

  // The lookup key of a pattern (see above).
  static std::string key_of(std::string_view pattern);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    bool literal = true;
    bool prefix = false;
    std::vector<std::string> methods;  // prefix routes
    std::vector<std::string> names;    // variable names in order
    std::shared_ptr<LazyRegex> regex;  // patterns with variables
  };
  bool serves(const Route& r, std::string_view method) const;
  std::optional<Params> match(const Route& r, std::string_view path) const;

  std::vector<Route> routes_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
  std::unordered_set<std::string> registered_;  // "<method> <pattern>" of every non-prefix route
};

}  // namespace corvane::platform
