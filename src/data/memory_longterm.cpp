// Long-term memories: storing with merging, duplicates, typed readers, the
// forgetting-curve time weight and the keyword / semantic / hybrid searches.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "data/memory_sql.hpp"
#include "platform/sqlite.hpp"
#include "data/relevance.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::data {

using namespace memory_detail;
namespace text = platform::text;

namespace {

// Keywords for near-duplicate detection: whole runs of 2+ CJK ideographs and
// runs of 3+ ASCII letters, lower-cased. Digits end a run and are dropped.
std::set<std::string> keyword_set(const std::string& s) {
  std::set<std::string> out;
  std::size_t i = 0;
  std::size_t cjk_start = 0, cjk_len = 0;  // bytes / characters of the open CJK run
  std::string ascii;
  auto close_cjk = [&](std::size_t end) {
    if (cjk_len >= 2) out.insert(s.substr(cjk_start, end - cjk_start));
    cjk_len = 0;
  };
  auto close_ascii = [&] {
    if (ascii.size() >= 3) out.insert(ascii);
    ascii.clear();
  };
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = text::decode_next(s, i);
    if (c >= 0x4E00 && c <= 0x9FFF) {
      close_ascii();
      if (cjk_len == 0) cjk_start = start;
      ++cjk_len;
      continue;
    }
    close_cjk(start);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      ascii.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    else
      close_ascii();
  }
  close_cjk(s.size());
  close_ascii();
  return out;
}

double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t inter = 0;
  for (const auto& k : a) inter += b.count(k);
  std::size_t uni = a.size() + b.size() - inter;
  return uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

double effective_importance(double v) { return v == 0.0 ? 0.5 : v; }

// Whether an ISO text carries a zone offset ("Z", "+08:00", "-0500").
bool has_zone_offset(const std::string& s) {
  if (s.size() <= 10) return false;
  return s.find_first_of("Zz+", 10) != std::string::npos || s.find('-', 10) != std::string::npos;
}

// What an end bound written with this text covers: its day, minute or second
// when written to that precision; exact when it has a fraction.
enum class Precision { Day, Minute, Second, Exact };

Precision precision_of(const std::string& s) {
  std::string core = s;
  if (core.size() > 10) {
    auto off = core.find_first_of("Zz+", 10);
    if (auto minus = core.find('-', 10); minus != std::string::npos) off = std::min(off, minus);
    if (off != std::string::npos) core.resize(off);
  }
  if (text::strip(core).size() <= 10) return Precision::Day;
  if (core.find('.', 10) != std::string::npos || core.find(',', 10) != std::string::npos) return Precision::Exact;
  return std::count(core.begin() + 10, core.end(), ':') >= 2 ? Precision::Second : Precision::Minute;
}

std::string utc_text(platform::time::SysTime t) { return platform::time::iso_in_zone(t, ""); }

}  // namespace

namespace memory_detail {

FreshWords::FreshWords(const std::string& fresh) {
  relevance::Tokens mine = relevance::tokenize(fresh);
  words_.reserve(mine.size());
  for (auto& word : mine) words_.insert(std::move(word));
}

bool FreshWords::repeated_in_place_of(const std::string& old) const {
  const relevance::Tokens theirs = relevance::tokenize(old);
  if (theirs.empty()) return false;
  for (const auto& word : theirs)
    if (!words_.contains(word)) return false;
  return true;
}

}  // namespace memory_detail

// ----------------------------------------------------------------- writing --

std::optional<MemoryEntry> MemoryManager::find_similar_memory(const std::string& session_id, const std::string& key,
                                                               const std::string& content, double threshold) {
  if (text::strip(content).empty()) return std::nullopt;
  auto mine = keyword_set(content);
  if (mine.empty()) return std::nullopt;
  Params params;
  std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " +
                    live_clause(params, creation_time()) +
                    " AND session_id = ? AND key = ? ORDER BY updated_at DESC, rowid DESC LIMIT 5";
  params.emplace_back(session_id);
  params.emplace_back(key);
  auto candidates = fetch_memories(connection(), sql, params);
  std::optional<MemoryEntry> best;
  double best_score = -1.0;
  for (auto& c : candidates) {
    auto theirs = keyword_set(c.content);
    if (theirs.empty()) continue;
    double score = jaccard(mine, theirs);
    if (score > best_score) {
      best_score = score;
      best = std::move(c);
    }
  }
  if (best && best_score >= threshold) return best;
  return std::nullopt;
}

