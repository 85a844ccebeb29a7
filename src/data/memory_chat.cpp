// Chat records and session names of the memory store.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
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

namespace {

// Chat search skips internal records and the model's reasoning.
constexpr const char* kSearchable =
    "role IN ('user', 'assistant') AND COALESCE(key, '') NOT IN "
    "('llm_output', 'llm_input', 'tool_result_raw', 'conversation_insight', 'reasoning')";

// Gives the label shown by get_conversation_text. A role outside the four known ones is not
// rejected: it is shown upper-cased, so "critic" comes out as "CRITIC".
std::string role_label(const std::string& role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Assistant";
  if (role == "system") return "system";
  if (role == "tool") return "Tool";
  return platform::text::upper(role);
}

}  // namespace

std::string MemoryManager::add_session(const std::string& session_id, std::int64_t agent_id, const std::string& role,
                                       const std::string& content, const std::string& key, double /*importance*/,
                                       const Json& metadata, std::optional<std::string> origin,
                                       std::optional<std::int64_t> generation) {
  SessionMessageEntry e;
  e.created_at = creation_time();
  // One reading of the clock serves both stamps, so a record that was never edited has equal
  // creation and update times.
  e.updated_at = e.created_at;
  e.session_id = session_id;
  e.agent_id = agent_id;
  e.role = role;
  e.key = key;
  e.content = core::truncate_str(content, 10000);
  e.metadata = stamped_metadata(wall_clock_stamp(), metadata);
  e.origin = std::move(origin);
  e.generation = generation;
  return insert_session_message(std::move(e));
}

// The page and its total come from separate queries. The role filter runs on the rows already
// read, so limit and offset count visible records of every role, and a filtered page can hold
// fewer than limit entries.
PaginatedList MemoryManager::get_conversation(const std::string& session_id, std::int64_t limit,
                                              std::int64_t offset, const std::vector<std::string>& include_roles,
                                              std::optional<std::int64_t> agent_id, const std::string& before) {
  auto& db = connection();
  std::string where = std::string(" WHERE session_id = ? AND ") + kVisible;
  // Values bind by position: each condition added to the text must push its value at the same
  // moment and in the same order. The time bound pushes its value twice because its COALESCE has
  // two placeholders. The second, a plain text comparison, decides when julianday cannot read a
  // stamp and yields NULL.
  Params params{session_id};
  if (agent_id) where += " AND agent_id = ?", params.emplace_back(*agent_id);
  // Compared as instants: the stamps carry the zone they were written in.
  if (!before.empty())
    where += " AND COALESCE(julianday(created_at) < julianday(?), created_at < ?)", params.emplace_back(before),
        params.emplace_back(before);

  PaginatedList out;
  // A failed count does not cost the caller the records: the total falls to 0 and the page is
  // still read. For an offset of 0 or more, has_more is then false.
  try {
    // The session tables hold the counts; only a time bound needs a count of rows.
    if (!before.empty())
      out.total_count = scalar_int(db, "SELECT COUNT(*) FROM session_messages" + where, params);
    else if (agent_id)
      out.total_count = scalar_int(db,
                                   "SELECT visible_count FROM chat_session_agents WHERE session_id = ? AND agent_id = ?",
                                   {session_id, *agent_id});
    else
      out.total_count = count_visible_messages(session_id);
  } catch (const StoreError&) {
    out.total_count = 0;
  }
  // Limit and offset go in last, matching the two placeholders that end the page query.
  Params page = params;
  page.emplace_back(limit);
  page.emplace_back(offset);
  out.items = fetch_messages(
      db, std::string("SELECT ") + kMessageColumns + " FROM session_messages" + where +
              " ORDER BY rowid ASC LIMIT ? OFFSET ?",
      page);
  if (!include_roles.empty())
    std::erase_if(out.items, [&](const SessionMessageEntry& e) {
      return std::find(include_roles.begin(), include_roles.end(), e.role) == include_roles.end();
    });
  // Without a role filter, offset 20 with 10 rows read and a total of 35 gives 30 < 35, so more
  // follow; at offset 30 with 5 rows it is 35 < 35 and the listing ends.
  out.has_more = offset + static_cast<std::int64_t>(out.items.size()) < out.total_count;
  return out;
}

