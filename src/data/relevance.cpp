/*
 * Ranks texts against a query by the cosine of their TF-IDF weights. Text is decoded from UTF-8,
 * folded to tokens, and each token is interned to a small integer id under which the documents
 * holding it are listed with their counts. RelevanceIndex only appends documents and works out idf
 * and norms on the first query after an add; DocumentSet lets documents be replaced or removed by
 * key and works these figures out in each query. Both queries sum products over the holders of the
 * query's terms, sort the matched documents, then fill up with zero scores.
 */
#include "data/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "platform/text.hpp"

namespace corvane::data::relevance {

namespace detail {

// Reads the character at i and moves i past it; i must be below s.size(). Malformed input gives
// U+FFFD, and i moves by at least one byte even then, so a loop over any bytes ends.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and 80..BF are continuation bytes, so neither is
  // accepted as a lead. `min` is the smallest value that needs this length, kept for the overlong
  // test at the end.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < extra; ++n, ++k) {
    // The offending byte is not consumed, since it may start a character of its own: E4 41 gives
    // U+FFFD and then "A".
    if (k >= s.size() || (byte(k) & 0xC0) != 0x80) {
      i = k;  // drop the broken sequence up to the offending byte
      return 0xFFFD;
    }
    // Six bits come from each continuation byte: E4 B8 AD starts as 4, becomes 0x138, then 0x4E2D.
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  // Overlong forms, surrogates and values past Unicode's end are refused here, after i has moved,
  // so the whole sequence yields one U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// Gives the folded form of a character that belongs in a word, or 0 for one that does not. The
// result is what gets compared, so upper case, full-width and plain forms of a letter must all end
// at the same value.
char32_t word_char(char32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : 0;
  }
  // Full-width forms of ASCII letters and digits, as a Chinese or Japanese
  // keyboard writes them.
  if (c >= 0xFF10 && c <= 0xFF19) return c - 0xFF10 + '0';
  if (c >= 0xFF21 && c <= 0xFF3A) return c - 0xFF21 + 'a';
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0xFF41 + 'a';
  // Unspaced scripts give 0 although their characters may be letters: they have no word boundaries
  // and are counted as singles and pairs, so a caller has to test is_unspaced itself, as
  // token_head does.
  if (c == platform::text::kReplacement || is_unspaced(c)) return 0;
  if (!platform::text::is_letter_or_mark(c) && !platform::text::is_decimal(c)) return 0;
  const char32_t folded = platform::text::fold_code_point(c);
  // Russian "ё" is mostly written "е": both read as "е".
  return folded == 0x0451 ? 0x0435 : folded;
}

void append_word_char(std::string& out, char32_t c) { platform::text::append_utf8(out, c); }

bool is_composed(std::string_view text) { return platform::text::is_nfc(text); }

std::string composed(std::string_view text) { return platform::text::to_nfc(text); }

}  // namespace detail

// Appends the text with its word characters folded and everything else unchanged. `text` must not
// be a view into `out`, because the reserve may move that buffer.
void append_folded(std::string_view text, std::string& out) {
  std::string nfc;
  // `text` now views `nfc`, which is declared outside the condition so that it outlives the loop
  // below.
  if (!detail::is_composed(text)) text = nfc = detail::composed(text);
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = detail::word_char(detail::next_code_point(text, i));
    // Punctuation, unspaced scripts and malformed bytes are copied as they stood, not as the
    // decoded value, so broken input stays byte for byte the same.
    if (c == 0) out.append(text.substr(at, i - at));
    else detail::append_word_char(out, c);
  }
}