std::string MemoryManager::add_global(const std::string& session_id, const std::string& key,
                                      const std::string& content, const std::string& summary, double importance,
                                      const Json& metadata) {
  const std::string stamp = wall_clock_stamp();
  const std::string summary_text = summary.empty() ? core::truncate_str(content, 200) : summary;
  const Json meta = stamped_metadata(stamp, metadata);

  if (!key.empty() && !session_id.empty() && !text::strip(content).empty()) {
    // A memory of the same session and key is rewritten only by a text that
    // repeats every word of it; any other text is stored beside it.
    Params params;
    std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE +agent_id = 1 AND " +
                      live_clause(params, creation_time()) +
                      " AND session_id = ? AND key = ? ORDER BY updated_at DESC, rowid DESC LIMIT 50";
    params.emplace_back(session_id);
    params.emplace_back(key);
    std::optional<MemoryEntry> old;
    const FreshWords fresh(content);
    // Only the text, number and importance of a candidate are read here.
    for (auto& c : fetch_memory_rows(connection(), sql, params).entries) {
      if (fresh.repeated_in_place_of(c.content)) {
        old = std::move(c);
        break;
      }
    }
    if (old) {
      try {
        MemoryUpdate u;
        u.summary = "[" + stamp + "] " + summary_text;
        u.importance = std::max(effective_importance(old->importance), importance);
        u.metadata = meta;
        update_memory_row(old->id, core::truncate_str(content, 50000), u);
        memory_log()->debug("Memory dedup update: key={}, id={}", key, old->id);
        return old->id;
      } catch (const std::exception& e) {
        memory_log()->warn("Memory dedup update failed, falling back to insert: {}", e.what());
      }
    }
  }

  MemoryEntry e;
  e.created_at = creation_time();
  e.updated_at = e.created_at;
  e.session_id = session_id;
  e.key = key;
  e.content = core::truncate_str(content, 50000);
  e.summary = "[" + stamp + "] " + summary_text;
  e.importance = importance;
  e.metadata = meta;
  return insert_memory(std::move(e));
}

std::string MemoryManager::add_working_memory(const std::string& session_id, const std::string& key,
                                              const std::string& content, double importance, const Json& metadata) {
  MemoryEntry e;
  e.created_at = creation_time();
  e.updated_at = e.created_at;
  e.session_id = session_id;
  e.key = key;
  e.content = core::truncate_str(content, 50000);
  e.summary = core::truncate_str(content, 200);
  e.importance = importance;
  e.metadata = stamped_metadata(wall_clock_stamp(), metadata);
  return insert_memory(std::move(e));
}

std::string MemoryManager::save_summary(const std::string& session_id, const std::string& summary,
                                        std::int64_t original_count) {
  return add_global(session_id, "conversation_summary", summary, text::truncate(summary, 500), 0.6,
                    Json{{"original_message_count", original_count}});
}

void MemoryManager::record_error_pattern(const std::string& error, const std::string& fix,
                                         const std::string& session_id) {
  add_global(session_id, "error_pattern", "Error: " + error + "\nFix: " + fix,
             "Error: " + text::truncate(error, 200) + " | Fix: " + text::truncate(fix, 200), 0.8);
}

std::string MemoryManager::save_user_intent(const std::string& session_id, const std::string& intent,
                                            const std::string& context, double importance) {
  const std::string stamp = wall_clock_stamp();
  std::string line = "User intent: " + intent;
  if (!context.empty()) line += " (Original words: " + text::truncate(context, 100) + ")";

  if (auto old = find_similar_memory(session_id, "user_intent", intent, 0.5)) {
    MemoryUpdate u;
    u.summary = core::truncate_str("[" + stamp + "] User intent: " + intent, 300);
    u.importance = std::max(effective_importance(old->importance), importance);
    update_memory_row(old->id, core::truncate_str(old->content + "\n[" + stamp + "] " + line, 50000), u);
    memory_log()->info("User intent memory updated: {}", intent);
    return old->id;
  }

  MemoryEntry e;
  e.created_at = creation_time();
  e.updated_at = e.created_at;
  e.session_id = session_id;
  e.key = "user_intent";
  e.content = core::truncate_str(line, 50000);
  e.summary = "[" + stamp + "] User intent: " + intent;
  e.importance = importance;
  e.metadata = Json{{"timestamp", stamp}, {"type", "user_intent"}};
  auto id = insert_memory(std::move(e));
  memory_log()->info("User intent memory saved: {}", intent);
  return id;
}

bool MemoryManager::update_memory(const std::string& memory_id, const std::string& content,
                                  const std::string& summary, const MemoryUpdate& fields) {
  MemoryUpdate u = fields;
  u.summary = summary.empty() ? core::truncate_str(content, 200) : summary;
  if (u.expires_at && !u.expires_at->empty() && !has_zone_offset(*u.expires_at)) {
    // Store expiry with its offset so it compares as an instant.
    if (auto t = platform::time::parse_iso(*u.expires_at, core::get_config_tz())) u.expires_at = core::timestamp_at(*t);
  }
  const bool changed = update_memory_row(memory_id, content, u) > 0;
  if (changed) memory_log()->info("Memory updated: {}", memory_id);
  return changed;
}

bool MemoryManager::delete_memory(const std::string& memory_id) {
  if (execute(connection(), "DELETE FROM memories WHERE id = ?", {memory_id}) > 0) {
    memory_log()->info("Memory deleted: {}", memory_id);
    return true;
  }
  return false;
}

std::int64_t MemoryManager::delete_memories_by_keyword(const std::string& session_id, const std::string& keyword,
                                                       const std::string& key_prefix) {
  std::string sql = "DELETE FROM memories WHERE session_id IN (?, 'global')";
  Params params{session_id};
  if (!keyword.empty()) {
    sql += " AND (content LIKE ? OR summary LIKE ?)";
    params.emplace_back("%" + keyword + "%");
    params.emplace_back("%" + keyword + "%");
  }
  if (!key_prefix.empty()) sql += " AND key LIKE ?", params.emplace_back(key_prefix + "%");
  return execute(connection(), sql, params);
}