// Pages by position instead of by offset, so records written or removed elsewhere in the session
// do not shift the next page. The cursor names a record by id, and its row id bounds the query.
// With neither side of the cursor set, the page starts at the oldest visible record.
PaginatedList MemoryManager::get_conversation_page(const std::string& session_id, std::int64_t limit,
                                                   const PageCursor& cursor, std::optional<std::int64_t> agent_id) {
  auto& db = connection();
  PaginatedList out;
  // This also protects the query below: SQLite reads a negative LIMIT as no limit, so a limit of
  // -5 would become -4 and return the whole session.
  if (limit <= 0) return out;
  std::string where = std::string(" WHERE session_id = ? AND ") + kVisible;
  Params params{session_id};
  if (agent_id) where += " AND agent_id = ?", params.emplace_back(*agent_id);

  // The key of a record is its place in conversation order: the order the
  // records were written in, their row id.
  const std::string& anchor_id = !cursor.after.empty() ? cursor.after : cursor.before;
  // When both sides of the cursor are set, "after" wins and the page runs forwards.
  const bool backwards = cursor.after.empty() && !cursor.before.empty();
  if (!anchor_id.empty()) {
    // The lookup also asks for the session, so an id belonging to another session counts as
    // unknown instead of lending its row id as a bound here.
    auto key = store_guard("read", [&]() -> std::optional<std::int64_t> {
      platform::sqlite::Prepared st(db, "SELECT rowid FROM session_messages WHERE id = ? AND session_id = ?");
      st->bind(1, anchor_id);
      st->bind(2, session_id);
      if (!st->executeStep()) return std::nullopt;
      return st->getColumn(0).getInt64();
    });
    // An anchor that no longer exists, for instance after a prune, gives an empty page, not a
    // restart from the beginning. The total is not filled in on this path.
    if (!key) return out;
    where += backwards ? " AND rowid < ?" : " AND rowid > ?";
    params.emplace_back(*key);
  }
  params.emplace_back(limit + 1);  // one more tells whether the page is the last
  out.items = fetch_messages(db,
                             std::string("SELECT ") + kMessageColumns + " FROM session_messages" + where +
                                 (backwards ? " ORDER BY rowid DESC LIMIT ?" : " ORDER BY rowid ASC LIMIT ?"),
                             params);
  // The extra row must go before the reversal, while it is still last and so the farthest from the
  // anchor. With limit 2, an anchor at row 10 and rows 6 to 9 before it, the query gives 9, 8, 7;
  // 7 is dropped, has_more is set, and the page is returned as 8, 9.
  out.has_more = static_cast<std::int64_t>(out.items.size()) > limit;
  if (out.has_more) out.items.pop_back();
  if (backwards) std::reverse(out.items.begin(), out.items.end());
  try {
    // The total covers the whole session, or the agent's share of it, wherever the cursor stands.
    // It plays no part in has_more, so a failed count leaves the paging intact.
    out.total_count = agent_id ? scalar_int(db,
                                            "SELECT visible_count FROM chat_session_agents WHERE session_id = ? AND "
                                            "agent_id = ?",
                                            {session_id, *agent_id})
                               : count_visible_messages(session_id);
  } catch (const StoreError&) {
    out.total_count = 0;
  }
  return out;
}

// Reads in the order written, asking only for a non-empty role in place of the kVisible condition.
// export_session uses it with a limit of 0 to get the records without a cap.
std::vector<SessionMessageEntry> MemoryManager::get_conversation_all(const std::string& session_id,
                                                                     std::int64_t limit, std::int64_t offset) {
  std::string sql = std::string("SELECT ") + kMessageColumns +
                    " FROM session_messages WHERE session_id = ? AND role IS NOT NULL AND role != ''"
                    " ORDER BY rowid ASC";
  Params params{session_id};
  // SQLite accepts OFFSET only after a LIMIT, and -1 stands for no limit. So limit 0 with offset
  // 20 becomes LIMIT -1 OFFSET 20, while 0 and 0 add neither clause.
  if (limit > 0 || offset > 0) sql += " LIMIT ?", params.emplace_back(limit > 0 ? limit : std::int64_t{-1});
  if (offset > 0) sql += " OFFSET ?", params.emplace_back(offset);
  return fetch_messages(connection(), sql, params);
}

