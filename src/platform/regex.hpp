#pragma once
// Regular expressions over PCRE2 in UTF + UCP mode (\w, \d, \b and case-less
// matching follow Unicode, as in Python's re). The pattern is compiled once
// (JIT when available); a Regex is immutable and safe to share across threads.
//
// Pattern syntax is PCRE2's, which agrees with Python's for the common subset;
// named groups may be written (?P<name>...) or (?<name>...).
// Replacement templates use Python's re.sub syntax: \1 .. \99, \g<1>,
// \g<name>, and the escapes \n \t \r \f \v \a \b \\ ; a backslash before any
// other character is kept as written. A group that did not take part in the
// match inserts nothing. A reference to a group that does not exist throws
// std::invalid_argument.
//
// Subjects are UTF-8; an invalid byte sequence in a subject is matched by
// nothing (not even "."), so it bounds matches without raising an error.
// All offsets are byte offsets into the subject as given.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

class Regex {
 public:
  struct Impl;  // compiled pattern, opaque outside regex.cpp

  enum Flags : unsigned {
    None = 0,
    IgnoreCase = 1u << 0,
    Multiline = 1u << 1,  // ^ and $ at every line
    DotAll = 1u << 2,     // . also matches a line break
    Extended = 1u << 3,   // blanks and # comments in the pattern are ignored
  };

  static constexpr std::size_t npos = std::string_view::npos;

  class Match {
   public:
    // Text of group `n` (0 is the whole match); empty when it did not take part.
    // The Match owns a copy of the matched text: views stay valid as long as
    // the Match, whatever happens to the subject.
    std::string_view group(std::size_t n = 0) const;
    std::string_view group(std::string_view name) const;  // std::out_of_range for an unknown name
    std::string str(std::size_t n = 0) const { return std::string(group(n)); }
    bool matched(std::size_t n) const;  // did group n take part
    bool matched(std::string_view name) const;
    // Byte offsets in the subject; npos for a group that did not take part.
    std::size_t start(std::size_t n = 0) const;
    std::size_t end(std::size_t n = 0) const;
    std::pair<std::size_t, std::size_t> span(std::size_t n = 0) const { return {start(n), end(n)}; }
    std::size_t start(std::string_view name) const { return start(group_index(name)); }
    std::size_t end(std::string_view name) const { return end(group_index(name)); }
    // Number of groups including group 0.
    std::size_t size() const { return spans_.size(); }
    // Groups 1..n as texts (empty for groups that did not take part).
    std::vector<std::string> groups() const;
    // Index of a named group; std::out_of_range when the pattern has none of that name.
    std::size_t group_index(std::string_view name) const;
    // The replacement template filled in with this match's groups.
    std::string expand(std::string_view replacement) const;

   private:
    friend class Regex;
    std::shared_ptr<const Impl> impl_;  // group names of the pattern
    std::string text_;         // subject bytes [base_, base_ + text_.size())
    std::size_t base_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
  };

  explicit Regex(std::string_view pattern, unsigned flags = None);  // std::invalid_argument on a bad pattern

  // First match at or after byte `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // Match that begins exactly at `start` (Python re.match).
  std::optional<Match> match(std::string_view subject, std::size_t start = 0) const;
  // Match of the whole subject (Python re.fullmatch).
  std::optional<Match> fullmatch(std::string_view subject) const;
  // Cheaper yes/no form of search().
  bool contains(std::string_view subject) const;
  // Every non-overlapping match, left to right; empty matches as Python finds them.
  std::vector<Match> find_all(std::string_view subject) const;
  // Texts of group `group` of every match (Python re.findall for 0 or 1 group).
  std::vector<std::string> find_all_text(std::string_view subject, std::size_t group = 0) const;
  // Python re.sub; count 0 replaces every match.
  std::string replace(std::string_view subject, std::string_view replacement, std::size_t count = 0) const;
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                      std::size_t count = 0) const;
  // Python re.split: captured groups are included between the pieces (empty
  // text for a group that did not take part); maxsplit 0 means no limit.
  std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

  const std::string& pattern() const;
  std::size_t group_count() const;  // capturing groups, group 0 not counted
  std::vector<std::string> group_names() const;

  // Pattern text that matches `text` literally (Python re.escape).
  static std::string escape(std::string_view text);

 private:
  static Match make_match(const std::shared_ptr<const Impl>& impl, std::string_view subject,
                          const std::size_t* ovector);

  std::shared_ptr<const Impl> impl_;
};

inline Regex::Flags operator|(Regex::Flags a, Regex::Flags b) {
  return static_cast<Regex::Flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

}  // namespace corvane::platform