std::int64_t MemoryManager::cleanup_expired() {
  const std::string now = creation_time();
  std::int64_t n = execute(connection(),
                           "DELETE FROM memories WHERE expires_at IS NOT NULL AND expires_at != '' AND "
                           "COALESCE(julianday(expires_at) < julianday(?), expires_at < ?)",
                           {now, now});
  if (n > 0) memory_log()->info("Cleaned up expired memories: {} entries", n);
  return n;
}

// -------------------------------------------------------------- duplicates --

std::optional<MemoryEntry> MemoryManager::find_duplicate_memory(const std::string& content,
                                                                const std::string& session_id,
                                                                const std::string& key, double similarity_threshold,
                                                                const std::string& /*category*/) {
  if (text::strip(content).empty()) return std::nullopt;
  Params params;
  std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " +
                    live_clause(params, creation_time());
  if (!session_id.empty()) sql += " AND session_id = ?", params.emplace_back(session_id);
  if (!key.empty()) sql += " AND key = ?", params.emplace_back(key);
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT 50";
  auto candidates = fetch_memories(connection(), sql, params);
  if (candidates.empty()) return std::nullopt;
  relevance::RelevanceIndex index;
  index.reserve(candidates.size());
  for (const auto& c : candidates) index.add(c.content);
  auto hits = index.query(content, 1);
  if (hits.empty()) return std::nullopt;
  const auto& best = hits.front();
  if (best.score < similarity_threshold) return std::nullopt;
  auto& m = candidates[best.doc];
  memory_log()->debug("Memory dedup: similar content found (similarity={:.2f}, threshold={}, matching ID={})", best.score,
               similarity_threshold, m.id);
  return std::move(m);
}

bool MemoryManager::is_duplicate_memory(const std::string& content, const std::string& session_id,
                                        const std::string& key, double similarity_threshold) {
  return find_duplicate_memory(content, session_id, key, similarity_threshold).has_value();
}

// ----------------------------------------------------------------- reading --

std::vector<MemoryEntry> MemoryManager::get_global_memories(const std::string& session_id, const std::string& key,
                                                            std::int64_t limit) {
  return query_memories(session_id, key, limit, 0, "importance DESC, created_at DESC");
}

std::vector<MemoryEntry> MemoryManager::get_preferences(const std::string& session_id) {
  return get_global_memories(session_id, "user_pref");
}

std::vector<MemoryEntry> MemoryManager::get_experience(const std::string& session_id) {
  return get_global_memories(session_id, "skill_experience");
}

std::vector<MemoryEntry> MemoryManager::get_task_summaries(const std::string& session_id) {
  return get_global_memories(session_id, "task_summary");
}

std::vector<MemoryEntry> MemoryManager::get_error_patterns(const std::string& session_id, std::int64_t limit) {
  // Ties in importance go to the newer entry: the order idx_memory_scope_rank serves.
  return query_memories(session_id, "error_pattern", limit, 0, "importance DESC, created_at DESC");
}

std::vector<MemoryEntry> MemoryManager::ranked_memory_tail(const std::string& session_id, const std::string& key,
                                                           std::int64_t window, std::int64_t keep,
                                                           std::optional<std::int64_t> agent_id) {
  if (window <= 0 || keep <= 0) return {};
  auto& db = connection();
  return store_guard("read", [&] {
    // Both reads see one snapshot, so the count matches the rows it places.
    std::optional<SQLite::Transaction> snapshot;
    if (sqlite3_get_autocommit(db.getHandle())) snapshot.emplace(db);
    const std::string now = creation_time();
    Params params;
    std::string where = " FROM memories WHERE ";
    if (agent_id) where += "agent_id = ? AND ", params.emplace_back(*agent_id);
    where += "session_id = ? AND key = ? AND ";
    params.emplace_back(session_id);
    params.emplace_back(key);
    where += live_clause(params, now);
    // How many entries the window holds: index entries only.
    Params counted = params;
    counted.emplace_back(window);
    const std::int64_t held = scalar_int(
        db, "SELECT COUNT(*) FROM (SELECT 1" + where + " ORDER BY importance DESC, created_at DESC LIMIT ?)", counted);
    const std::int64_t skip = std::max<std::int64_t>(0, held - keep);
    params.emplace_back(std::min(keep, held));
    params.emplace_back(skip);
    auto rows = fetch_memories(db,
                               std::string("SELECT ") + kMemoryColumns + where +
                                   " ORDER BY importance DESC, created_at DESC LIMIT ? OFFSET ?",
                               params);
    if (snapshot) snapshot->commit();
    return rows;
  });
}