// Selects the same records as get_conversation_all but hands them over one at a time, without
// building a list. The views point into SQLite's own row buffers, which the next step invalidates,
// so the callback must copy whatever it wants to keep.
void MemoryManager::for_each_record(const std::string& session_id, std::int64_t limit, std::int64_t offset,
                                    const std::function<void(const RecordView&)>& fn) {
  std::string sql =
      "SELECT id, role, content, key, created_at FROM session_messages WHERE session_id = ? AND role IS NOT NULL AND "
      "role != '' ORDER BY rowid ASC";
  Params params{session_id};
  if (limit > 0 || offset > 0) sql += " LIMIT ?", params.emplace_back(limit > 0 ? limit : std::int64_t{-1});
  if (offset > 0) sql += " OFFSET ?", params.emplace_back(offset);
  auto& db = connection();
  store_guard("read", [&] {
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    auto text = [&st](int i) -> std::string_view {
      auto c = st->getColumn(i);
      if (c.isNull()) return {};
      // The text is fetched before its byte count, so that the count describes the UTF-8 form just
      // returned. Taking the length from SQLite also keeps content that holds a zero byte whole.
      const char* p = c.getText();
      return std::string_view(p, static_cast<std::size_t>(c.getBytes()));
    };
    RecordView view;
    while (st->executeStep()) {
      view.id = text(0);
      view.role = text(1);
      view.content = text(2);
      view.key = text(3);
      view.created_at = text(4);
      fn(view);
    }
  });
}

