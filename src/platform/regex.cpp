/*
 * Gives PCRE2 the behaviour of Python's re module for UTF-8 text. The constructor compiles a
 * pattern into one shared Impl; each matching call allocates its own match data and goes through
 * exec, either once for a single match or repeatedly through for_each_match to find, replace or
 * split. A Match holds a copy of the text its groups cover and a reference to the Impl, so it can
 * outlive both the subject and the Regex. Offsets are bytes into the whole subject.
 */
#include "platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace corvane::platform {

// The compiled pattern and the facts read from it once. A Regex and its matches share one
// instance, which is why a Match can still look up group names after its Regex is gone.
struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  std::size_t captures = 0;
  std::vector<std::pair<std::string, std::size_t>> names;  // sorted by name
  // Machine code is made on the first match, not at construction: many
  // patterns are built when the program starts and most are seldom or never
  // used, and each compiled one holds executable pages of its own.
  mutable std::once_flag jit_once;

  // pcre2_code_free ignores null, which code still holds when compilation failed and the
  // constructor throws.
  ~Impl() { pcre2_code_free(code); }

  // Compiling to machine code writes into code, so threads racing for the first match must wait
  // for a single call. The result is ignored because pcre2_match uses the interpreter when no
  // machine code exists.
  void ready() const {
    std::call_once(jit_once, [this] { pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); });
  }

  // Binary search, so names must stay sorted by name. An unknown name throws instead of reading as
  // a group that did not match.
  std::size_t index_of(std::string_view name) const {
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    if (it == names.end() || it->first != name)
      throw std::out_of_range("no group named '" + std::string(name) + "'");
    return it->second;
  }
};

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int len = pcre2_get_error_message(code, buf, sizeof buf);
  // A negative length means PCRE2 does not know the code or the text did not fit the buffer.
  if (len < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// Owns the block PCRE2 writes offsets into. It is sized from the pattern, so group n always has
// its start at ov[2n] and its end at ov[2n + 1], with group 0 the whole match. One per call keeps
// concurrent matches on a shared Impl apart.
struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  const PCRE2_SIZE* ovector() const { return pcre2_get_ovector_pointer(data); }
};