std::vector<MemoryEntry> MemoryManager::search_by_time_range(const std::string& session_id,
                                                             const std::string& start_time,
                                                             const std::string& end_time,
                                                             const std::string& keyword, std::int64_t limit) {
  namespace tm = platform::time;
  const std::string zone = core::get_config_tz();
  Params params;
  std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " +
                    live_clause(params, creation_time());
  if (!session_id.empty()) sql += " AND session_id = ?", params.emplace_back(session_id);
  // Bounds compare as instants, so stored texts with another offset, or bounds
  // written with a space instead of "T", still fall on the right side.
  if (!start_time.empty()) {
    if (auto t = tm::parse_iso(start_time, zone)) {
      sql += " AND julianday(created_at) >= julianday(?)";
      params.emplace_back(utc_text(*t));
    } else {
      sql += " AND created_at >= ?";
      params.emplace_back(start_time);
    }
  }
  if (!end_time.empty()) {
    if (auto t = tm::parse_iso(end_time, zone)) {
      switch (precision_of(end_time)) {
        case Precision::Exact:
          sql += " AND julianday(created_at) <= julianday(?)";
          params.emplace_back(utc_text(*t));
          break;
        case Precision::Second:
          sql += " AND julianday(created_at) < julianday(?)";
          params.emplace_back(utc_text(*t + std::chrono::seconds(1)));
          break;
        case Precision::Minute:
          sql += " AND julianday(created_at) < julianday(?)";
          params.emplace_back(utc_text(*t + std::chrono::minutes(1)));
          break;
        case Precision::Day: {
          // The next midnight in the bound's own zone (days need not be 24 h long).
          auto next = tm::parse_iso(tm::format_in_zone(*t + std::chrono::hours(36), zone, "%Y-%m-%d"), zone);
          sql += " AND julianday(created_at) < julianday(?)";
          params.emplace_back(utc_text(next ? *next : *t + std::chrono::hours(24)));
          break;
        }
      }
    } else {
      sql += " AND created_at <= ?";
      params.emplace_back(end_time);
    }
  }
  if (!keyword.empty()) {
    sql += " AND (content LIKE ? OR summary LIKE ? OR key LIKE ?)";
    for (int i = 0; i < 3; ++i) params.emplace_back("%" + keyword + "%");
  }
  sql += " ORDER BY julianday(created_at) DESC, created_at DESC, rowid DESC LIMIT ?";
  params.emplace_back(limit);
  return fetch_memories(connection(), sql, params);
}

double MemoryManager::compute_time_weight(const std::string& created_at, double half_life_days) {
  if (created_at.empty()) return 0.5;
  if (!(half_life_days > 0.0)) half_life_days = 30.0;
  if (!has_zone_offset(created_at)) {
    memory_log()->debug("Time decay calculation failed ({}): {}", created_at, "no zone offset");
    return 0.5;
  }
  auto t = platform::time::parse_iso(created_at);
  if (!t) {
    memory_log()->debug("Time decay calculation failed ({}): {}", created_at, "not an ISO date-time");
    return 0.5;
  }
  const double seconds = std::chrono::duration<double>(now() - *t).count();
  if (seconds <= 0.0) return 1.0;
  const double days = seconds / 86400.0;
  return std::max(std::exp(-0.693147 * days / half_life_days), 0.05);
}