std::vector<SessionMessageEntry> MemoryManager::get_recent_for_summary(const std::string& session_id,
                                                                       std::int64_t count) {
  // The newest `count` visible records (a summary is about where the
  // conversation is now, not how it began), returned oldest first: the
  // records written last, whatever their stamps read after a change of zone.
  if (count <= 0) return {};
  // The count is known to be positive here; a negative one would reach SQLite as no limit and load
  // the whole session.
  auto rows = fetch_messages(connection(),
                             std::string("SELECT ") + kMessageColumns +
                                 " FROM session_messages WHERE session_id = ? AND " + kVisible +
                                 " ORDER BY rowid DESC LIMIT ?",
                             {session_id, count});
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::string MemoryManager::get_conversation_text(const std::string& session_id, std::int64_t limit) {
  auto page = get_conversation(session_id, limit);
  std::vector<std::string> lines;
  for (const auto& e : page) {
    std::string label = role_label(e.role);
    // A full date and time, YYYY-MM-DDTHH:MM:SS, is 19 characters, so the cut drops any fraction
    // and zone offset. A shorter stamp is left out of the line altogether.
    if (platform::text::length(e.created_at) >= 19)
      lines.push_back("[" + label + "] [" + platform::text::truncate(e.created_at, 19) + "] " + e.content);
    else
      lines.push_back("[" + label + "] " + e.content);
  }
  return platform::text::join(lines, "\n");
}

std::vector<SessionMessageEntry> MemoryManager::search_chat_keyword(const std::string& query,
                                                                     const std::string& session_id,
                                                                     std::int64_t limit,
                                                                     std::optional<std::int64_t> agent_id) {
  std::string sql = std::string("SELECT ") + kMessageColumns + " FROM session_messages WHERE " + kSearchable +
                    " AND content LIKE ?";
  // An empty query becomes "%%", which matches every searchable record with content, so the result
  // is then simply the newest ones up to the limit.
  Params params{"%" + query + "%"};
  if (!session_id.empty()) sql += " AND session_id = ?", params.emplace_back(session_id);
  if (agent_id) sql += " AND agent_id = ?", params.emplace_back(*agent_id);
  sql += " ORDER BY rowid DESC LIMIT ?";
  params.emplace_back(limit);
  return fetch_messages(connection(), sql, params);
}

// Ranks by relevance, but only among the newest 200 searchable records that pass the session and
// agent filters; an older record is not considered however well it matches.
std::vector<SessionMessageEntry> MemoryManager::search_chat_semantic(const std::string& query,
                                                                      const std::string& session_id,
                                                                      std::int64_t limit,
                                                                      std::optional<std::int64_t> agent_id) {
  std::string sql = std::string("SELECT ") + kMessageColumns + " FROM session_messages WHERE " + kSearchable;
  Params params;
  if (!session_id.empty()) sql += " AND session_id = ?", params.emplace_back(session_id);
  if (agent_id) sql += " AND agent_id = ?", params.emplace_back(*agent_id);
  sql += " ORDER BY rowid DESC LIMIT 200";
  auto rows = fetch_messages(connection(), sql, params);
  // Blank records must go before the index is built: a hit names its document by position, and
  // that position is used below to pick from these same rows.
  std::erase_if(rows, [](const SessionMessageEntry& e) { return platform::text::strip(e.content).empty(); });

  relevance::RelevanceIndex index;
  index.reserve(rows.size());
  for (const auto& r : rows) index.add(r.content);
  std::vector<SessionMessageEntry> out;
  // A negative limit must not reach the cast below, where it would turn into a huge unsigned
  // number.
  if (limit <= 0) return out;
  for (const auto& hit : index.query(query, static_cast<std::size_t>(limit))) out.push_back(rows[hit.doc]);
  return out;
}

// Any mode other than the two named ones combines both searches. Keyword hits come first and
// semantic hits fill the remaining places, without mixing their scores. With limit 3, keyword hits
// a, b and semantic hits b, c, d give a, b, c.
std::vector<SessionMessageEntry> MemoryManager::search_chat_history(const std::string& query,
                                                                    const std::string& session_id,
                                                                    std::int64_t limit, const std::string& mode,
                                                                    std::optional<std::int64_t> agent_id) {
  if (mode == "keyword") return search_chat_keyword(query, session_id, limit, agent_id);
  if (mode == "semantic") return search_chat_semantic(query, session_id, limit, agent_id);
  auto kw = search_chat_keyword(query, session_id, 2 * limit, agent_id);
  auto sem = search_chat_semantic(query, session_id, 2 * limit, agent_id);
  std::vector<SessionMessageEntry> out;
  std::unordered_set<std::string> seen;
  for (auto* list : {&kw, &sem})
    for (auto& e : *list) {
      if (static_cast<std::int64_t>(out.size()) >= limit) return out;
      // The id is copied into the set before the entry is moved from, and a record found by both
      // searches keeps its earlier place.
      if (seen.insert(e.id).second) out.push_back(std::move(e));
    }
  return out;
}

// Raises the session's generation and deletes its messages in one transaction, so other
// connections see both changes or neither. The first clear stores generation 1, the next one 2. If
// the delete throws, the transaction rolls back as it is destroyed and the generation keeps its
// old value.
std::int64_t MemoryManager::clear_conversation(const std::string& session_id) {
  return store_guard("clear", [&]() -> std::int64_t {
    auto& db = connection();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    execute(db,
            "INSERT INTO conversation_clears (session_id, generation, cleared_at) VALUES (?, 1, ?) "
            "ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, cleared_at = excluded.cleared_at",
            {session_id, creation_time()});
    const std::int64_t n = delete_session_messages(session_id);
    tx.commit();
    return n;
  });
}

std::int64_t MemoryManager::conversation_generation(const std::string& session_id) {
  return store_guard("read conversation generation", [&] {
    return scalar_int(connection(), "SELECT generation FROM conversation_clears WHERE session_id = ?", {session_id});
  });
}

std::int64_t MemoryManager::delete_session(const std::string& session_id) {
  auto& db = connection();
  std::int64_t messages = execute(db, "DELETE FROM session_messages WHERE session_id = ?", {session_id});
  std::int64_t memories = execute(db, "DELETE FROM memories WHERE session_id = ?", {session_id});
  // The session's own index line goes with it (it lives in "global", naming
  // the session); the facts saved from the conversation stay.
  memories += execute(db,
                      "DELETE FROM memories WHERE session_id = 'global' AND key = 'session_index' AND "
                      "json_valid(metadata) AND json_extract(metadata, '$.session_id') = ?",
                      {session_id});
  // The names table is created by rename_session when missing, so this delete may find no such
  // table; that must not make the whole deletion fail.
  try {
    execute(db, "DELETE FROM session_names WHERE session_id = ?", {session_id});
  } catch (const std::exception&) {
    // the display name is cosmetic; the records are gone either way
  }
  // The removed display name is not counted: 12 messages, 2 memories and 1 index line report 15
  // records.
  std::int64_t total = messages + memories;
  if (total > 0) memory_log()->info("Delete session: {} ({} records)", session_id, total);
  return total;
}

std::int64_t MemoryManager::prune_conversation(const std::string& session_id, std::int64_t max_messages) {
  return store_guard("prune", [&] { return prune_conversation_rows(session_id, max_messages); });
}

// Works on one page of at most 1000 visible records, oldest first, and deletes from its front
// until max_messages of that page remain. A negative maximum counts as 0, which removes the whole
// page.
std::int64_t MemoryManager::prune_conversation_rows(const std::string& session_id, std::int64_t max_messages) {
  auto page = get_conversation(session_id, 1000);
  const auto n = static_cast<std::int64_t>(page.size());
  if (max_messages < 0) max_messages = 0;
  if (n <= max_messages) return 0;
  const std::int64_t drop = n - max_messages;
  auto& db = connection();
  // One transaction spans all slices, so a failure in a later slice undoes the earlier ones too.
  // With 720 records and a maximum of 100, 620 go: positions 0 to 499, then 500 to 619.
  SQLite::Transaction tx(db);
  std::int64_t deleted = 0;
  // In slices, well under SQLite's bound-parameter limit.
  for (std::int64_t start = 0; start < drop; start += 500) {
    const std::int64_t end = std::min(drop, start + 500);
    std::string sql = "DELETE FROM session_messages WHERE id IN (";
    Params params;
    for (std::int64_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ", ?";
      params.emplace_back(page.items[static_cast<std::size_t>(i)].id);
    }
    sql += ")";
    deleted += execute(db, sql, params);
  }
  tx.commit();
  memory_log()->debug("Trim conversation history: deleted {} entries (session={})", deleted, session_id);
  return deleted;
}

// Leaves the newest keep_recent records alone and, among the older ones, deletes all but the
// user's. Records with a NULL role stay as well, since the comparison with 'user' is then not
// true.
std::int64_t MemoryManager::compress_session_tool_calls(const std::string& session_id, std::int64_t keep_recent) {
  auto& db = connection();
  std::int64_t total = scalar_int(db, "SELECT total_count FROM chat_sessions WHERE session_id = ?", {session_id});
  // A keep_recent of 0 or less means do nothing, not delete everything; it would also make the
  // offset below negative.
  if (total <= keep_recent || keep_recent <= 0) return 0;
  return store_guard("compress", [&]() -> std::int64_t {
  platform::sqlite::Prepared st(db,
                       "SELECT rowid FROM session_messages WHERE session_id = ? "
                       "ORDER BY rowid DESC LIMIT 1 OFFSET ?");
  // Skipping keep_recent - 1 rows from the newest lands on the oldest record to keep. With rows 1
  // to 10 and keep_recent 3, the offset is 2 and the boundary is row 8; the strict comparison
  // below then touches only rows 1 to 7.
  bind_all(*st, {session_id, keep_recent - 1});
  // The total above comes from a counter, not from these rows; if fewer rows are found than it
  // promised, nothing is deleted.
  if (!st->executeStep()) return 0;
  const std::int64_t boundary = st->getColumn(0).getInt64();
  return execute(db, "DELETE FROM session_messages WHERE session_id = ? AND rowid < ? AND role != 'user'",
                 {session_id, boundary});
  });
}

// ------------------------------------------------------------ session names --

bool MemoryManager::rename_session(const std::string& session_id, const std::string& new_name) {
  auto& db = connection();
  store_guard("rename", [&] {
    db.exec(R"(CREATE TABLE IF NOT EXISTS session_names (
    session_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL))");
  });
  // The session id is the primary key, so a second rename replaces the earlier row and a session
  // has at most one name.
  execute(db, "INSERT OR REPLACE INTO session_names (session_id, display_name, updated_at) VALUES (?, ?, ?)",
          {session_id, new_name, creation_time()});
  memory_log()->info("Rename session: {} -> {}", session_id, new_name);
  return true;
}

