#pragma once
// Keyword relevance for text of any script: a tokenizer and a TF-IDF cosine
// ranking. No model, no stemming, no stored state between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::data::relevance {

using Tokens = std::vector<std::string>;
using TermFrequency = std::unordered_map<std::string, int>;
// (document id, text); ids are unique within one call.
using Document = std::pair<std::string, std::string>;
// (document id, score), best first.
using ScoreList = std::vector<std::pair<std::string, double>>;

// The tokens of a text, in two groups:
//  - scripts written without spaces between words (Han ideographs of every
//    block, kana, Hangul syllables, Thai, Lao, Khmer, Myanmar): each run's
//    single characters, then its adjacent pairs, run by run in order;
//  - then the words of every other script: each run of letters, marks and
//    decimal digits, lower-cased and case-folded (platform::text::
//    fold_code_point; full-width ASCII letters and digits read as ASCII).
//    ASCII text gives its runs of [a-z0-9] of the lower-cased text.
// Everything else (spaces, punctuation, symbols) ends a run and gives nothing.
// Texts are read in Unicode normal form C, and the Russian "ё" as "е" (as
// it is often written): a word composed or decomposed differently, or
// written with either letter, gives the same token.
Tokens tokenize(std::string_view text);

// Calls `emit(std::string_view token)` for each token, in tokenize() order,
// without allocating a string per token. The view is valid during the call only.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit);

// The tokens of the concatenation of `pieces`, where each piece ends at a
// character that ends any token (a line break between them, say): the tokens
// of the unspaced scripts of all pieces, then their words, as for_each_token
// gives them.
template <class Emit>
void for_each_token_of_pieces(const std::vector<std::string_view>& pieces, Emit&& emit);

// Appends `text` to `out` with every character a word token holds in the
// form the token holds it (normal form C; lower case; full-width ASCII
// letters and digits as ASCII; "ё" as "е"), everything else as it is: a token
// of a text is then a substring of its folded form.
void append_folded(std::string_view text, std::string& out);

// The longest beginning of `text`, in whole characters, that gives at most
// `most_tokens` tokens (counted as tokenize() cuts them) and holds at most
// `most_chars` characters and `most_bytes` bytes. Reads no further than that
// beginning.
std::string_view token_head(std::string_view text, std::size_t most_tokens, std::size_t most_chars,
                            std::size_t most_bytes = std::string_view::npos);

TermFrequency compute_tf(const Tokens& tokens);

// Cosine similarity of the query to every document, best first; equal scores
// keep the document order; documents that share nothing score 0.0 and come last.
// Empty when no ranking is possible (empty input, or no query token in any document).
ScoreList compute_tfidf(std::string_view query, const std::vector<Document>& documents);

