#pragma once
// Helpers shared by the memory store's sources. Private to src/data/memory_*.cpp.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include "data/memory_manager.hpp"
#include "data/relevance.hpp"
#include "platform/sqlite.hpp"

namespace corvane::data {

namespace memory_detail {
// The pairs of adjacent bytes a text holds, each hashed to one of 256 bits:
// a text that lacks a bit of a word's set cannot hold the word, which rules
// most texts out without a search.
using BytePairs = std::array<std::uint64_t, 4>;
inline void add_byte_pairs(std::string_view text, BytePairs& pairs) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned bit = (static_cast<unsigned char>(text[i - 1]) * 31u + static_cast<unsigned char>(text[i])) & 255u;
    pairs[bit >> 6] |= std::uint64_t{1} << (bit & 63u);
  }
}
inline bool may_hold(const BytePairs& text, const BytePairs& word) {
  return (text[0] & word[0]) == word[0] && (text[1] & word[1]) == word[1] && (text[2] & word[2]) == word[2] &&
         (text[3] & word[3]) == word[3];
}

// An entry's texts as a kept set keeps them for the recall.
struct KeptRow {
  std::string id, key, content, summary;
  std::string folded;  // content, summary and key folded as words are, each ended by a line break
  BytePairs pairs{};   // of `folded`
};
}  // namespace memory_detail

// The newest kRankedEntries live entries of a scope with their terms, kept
// between reads and brought up to date from the change log: a read takes in
// the entries changed since the last one (and the set's row ids from an
// index, when anything changed or may have expired), not every text of the
// set. A memory's agent never changes once it is written.
struct MemoryManager::RankedTexts {
  RankedScope scope;
  std::int64_t seen_change = -1;  // newest change-log entry taken in; -1: nothing kept
  SysTime read_at{};              // the time the set was last read at
  bool may_expire = false;        // an entry of the set has an expiry
  std::vector<std::int64_t> rowids;  // the set, newest first
  std::vector<std::string> created;
  relevance::DocumentSet docs;  // by row id
  // With keep_rows, each entry's texts, by row id: the recall weighs them.
  using Row = memory_detail::KeptRow;
  bool keep_rows = false;
  std::unordered_map<std::int64_t, Row> rows;
  // The holders the trigram indexes gave the recall for each phrase it looked
  // up among the scope's memories, or its saved memories (keyed by
  // phrase_key), newest first, up to kSearchProbe + 1.
  std::unordered_map<std::string, std::vector<std::int64_t>> phrases;
  // When each kept phrase was last asked for (a count of the asks).
  std::unordered_map<std::string, std::uint64_t> phrase_use;
  std::uint64_t phrase_uses = 0;
  // Whether each memory the recall read outside the set is a session-index
  // line, as it was read.
  std::unordered_map<std::int64_t, bool> index_lines;
  std::mutex mu;  // held while a recall uses the set
};

// A memory index as read (MemoryManager::list_memory_index): the `top`
// memories of the view by rank (importance, then time of update, then row id)
// and the `recent` most recently updated (then the later row id), each with
// its row id; brought up to date from the change log, entry by entry, while
// that can be done without a read of the lists.
struct MemoryManager::KeptIndex {
  struct Entry {
    std::int64_t rowid = 0;
    MemoryEntry m{MemoryEntry::Blank{}};
  };
  std::optional<std::int64_t> view;
  std::int64_t top = -1, recent = -1;
  std::int64_t seen_change = -1;  // newest change-log entry taken in; -1: nothing kept
  std::string read_now;           // the time the index was last read for
  bool may_expire = false;        // an entry has an expiry (or a value the lists cannot place)
  std::vector<Entry> by_rank, by_update;
  bool rank_whole = false, update_whole = false;  // the list holds every live memory of the view
  std::mutex mu;                                  // held while a read uses it
};

}  // namespace corvane::data

namespace corvane::data::memory_detail {

// std::monostate binds NULL.
using Value = std::variant<std::string, std::int64_t, double, std::monostate>;
using Params = std::vector<Value>;

std::shared_ptr<spdlog::logger> memory_log();

void bind_all(SQLite::Statement& st, const Params& params);

// Called from a catch block: rethrows a driver or file-system failure as
// StoreError (a StoreError passes unchanged; anything else too).
[[noreturn]] void rethrow_as_store_error(const char* what);

// Runs `fn`, turning the driver's failures into StoreError.
template <class F>
auto store_guard(const char* what, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    rethrow_as_store_error(what);
  }
}

// Text columns (NULL: empty); a turn reads a few thousand of them.
using platform::sqlite::text_column;

// Rows of a query as records.
std::vector<SessionMessageEntry> fetch_messages(SQLite::Database& db, const std::string& sql, const Params& params);
std::vector<MemoryEntry> fetch_memories(SQLite::Database& db, const std::string& sql, const Params& params);
// Rows of a memory query whose metadata is not parsed: each entry's metadata
// is left an empty map and its text kept beside it, by position. For reads
// that weigh or list many rows and hand back few of them (or none with their
// metadata): parse_metadata_text completes the ones handed back.
struct MemoryRows {
  std::vector<MemoryEntry> entries;
  std::vector<std::string> metadata;
};
MemoryRows fetch_memory_rows(SQLite::Database& db, const std::string& sql, const Params& params);
// A stored metadata text as fetch_memories reads it (bad text: an empty map).
Json parse_metadata_text(const std::string& text);
// First column of the first row as an integer (0 when there is no row).
std::int64_t scalar_int(SQLite::Database& db, const std::string& sql, const Params& params);
// Runs a write, returns the number of rows changed.
std::int64_t execute(SQLite::Database& db, const std::string& sql, const Params& params);