namespace {

// The query's known terms with their counts, in first-appearance order;
// tokens the vocabulary lacks weigh nothing and are left out.
// `lookup` gives a token's id, or nothing for an unknown one.
template <class Lookup>
std::vector<std::pair<std::uint32_t, std::uint32_t>> query_terms(std::string_view text, Lookup&& lookup) {
  // A linear search keeps first-appearance order: "red blue red" gives red 2, then blue 1. That
  // order also fixes the order of the floating-point sums made from the list.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> qterms;
  for_each_token(text, [&](std::string_view tok) {
    const std::optional<std::uint32_t> known = lookup(tok);
    if (!known) return;
    for (auto& [id, count] : qterms) {
      if (id == *known) {
        ++count;
        return;
      }
    }
    qterms.emplace_back(*known, 1);
  });
  return qterms;
}

// A hash for short tokens, eight bytes at a time, without a call for the tail.
std::uint64_t token_hash(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto load8 = [](const unsigned char* q) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  auto load4 = [](const unsigned char* q) {
    std::uint32_t w;
    std::memcpy(&w, q, 4);
    return static_cast<std::uint64_t>(w);
  };
  // The length goes into the seed because the tail word alone can coincide: "a" and "aa" both load
  // the same three bytes below, and only the seed tells them apart.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = (h ^ load8(p + i)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    std::uint64_t w;
    if (rest >= 4) {
      // With a tail of 5 bytes the two loads cover bytes 0..3 and 1..4, so nothing is missed and
      // nothing past the end is read.
      w = load4(p + i) | (load4(p + n - 4) << 32);  // the two may overlap
    } else {
      // Covers 1 to 3 bytes without a branch: for 1 the same byte is taken three times, for 2 the
      // last is taken twice, for 3 each is taken once.
      w = static_cast<std::uint64_t>(p[i]) | (static_cast<std::uint64_t>(p[i + rest / 2]) << 8) |
          (static_cast<std::uint64_t>(p[n - 1]) << 16);
    }
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
  }
  // Multiplication carries only towards the high bits, while the table picks a slot by the low
  // ones, so the shifts bring the high bits down.
  h ^= h >> 29;
  h *= 0x94D049BB133111EBULL;
  return h ^ (h >> 32);
}