// Runs one match; true on a match, false on none, throws on a matcher failure
// (match limit, depth limit). A JIT stack overflow is retried by the interpreter.
bool exec(const Regex::Impl& impl, std::string_view subject, std::size_t start, uint32_t options,
          MatchData& md) {
  impl.ready();
  auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(impl.code, s, subject.size(), start, options, md.data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(impl.code, s, subject.size(), start, options | PCRE2_NO_JIT, md.data, nullptr);
  // PCRE2_ERROR_NOMATCH is negative too, so it has to be sorted out before the general error test.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw std::runtime_error("regex match failed: " + error_text(rc));
  return true;
}

// Moves forward over UTF-8 continuation bytes (10xxxxxx), since PCRE2 expects a start offset at
// the beginning of a character. Inside a two-byte character that begins at 0, position 1 becomes
// 2; a position on a boundary stays.
std::size_t snap_to_boundary(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

std::size_t next_code_point(std::string_view s, std::size_t pos) {
  // At the end of the subject this gives size + 1, which ends the loop in for_each_match.
  return pos >= s.size() ? pos + 1 : snap_to_boundary(s, pos + 1);
}

// Walks the non-overlapping matches as Python 3.7+ does: after an empty match
// at p, a non-empty match may still start at p; otherwise the scan moves on
// one code point. `fn` returns false to stop.
template <class Fn>
void for_each_match(const Regex::Impl& impl, std::string_view subject, std::size_t limit, Fn&& fn) {
  MatchData md(impl.code);
  std::size_t pos = 0;
  std::size_t found = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    // With x* on "axb", the empty match at 0 is followed by an anchored try for a non-empty one at
    // 0. That fails, pos becomes 1 and "x" is found at 1 to 2, then empty matches at 2 and 3: four
    // in all. Without these options the same empty match would be found forever.
    uint32_t options = after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    if (!exec(impl, subject, pos, options, md)) {
      // A failed ordinary search means no match is left, but a failed retry only rules out a
      // non-empty match at pos, so ordinary searching resumes one code point further on.
      if (!after_empty) break;
      after_empty = false;
      pos = next_code_point(subject, pos);
      continue;
    }
    const PCRE2_SIZE* ov = md.ovector();
    if (ov[1] < ov[0]) break;  // \K trickery; nothing sensible to report
    if (!fn(md)) break;
    after_empty = ov[0] == ov[1];
    pos = ov[1];
    // A limit of 0 means all matches. The test follows fn, so the match that reaches the limit is
    // still handled.
    if (limit && ++found >= limit) break;
  }
}

struct Piece {
  std::string literal;
  std::size_t group = Regex::npos;  // npos: literal piece
};

// Parses a Python re.sub template into literal and group pieces.
std::vector<Piece> parse_template(const Regex::Impl& impl, std::string_view t) {
  std::vector<Piece> pieces;
  std::string lit;
  auto flush = [&] {
    // Skipping empty text keeps \1\2 at two pieces. The clear below puts lit back into a known
    // state after the move.
    if (!lit.empty()) pieces.push_back({std::move(lit), Regex::npos});
    lit.clear();
  };
  auto add_group = [&](std::size_t n) {
    // Because references are checked here, replace can index the offsets with piece.group without
    // a check of its own.
    if (n > impl.captures) throw std::invalid_argument("invalid group reference " + std::to_string(n));
    flush();
    pieces.push_back({{}, n});
  };
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c != '\\') {
      lit.push_back(c);
      continue;
    }
    if (++i >= t.size()) throw std::invalid_argument("bad escape (end of pattern)");
    c = t[i];
    if (c == 'g') {
      if (i + 1 >= t.size() || t[i + 1] != '<') throw std::invalid_argument("missing <");
      std::size_t close = t.find('>', i + 2);
      if (close == std::string_view::npos) throw std::invalid_argument("missing group name or >");
      std::string_view name = t.substr(i + 2, close - i - 2);
      if (name.empty()) throw std::invalid_argument("missing group name");
      if (std::all_of(name.begin(), name.end(), is_digit)) {
        std::size_t n = 0;
        // Capping the value keeps a long run of digits from overflowing. The cap is above the
        // number of groups PCRE2 allows, so add_group still rejects it.
        for (char d : name) n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(d - '0'), 1u << 20);
        add_group(n);
      } else {
        try {
          add_group(impl.index_of(name));
        } catch (const std::out_of_range&) {
          // Rethrown so that every template error reaches the caller as std::invalid_argument.
          throw std::invalid_argument("unknown group name '" + std::string(name) + "'");
        }
      }
      i = close;
    } else if (c == '0') {
      // \0 starts an octal escape of up to three digits.
      unsigned v = 0;
      std::size_t j = i + 1;
      while (j < t.size() && j < i + 3 && is_octal(t[j])) v = v * 8 + static_cast<unsigned>(t[j++] - '0');
      lit.push_back(static_cast<char>(v));
      // The loop's own ++i then moves to the first character after the escape.
      i = j - 1;
    } else if (is_digit(c)) {
      // Three octal digits are a character: \101 gives "A" (65), while \400 would be 256 and is
      // refused. Otherwise one or two digits name a group, so \10 is group 10, and group 1
      // followed by a zero has to be written \g<1>0.
      if (i + 2 < t.size() && is_octal(c) && is_octal(t[i + 1]) && is_octal(t[i + 2])) {
        unsigned v = static_cast<unsigned>((c - '0') * 64 + (t[i + 1] - '0') * 8 + (t[i + 2] - '0'));
        if (v > 0377) throw std::invalid_argument("octal escape value outside of range 0-0o377");
        lit.push_back(static_cast<char>(v));
        i += 2;
      } else {
        std::size_t n = static_cast<std::size_t>(c - '0');
        if (i + 1 < t.size() && is_digit(t[i + 1])) n = n * 10 + static_cast<std::size_t>(t[++i] - '0');
        add_group(n);
      }
    } else {
      switch (c) {
        case 'n': lit.push_back('\n'); break;
        case 't': lit.push_back('\t'); break;
        case 'r': lit.push_back('\r'); break;
        case 'f': lit.push_back('\f'); break;
        case 'v': lit.push_back('\v'); break;
        case 'a': lit.push_back('\a'); break;
        case 'b': lit.push_back('\b'); break;
        case '\\': lit.push_back('\\'); break;
        // Unknown letters are errors, but before any other character the backslash is kept, so \.
        // puts both characters into the output.
        default:
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            throw std::invalid_argument(std::string("bad escape \\") + c);
          lit.push_back('\\');
          lit.push_back(c);
      }
    }
  }
  flush();
  return pieces;
}

}  // namespace