std::vector<MemoryEntry> MemoryManager::keyword_matches(const std::string& query, const std::string& session_id,
                                                         std::int64_t want) {
  std::vector<MemoryEntry> out;
  if (want <= 0) return out;
  auto& db = connection();
  const std::string now = creation_time();
  const std::string pattern = "%" + query + "%";
  const char* const rank = " ORDER BY importance DESC, access_count DESC, rowid ASC";
  // The trigram index finds every entry holding the text (it holds the texts
  // folded, and folds case at least as widely as LIKE does); LIKE then decides
  // on those. It cannot look up texts under three characters or holding
  // LIKE's own wildcards.
  std::string folded;
  relevance::append_folded(query, folded);
  const bool indexed = platform::text::length(folded) >= 3 && query.find_first_of("%_") == std::string::npos;
  std::string phrase = "\"";
  for (char c : folded) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  phrase += "\"";
  // In the texts only: the agent column holds tokens of its own.
  const std::string match = text_match(phrase);
  // Matching entries among `candidates` (an SQL row-id set), best first.
  auto matching = [&](const std::string& candidates, Params candidate_params, std::int64_t limit) {
    Params params = std::move(candidate_params);
    std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE rowid IN (" + candidates +
                      ") AND " + live_clause(params, now) + " AND (content LIKE ? OR summary LIKE ? OR key LIKE ?)";
    for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
    if (!session_id.empty()) sql += " AND session_id = ?", params.emplace_back(session_id);
    sql += rank + std::string(" LIMIT ?");
    params.emplace_back(limit);
    return fetch_memories(db, sql, params);
  };

  return store_guard("search", [&] {
    // The walk: entries in the answer's own order (idx_memory_search_rank),
    // each tested for the text, stopping at `want` matches or after `upto`
    // entries in all. It can be taken up again where it stopped.
    Params walk_params;
    std::string walk_sql = std::string("SELECT ") + kMemoryColumns +
                           ", (content LIKE ? OR summary LIKE ? OR key LIKE ?) FROM memories WHERE ";
    for (int i = 0; i < 3; ++i) walk_params.emplace_back(pattern);
    walk_sql += live_clause(walk_params, now);
    // "+": the session filters the walk instead of choosing another index.
    if (!session_id.empty()) walk_sql += " AND +session_id = ?", walk_params.emplace_back(session_id);
    walk_sql += rank + std::string(" LIMIT ?");
    // A text the index cannot look up has no holders to fall back on: its
    // walk is shorter, so a turn of a word or two reads a bounded few rows.
    const std::int64_t window = indexed ? kSearchWindow : kShortTextWindow;
    walk_params.emplace_back(window);
    std::optional<platform::sqlite::Prepared> walk;
    std::int64_t walked = 0;
    bool walk_done = false;
    auto walk_to = [&](std::int64_t upto) {
      if (!walk) {
        walk.emplace(db, walk_sql);
        bind_all(**walk, walk_params);
      }
      while (static_cast<std::int64_t>(out.size()) < want && walked < upto && !walk_done) {
        if (!(*walk)->executeStep()) {
          walk_done = true;
          break;
        }
        ++walked;
        if ((*walk)->getColumn(12).getInt() != 0) out.push_back(MemoryEntry::from_row(**walk));
      }
      return static_cast<std::int64_t>(out.size()) >= want;
    };
    // How many entries the trigram index finds holding the text, counted up to `bound` + 1.
    auto count_holders = [&](std::int64_t bound) -> std::int64_t {
      platform::sqlite::Prepared st(
          db, "SELECT COUNT(*) FROM (SELECT 1 FROM memories_fts WHERE memories_fts MATCH ? LIMIT ?)");
      st->bind(1, match);
      st->bind(2, bound + 1);
      return st->executeStep() ? st->getColumn(0).getInt64() : 0;
    };
    auto from_holders = [&](std::int64_t holders) {
      // Few entries hold the text: all of them are candidates.
      search_rows_read_ += static_cast<std::uint64_t>(holders);
      if (holders == 0) return out;
      return matching("SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?", {match}, want);
    };

    if (indexed) {
      // A short walk first: a text common among the best ranked entries is
      // answered there, without reading the trigram lists of a common text
      // (long ones, and read again from the file after every write).
      const bool found = walk_to(std::min(kSearchWindow, 4 * want));
      search_rows_read_ += static_cast<std::uint64_t>(walked);
      if (found) return out;
      walk.reset();
      // The holders are counted once, and only up to the probe: a text held
      // by no more entries than that is decided on all of them.
      const std::int64_t probed = count_holders(kSearchProbe);
      if (probed <= kSearchProbe) {
        out.clear();
        return from_holders(probed);
      }
      // A common text: the trigram index has candidates enough. Walking
      // further down the ranked entries with a LIKE on each costs more than
      // the answer is worth; the newest of its holders fill it up instead,
      // ranked below what the short walk found.
      // Within one session the newest holders may be another session's:
      // there the fill looks as far as the probe.
      const std::int64_t fill = session_id.empty() ? kCommonFill * want : kSearchProbe;
      search_rows_read_ += static_cast<std::uint64_t>(fill);
      auto more = matching(
          "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ? ORDER BY rowid DESC LIMIT ?", {match, fill},
          want);
      std::unordered_set<std::string> have;
      for (const auto& m : out) have.insert(m.id);
      for (auto& m : more) {
        if (static_cast<std::int64_t>(out.size()) >= want) break;
        if (have.insert(m.id).second) out.push_back(std::move(m));
      }
      return out;
    }
    // The index cannot look the text up: the walk goes on up to its window.
    walk_to(window);
    search_rows_read_ += static_cast<std::uint64_t>(walked);
    walk.reset();
    return out;
  });
}

std::vector<MemoryEntry> MemoryManager::search_keyword(const std::string& query, const std::string& session_id,
                                                        std::int64_t limit, bool time_decay,
                                                        double half_life_days) {
  auto rows = keyword_matches(query, session_id, time_decay ? 3 * limit : limit);
  if (!time_decay) return rows;

  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    scored.emplace_back((rows[i].importance + 0.01 * static_cast<double>(rows[i].access_count)) *
                            compute_time_weight(rows[i].created_at, half_life_days),
                        i);
  std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<MemoryEntry> out;
  for (auto& [score, i] : scored) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(rows[i]));
  }
  return out;
}

namespace memory_detail {

std::string ranked_text(std::string_view content, std::string_view summary, std::string_view key) {
  std::string doc;
  doc.reserve(content.size() + summary.size() + key.size() + 2);
  doc += content;
  doc += ' ';
  doc += summary;
  doc += ' ';
  doc += key;
  return doc;
}

KeptRow kept_row(std::string_view id, std::string_view content, std::string_view summary, std::string_view key) {
  KeptRow row{std::string(id), std::string(key), std::string(content), std::string(summary), {}};
  row.folded.reserve(content.size() + summary.size() + key.size() + 3);
  for (std::string_view part : {content, summary, key}) {
    relevance::append_folded(part, row.folded);
    row.folded += '\n';  // no word runs across two texts
  }
  add_byte_pairs(row.folded, row.pairs);
  return row;
}

}  // namespace memory_detail

namespace {

// The entries a kept set holds: as many as the recall weighs whole.
constexpr std::int64_t kRankedEntries = MemoryManager::kAgentSearchWindow;

std::string_view view_at(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  return c.isNull() ? std::string_view() : std::string_view(c.getText(), static_cast<std::size_t>(c.getBytes()));
}

}  // namespace

void MemoryManager::keep_texts(RankedTexts& kept, std::int64_t rowid, std::string_view id, std::string_view content,
                               std::string_view summary, std::string_view key) {
  kept.docs.put(rowid, ranked_text(content, summary, key));
  if (kept.keep_rows) kept.rows[rowid] = kept_row(id, content, summary, key);
}

void MemoryManager::drop_texts(RankedTexts& kept, std::int64_t rowid) {
  kept.docs.erase(rowid);
  kept.rows.erase(rowid);
}