// Chat records that views show. The partial index idx_session_visible holds
// exactly these records: SQLite uses it only for a query whose WHERE clause
// repeats this text term by term, so both are built from this one constant.
inline constexpr const char* kVisible =
    "COALESCE(role, '') != '' AND COALESCE(key, '') != 'llm_output' AND COALESCE(key, '') != 'llm_input' AND "
    "COALESCE(key, '') != 'tool_result_raw' AND COALESCE(key, '') != 'conversation_insight'";

// The indexes of a session's visible and user records, in conversation
// order: the order the records were written (their row id, last in every
// index), never the text of their stamps, which carry the zone they were
// written in. Created where missing.
void create_session_record_indexes(SQLite::Database& db);

// Memories not yet expired. Expiry and now are compared as instants so texts
// written with different offsets still order correctly; texts SQLite cannot
// read as times fall back to a text comparison. Appends `now` twice.
std::string live_clause(Params& params, const std::string& now);

// A record stored without an origin is the words of the agent whose number it
// carries (number 0 or one without a name: the main agent's); the last column
// tells such a record.
inline constexpr const char* kMessageColumns =
    "id, session_id, agent_id, role, content, key, metadata, created_at, updated_at, "
    "COALESCE(origin, (SELECT a.name FROM agents a WHERE a.id = session_messages.agent_id), '1'), origin IS NULL";
inline constexpr const char* kMemoryColumns =
    "id, session_id, agent_id, key, content, summary, metadata, importance, access_count, created_at, "
    "updated_at, expires_at";

std::string metadata_text(const Json& metadata);

// Whether a memory of this key is a line of the session index (what the
// person asked in an earlier session, quoted), not a memory saved as such.
// The category is the part after the last ".".
inline bool is_session_index_key(std::string_view key) {
  const auto dot = key.rfind('.');
  return (dot == std::string_view::npos ? key : key.substr(dot + 1)) == "session_index";
}

// The key under which a kept set keeps the holders of a phrase the recall
// looked up among all memories of its view, or among its saved memories
// only (the index memory_facts_fts).
inline std::string phrase_key(std::string_view phrase, bool saved_only) {
  return (saved_only ? "s:" : "a:") + std::string(phrase);
}

// The SQL function the full-text indexes' triggers call on every text they
// index: the text folded as the recall's words are (relevance::
// append_folded). Every connection that writes memories has it
// (MemoryManager::add_text_functions).
inline constexpr const char* kFoldedWords = "memory_folded_words";

// A full-text query (memories_fts MATCH) for `phrase`, an FTS5 string in
// quotes, in the texts of a memory: never in the column that holds its agent.
inline std::string text_match(const std::string& phrase) { return "{content summary key} : " + phrase; }
// The same among the memories of one agent number: read in the index alone,
// however many memories of other agents hold the phrase.
inline std::string agent_text_match(const std::string& phrase, std::int64_t agent_id) {
  return text_match(phrase) + " AND agent_id : \"{" + std::to_string(agent_id) + "}\"";
}

// The text an entry is ranked on by terms: its content, summary and key.
std::string ranked_text(std::string_view content, std::string_view summary, std::string_view key);
// An entry's texts as a kept set keeps them.
KeptRow kept_row(std::string_view id, std::string_view content, std::string_view summary, std::string_view key);

// What a memory index reads of each memory's content (a brief of 60
// characters, and whether it is cut).
inline constexpr int kIndexContentChars = 61;

// One step of an upgrade of the file's schema (MemoryManager::schema_steps).
struct SchemaStep {
  const char* what;
  std::function<void(SQLite::Database&)> run;
};

// A conversion of the file's schema, told in the log once it has run for a
// second: that it runs, then every few seconds how far it is, and its end.
// It reads the time on SQLite's progress calls on the converting connection,
// so a single long statement is told as well. `now` is the store's clock.
class SchemaConversion {
 public:
  SchemaConversion(SQLite::Database& db, int from_version, int to_version, std::size_t steps,
                   std::function<std::chrono::system_clock::time_point()> now);
  ~SchemaConversion();
  SchemaConversion(const SchemaConversion&) = delete;
  SchemaConversion& operator=(const SchemaConversion&) = delete;
  // Step `number` (from 1) begins.
  void begin(std::size_t number, const char* what);
  // Every step ran.
  void done();

  static constexpr std::chrono::seconds kTellAfter{1};
  static constexpr std::chrono::seconds kTellEvery{5};

 private:
  static int on_progress(void* self);
  void tell_if_due();

  SQLite::Database& db_;
  int from_, to_;
  std::size_t steps_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::chrono::system_clock::time_point started_, told_;
  bool telling_ = false;
  std::size_t step_ = 0;
  const char* what_ = "";
};

// A fresh text's words, split once to be checked against many stored texts.
// `repeated_in_place_of(old)`: whether the fresh text holds every word of
// `old` (and `old` has words at all), so that writing it in old's place loses
// nothing. Texts that share most words can still say different things ("the
// user's dog is named Rex" and "the user's cat is named Rex"): then both are
// kept. Every rewrite of a stored memory by a newer text goes by this rule.
class FreshWords {
 public:
  explicit FreshWords(const std::string& fresh);
  bool repeated_in_place_of(const std::string& old) const;

 private:
  std::unordered_set<std::string> words_;
};

}  // namespace corvane::data::memory_detail