// a == b for short texts, without a call: eight bytes at a time, the tail
// read as the last eight (or four) bytes, which may overlap what was read.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto load8 = [](const char* x) {
    std::uint64_t w;
    std::memcpy(&w, x, 8);
    return w;
  };
  auto load4 = [](const char* x) {
    std::uint32_t w;
    std::memcpy(&w, x, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (load8(p + i) != load8(q + i)) return false;
    // For 13 bytes the loop compares 0..7 and this compares 5..12. It needs n >= 8, or the read
    // would start before the text.
    return load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace

// Returns the longest prefix that stays within all three bounds, as a view into the caller's text.
// Tokens are counted without being built: a word costs one at its first character, and a character
// of an unspaced script costs one for itself and one more for the pair with its predecessor.
std::string_view token_head(std::string_view text, std::size_t most_tokens, std::size_t most_chars,
                            std::size_t most_bytes) {
  text = text.substr(0, std::min(text.size(), most_bytes));
  // A character the byte bound cuts is left out whole.
  if (text.size() < most_bytes) most_bytes = std::string_view::npos;
  std::size_t tokens = 0, chars = 0, i = 0;
  bool in_word = false;       // inside a word token
  std::size_t unspaced = 0;   // characters of the open run of an unspaced script
  while (i < text.size() && chars < most_chars) {
    const std::size_t at = i;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t cost = 0;
    if (b < 0x80) {
      ++i;
      const bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      cost = word && !in_word ? 1 : 0;
      in_word = word;
      unspaced = 0;
    } else {
      const char32_t c = detail::next_code_point(text, i);
      // A run of three such characters costs 1 + 2 + 2 = 5: three singles and two pairs. The run
      // also closes any open word, so a letter after it starts a new token.
      if (detail::is_unspaced(c)) {
        // A single, and a pair with the one before.
        cost = unspaced > 0 ? 2 : 1;
        ++unspaced;
        in_word = false;
      } else {
        const bool word = detail::word_char(c) != 0;
        cost = word && !in_word ? 1 : 0;
        in_word = word;
        unspaced = 0;
      }
    }
    // Tested before the character is counted, so one that would pass the bound is left out whole.
    // Separators cost nothing and stay: "ab cd" with one token allowed gives "ab ".
    if (tokens + cost > most_tokens) return text.substr(0, at);
    tokens += cost;
    ++chars;
  }
  // A character cut by the byte bound (its last bytes left out) goes whole.
  if (most_bytes != std::string_view::npos && i == text.size()) {
    std::size_t end = text.size();
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
      const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
      // The lead byte tells how long the last character should be. If the bound left E4 B8 of a
      // three-byte character, 2 < 3 and both bytes are dropped; a complete last character is kept.
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (end - (start - 1) < need) end = start - 1;
    }
    return text.substr(0, end);
  }
  return text.substr(0, i);
}

Tokens tokenize(std::string_view text) {
  Tokens out;
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

TermFrequency compute_tf(const Tokens& tokens) {
  TermFrequency tf;
  for (const auto& t : tokens) ++tf[t];
  return tf;
}

// Builds an index for this one query. No documents, an empty query or a query without a known
// token gives an empty list.
ScoreList compute_tfidf(std::string_view query, const std::vector<Document>& documents) {
  ScoreList out;
  if (documents.empty() || query.empty()) return out;
  RelevanceIndex index;
  index.reserve(documents.size());
  // Documents are numbered in the order they are added, which is why a hit's `doc` can index
  // `documents` below.
  for (const auto& d : documents) index.add(d.second);
  auto hits = index.query(query);
  out.reserve(hits.size());
  for (const auto& h : hits) out.emplace_back(documents[h.doc].first, h.score);
  return out;
}

// ---------------------------------------------------------------------------

void RelevanceIndex::reserve(std::size_t documents) {
  docs_.reserve(documents);
  terms_.reserve(documents * 16);
}

// Linear probing from the hash's slot until the token or an empty slot is met. It ends because
// intern keeps at least half the slots empty; the mask works because the table's size is a power
// of two.
std::uint32_t RelevanceIndex::find(std::string_view token) const {
  // Without this the mask of an empty table would wrap to the largest value and the probe would
  // read outside it.
  if (slots_.empty()) return kNoTerm;
  const std::uint64_t h = token_hash(token);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id == kNoTerm) return kNoTerm;
    if (slot.hash == h && same_text(term_text_[slot.id], token)) return slot.id;
  }
}

void RelevanceIndex::grow_vocab() {
  std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2);
  const std::size_t mask = bigger.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.id == kNoTerm) continue;
    // The stored hash places each entry without hashing its text again, and entries are already
    // distinct, so no texts are compared.
    std::size_t i = slot.hash & mask;
    while (bigger[i].id != kNoTerm) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  slots_ = std::move(bigger);
}

std::uint32_t RelevanceIndex::intern(std::string_view token) {
  // Growing comes before the probe, since it moves the slots and would make a found position
  // stale. 64 slots hold 32 terms; the 33rd gives 66 > 64 and doubles the table.
  if ((term_text_.size() + 1) * 2 > slots_.size()) grow_vocab();
  const std::uint64_t h = token_hash(token);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id == kNoTerm) break;
    if (slot.hash == h && same_text(term_text_[slot.id], token)) return slot.id;
  }
  // Ids are dense and index both term_text_ and term_info_, so the two must grow together.
  // Position i is the empty slot where the probe stopped.
  const auto id = static_cast<std::uint32_t>(term_info_.size());
  slots_[i] = Slot{h, id};
  term_text_.emplace_back(token);
  term_info_.emplace_back();
  return id;
}