// ---- Match -------------------------------------------------------------------

std::string_view Regex::Match::group(std::size_t n) const {
  // A group that took no part and a number past the last group both give an empty view; matched
  // tells the first from a group that matched empty text.
  if (!matched(n)) return {};
  auto [s, e] = spans_[n];
  // Spans are offsets in the subject while text_ starts at base_, hence the subtraction. The view
  // points into this Match and must not outlive it.
  return std::string_view(text_).substr(s - base_, e - s);
}

std::string_view Regex::Match::group(std::string_view name) const { return group(group_index(name)); }

bool Regex::Match::matched(std::size_t n) const {
  return n < spans_.size() && spans_[n].first != npos;
}

bool Regex::Match::matched(std::string_view name) const { return matched(group_index(name)); }

// Returns npos for a group that took no part as well, since make_match stores npos in both halves
// of its span.
std::size_t Regex::Match::start(std::size_t n) const { return n < spans_.size() ? spans_[n].first : npos; }

std::size_t Regex::Match::end(std::size_t n) const { return n < spans_.size() ? spans_[n].second : npos; }

std::vector<std::string> Regex::Match::groups() const {
  std::vector<std::string> out;
  // Starts at 1 to leave out the whole match. Unmatched groups become empty strings, so group n is
  // always at index n - 1.
  for (std::size_t i = 1; i < spans_.size(); ++i) out.emplace_back(group(i));
  return out;
}

std::size_t Regex::Match::group_index(std::string_view name) const { return impl_->index_of(name); }

std::string Regex::Match::expand(std::string_view replacement) const {
  std::string out;
  for (const auto& piece : parse_template(*impl_, replacement)) {
    if (piece.group == npos) out += piece.literal;
    else out += group(piece.group);
  }
  return out;
}

// ---- Regex -------------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  // UTF and UCP make \w, \d and case rules follow Unicode. With MATCH_INVALID_UTF, malformed bytes
  // in a subject simply cannot match, where they would otherwise make the match fail with an
  // error.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IgnoreCase) options |= PCRE2_CASELESS;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  if (flags & Extended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                             &offset, nullptr);
  if (!impl->code)
    throw std::invalid_argument(error_text(err) + " at offset " + std::to_string(offset) + " in pattern");
  // JIT is an optimisation only (made on the first match, see Impl::ready);
  // without it the interpreter matches the same.

  uint32_t captures = 0, name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  impl->captures = captures;
  for (uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    // Each table entry is the group number in two bytes, high byte first, then the zero-terminated
    // name: bytes 1 and 2 mean group 258.
    std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    impl->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  // index_of depends on this order.
  std::sort(impl->names.begin(), impl->names.end());
  impl_ = std::move(impl);
}

// Copies only the stretch from the lowest group start to the highest group end, not the whole
// subject. Groups inside lookarounds can lie outside group 0: (?<=(a))b on "xab" has group 0 at 2
// to 3 and group 1 at 1 to 2, so text_ is "ab" and base_ is 1.
Regex::Match Regex::make_match(const std::shared_ptr<const Impl>& impl, std::string_view subject,
                              const std::size_t* ov) {
  Regex::Match m;
  std::size_t n = impl->captures + 1;
  std::size_t lo = Regex::npos, hi = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      spans[i] = {Regex::npos, Regex::npos};
      continue;
    }
    spans[i] = {ov[2 * i], ov[2 * i + 1]};
    lo = std::min<std::size_t>(lo, ov[2 * i]);
    hi = std::max<std::size_t>(hi, ov[2 * i + 1]);
  }
  m.text_ = lo == Regex::npos ? std::string() : std::string(subject.substr(lo, hi - lo));
  m.base_ = lo == Regex::npos ? 0 : lo;
  m.spans_ = std::move(spans);
  m.impl_ = impl;
  return m;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  // A start equal to the size is allowed, because an empty match can still be found there.
  if (start > subject.size()) return std::nullopt;
  MatchData md(impl_->code);
  // The whole subject is passed with an offset, not cut at start, so lookbehind sees the text
  // before it and ^ does not match merely because the search begins there.
  if (!exec(*impl_, subject, snap_to_boundary(subject, start), 0, md)) return std::nullopt;
  return make_match(impl_, subject, md.ovector());
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData md(impl_->code);
  // Anchoring ties the match to the snapped start but leaves its end free.
  if (!exec(*impl_, subject, snap_to_boundary(subject, start), PCRE2_ANCHORED, md)) return std::nullopt;
  return make_match(impl_, subject, md.ovector());
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
  MatchData md(impl_->code);
  // Anchoring the end makes the matcher backtrack until it reaches the end of the subject: a|ab on
  // "ab" matches "ab", where match would settle for "a".
  if (!exec(*impl_, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md)) return std::nullopt;
  return make_match(impl_, subject, md.ovector());
}