bool MemoryManager::take_in_changes(RankedTexts& kept, const std::unordered_set<std::int64_t>& changed,
                                    const RankedScope& scope) {
  auto& db = connection();
  Params params;
  const std::string live = live_clause(params, creation_time());
  platform::sqlite::Prepared st(db, "SELECT typeof(created_at) = 'text', created_at, " + live +
                                        ", session_id, expires_at, content, summary, key, id, agent_id FROM memories "
                                        "WHERE rowid = ?");
  std::vector<std::int64_t> rowids = kept.rowids;
  std::vector<std::string> created = kept.created;
  struct Texts {
    std::int64_t rowid;
    std::string id, content, summary, key;
  };
  std::vector<Texts> texts;  // entries to (re)read into the set
  std::vector<std::int64_t> gone;
  bool may_expire = false;
  for (const std::int64_t r : changed) {
    bind_all(*st, params);
    st->bind(static_cast<int>(params.size()) + 1, r);
    const bool present = st->executeStep();
    const bool belongs = present && st->getColumn(2).getInt() != 0 &&
                         (scope.session_id.empty() || view_at(*st, 3) == scope.session_id) &&
                         (!scope.agent_id || st->getColumn(9).getInt64() == *scope.agent_id);
    // Creation times are placed here as texts compare; anything else is
    // left to a read of the set.
    if (belongs && st->getColumn(0).getInt() == 0) return false;
    const std::string at = present ? std::string(view_at(*st, 1)) : std::string();
    auto read_texts = [&] {
      texts.push_back(Texts{r, std::string(view_at(*st, 8)), std::string(view_at(*st, 5)),
                            std::string(view_at(*st, 6)), std::string(view_at(*st, 7))});
      may_expire = may_expire || !view_at(*st, 4).empty();
    };
    const auto pos = static_cast<std::size_t>(std::find(rowids.begin(), rowids.end(), r) - rowids.begin());
    const bool full = static_cast<std::int64_t>(rowids.size()) >= kRankedEntries;
    const bool kept_here = pos < rowids.size();
    if (kept_here && belongs && created[pos] == at) {
      // Edited in place: only its text may have changed.
      read_texts();
      st->reset();
      continue;
    }
    if (kept_here) {
      // It leaves its place. From a full set an older entry would come in:
      // only a read of the set finds which.
      if (full) return false;
      rowids.erase(rowids.begin() + static_cast<std::ptrdiff_t>(pos));
      created.erase(created.begin() + static_cast<std::ptrdiff_t>(pos));
      gone.push_back(r);
    }
    if (belongs) {
      // Newest first: by creation time, then row id (as the set is read).
      auto newer = [&](std::size_t i) { return created[i] > at || (created[i] == at && rowids[i] > r); };
      std::size_t place = 0;
      while (place < rowids.size() && newer(place)) ++place;
      if (place < static_cast<std::size_t>(kRankedEntries)) {
        rowids.insert(rowids.begin() + static_cast<std::ptrdiff_t>(place), r);
        created.insert(created.begin() + static_cast<std::ptrdiff_t>(place), at);
        read_texts();
        if (static_cast<std::int64_t>(rowids.size()) > kRankedEntries) {
          gone.push_back(rowids.back());
          rowids.pop_back();
          created.pop_back();
        }
      }
    }
    st->reset();
  }
  for (auto r : gone) drop_texts(kept, r);
  for (auto& t : texts)
    if (std::find(rowids.begin(), rowids.end(), t.rowid) != rowids.end())
      keep_texts(kept, t.rowid, t.id, t.content, t.summary, t.key);
  kept.rowids = std::move(rowids);
  kept.created = std::move(created);
  kept.may_expire = may_expire;
  return true;
}

void MemoryManager::take_in_phrase_changes(RankedTexts& kept, const std::unordered_set<std::int64_t>& changed) {
  for (const std::int64_t r : changed) kept.index_lines.erase(r);
  if (kept.phrases.empty() || changed.empty()) return;
  platform::sqlite::Prepared st(connection(), "SELECT agent_id, content, summary, key FROM memories WHERE rowid = ?");
  const auto most = static_cast<std::size_t>(kSearchProbe + 1);
  for (const std::int64_t r : changed) {
    st->bind(1, r);
    // The texts the index holds for the entry now (none when it is gone, or
    // of another agent than the set's).
    std::string folded;
    const bool present =
        st->executeStep() && (!kept.scope.agent_id || st->getColumn(0).getInt64() == *kept.scope.agent_id);
    const bool saved = present && !is_session_index_key(view_at(*st, 3));
    if (present) folded = kept_row({}, view_at(*st, 1), view_at(*st, 2), view_at(*st, 3)).folded;
    st->reset();
    for (auto it = kept.phrases.begin(); it != kept.phrases.end();) {
      auto& holders = it->second;
      // Keyed by phrase_key: the phrase among every memory, or the saved ones.
      const bool saved_only = it->first.starts_with("s:");
      const std::string_view phrase = std::string_view(it->first).substr(2);
      const bool holds = present && (saved || !saved_only) && folded.find(phrase) != std::string::npos;
      const auto at = std::lower_bound(holders.begin(), holders.end(), r, std::greater<std::int64_t>());
      const bool listed = at != holders.end() && *at == r;
      if (holds && !listed) {
        // A newer holder, or one among the newest the list holds.
        if (at != holders.end() || holders.size() < most) holders.insert(at, r);
        if (holders.size() > most) holders.pop_back();
      } else if (!holds && listed) {
        // From a full list an older holder would come in: only the index knows which.
        if (holders.size() >= most) {
          kept.phrase_use.erase(it->first);
          it = kept.phrases.erase(it);
          continue;
        }
        holders.erase(at);
      }
      ++it;
    }
  }
}