namespace detail {
// A growable array of trivially copyable values that grows with realloc: a
// large one (mapped on its own by malloc) is moved by remapping its pages,
// neither copied nor touched again. Only what the index needs.
template <class T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodVector() = default;
  PodVector(const PodVector&) = delete;
  PodVector& operator=(const PodVector&) = delete;
  PodVector(PodVector&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  PodVector& operator=(PodVector&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~PodVector() { std::free(data_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    void* p = std::realloc(data_, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = n;
  }
  void push_back(const T& v) {
    if (size_ == cap_) reserve(cap_ < 4 ? 4 : cap_ * 2);
    data_[size_++] = v;
  }
  template <class... A>
  void emplace_back(A&&... a) {
    push_back(T{std::forward<A>(a)...});
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};
}  // namespace detail

// The same ranking over a fixed document set whose tokens, frequencies and
// norms are computed once, so repeated queries cost only the postings they touch.
class RelevanceIndex {
 public:
  struct Hit {
    std::size_t doc;  // position in insertion order
    double score;
  };

  RelevanceIndex() = default;

  void reserve(std::size_t documents);
  // Appends a document; its position is the number of documents added before.
  void add(std::string_view text);
  // Appends one document given as pieces, as for_each_token_of_pieces reads them.
  void add(const std::vector<std::string_view>& pieces);
  std::size_t size() const { return docs_.size(); }

  // Best first; top_k 0 means every document. Empty when no ranking is possible.
  std::vector<Hit> query(std::string_view text, std::size_t top_k = 0);

 private:
  struct Posting {
    std::uint32_t doc;
    std::uint32_t count;
  };
  struct DocTerms {
    std::uint32_t begin;  // range in terms_
    std::uint32_t end;
    double norm = 0.0;
  };
  struct TermInfo {
    std::uint32_t df = 0;
    double idf = 0.0;
    detail::PodVector<Posting> postings;
  };

  void finalize();
  // Appends a document whose tokens `tokens(emit)` hands to emit.
  template <class Tokens>
  void add_tokens(Tokens&& tokens);
  std::uint32_t intern(std::string_view token);
  // The id of a known term, or kNoTerm.
  std::uint32_t find(std::string_view token) const;
  void grow_vocab();

  static constexpr std::uint32_t kNoTerm = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = kNoTerm;
  };
  // Term text -> id: open addressing over a power-of-two table, at most half full.
  std::vector<Slot> slots_;
  std::vector<std::string> term_text_;  // by id
  std::vector<TermInfo> term_info_;
  // Per document (term id, count) in first-appearance order, all documents back to back.
  struct TermCount {
    std::uint32_t term;
    std::uint32_t count;
  };
  detail::PodVector<TermCount> terms_;
  detail::PodVector<DocTerms> docs_;
  bool finalized_ = true;
  std::vector<double> acc_;  // scratch for query()
};

// The ranking of RelevanceIndex over a set of documents that changes a few at
// a time. Each document is tokenized when it is put; the figures a query needs
// (document frequencies, weights, norms) are worked out at query time for the
// terms and documents the query touches, so a query costs what those
// documents hold, not a rebuild of the whole set.
class DocumentSet {
 public:
  using Key = std::int64_t;

  // Adds the document, or replaces the text of the one with that key.
  void put(Key key, std::string_view text);
  void erase(Key key);
  bool contains(Key key) const { return docs_.count(key) != 0; }
  std::size_t size() const { return docs_.size(); }
  void clear();

  // What RelevanceIndex::query gives for an index built by adding the texts
  // of `order` in that order: Hit::doc is a position in `order`. `order`
  // names every document held, each once.
  std::vector<RelevanceIndex::Hit> query(std::string_view text, const std::vector<Key>& order,
                                         std::size_t top_k = 0) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  struct Term {
    std::string text;
    // The documents holding the term, with its count in each.
    std::vector<std::pair<Key, std::uint32_t>> holders;
  };

  std::uint32_t intern(std::string_view token);
  void release(std::uint32_t term, Key key);

  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> vocab_;
  std::vector<Term> terms_;
  std::vector<std::uint32_t> free_terms_;
  // Per document (term id, count) in first-appearance order.
  std::unordered_map<Key, std::vector<std::pair<std::uint32_t, std::uint32_t>>> docs_;
};

namespace detail {
// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Whether a text is in normal form C already (nearly every text is), and
// the text in that form.
bool is_composed(std::string_view text);
std::string composed(std::string_view text);

// Scripts written without spaces between words, whose runs give single
// characters and pairs instead of words.
inline bool is_unspaced(char32_t c) {
  if (c < 0x0E00) return false;
  return (c >= 0x4E00 && c <= 0x9FFF) ||                                  // CJK unified ideographs
         (c >= 0x3040 && c <= 0x30FF && c != 0x30A0 && c != 0x30FB) ||   // kana, without the two dashes and dots
         (c >= 0xAC00 && c <= 0xD7A3) ||                                  // Hangul syllables
         (c >= 0x3400 && c <= 0x4DBF) ||                                  // extension A
         (c >= 0x3005 && c <= 0x3007) ||                                  // iteration marks, ideographic zero
         (c >= 0x31F0 && c <= 0x31FF) ||                                  // small katakana
         (c >= 0xF900 && c <= 0xFAFF) ||                                  // compatibility ideographs
         (c >= 0xFF66 && c <= 0xFF9F) ||                                  // half-width katakana
         (c >= 0x20000 && c <= 0x3FFFF) ||                                // extensions B and later
         (c >= 0x0E00 && c <= 0x0EFF) ||                                  // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||                                  // Myanmar
         (c >= 0x1780 && c <= 0x17FF);                                    // Khmer
}

// A character outside ASCII as a word token holds it (lower-cased and
// case-folded, or the ASCII letter or digit of a full-width one), or 0 when
// it is no part of a word: not a letter, mark or decimal digit, or of an
// unspaced script.
char32_t word_char(char32_t c);

template <class Emit>
void for_each_unspaced_token(std::string_view text, Emit& emit) {
  // Singles, then the pairs of the same run; a run's UTF-8 bytes are
  // contiguous in the text, so tokens are views into it.
  std::vector<std::pair<std::size_t, std::size_t>> run;  // (offset, byte length) per char
  auto flush_run = [&]() {
    for (auto& [s, n] : run) emit(text.substr(s, n));
    for (std::size_t k = 1; k < run.size(); ++k)
      emit(text.substr(run[k - 1].first, run[k - 1].second + run[k].second));
    run.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII is never unspaced: skipped without decoding, eight bytes at a time.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      if (!run.empty()) flush_run();
      while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      continue;
    }
    std::size_t start = i;
    if (detail::is_unspaced(detail::next_code_point(text, i)))
      run.emplace_back(start, i - start);
    else if (!run.empty())
      flush_run();
  }
  flush_run();
}

// [a-z0-9], by byte: the run scan below reads one table entry per character.
inline constexpr auto kLowerOrDigit = [] {
  std::array<bool, 256> t{};
  for (int b = 'a'; b <= 'z'; ++b) t[static_cast<std::size_t>(b)] = true;
  for (int b = '0'; b <= '9'; ++b) t[static_cast<std::size_t>(b)] = true;
  return t;
}();

// Appends the UTF-8 form of a code point word_char gave.
void append_word_char(std::string& out, char32_t c);

template <class Emit>
void for_each_word_token(std::string_view text, Emit& emit) {
  // Words of the lower-cased text. A run of [a-z0-9] as the text has it is
  // handed out as a view of it; one that needs a change (upper case, or a
  // character outside ASCII) is built in `cur`.
  constexpr std::size_t none = std::string_view::npos;
  std::size_t begin = none;  // start of the run in the text, while it needs no change
  bool copying = false;      // the run so far is in cur
  std::string cur;
  auto flush_word = [&](std::size_t end) {
    if (copying) {
      if (!cur.empty()) emit(std::string_view(cur));
      cur.clear();
      copying = false;
    } else if (begin != none) {
      emit(text.substr(begin, end - begin));
    }
    begin = none;
  };
  auto start_copy = [&](std::size_t end) {
    if (copying) return;
    cur.clear();
    if (begin != none) cur.append(text.substr(begin, end - begin));
    begin = none;
    copying = true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        if (copying) {
          cur.push_back(static_cast<char>(b));
        } else {
          if (begin == none) begin = i;
          // The rest of a run that needs no change, without the steps above.
          const char* const data = text.data();
          const std::size_t last = text.size() - 1;
          while (i < last && kLowerOrDigit[static_cast<unsigned char>(data[i + 1])]) ++i;
        }
      } else if (b >= 'A' && b <= 'Z') {
        start_copy(i);
        cur.push_back(static_cast<char>(b + 32));
      } else {
        flush_word(i);
      }
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = detail::word_char(detail::next_code_point(text, i));
    if (c == 0) {
      flush_word(at);
    } else {
      start_copy(at);
      append_word_char(cur, c);
    }
  }
  flush_word(text.size());
}
}  // namespace detail

template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  if (text.empty()) return;
  std::string nfc;
  if (!detail::is_composed(text)) text = nfc = detail::composed(text);
  detail::for_each_unspaced_token(text, emit);
  detail::for_each_word_token(text, emit);
}

template <class Emit>
void for_each_token_of_pieces(const std::vector<std::string_view>& pieces, Emit&& emit) {
  std::vector<std::string> nfc;
  std::vector<std::string_view> read;
  const std::vector<std::string_view>* texts = &pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (detail::is_composed(pieces[i])) continue;
    if (read.empty()) {
      read = pieces;
      nfc.reserve(pieces.size());  // `read` views these strings: they must not move
    }
    read[i] = nfc.emplace_back(detail::composed(pieces[i]));
    texts = &read;
  }
  for (std::string_view piece : *texts) detail::for_each_unspaced_token(piece, emit);
  for (std::string_view piece : *texts) detail::for_each_word_token(piece, emit);
}

}  // namespace corvane::data::relevance