// Adds one document. `tokens` is a function that takes a callback and calls it for each token in
// turn, which lets a single text and a list of pieces share this code.
template <class Tokens>
void RelevanceIndex::add_tokens(Tokens&& tokens) {
  // One more document changes the document count and with it every idf and norm, so the next query
  // must work them all out again.
  finalized_ = false;
  DocTerms d;
  d.begin = static_cast<std::uint32_t>(terms_.size());
  auto doc = static_cast<std::uint32_t>(docs_.size());
  // Term ids of this document in first-appearance order; a term seen before in
  // this document has its last posting pointing at it.
  tokens([&](std::string_view tok) {
    std::uint32_t id = intern(tok);
    auto& info = term_info_[id];
    if (!info.postings.empty() && info.postings.back().doc == doc) {
      ++info.postings.back().count;
    } else {
      info.postings.push_back({doc, 1});
      // The count is a placeholder: the running count lives in the posting and is copied over once
      // all tokens are seen.
      terms_.push_back({id, 0});
    }
  });
  d.end = static_cast<std::uint32_t>(terms_.size());
  // The last posting of each of these terms still belongs to this document, as no later document
  // has been added yet.
  for (std::uint32_t k = d.begin; k < d.end; ++k) terms_[k].count = term_info_[terms_[k].term].postings.back().count;
  docs_.push_back(d);
}

void RelevanceIndex::add(std::string_view text) {
  add_tokens([&](auto&& emit) { for_each_token(text, emit); });
}

void RelevanceIndex::add(const std::vector<std::string_view>& pieces) {
  add_tokens([&](auto&& emit) { for_each_token_of_pieces(pieces, emit); });
}

// Turns counts into weights, doing nothing if no document was added since the last time. The idf
// loop must come first because the norms are built from it.
void RelevanceIndex::finalize() {
  if (finalized_) return;
  const double n = static_cast<double>(docs_.size());
  for (auto& info : term_info_) {
    info.df = static_cast<std::uint32_t>(info.postings.size());
    // With 3 documents, a term in one of them gets ln(4/2) + 1 = 1.69 and a term in all of them
    // ln(4/4) + 1 = 1. No idf falls below 1, so even a term that is everywhere still counts.
    info.idf = std::log((n + 1.0) / (1.0 + info.df)) + 1.0;
  }
  for (auto& d : docs_) {
    double sum = 0.0;
    for (std::uint32_t k = d.begin; k < d.end; ++k) {
      double w = terms_[k].count * term_info_[terms_[k].term].idf;
      sum += w * w;
    }
    d.norm = std::sqrt(sum);
  }
  finalized_ = true;
}

// Not const: it may finalize, and it reuses acc_ as its working sums, so two queries on one index
// must not run at once. A top_k of 0 asks for all documents.
std::vector<RelevanceIndex::Hit> RelevanceIndex::query(std::string_view text, std::size_t top_k) {
  std::vector<Hit> out;
  if (docs_.empty() || text.empty()) return out;
  finalize();

  // Query term frequencies in first-appearance order; unknown tokens weigh 0.
  const auto qterms = query_terms(text, [this](std::string_view tok) -> std::optional<std::uint32_t> {
    const std::uint32_t id = find(tok);
    if (id == kNoTerm) return std::nullopt;
    return id;
  });
  // A query with no known term returns nothing at all, not a list of zero scores; the zero-score
  // filling below happens only when some term is known.
  if (qterms.empty()) return out;

  double qsum = 0.0;
  for (auto& [id, count] : qterms) {
    double w = count * term_info_[id].idf;
    qsum += w * w;
  }
  const double qnorm = std::sqrt(qsum);
  if (qnorm == 0.0) return out;

  acc_.assign(docs_.size(), 0.0);
  std::vector<std::uint32_t> touched;
  for (auto& [id, count] : qterms) {
    const auto& info = term_info_[id];
    const double qw = count * info.idf;
    for (const auto& p : info.postings) {
      // A sum of exactly 0.0 means the document was not met yet. This holds because each product
      // added is positive, so a document enters `touched` once.
      if (acc_[p.doc] == 0.0) touched.push_back(p.doc);
      acc_[p.doc] += qw * p.count * info.idf;
    }
  }

  std::vector<Hit> matched;
  matched.reserve(touched.size());
  for (auto d : touched) {
    const double norm = docs_[d].norm;
    // One document "red red blue" and the query "red": both idfs are 1, the product is 2, the
    // norms are 1 and the root of 5, so the score is 0.894.
    matched.push_back({d, norm > 0.0 ? acc_[d] / (qnorm * norm) : 0.0});
  }
  // Best first, ties in document order.
  auto better = [](const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : a.doc < b.doc;
  };
  const std::size_t want = top_k == 0 ? docs_.size() : std::min(top_k, docs_.size());
  // When fewer are wanted than matched, only the leading part is put in order. The tie on document
  // number makes both branches give the same result.
  if (want < matched.size()) {
    std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(want),
                      matched.end(), better);
    matched.resize(want);
  } else {
    std::sort(matched.begin(), matched.end(), better);
  }
  out = std::move(matched);
  // Documents sharing no token follow in list order with 0.0.
  if (out.size() < want) {
    std::vector<bool> seen(docs_.size(), false);
    for (auto d : touched) seen[d] = true;
    for (std::size_t d = 0; d < docs_.size() && out.size() < want; ++d)
      if (!seen[d]) out.push_back({d, 0.0});
  }
  return out;
}