// Skips make_match, so a plain yes or no copies no text.
bool Regex::contains(std::string_view subject) const {
  MatchData md(impl_->code);
  return exec(*impl_, subject, 0, 0, md);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  for_each_match(*impl_, subject, 0, [&](const MatchData& md) {
    out.push_back(make_match(impl_, subject, md.ovector()));
    return true;
  });
  return out;
}

std::vector<std::string> Regex::find_all_text(std::string_view subject, std::size_t group) const {
  // The offsets are indexed by group directly below, so a number past the last group must stop
  // here.
  if (group > impl_->captures) throw std::invalid_argument("no such group " + std::to_string(group));
  std::vector<std::string> out;
  for_each_match(*impl_, subject, 0, [&](const MatchData& md) {
    const PCRE2_SIZE* ov = md.ovector();
    // An unmatched group still adds an empty string, which keeps one entry per match.
    if (ov[2 * group] == PCRE2_UNSET) out.emplace_back();
    else out.emplace_back(subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
    return true;
  });
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, std::size_t count) const {
  // Parsed once, before any matching, so a bad template throws even when the subject has no match.
  std::vector<Piece> pieces = parse_template(*impl_, replacement);
  std::string out;
  out.reserve(subject.size());
  // last is the end of the previous match. Text between it and the next match is copied unchanged,
  // and the tail is added after the loop, so with no match the result equals the subject.
  std::size_t last = 0;
  for_each_match(*impl_, subject, count, [&](const MatchData& md) {
    const PCRE2_SIZE* ov = md.ovector();
    out.append(subject.substr(last, ov[0] - last));
    for (const auto& piece : pieces) {
      if (piece.group == npos) {
        out += piece.literal;
      } else if (ov[2 * piece.group] != PCRE2_UNSET) {
        out.append(subject.substr(ov[2 * piece.group], ov[2 * piece.group + 1] - ov[2 * piece.group]));
      }
    }
    last = ov[1];
    return true;
  });
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                           std::size_t count) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for_each_match(*impl_, subject, count, [&](const MatchData& md) {
    const PCRE2_SIZE* ov = md.ovector();
    out.append(subject.substr(last, ov[0] - last));
    // The returned text goes in as it is; backslashes and group references in it are not expanded.
    out += fn(make_match(impl_, subject, md.ovector()));
    last = ov[1];
    return true;
  });
  out.append(subject.substr(last));
  return out;
}

// Captured groups are placed between the parts, empty when unmatched: (,) on "a,b" gives "a", ","
// and "b". With maxsplit 1, a plain comma splits "a,b,c" into "a" and "b,c". A subject without a
// match comes back as a single entry.
std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  for_each_match(*impl_, subject, maxsplit, [&](const MatchData& md) {
    const PCRE2_SIZE* ov = md.ovector();
    out.emplace_back(subject.substr(last, ov[0] - last));
    for (std::size_t g = 1; g <= impl_->captures; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) out.emplace_back();
      else out.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    last = ov[1];
    return true;
  });
  out.emplace_back(subject.substr(last));
  return out;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::size_t Regex::group_count() const { return impl_->captures; }

// The stored names are in alphabetical order for lookup, so they are sorted again by group number
// here.
std::vector<std::string> Regex::group_names() const {
  std::vector<std::pair<std::size_t, std::string>> by_index;
  for (const auto& [name, index] : impl_->names) by_index.emplace_back(index, name);
  std::sort(by_index.begin(), by_index.end());
  std::vector<std::string> out;
  for (auto& entry : by_index) out.push_back(std::move(entry.second));
  return out;
}

std::string Regex::escape(std::string_view text) {
  // Blanks and # are included because they are not literal under Extended. Letters and digits are
  // left alone, since a backslash could give them a special meaning. All entries are ASCII, so
  // multi-byte characters pass through whole.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace corvane::platform
