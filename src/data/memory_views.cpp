// Read-only views of the memory store for the context builder and the
// sessions endpoints. Session lists and counts read the session tables that
// triggers keep current (see memory_schema.cpp), so their cost does not grow
// with the stored history.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "data/memory_manager.hpp"
#include "data/memory_sql.hpp"
#include "platform/sqlite.hpp"

namespace corvane::data {

using namespace memory_detail;

namespace {

// Columns: session id, count, newest time, agent number (unless `agent` is
// given), and with `with_preview` the newest user text as column 4.
std::vector<MemoryManager::SessionSummary> view_summaries(SQLite::Statement& st, std::optional<std::int64_t> agent,
                                                          bool with_preview = false) {
  std::vector<MemoryManager::SessionSummary> out;
  // Rows are taken in the order the query gives them, so each caller's ORDER BY is the order of
  // the result. The statement must already have its values bound.
  while (st.executeStep()) {
    MemoryManager::SessionSummary s;
    s.session_id = text_column(st, 0);
    s.messages = st.getColumn(1).getInt64();
    s.last = text_column(st, 2);
    // With `agent` given, column 3 is not touched: the queries for one agent put NULL there or
    // select three columns and no more. Without it, a NULL agent number becomes 0.
    if (agent)
      s.agent_id = *agent;
    else
      s.agent_id = st.getColumn(3).isNull() ? 0 : st.getColumn(3).getInt64();
    // Read on request alone, because column 4 is not a preview in every query: the one for several
    // agents' sessions has its sort key there, and others end at column 3.
    if (with_preview) s.preview = text_column(st, 4);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// No ORDER BY, so callers get the pairs in whatever order SQLite finds them and must not rely on
// it.
std::vector<std::pair<std::int64_t, std::string>> MemoryManager::list_agent_numbers() {
  return store_guard("list agent numbers", [&] {
    std::vector<std::pair<std::int64_t, std::string>> out;
    platform::sqlite::Prepared st(connection(), "SELECT id, name FROM agents");
    while (st->executeStep()) out.emplace_back(st->getColumn(0).getInt64(), text_column(*st, 1));
    return out;
  });
}

// live_clause both writes the condition and adds the values for its placeholders to `params`. No
// other placeholder stands in this statement, so the order of the binds needs no further care.
std::vector<MemoryEntry> MemoryManager::list_live_memories_by_importance(const std::string& now) {
  Params params;
  const std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + live_clause(params, now) +
                          " ORDER BY importance DESC, updated_at DESC";
  return fetch_memories(connection(), sql, params);
}

// Finds or makes the kept lists of one view and moves them to the front. The mutex here guards the
// collection and not what an entry holds; the caller locks the entry's own `mu` for that. Because
// entries are shared pointers, one dropped from the collection stays alive for a reader still
// using it.
std::shared_ptr<MemoryManager::KeptIndex> MemoryManager::kept_index(std::optional<std::int64_t> view) {
  // One a view, a few views: the most recently used first.
  constexpr std::size_t kKeptViews = 8;
  std::lock_guard lock(kept_indexes_mu_);
  auto it = std::find_if(kept_indexes_.begin(), kept_indexes_.end(), [&](const auto& k) { return k->view == view; });
  std::shared_ptr<KeptIndex> kept;
  if (it != kept_indexes_.end()) {
    kept = std::move(*it);
    kept_indexes_.erase(it);
  } else {
    kept = std::make_shared<KeptIndex>();
    kept->view = view;
    // The entry at the back is the one unused for longest. Dropping it before the insert keeps the
    // collection at eight: with eight views kept, a ninth pushes out the last and goes in front.
    if (kept_indexes_.size() >= kKeptViews) kept_indexes_.pop_back();
  }
  kept_indexes_.insert(kept_indexes_.begin(), kept);
  return kept;
}

// Returns the `top` highest ranked live memories together with the `recent` last updated ones,
// each memory once, in rank order. Both lists are kept per view between calls, and a later call
// brings them up to date from the rows named in memory_text_changes where it can, or reads them
// again where it cannot. The lambdas below do the steps; the guarded block at the end decides
// between them.
std::vector<MemoryEntry> MemoryManager::memory_index(std::optional<std::int64_t> agent_id, const std::string& now,
                                                     std::int64_t top, std::int64_t recent) {
  using Entry = KeptIndex::Entry;
  auto& db = connection();
  // Negative bounds become zero before they are compared with the kept ones, so -1 and 0 share the
  // same lists, and the casts to an unsigned size further down never see a negative number.
  top = std::max<std::int64_t>(0, top);
  recent = std::max<std::int64_t>(0, recent);
  // Of each row no more than the index shows (of its content, what the brief
  // needs), with its row id and expiry.
  const std::string columns = "rowid, id, key, summary, importance, substr(content, 1, " +
                              std::to_string(kIndexContentChars) + "), created_at, updated_at, expires_at";
  // False for a row the kept lists cannot place: a missing rank or time.
  auto entry_of = [](SQLite::Statement& st, Entry& e) {
    e.rowid = st.getColumn(0).getInt64();
    e.m.id = text_column(st, 1);
    e.m.key = text_column(st, 2);
    e.m.summary = text_column(st, 3);
    // SQLite sorts NULL as the smallest value, but the comparators below see plain members and
    // cannot tell a NULL from a default. Such a row is still filled in, and the caller decides
    // what its result means.
    const bool placed = !st.getColumn(4).isNull() && !st.getColumn(7).isNull();
    if (!st.getColumn(4).isNull()) e.m.importance = st.getColumn(4).getDouble();
    e.m.content = text_column(st, 5);
    e.m.created_at = text_column(st, 6);
    e.m.updated_at = text_column(st, 7);
    e.m.expires_at = text_column(st, 8);
    return placed;
  };
  // The two orders, as the indexes of each view give them.
  auto by_rank = [](const Entry& a, const Entry& b) {
    // Must agree with the ORDER BY text passed to read_list, because take_in searches the lists
    // with lower_bound, which needs them sorted by this very comparison.
    if (a.m.importance != b.m.importance) return a.m.importance > b.m.importance;
    if (a.m.updated_at != b.m.updated_at) return a.m.updated_at > b.m.updated_at;
    // The row id settles ties, so no two different rows compare equal and each has exactly one
    // place. It runs upwards here and downwards in by_update, as in the two queries.
    return a.rowid < b.rowid;
  };
  auto by_update = [](const Entry& a, const Entry& b) {
    if (a.m.updated_at != b.m.updated_at) return a.m.updated_at > b.m.updated_at;
    return a.rowid > b.rowid;
  };
  bool unplaceable = false;
  // Fills `out` with at most `limit` rows and returns whether the list is whole, meaning it holds
  // every live memory of the view. Fewer rows than the limit prove that. With a limit of 20, 19
  // rows give true, while 20 give false even if there is no 21st.
  auto read_list = [&](const char* order, std::int64_t limit, std::vector<Entry>& out) {
    out.clear();
    // An empty list asked for with limit zero counts as whole, so that no later change in take_in
    // forces a fresh read on its account.
    if (limit <= 0) return true;
    Params params;
    std::string sql = "SELECT " + columns + " FROM memories WHERE ";
    // The values go in as their placeholders appear in the text: agent number, the live test's
    // own, then the limit. The comma operator keeps the text and its value under the same
    // condition.
    if (agent_id) sql += "agent_id = ? AND ", params.emplace_back(*agent_id);
    sql += live_clause(params, now) + " ORDER BY " + order + " LIMIT ?";
    params.emplace_back(limit);
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    while (st->executeStep()) {
      Entry& e = out.emplace_back();
      if (!entry_of(*st, e)) unplaceable = true;
    }
    return static_cast<std::int64_t>(out.size()) < limit;
  };
  auto read_afresh = [&](KeptIndex& k) {
    unplaceable = false;
    k.rank_whole = read_list("importance DESC, updated_at DESC, rowid ASC", top, k.by_rank);
    // Fewer than `top` live memories: the first list holds every one of them.
    if (k.rank_whole && top > 0) {
      // The second list can then be made without a second query. With `top` 50, `recent` 10 and 30
      // live memories, the 30 are sorted by update and cut to 10, and update_whole becomes false
      // because 20 were left out.
      k.by_update = k.by_rank;
      std::sort(k.by_update.begin(), k.by_update.end(), by_update);
      if (static_cast<std::int64_t>(k.by_update.size()) > recent) k.by_update.resize(static_cast<std::size_t>(recent));
      k.update_whole = static_cast<std::int64_t>(k.by_rank.size()) <= recent;
    } else {
      k.update_whole = read_list("updated_at DESC, rowid DESC", recent, k.by_update);
    }
    // An unplaceable row is treated like one that may expire: the flag makes the next call read
    // afresh rather than merge changes into lists whose order the comparators cannot reproduce.
    k.may_expire = unplaceable;
    // Time passing adds nothing to the change log, so an entry with an expiry could leave the live
    // set without a logged change. One such entry in either list is enough to rule out reuse.
    for (const auto* list : {&k.by_rank, &k.by_update})
      for (const auto& e : *list)
        if (!e.m.expires_at.empty()) k.may_expire = true;
  };
  // Takes the changed rows into the lists; false where only a read of the
  // lists can tell (an entry leaves a full list, or falls to its end).
  auto take_in = [&](KeptIndex& k, const std::vector<std::int64_t>& changed) {
    // live_clause is called for its text here. The values it adds are not used, since each pass of
    // the loop binds its own.
    Params params{std::int64_t{0}};
    const std::string live = live_clause(params, now);
    platform::sqlite::Prepared st(db, "SELECT " + columns + ", agent_id, " + live + " FROM memories WHERE rowid = ?");
    for (const std::int64_t r : changed) {
      // The live test's two binds, then the row id.
      st->bind(1, now);
      st->bind(2, now);
      st->bind(3, r);
      Entry e;
      // Stays false when the row no longer exists, so a deleted memory is handled like one that
      // stopped being live: it is taken out of the lists.
      bool belongs = false;
      if (st->executeStep()) {
        // Rows with an expiry are turned away here, so lists that were updated in place still
        // contain none and may_expire can stay false.
        if (!entry_of(*st, e) || !e.m.expires_at.empty()) return false;
        // Column 10 is the live test and column 9 the owner, both selected after the nine columns
        // entry_of reads. A memory that has moved to another agent fails this test and leaves the
        // old agent's view.
        belongs = st->getColumn(10).getInt() != 0 && (!agent_id || st->getColumn(9).getInt64() == *agent_id);
        if (agent_id) e.m.agent_id = *agent_id;
      }
      st->reset();
      // Moves one changed row to its right place in one list by removing the old entry and
      // inserting the new one. It relies on a rule that holds throughout: a list that is not whole
      // has exactly `limit` entries, and every live memory outside it ranks below its last one.
      auto place = [&](std::vector<Entry>& list, bool& whole, std::int64_t limit, auto&& less) {
        auto at = std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.rowid == r; });
        const bool had = at != list.end();
        std::size_t was = 0;
        if (had) {
          was = static_cast<std::size_t>(at - list.begin());
          list.erase(at);
        }
        if (!belongs) return whole || !had;  // a place opened in a full list: who takes it is unknown
        auto pos = std::lower_bound(list.begin(), list.end(), e, less);
        const auto index = static_cast<std::size_t>(pos - list.begin());
        if (!whole && pos == list.end()) {
          // Below every kept entry: another memory may rank between.
          if (had && index > was) return false;
          // A row that was not in the list and ranks below all of a full one has no place there,
          // so the list is right as it stands.
          if (!had) return true;
        }
        if (limit <= 0) return true;
        list.insert(pos, e);
        // One too many pushes out the lowest entry, and from then on a live memory exists that the
        // list lacks. With a limit of 5, a whole list of 5 that gains a sixth keeps 5 and stops
        // being whole.
        if (static_cast<std::int64_t>(list.size()) > limit) {
          list.pop_back();
          whole = false;
        }
        return true;
      };
      // Returning false between the two lists leaves one updated and the other not. That does no
      // harm, because the caller answers false with read_afresh, which clears both.
      if (!place(k.by_rank, k.rank_whole, top, by_rank)) return false;
      if (!place(k.by_update, k.update_whole, recent, by_update)) return false;
    }
    return true;
  };
  // Joins the lists without repeats. If the top rows are 1, 2, 3 and the recent ones 3, 9, the
  // result has four entries. It works on pointers into `k`, so `k` must not change meanwhile, and
  // the entries are copied out at the end so that the result does not depend on the lock.
  auto merged = [&](const KeptIndex& k) {
    std::vector<const Entry*> all;
    all.reserve(k.by_rank.size() + k.by_update.size());
    for (const auto& e : k.by_rank) all.push_back(&e);
    for (const auto& e : k.by_update)
      if (std::none_of(k.by_rank.begin(), k.by_rank.end(), [&](const Entry& x) { return x.rowid == e.rowid; }))
        all.push_back(&e);
    // The recent entries were appended last, so a sort by rank is needed to put them among the
    // others.
    std::stable_sort(all.begin(), all.end(), [&](const Entry* a, const Entry* b) { return by_rank(*a, *b); });
    std::vector<MemoryEntry> out;
    out.reserve(all.size());
    for (const Entry* e : all) out.push_back(e->m);
    return out;
  };

  return store_guard("read memory index", [&] {
    // Kept only inside a read of our own: a caller's open write may still be rolled back.
    if (!sqlite3_get_autocommit(db.getHandle())) {
      KeptIndex scratch;
      read_afresh(scratch);
      return merged(scratch);
    }
    std::shared_ptr<KeptIndex> kept = kept_index(agent_id);
    // Held through the whole read, so calls for the same view wait for each other and the later
    // one finds the lists current. kept_index has released the collection's mutex by now, so other
    // views are not held up.
    std::lock_guard lock(kept->mu);
    KeptIndex& k = *kept;
    // The newest change number and the rows must come from one state of the database. Otherwise a
    // write between the two reads could show in the lists but not in `latest`, or the other way
    // round. If anything below throws, the destructor rolls back.
    SQLite::Transaction snapshot(db);
    const std::int64_t latest = scalar_int(db, "SELECT COALESCE(MAX(seq), 0) FROM memory_text_changes", {});
    // Read afresh: nothing kept, other bounds, an entry that may expire, a
    // clock set back, a log that no longer reaches back to what was kept, or
    // many changes.
    constexpr std::int64_t kMostChanges = 64;
    // Up to 64 logged changes are merged, so with seen_change at 100 a `latest` of 164 is still
    // merged and 165 is read afresh. If `latest` equals seen_change and nothing else differs, no
    // memory row is read at all.
    bool afresh = k.seen_change < 0 || k.top != top || k.recent != recent || k.may_expire || now < k.read_now ||
                  latest < k.seen_change || latest - k.seen_change > kMostChanges;
    if (!afresh && latest > k.seen_change) {
      // Each row id is kept once, however often it was changed, because take_in reads the row's
      // present state and not the single changes.
      std::vector<std::int64_t> changed;
      platform::sqlite::Prepared st(db, "SELECT seq, memory_rowid FROM memory_text_changes WHERE seq > ? ORDER BY seq");
      st->bind(1, k.seen_change);
      // The numbers must follow on without a gap. If seen_change is 10 and the first row found is
      // 12, change 11 is gone and the row it named is unknown.
      std::int64_t expect = k.seen_change + 1;
      while (st->executeStep()) {
        if (st->getColumn(0).getInt64() != expect++) {
          afresh = true;  // changes were dropped from the log since
          break;
        }
        const std::int64_t r = st->getColumn(1).getInt64();
        if (std::find(changed.begin(), changed.end(), r) == changed.end()) changed.push_back(r);
      }
      if (!afresh) {
        try {
          afresh = !take_in(k, changed);
        } catch (...) {
          k.seen_change = -1;  // half taken in: read afresh next time
          throw;
        }
      }
    }
    if (afresh) {
      // Marked as holding nothing before the lists are cleared, so that an exception in the middle
      // of the read makes the next call start over.
      k.seen_change = -1;
      read_afresh(k);
      k.top = top;
      k.recent = recent;
    }
    // Set when the lists were reused as well, so read_now is the time of the latest call and a
    // clock set back is noticed against that.
    k.seen_change = latest;
    k.read_now = now;
    snapshot.commit();
    return merged(k);
  });
}

std::vector<MemoryEntry> MemoryManager::list_memory_index(const std::string& now, std::int64_t top,
                                                          std::int64_t recent) {
  return memory_index(std::nullopt, now, top, recent);
}

std::vector<MemoryEntry> MemoryManager::list_user_intents(const std::string& session_id, const std::string& now,
                                                          std::int64_t limit) {
  if (limit <= 0) return {};
  // The session's and the global ones, each read newest first from the
  // index of their scope (no sort of the rows), then merged.
  auto of_scope = [&](const std::string& scope) {
    // Placeholder order again: scope, live test, limit. live_clause therefore has to be called
    // between the first value and the last.
    Params params{scope};
    const std::string live = live_clause(params, now);
    params.emplace_back(limit);
    return fetch_memories(connection(),
                          std::string("SELECT ") + kMemoryColumns +
                              " FROM memories WHERE session_id = ? AND key = 'user_intent' AND " + live +
                              " ORDER BY updated_at DESC LIMIT ?",
                          params);
  };
  std::vector<MemoryEntry> mine = of_scope(session_id);
  // For the global scope itself a second read would return the same rows, and the merge would list
  // each of them twice.
  if (session_id == "global") return mine;
  std::vector<MemoryEntry> global = of_scope("global");
  if (global.empty()) return mine;
  std::vector<MemoryEntry> out;
  std::size_t a = 0, b = 0;
  // Each scope was read up to `limit`, which is enough however the result is shared out. With
  // limit 3, session entries updated at 9 and 5 and global ones at 7 and 2 give 9, 7, 5.
  while (static_cast<std::int64_t>(out.size()) < limit && (a < mine.size() || b < global.size())) {
    // On equal times the session's own entry goes first.
    if (b >= global.size() || (a < mine.size() && mine[a].updated_at >= global[b].updated_at))
      out.push_back(std::move(mine[a++]));
    else
      out.push_back(std::move(global[b++]));
  }
  return out;
}

// With an agent given, count and time are that agent's share of the session, while the preview and
// the test for user messages are those of the session as a whole. The NULL in that query fills the
// agent number's place so that the preview stays at column 4.
std::vector<MemoryManager::SessionSummary> MemoryManager::list_session_summaries(std::optional<std::int64_t> agent_id) {
  return store_guard("list sessions", [&] {
    if (agent_id) {
      platform::sqlite::Prepared st(connection(),
                           "SELECT a.session_id, a.visible_count, a.last_visible_at, NULL, s.last_user_preview "
                           "FROM chat_session_agents a JOIN chat_sessions s ON s.session_id = a.session_id "
                           "WHERE a.agent_id = ? AND a.visible_count > 0 AND s.user_count > 0 "
                           "ORDER BY a.last_visible_rowid DESC LIMIT 100");
      st->bind(1, *agent_id);
      return view_summaries(*st, agent_id, true);
    }
    platform::sqlite::Prepared st(connection(),
                         "SELECT session_id, visible_count, last_visible_at, last_agent_id, last_user_preview "
                         "FROM chat_sessions WHERE visible_count > 0 AND user_count > 0 "
                         "ORDER BY last_visible_rowid DESC LIMIT 100");
    return view_summaries(*st, std::nullopt, true);
  });
}

namespace {

// "?, ?, ?" for `n` bound values.
std::string placeholders(std::size_t n) {
  // Nothing but question marks enters the SQL text; the ids themselves are bound. Zero would give
  // an empty list, but both callers return before that.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace

std::vector<MemoryManager::SessionSummary> MemoryManager::list_session_summaries(
    const std::vector<std::int64_t>& agent_ids) {
  if (agent_ids.empty()) return {};
  if (agent_ids.size() == 1) return list_session_summaries(std::optional<std::int64_t>(agent_ids.front()));
  // A session shared by several of the agents becomes one row with their counts added: 4 and 3
  // visible messages give 7. An id repeated in `agent_ids` does not count twice, since IN tests
  // membership. MAX has to stay the one MIN or MAX in the query, or it is no longer settled which
  // row the bare columns come from.
  return store_guard("list sessions", [&] {
    // The bare columns come from the row holding the MAX: the newest record's.
    platform::sqlite::Prepared st(
        connection(), "SELECT a.session_id, SUM(a.visible_count), a.last_visible_at, a.agent_id, s.last_user_preview, "
                      "MAX(a.last_visible_rowid) AS newest "
                      "FROM chat_session_agents a JOIN chat_sessions s ON s.session_id = a.session_id "
                      "WHERE a.agent_id IN (" + placeholders(agent_ids.size()) + ") AND a.visible_count > 0 AND "
                      "s.user_count > 0 GROUP BY a.session_id ORDER BY newest DESC LIMIT 100");
    // SQLite numbers bound values from 1.
    int at = 1;
    for (auto id : agent_ids) st->bind(at++, id);
    return view_summaries(*st, std::nullopt, true);
  });
}

// Unlike list_session_summaries, this takes total_count and the last_any columns and does not ask
// for visible or user messages, so sessions without either are listed too.
std::vector<MemoryManager::SessionSummary> MemoryManager::list_agent_session_summaries(
    const std::vector<std::int64_t>& agent_ids) {
  if (agent_ids.empty()) return {};
  if (agent_ids.size() == 1) return list_agent_session_summaries(agent_ids.front());
  return store_guard("list agent sessions", [&] {
    // last_any_at and agent_id again come from the row with the MAX. Column 4 is the sort key
    // here, which is why view_summaries is called without a preview.
    platform::sqlite::Prepared st(
        connection(), "SELECT session_id, SUM(total_count), last_any_at, agent_id, MAX(last_any_rowid) AS newest "
                      "FROM chat_session_agents WHERE agent_id IN (" + placeholders(agent_ids.size()) + ") "
                      "GROUP BY session_id ORDER BY newest DESC LIMIT 100");
    int at = 1;
    for (auto id : agent_ids) st->bind(at++, id);
    return view_summaries(*st, std::nullopt);
  });
}

std::vector<std::pair<std::string, std::int64_t>> MemoryManager::count_messages_by_session() {
  return store_guard("count sessions", [&] {
    platform::sqlite::Prepared st(connection(), "SELECT session_id, total_count FROM chat_sessions");
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (st->executeStep()) out.emplace_back(text_column(*st, 0), st->getColumn(1).getInt64());
    return out;
  });
}

// Has no limit, unlike the summaries, so it gives the full set of the agent's sessions, in no set
// order.
std::vector<std::string> MemoryManager::agent_session_ids(std::int64_t agent_id) {
  return store_guard("list agent sessions", [&] {
    platform::sqlite::Prepared st(connection(), "SELECT session_id FROM chat_session_agents WHERE agent_id = ?");
    st->bind(1, agent_id);
    std::vector<std::string> out;
    while (st->executeStep()) out.push_back(text_column(*st, 0));
    return out;
  });
}

std::vector<std::string> MemoryManager::session_ids_with_prefix(const std::string& prefix) {
  return store_guard("list sessions by prefix", [&] {
    std::vector<std::string> out;
    // Every id starts with the empty string, so without this test an empty prefix would return all
    // sessions.
    if (prefix.empty()) return out;
    // Compared as text, not with LIKE: "_" in an id is no wildcard.
    platform::sqlite::Prepared st(connection(),
                                  "SELECT session_id FROM chat_sessions WHERE substr(session_id, 1, length(?1)) = ?1 "
                                  "UNION SELECT session_id FROM session_owners WHERE substr(session_id, 1, length(?1)) = ?1");
    // The numbered placeholder ?1 stands in four places and takes one bind. UNION drops the
    // repeats, so an id found in both tables is returned once.
    st->bind(1, prefix);
    while (st->executeStep()) out.push_back(text_column(*st, 0));
    return out;
  });
}

// Asks both the per-agent session table and the messages themselves, so an agent found in either
// one is included. UNION removes the repeats between the two halves.
std::vector<std::int64_t> MemoryManager::session_agent_ids(const std::string& session_id) {
  return store_guard("list session agents", [&] {
    platform::sqlite::Prepared st(connection(),
                                  "SELECT DISTINCT agent_id FROM chat_session_agents WHERE session_id = ? "
                                  "UNION SELECT DISTINCT agent_id FROM session_messages WHERE session_id = ?");
    st->bind(1, session_id);
    st->bind(2, session_id);
    std::vector<std::int64_t> out;
    while (st->executeStep()) out.push_back(st->getColumn(0).getInt64());
    return out;
  });
}

// The LEFT JOIN keeps an agent number that has no row in `agents`. It comes back with a NULL name
// instead of vanishing, so the result has one element for each agent number found.
std::vector<std::string> MemoryManager::session_agent_names(const std::string& session_id) {
  return store_guard("list session agent names", [&] {
    platform::sqlite::Prepared st(connection(),
                                  "SELECT n.name FROM (SELECT agent_id FROM chat_session_agents WHERE session_id = ? "
                                  "UNION SELECT agent_id FROM session_messages WHERE session_id = ?) s "
                                  "LEFT JOIN agents n ON n.id = s.agent_id");
    st->bind(1, session_id);
    st->bind(2, session_id);
    std::vector<std::string> out;
    while (st->executeStep()) out.push_back(text_column(*st, 0));
    return out;
  });
}

// An empty optional means that no memory has this id. If the memory exists but its agent is not on
// record, the LEFT JOIN still yields a row, and the result holds a value.
std::optional<std::string> MemoryManager::memory_agent_name(const std::string& memory_id) {
  return store_guard("read memory owner", [&]() -> std::optional<std::string> {
    platform::sqlite::Prepared st(connection(),
                                  "SELECT n.name FROM memories m LEFT JOIN agents n ON n.id = m.agent_id WHERE m.id = ?");
    st->bind(1, memory_id);
    if (!st->executeStep()) return std::nullopt;
    return text_column(*st, 0);
  });
}

std::vector<MemoryManager::SessionSummary> MemoryManager::list_agent_session_summaries(std::int64_t agent_id) {
  return store_guard("list agent sessions", [&] {
    platform::sqlite::Prepared st(connection(),
                         "SELECT session_id, total_count, last_any_at FROM chat_session_agents WHERE agent_id = ? "
                         "ORDER BY last_any_rowid DESC LIMIT 100");
    st->bind(1, agent_id);
    return view_summaries(*st, agent_id);
  });
}

// Picks sessions by the start of their id or by having no user message at all. The lengths 8 and 9
// are those of 'private_' and 'reminder_' and must change along with them. A negative `limit`
// means no limit to SQLite.
std::vector<MemoryManager::SessionSummary> MemoryManager::list_agent_run_session_summaries(std::int64_t limit) {
  return store_guard("list agent-run sessions", [&] {
    platform::sqlite::Prepared st(connection(),
                         "SELECT session_id, visible_count, last_visible_at, last_agent_id FROM chat_sessions "
                         "WHERE visible_count > 0 AND (substr(session_id, 1, 8) = 'private_' OR "
                         "substr(session_id, 1, 9) = 'reminder_' OR user_count = 0) "
                         "ORDER BY last_visible_rowid DESC LIMIT ?");
    st->bind(1, limit);
    return view_summaries(*st, std::nullopt);
  });
}

std::unordered_map<std::string, std::string> MemoryManager::latest_user_messages(
    const std::vector<std::string>& session_ids) {
  return latest_messages_of_role(session_ids, "user");
}

// A session without a message of that role gets no entry in the map, so callers must look it up
// and not assume it is there.
std::unordered_map<std::string, std::string> MemoryManager::latest_messages_of_role(
    const std::vector<std::string>& session_ids, const std::string& role) {
  return store_guard("read previews", [&] {
    std::unordered_map<std::string, std::string> out;
    if (session_ids.empty()) return out;
    // One short indexed read per session, newest first: the cost does not
    // depend on how many user messages a session holds.
    auto& db = connection();
    // One read transaction for all of them: a statement outside one opens
    // and closes its own, taking the file's locks each time.
    std::optional<SQLite::Transaction> snapshot;
    // SQLite does not nest BEGIN. Inside a caller's transaction the reads simply join that one,
    // and ending it is left to the caller.
    if (sqlite3_get_autocommit(db.getHandle())) snapshot.emplace(db);
    // The user's records have an index of their own (idx_session_user), which
    // SQLite takes only for the role written into the statement.
    const bool user = role == "user";
    platform::sqlite::Prepared st(db, user ? "SELECT content FROM session_messages WHERE session_id = ? AND "
                                             "role = 'user' ORDER BY rowid DESC LIMIT 1"
                                           : "SELECT content FROM session_messages WHERE session_id = ? AND role = ? "
                                             "ORDER BY rowid DESC LIMIT 1");
    for (const auto& sid : session_ids) {
      // The statement is reused, and SQLite refuses new binds on one that has been stepped but not
      // reset.
      st->reset();
      st->bind(1, sid);
      if (!user) st->bind(2, role);
      if (st->executeStep()) out[sid] = text_column(*st, 0);
    }
    // After the last session the statement may still stand on its row. SQLite ends a read
    // transaction once no statement is in progress, so the reset comes before the commit.
    st->reset();
    if (snapshot) snapshot->commit();
    return out;
  });
}

std::int64_t MemoryManager::count_visible_messages(const std::string& session_id) {
  return scalar_int(connection(), "SELECT visible_count FROM chat_sessions WHERE session_id = ?", {session_id});
}

}  // namespace corvane::data