// ---------------------------------------------------------------------------

std::size_t DocumentSet::StringHash::operator()(std::string_view s) const noexcept {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Mixes the high bits into the low ones, which multiplication by itself does not reach.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::uint32_t DocumentSet::intern(std::string_view token) {
  auto it = vocab_.find(token);
  if (it != vocab_.end()) return it->second;
  std::uint32_t id;
  if (!free_terms_.empty()) {
    id = free_terms_.back();
    free_terms_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(terms_.size());
    terms_.emplace_back();
  }
  // An id taken from free_terms_ had its text cleared and its holders emptied by release, so it
  // starts like a new one.
  terms_[id].text = std::string(token);
  vocab_.emplace(terms_[id].text, id);
  return id;
}

// Removes one document from a term's holders. Ids kept elsewhere for a term that loses its last
// holder become invalid, as the next new term may receive them.
void DocumentSet::release(std::uint32_t term, Key key) {
  auto& t = terms_[term];
  auto it = std::find_if(t.holders.begin(), t.holders.end(), [&](const auto& h) { return h.first == key; });
  if (it != t.holders.end()) t.holders.erase(it);
  if (!t.holders.empty()) return;
  // A term no document holds leaves the vocabulary, as it would from an index
  // built anew; its slot is used again.
  vocab_.erase(t.text);
  // Cleared only after the erase, which finds the entry by this text.
  t.text.clear();
  t.holders.shrink_to_fit();
  free_terms_.push_back(term);
}

void DocumentSet::put(Key key, std::string_view text) {
  // An old version must go first: its holder entries would stand beside the new ones, and the
  // emplace below would not replace its term list.
  erase(key);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mine;
  for_each_token(text, [&](std::string_view tok) {
    const std::uint32_t id = intern(tok);
    auto& holders = terms_[id].holders;
    // After the erase only this call adds entries for the key, so checking the last holder is
    // enough to tell a repeated token.
    if (!holders.empty() && holders.back().first == key) {
      ++holders.back().second;
    } else {
      holders.emplace_back(key, 1);
      mine.emplace_back(id, 0);
    }
  });
  for (auto& [id, count] : mine) count = terms_[id].holders.back().second;
  docs_.emplace(key, std::move(mine));
}

// Does nothing for an unknown key. The term list is walked before its document is removed, since
// release needs the ids in it.
void DocumentSet::erase(Key key) {
  auto it = docs_.find(key);
  if (it == docs_.end()) return;
  for (const auto& [id, count] : it->second) release(id, key);
  docs_.erase(it);
}

void DocumentSet::clear() {
  vocab_.clear();
  terms_.clear();
  free_terms_.clear();
  docs_.clear();
}

// A hit's `doc` is a place in `order`, not a key. For scores equal to a freshly built index,
// `order` must name each stored document exactly once: the document count comes from it, but the
// document frequencies come from the holders.
std::vector<RelevanceIndex::Hit> DocumentSet::query(std::string_view text, const std::vector<Key>& order,
                                                    std::size_t top_k) const {
  using Hit = RelevanceIndex::Hit;
  std::vector<Hit> out;
  if (order.empty() || text.empty()) return out;

  // The same figures, in the same order of operations, as RelevanceIndex's,
  // so scores come out identical.
  const auto qterms = query_terms(text, [this](std::string_view tok) -> std::optional<std::uint32_t> {
    auto it = vocab_.find(tok);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  });
  if (qterms.empty()) return out;

  const double n = static_cast<double>(order.size());
  // Each idf is worked out at its first use and kept for this query; -1.0 marks one not yet
  // computed. The vector is as long as terms_, freed slots included, so that ids can index it.
  std::vector<double> idf_of(terms_.size(), -1.0);
  auto idf = [&](std::uint32_t id) {
    double& v = idf_of[id];
    if (v < 0.0) {
      const auto df = static_cast<std::uint32_t>(terms_[id].holders.size());
      v = std::log((n + 1.0) / (1.0 + df)) + 1.0;
    }
    return v;
  };

  double qsum = 0.0;
  for (auto& [id, count] : qterms) {
    double w = count * idf(id);
    qsum += w * w;
  }
  const double qnorm = std::sqrt(qsum);
  if (qnorm == 0.0) return out;

  // Each document's place in `order`, found by a binary search of the keys
  // (a few hundred of them): no node is allocated per document.
  std::vector<std::pair<Key, std::uint32_t>> position;
  position.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) position.emplace_back(order[i], static_cast<std::uint32_t>(i));
  std::sort(position.begin(), position.end());
  std::vector<double> acc(order.size(), 0.0);
  std::vector<std::uint32_t> touched;
  for (auto& [id, count] : qterms) {
    const double term_idf = idf(id);
    const double qw = count * term_idf;
    for (const auto& [key, tf] : terms_[id].holders) {
      const auto p = std::lower_bound(position.begin(), position.end(), key,
                                      [](const std::pair<Key, std::uint32_t>& e, Key k) { return e.first < k; });
      // A holder that `order` does not name gets no score and no hit.
      if (p == position.end() || p->first != key) continue;
      if (acc[p->second] == 0.0) touched.push_back(p->second);
      acc[p->second] += qw * tf * term_idf;
    }
  }

  std::vector<Hit> matched;
  matched.reserve(touched.size());
  for (auto d : touched) {
    double sum = 0.0;
    // Norms are worked out here, for matched documents only, because each put or erase can change
    // the idfs they rest on. The terms are summed in first-appearance order, as RelevanceIndex
    // does, so rounding agrees too.
    for (const auto& [id, count] : docs_.at(order[d])) {
      double w = count * idf(id);
      sum += w * w;
    }
    const double norm = std::sqrt(sum);
    matched.push_back({d, norm > 0.0 ? acc[d] / (qnorm * norm) : 0.0});
  }
  auto better = [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score > b.score : a.doc < b.doc; };
  const std::size_t want = top_k == 0 ? order.size() : std::min(top_k, order.size());
  if (want < matched.size()) {
    std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(want), matched.end(), better);
    matched.resize(want);
  } else {
    std::sort(matched.begin(), matched.end(), better);
  }
  out = std::move(matched);
  // Unmatched documents fill the remaining places in the caller's order, so a query with a known
  // term returns exactly `want` hits.
  if (out.size() < want) {
    std::vector<bool> seen(order.size(), false);
    for (auto d : touched) seen[d] = true;
    for (std::size_t d = 0; d < order.size() && out.size() < want; ++d)
      if (!seen[d]) out.push_back({d, 0.0});
  }
  return out;
}

}  // namespace corvane::data::relevance