void MemoryManager::refresh_ranked_texts(RankedTexts& kept, const RankedScope& scope) {
  auto& db = connection();
  const std::int64_t latest = scalar_int(db, "SELECT COALESCE(MAX(seq), 0) FROM memory_text_changes", {});
  const SysTime at = now();
  // Read afresh: nothing kept, another scope, a log that no longer reaches
  // back to what was kept (or a file that changed under us), a clock set
  // back (an expired entry may be live again), or more changes than the set
  // holds (reading the set costs less than reading each of them).
  bool afresh = kept.seen_change < 0 || !(kept.scope == scope) || latest < kept.seen_change || at < kept.read_at ||
                latest - kept.seen_change > kRankedEntries;
  std::unordered_set<std::int64_t> changed;
  if (!afresh && latest > kept.seen_change) {
    platform::sqlite::Prepared st(db, "SELECT seq, memory_rowid FROM memory_text_changes WHERE seq > ? ORDER BY seq");
    st->bind(1, kept.seen_change);
    std::int64_t expect = kept.seen_change + 1;
    while (st->executeStep()) {
      if (st->getColumn(0).getInt64() != expect++) {
        afresh = true;  // changes were dropped from the log since
        break;
      }
      changed.insert(st->getColumn(1).getInt64());
    }
  }
  if (afresh) {
    kept.docs.clear();
    kept.rows.clear();
    kept.phrases.clear();
    kept.phrase_use.clear();
    kept.index_lines.clear();
    changed.clear();
  } else {
    take_in_phrase_changes(kept, changed);
  }
  if (!afresh && latest == kept.seen_change && !kept.may_expire) {
    kept.read_at = at;
    return;  // the set and its texts are as they were
  }
  if (!afresh && !kept.may_expire && take_in_changes(kept, changed, scope)) {
    kept.seen_change = latest;
    kept.read_at = at;
    return;
  }

  Params params;
  std::string sql = "SELECT rowid, created_at, expires_at FROM memories WHERE ";
  if (scope.agent_id) sql += "agent_id = ? AND ", params.emplace_back(*scope.agent_id);
  sql += live_clause(params, creation_time());
  if (!scope.session_id.empty()) sql += " AND session_id = ?", params.emplace_back(scope.session_id);
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT " + std::to_string(kRankedEntries);
  std::vector<std::int64_t> rowids;
  std::vector<std::string> created;
  bool may_expire = false;
  {
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    while (st->executeStep()) {
      rowids.push_back(st->getColumn(0).getInt64());
      created.emplace_back(view_at(*st, 1));
      if (!view_at(*st, 2).empty()) may_expire = true;
    }
  }
  // Entries that left the set go; new and changed ones are read.
  std::unordered_set<std::int64_t> in_set(rowids.begin(), rowids.end());
  for (auto r : kept.rowids)
    if (!in_set.count(r) || changed.count(r)) drop_texts(kept, r);
  {
    platform::sqlite::Prepared st(db, "SELECT content, summary, key, id FROM memories WHERE rowid = ?");
    for (auto r : rowids) {
      if (kept.docs.contains(r)) continue;
      st->bind(1, r);
      // The same read sees the row; an empty text stands in all the same.
      if (st->executeStep()) keep_texts(kept, r, view_at(*st, 3), view_at(*st, 0), view_at(*st, 1), view_at(*st, 2));
      else keep_texts(kept, r, {}, {}, {}, {});
      st->reset();
    }
  }
  kept.scope = scope;
  kept.seen_change = latest;
  kept.read_at = at;
  kept.may_expire = may_expire;
  kept.rowids = std::move(rowids);
  kept.created = std::move(created);
}

std::vector<MemoryEntry> MemoryManager::search_semantic(const std::string& query, const std::string& session_id,
                                                         std::int64_t limit, bool time_decay,
                                                         double half_life_days) {
  auto& db = connection();
  return store_guard("search", [&] {
    std::vector<MemoryEntry> out;
    // What is kept is only taken up inside a read of our own: a caller's open
    // write may still be rolled back, and the log's numbers with it.
    const bool own_snapshot = sqlite3_get_autocommit(db.getHandle()) != 0;
    std::unique_lock lock(ranked_texts_mu_, std::defer_lock);
    RankedTexts scratch;
    RankedTexts* kept = &scratch;
    if (own_snapshot) {
      lock.lock();  // before the read begins: each search sees at least what the last one kept
      if (!ranked_texts_) ranked_texts_ = std::make_shared<RankedTexts>();
      kept = ranked_texts_.get();
    }
    // One snapshot for the reads, so the rows given are the rows ranked.
    std::optional<SQLite::Transaction> snapshot;
    if (own_snapshot) snapshot.emplace(db);
    try {
      refresh_ranked_texts(*kept, RankedScope{session_id, std::nullopt});
    } catch (...) {
      kept->seen_change = -1;  // half brought up to date: read afresh next time
      throw;
    }
    std::vector<relevance::RelevanceIndex::Hit> hits = kept->docs.query(query, kept->rowids);
    if (time_decay) {
      for (auto& h : hits) h.score *= compute_time_weight(kept->created[h.doc], half_life_days);
      std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.score > b.score; });
    }
    if (limit <= 0 || hits.empty()) return out;
    if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
    std::vector<std::int64_t> wanted_rowids;
    for (const auto& h : hits) wanted_rowids.push_back(kept->rowids[h.doc]);
    if (lock.owns_lock()) lock.unlock();
    std::unordered_map<std::int64_t, MemoryEntry> by_rowid;
    {
      platform::sqlite::Prepared st(db, std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE rowid = ?");
      for (auto r : wanted_rowids) {
        st->bind(1, r);
        if (st->executeStep()) by_rowid.emplace(r, MemoryEntry::from_row(*st));
        st->reset();
      }
    }
    if (snapshot) snapshot->commit();
    out.reserve(wanted_rowids.size());
    for (auto r : wanted_rowids)
      if (auto it = by_rowid.find(r); it != by_rowid.end()) out.push_back(it->second);
    return out;
  });
}