// An empty result covers three cases alike: no name stored, a NULL name, and a failed read.
// Callers need their own fallback, such as the id.
std::string MemoryManager::get_session_name(const std::string& session_id) {
  try {
    platform::sqlite::Prepared st(connection(), "SELECT display_name FROM session_names WHERE session_id = ?");
    st->bind(1, session_id);
    if (st->executeStep() && !st->getColumn(0).isNull()) return st->getColumn(0).getString();
  } catch (const std::exception& e) {
    // A display name is cosmetic: the session shows under its id.
    memory_log()->warn("Session name of {} not read: {}", session_id, e.what());
  }
  return {};
}

// Ids without a stored name are absent from the map, so callers must look them up with a test and
// not expect one entry per id.
std::unordered_map<std::string, std::string> MemoryManager::list_session_names(
    const std::vector<std::string>& session_ids) {
  std::unordered_map<std::string, std::string> out;
  if (session_ids.empty()) return out;
  try {
    auto& db = connection();
    // In slices, well under SQLite's bound-parameter limit.
    for (std::size_t start = 0; start < session_ids.size(); start += 500) {
      // The last slice may be short: 1200 ids are read as 500, 500 and 200.
      std::size_t end = std::min(session_ids.size(), start + 500);
      std::string sql = "SELECT session_id, display_name FROM session_names WHERE session_id IN (";
      Params params;
      for (std::size_t i = start; i < end; ++i) {
        sql += i == start ? "?" : ", ?";
        params.emplace_back(session_ids[i]);
      }
      sql += ")";
      platform::sqlite::Prepared st(db, sql);
      bind_all(*st, params);
      while (st->executeStep()) out[st->getColumn(0).getString()] = st->getColumn(1).getString();
    }
  } catch (const std::exception& e) {
    memory_log()->warn("Session names not read: {}", e.what());
    // Names gathered from earlier slices are dropped as well, so a failure never passes for a
    // partial list.
    return {};
  }
  return out;
}

}  // namespace corvane::data
