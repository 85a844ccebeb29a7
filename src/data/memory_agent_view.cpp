// One agent's own memories: saved under its number, searched and listed
// among its own rows only. Every agent but the main one sees memories
// through these; nothing here reads or changes another agent's rows.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "data/memory_sql.hpp"
#include "data/permissions.hpp"
#include "data/relevance.hpp"
#include "platform/sqlite.hpp"
#include "platform/text.hpp"

namespace corvane::data {

using namespace memory_detail;

std::optional<std::int64_t> MemoryManager::own_view_number(const std::string& agent_path) {
  if (agent_path == kMainAgentPath) return std::nullopt;
  // get_agent_id answers 1 (agent "1") when the lookup fails.
  const std::int64_t number = get_agent_id(agent_path);
  return number == 1 ? 0 : number;
}

std::int64_t MemoryManager::memory_owner_number(const std::string& agent_path) {
  if (agent_path.empty() || agent_path == kMainAgentPath) return 1;
  return own_view_number(agent_path).value_or(1);
}

std::string MemoryManager::add_agent_entry(std::int64_t agent_id, const std::string& session_id,
                                           const std::string& key, const std::string& content,
                                           const std::string& summary, double importance, const Json& metadata) {
  const std::string stamp = wall_clock_stamp();
  MemoryEntry e;
  e.created_at = creation_time();
  e.updated_at = e.created_at;
  e.session_id = session_id;
  e.agent_id = agent_id;
  e.key = key;
  e.content = core::truncate_str(content, 50000);
  e.summary = "[" + stamp + "] " + (summary.empty() ? platform::text::truncate(content, 200) : summary);
  e.importance = importance;
  e.metadata = stamped_metadata(stamp, metadata);
  return insert_memory(std::move(e));
}

MemoryManager::SavedMemory MemoryManager::save_agent_memory(std::int64_t agent_id, const std::string& key,
                                                            const std::string& content, double importance,
                                                            double similarity_threshold) {
  auto& db = connection();
  return store_guard("save agent memory", [&] {
    // The duplicate check and the write see the same rows.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SavedMemory out;
    Params params;
    std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE agent_id = ? AND " +
                      "session_id = 'global' AND key = ? AND ";
    params.emplace_back(agent_id);
    params.emplace_back(key);
    sql += live_clause(params, creation_time());
    sql += " ORDER BY created_at DESC, rowid DESC LIMIT 50";
    auto candidates = fetch_memories(db, sql, params);
    std::optional<std::size_t> best;
    if (!candidates.empty()) {
      relevance::RelevanceIndex index;
      index.reserve(candidates.size());
      for (const auto& c : candidates) index.add(c.content);
      const FreshWords fresh(content);
      for (const auto& hit : index.query(content, 0)) {
        if (hit.score < similarity_threshold) break;
        if (fresh.repeated_in_place_of(candidates[hit.doc].content)) {
          best = hit.doc;
          break;
        }
      }
    }
    if (best) {
      out.id = candidates[*best].id;
      out.updated = true;
      update_memory(out.id, content);
    } else {
      // Written as add_global writes a memory, under the agent's number.
      const std::string stamp = wall_clock_stamp();
      MemoryEntry e;
      e.created_at = creation_time();
      e.updated_at = e.created_at;
      e.session_id = "global";
      e.agent_id = agent_id;
      e.key = key;
      e.content = core::truncate_str(content, 50000);
      e.summary = "[" + stamp + "] " + platform::text::truncate(content, 200);
      e.importance = importance;
      e.metadata = stamped_metadata(stamp, nullptr);
      out.id = insert_memory(std::move(e));
    }
    tx.commit();
    return out;
  });
}

std::vector<MemoryEntry> MemoryManager::search_agent_memories(const std::string& query, std::int64_t agent_id,
                                                              std::int64_t limit) {
  if (limit <= 0 || platform::text::strip(query).empty()) return {};
  auto& db = connection();
  // One read of the agent's newest kAgentSearchWindow live memories serves
  // both halves of the ranking: each row says whether it holds the text (the
  // keyword half, newest first) and brings what the relevance half weighs.
  // Whole rows (metadata parsed) are read for the ones handed back, by id, in
  // the same snapshot. However many memories the agent has and whatever the
  // text, a search reads the window and `limit` rows.
  struct Weighed {
    std::string id, key, content, summary, created_at;
  };
  std::vector<Weighed> newest;
  std::vector<std::size_t> keyword;  // positions in `newest` of the rows holding the text
  std::vector<MemoryEntry> out;
  store_guard("search agent memories", [&] {
    std::optional<SQLite::Transaction> snapshot;
    if (sqlite3_get_autocommit(db.getHandle())) snapshot.emplace(db);
    {
      const std::string like = "%" + query + "%";
      Params params{like, like, like, agent_id};
      const std::string sql =
          "SELECT id, key, content, summary, created_at, (content LIKE ? OR summary LIKE ? OR key LIKE ?) "
          "FROM memories WHERE agent_id = ? AND " +
          live_clause(params, creation_time()) + " ORDER BY created_at DESC, rowid DESC LIMIT ?";
      params.emplace_back(kAgentSearchWindow);
      platform::sqlite::Prepared st(db, sql);
      bind_all(*st, params);
      while (st->executeStep()) {
        if (st->getColumn(5).getInt() != 0 && static_cast<std::int64_t>(keyword.size()) < 2 * limit)
          keyword.push_back(newest.size());
        newest.push_back(Weighed{text_column(*st, 0), text_column(*st, 1), text_column(*st, 2), text_column(*st, 3),
                                 text_column(*st, 4)});
      }
    }

    // search()'s blend: keyword rank 0.4, relevance rank 0.6, weighted by age.
    relevance::RelevanceIndex index;
    index.reserve(newest.size());
    for (const auto& m : newest) index.add(m.content + " " + m.summary + " " + m.key);
    const auto hits = index.query(query, static_cast<std::size_t>(2 * limit));
    struct Scored {
      std::size_t row;  // in `newest`
      double score;
      double weight;
    };
    std::vector<Scored> merged;
    std::unordered_map<std::size_t, std::size_t> pos;
    auto add = [&](std::size_t row, double score) {
      auto [it, fresh] = pos.emplace(row, merged.size());
      if (fresh) merged.push_back(Scored{row, score, compute_time_weight(newest[row].created_at, 30.0)});
      else merged[it->second].score += score;
    };
    const double n = static_cast<double>(keyword.size());
    const double m = static_cast<double>(hits.size());
    for (std::size_t i = 0; i < keyword.size(); ++i) add(keyword[i], 0.4 * (1.0 - static_cast<double>(i) / n));
    for (std::size_t j = 0; j < hits.size(); ++j) add(hits[j].doc, 0.6 * (1.0 - static_cast<double>(j) / m));
    for (auto& s : merged) s.score *= s.weight;
    std::stable_sort(merged.begin(), merged.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    if (static_cast<std::int64_t>(merged.size()) > limit) merged.resize(static_cast<std::size_t>(limit));

    // Whole rows of the winners, handed back in their order.
    MemoryRows read;
    if (!merged.empty()) {
      Params params;
      std::string ids;
      for (const auto& s : merged) {
        ids += ids.empty() ? "?" : ", ?";
        params.emplace_back(newest[s.row].id);
      }
      read = fetch_memory_rows(
          db, std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE id IN (" + ids + ")", params);
    }
    if (snapshot) snapshot->commit();
    std::unordered_map<std::string, std::size_t> whole;
    for (std::size_t i = 0; i < read.entries.size(); ++i) whole.emplace(read.entries[i].id, i);
    for (const auto& s : merged) {
      auto it = whole.find(newest[s.row].id);
      if (it == whole.end()) continue;
      out.push_back(std::move(read.entries[it->second]));
      out.back().metadata = parse_metadata_text(read.metadata[it->second]);
    }
  });
  bump_access_counts(out);
  return out;
}

std::vector<MemoryEntry> MemoryManager::list_agent_memory_index(std::int64_t agent_id, const std::string& now,
                                                                std::int64_t top, std::int64_t recent) {
  auto& db = connection();
  std::vector<MemoryEntry> out;
  if (top > 0) {
    Params params{agent_id};
    const std::string live = live_clause(params, now);
    params.emplace_back(top);
    out = fetch_memory_rows(db,
                            std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE agent_id = ? AND " + live +
                                " ORDER BY importance DESC, updated_at DESC LIMIT ?",
                            params)
              .entries;
  }
  if (recent > 0) {
    Params params{agent_id};
    const std::string live = live_clause(params, now);
    params.emplace_back(recent);
    auto newest = fetch_memory_rows(db,
                                    std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE agent_id = ? AND " +
                                        live + " ORDER BY updated_at DESC LIMIT ?",
                                    params)
            .entries;
    std::unordered_set<std::string> seen;
    for (const auto& m : out) seen.insert(m.id);
    for (auto& m : newest)
      if (seen.insert(m.id).second) out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
    if (a.importance != b.importance) return a.importance > b.importance;
    return a.updated_at > b.updated_at;
  });
  return out;
}

}  // namespace corvane::data