void MemoryManager::bump_access_counts(const std::vector<MemoryEntry>& entries) {
  if (entries.empty()) return;
  auto& db = connection();
  store_guard("count access", [&] {
    // One transaction for all of them: each write of its own would commit
    // (and make every other connection drop its page cache) once per entry.
    std::optional<SQLite::Transaction> tx;
    if (sqlite3_get_autocommit(db.getHandle())) tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
    platform::sqlite::Prepared st(db, "UPDATE memories SET access_count = access_count + 1 WHERE id = ?");
    for (const auto& e : entries) {
      st->bind(1, e.id);
      st->exec();
      st->reset();
    }
    if (tx) tx->commit();
  });
}

std::vector<MemoryEntry> MemoryManager::search(const std::string& query, const std::string& session_id,
                                               const std::string& /*category*/, std::int64_t limit,
                                               const std::string& mode, bool time_decay, double half_life_days) {
  if (!(half_life_days > 0.0)) half_life_days = 30.0;
  if (mode == "keyword" || mode == "semantic") {
    auto out = mode == "keyword" ? search_keyword(query, session_id, limit, time_decay, half_life_days)
                                 : search_semantic(query, session_id, limit, time_decay, half_life_days);
    bump_access_counts(out);
    return out;
  }

  auto kw = search_keyword(query, session_id, 2 * limit, false, half_life_days);
  auto sem = search_semantic(query, session_id, 2 * limit, false, half_life_days);
  struct Scored {
    MemoryEntry* entry;
    double score;
  };
  std::vector<Scored> merged;
  std::unordered_map<std::string, std::size_t> pos;
  auto add = [&](MemoryEntry& e, double s) {
    auto [it, fresh] = pos.emplace(e.id, merged.size());
    if (fresh) merged.push_back({&e, s});
    else merged[it->second].score += s;
  };
  const double n = static_cast<double>(kw.size()), m = static_cast<double>(sem.size());
  for (std::size_t i = 0; i < kw.size(); ++i) add(kw[i], 0.4 * (1.0 - static_cast<double>(i) / n));
  for (std::size_t j = 0; j < sem.size(); ++j) add(sem[j], 0.6 * (1.0 - static_cast<double>(j) / m));
  if (time_decay)
    for (auto& s : merged) s.score *= compute_time_weight(s.entry->created_at, half_life_days);
  std::stable_sort(merged.begin(), merged.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::vector<MemoryEntry> out;
  for (auto& s : merged) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(*s.entry);
  }
  bump_access_counts(out);
  return out;
}

std::vector<MemoryEntry> MemoryManager::search_across_sessions(const std::string& query,
                                                               const std::string& category, std::int64_t limit,
                                                               const std::string& mode, bool time_decay,
                                                               double half_life_days) {
  return search(query, "", category, limit, mode, time_decay, half_life_days);
}

Json MemoryManager::get_stats() {
  auto& db = connection();
  // The totals the write triggers keep (memory_totals): one row to read.
  auto [count, sessions] = store_guard("read", [&]() -> std::pair<std::int64_t, std::int64_t> {
    platform::sqlite::Prepared st(db, "SELECT total, sessions FROM memory_totals WHERE id = 1");
    if (!st->executeStep()) return {0, 0};
    return {st->getColumn(0).getInt64(), st->getColumn(1).getInt64()};
  });
  return Json{{"memory_count", count},
              {"distinct_sessions", sessions},
              {"total_count", count},
              {"global_count", count},
              {"memories_count", count}};
}

Json MemoryManager::export_session(const std::string& session_id) {
  Json messages = Json::array();
  for (const auto& e : get_conversation_all(session_id, 0)) {
    Json d = e.to_dict();
    d["metadata"] = e.metadata;
    messages.push_back(std::move(d));
  }
  Json memories = Json::array();
  for (const auto& m : query_memories(session_id, "", 10000, 0, "created_at DESC")) {
    Json d = m.to_dict();
    d["metadata"] = m.metadata;
    memories.push_back(std::move(d));
  }
  return Json{{"session_id", session_id},
              {"exported_at", creation_time()},
              {"messages", std::move(messages)},
              {"memories", std::move(memories)}};
}

}  // namespace corvane::data
