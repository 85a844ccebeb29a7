// One agent's own memories: saved under its number, searched and listed
// among its own rows only. Every agent but the main one sees memories
// through these; nothing here reads or changes another agent's rows.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

std::string MemoryManager::session_index_id(std::int64_t agent_id, const std::string& session_id) {
  // FNV-1a over the agent's number and the session id; 48 bits of it in the
  // form every memory id has.
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : std::to_string(agent_id) + "\n" + session_id) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "mem_";
  for (int shift = 44; shift >= 0; shift -= 4) id += kHex[(h >> shift) & 0xF];
  return id;
}

namespace {

bool is_line_of(const MemoryEntry& m, std::int64_t agent_id, const std::string& session_id) {
  return m.agent_id == agent_id && m.session_id == "global" && m.key == "session_index" && m.metadata.is_object() &&
         m.metadata.value("session_id", std::string()) == session_id;
}

}  // namespace

std::optional<MemoryEntry> MemoryManager::session_index_line(std::int64_t agent_id, const std::string& session_id) {
  auto& db = connection();
  const std::string now = creation_time();
  {
    Params params{session_index_id(agent_id, session_id)};
    const std::string live = live_clause(params, now);
    auto keyed = fetch_memories(db, std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE id = ? AND " + live,
                                params);
    if (!keyed.empty() && is_line_of(keyed.front(), agent_id, session_id)) return std::move(keyed.front());
  }
  // The agent's newest memories, newest first, until its newest line.
  Params params{agent_id};
  const std::string live = live_clause(params, now);
  auto newest = fetch_memories(db,
                               std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE agent_id = ? AND "
                                   "+session_id = 'global' AND +key = 'session_index' AND " + live +
                                   " ORDER BY created_at DESC, rowid DESC LIMIT 1",
                               params);
  if (!newest.empty() && is_line_of(newest.front(), agent_id, session_id)) return std::move(newest.front());
  return std::nullopt;
}

std::string MemoryManager::add_session_index_line(std::int64_t agent_id, const std::string& session_id,
                                                  const std::string& content, const std::string& brief) {
  const std::string keyed = session_index_id(agent_id, session_id);
  auto& db = connection();
  auto held = fetch_memories(db, std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE id = ?", {keyed});
  const std::string stamp = wall_clock_stamp();
  MemoryEntry e;
  // Another memory under that id stays: the line takes an id of its own.
  if (held.empty() || is_line_of(held.front(), agent_id, session_id)) e.id = keyed;
  e.created_at = creation_time();
  e.updated_at = e.created_at;
  e.session_id = "global";
  e.agent_id = agent_id;
  e.key = "session_index";
  e.content = core::truncate_str(content, 50000);
  e.summary = "[" + stamp + "] " + brief;
  e.importance = 0.4;
  e.metadata = stamped_metadata(stamp, Json{{"session_id", session_id}});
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

namespace {

// A word of a recall text, and the phrases the trigram index finds the
// memories holding it by.
struct RecallWord {
  std::string text;
  // The word itself, for a word of three characters or more. A pair of an
  // unspaced script (Chinese, Japanese) is too short for the index: it is
  // looked up by the three characters of the text around it, so a memory
  // sharing one of them with the text is found; a pair the text holds with
  // no neighbour of its script is decided on the newest memories alone.
  std::vector<std::string> lookups;
  BytePairs pairs{};  // of `text`
};

// What of a message the recall reads (MemoryManager::recall_head), in
// normal form C, as the words it finds are.
std::string recall_text(std::string_view message) {
  const std::string_view head = MemoryManager::recall_head(message);
  return platform::text::is_nfc(head) ? std::string(head) : platform::text::to_nfc(head);
}

// The words of a recall text: of the relevance tokenizer's tokens, the pairs
// of the unspaced scripts and the words of three characters or more of any
// other script, each once, in order; the longest kRecallWords when there are
// more. Single ideographs and shorter words are left to the relevance half.
std::vector<RecallWord> recall_words(std::string_view query, std::size_t most) {
  std::vector<RecallWord> words;
  std::unordered_set<std::string> seen;
  relevance::for_each_token(query, [&](std::string_view token) {
    std::size_t at = 0;
    const bool unspaced = relevance::detail::is_unspaced(relevance::detail::next_code_point(token, at));
    const std::size_t chars = platform::text::length(token);
    if (unspaced ? chars != 2 : chars < 3) return;
    if (seen.emplace(token).second) words.push_back(RecallWord{std::string(token), {}});
  });
  if (words.size() > most) {
    std::vector<std::size_t> order(words.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return words[a].text.size() > words[b].text.size(); });
    order.resize(most);
    std::sort(order.begin(), order.end());
    std::vector<RecallWord> kept;
    for (std::size_t i : order) kept.push_back(std::move(words[i]));
    words = std::move(kept);
  }
  for (auto& word : words) {
    add_byte_pairs(word.text, word.pairs);
    std::size_t first = 0;
    if (!relevance::detail::is_unspaced(relevance::detail::next_code_point(word.text, first))) {
      word.lookups.push_back(word.text);
      continue;
    }
    // The pair's first place in the text (it is a piece of it), and the
    // characters of its script just before and after it.
    const std::size_t pos = query.find(word.text);
    if (pos == std::string_view::npos) continue;
    std::size_t before = pos;
    while (before > 0 && (static_cast<unsigned char>(query[before - 1]) & 0xC0) == 0x80) --before;
    if (before > 0) --before;
    if (before < pos) {
      std::size_t next = before;
      if (relevance::detail::is_unspaced(relevance::detail::next_code_point(query, next)) && next == pos)
        word.lookups.push_back(std::string(query.substr(before, pos - before)) + word.text);
    }
    const std::size_t after = pos + word.text.size();
    if (after < query.size()) {
      std::size_t next = after;
      if (relevance::detail::is_unspaced(relevance::detail::next_code_point(query, next)))
        word.lookups.push_back(word.text + std::string(query.substr(after, next - after)));
    }
  }
  return words;
}

// Which of `words` a memory's texts hold, as one bit each, from the texts
// folded as the words are (RankedTexts::Row::folded): a word held anywhere
// in a text, whatever its script. (The older memories are found through the
// trigram index, whose own fold decides what it matches there.)
std::uint32_t words_held(const std::vector<RecallWord>& words, const KeptRow& row) {
  std::uint32_t mask = 0;
  for (std::size_t w = 0; w < words.size(); ++w)
    if (may_hold(row.pairs, words[w].pairs) && row.folded.find(words[w].text) != std::string::npos) mask |= 1u << w;
  return mask;
}

// A line of the session index: what the person asked in an earlier session,
// quoted. It holds the words of a question asked again, but not the answer.
bool is_session_index(std::string_view key) { return is_session_index_key(key); }

// How a memory holding words of the text ranks, greater first: by the rarer
// words it holds, where a session-index line does not count the words only
// such lines hold (`asked_only`: how the person put the question, which no
// saved memory repeats); then a saved memory before a session-index line;
// then by all the rarer words it holds; then by the common ones. A memory
// holding none of the words ranks 0.
std::uint32_t word_rank(std::uint32_t held, std::uint32_t common, std::uint32_t asked_only, bool index_line) {
  if (held == 0) return 0;
  const std::uint32_t rare = held & ~common;
  const auto count = [](std::uint32_t bits) { return static_cast<std::uint32_t>(std::popcount(bits)); };
  return count(index_line ? rare & ~asked_only : rare) << 11 | (index_line ? 0u : 1u << 10) | count(rare) << 5 |
         count(held & common);
}

}  // namespace

std::shared_ptr<MemoryManager::RankedTexts> MemoryManager::recall_set(std::int64_t view) {
  // A few agents' sets: each holds its newest memories' texts and terms.
  constexpr std::size_t kKeptViews = 8;
  std::lock_guard lock(recall_sets_mu_);
  auto it = std::find_if(recall_sets_.begin(), recall_sets_.end(), [&](const auto& v) { return v.first == view; });
  std::pair<std::int64_t, std::shared_ptr<RankedTexts>> entry;
  if (it != recall_sets_.end()) {
    entry = std::move(*it);
    recall_sets_.erase(it);
  } else {
    entry = {view, std::make_shared<RankedTexts>()};
    entry.second->keep_rows = true;
    if (recall_sets_.size() >= kKeptViews) recall_sets_.pop_back();
  }
  recall_sets_.insert(recall_sets_.begin(), entry);
  return entry.second;
}

std::vector<MemoryEntry> MemoryManager::search_agent_memories(const std::string& query, std::int64_t agent_id,
                                                              std::int64_t limit) {
  return recall_memories(query, agent_id, limit);
}

std::string_view MemoryManager::recall_head(std::string_view message) {
  return relevance::token_head(message, kRecallTokens, kRecallTextChars, kRecallTextBytes);
}

std::vector<MemoryEntry> MemoryManager::recall_memories(const std::string& query,
                                                        std::optional<std::int64_t> agent_id, std::int64_t limit) {
  auto out = recall_ranked(query, agent_id, limit);
  bump_access_counts(out);
  return out;
}

std::vector<MemoryEntry> MemoryManager::recall_memories_own_first(const std::string& whole_query, std::int64_t own,
                                                                  std::int64_t limit) {
  auto mine = recall_ranked(whole_query, own, limit);
  auto everyone = recall_ranked(whole_query, std::nullopt, limit);
  // How many of the text's words each memory holds: an own memory goes before
  // another agent's that holds no more of them.
  const std::string query = recall_text(whole_query);
  const std::vector<RecallWord> words = recall_words(query, static_cast<std::size_t>(kRecallWords));
  auto held = [&](const MemoryEntry& m) {
    return std::popcount(words_held(words, kept_row({}, m.content, m.summary, m.key)));
  };
  std::vector<MemoryEntry> out;
  std::size_t i = 0, j = 0;
  while (static_cast<std::int64_t>(out.size()) < limit) {
    while (j < everyone.size() && everyone[j].agent_id == own) ++j;  // the own recall ranked those
    const bool more_mine = i < mine.size(), more_others = j < everyone.size();
    if (!more_mine && !more_others) break;
    if (more_mine && (!more_others || held(mine[i]) >= held(everyone[j]))) out.push_back(std::move(mine[i++]));
    else out.push_back(std::move(everyone[j++]));
  }
  bump_access_counts(out);
  return out;
}

std::vector<MemoryEntry> MemoryManager::recall_ranked(const std::string& whole_query,
                                                      std::optional<std::int64_t> agent_id, std::int64_t limit) {
  const std::string query = recall_text(whole_query);
  if (limit <= 0 || platform::text::strip(query).empty()) return {};
  auto& db = connection();
  const std::vector<RecallWord> words = recall_words(query, static_cast<std::size_t>(kRecallWords));
  // The memories weighed: the newest kAgentSearchWindow, then older ones
  // the trigram index found holding a word. The texts are those of the kept
  // set (or of the older memories read below), which outlive this read.
  struct Weighed {
    std::int64_t rowid = 0;
    std::string_view id, key, content, summary, created_at;
    std::uint32_t held = 0;  // words held, a bit each
    std::uint32_t rank = 0;  // word_rank
  };
  std::vector<Weighed> weighed;
  std::vector<MemoryEntry> out;
  store_guard("search agent memories", [&] {
    // The newest memories of the view are kept between recalls (with the
    // holders of the phrases looked up), and taken up only inside a read of
    // our own: a caller's open write may still be rolled back.
    const bool own_snapshot = sqlite3_get_autocommit(db.getHandle()) != 0;
    std::shared_ptr<RankedTexts> set;
    std::unique_lock<std::mutex> lock;
    RankedTexts scratch;
    scratch.keep_rows = true;
    RankedTexts* kept = &scratch;
    if (own_snapshot) {
      set = recall_set(agent_id ? *agent_id : -1);
      lock = std::unique_lock(set->mu);  // before the read begins: each recall sees at least what the last one kept
      kept = set.get();
    }
    std::optional<SQLite::Transaction> snapshot;
    if (own_snapshot) snapshot.emplace(db);
    try {
      refresh_ranked_texts(*kept, RankedScope{std::string(), agent_id});
    } catch (...) {
      kept->seen_change = -1;  // half brought up to date: read afresh next time
      throw;
    }
    const std::string now = creation_time();
    const std::string mine = agent_id ? "agent_id = ? AND " : "";
    // Holders of each word among the window, and among its saved memories
    // (every memory but the session index's lines).
    std::vector<std::size_t> window_holders(words.size(), 0), window_saved_holders(words.size(), 0);
    std::size_t window_saved = 0;
    std::unordered_set<std::int64_t> in_window;
    for (std::size_t i = 0; i < kept->rowids.size(); ++i) {
      const std::int64_t r = kept->rowids[i];
      const RankedTexts::Row& row = kept->rows.at(r);
      Weighed w{r, row.id, row.key, row.content, row.summary, kept->created[i]};
      w.held = words_held(words, row);
      const bool line = is_session_index(row.key);
      if (!line) ++window_saved;
      for (std::size_t k = 0; k < words.size(); ++k) {
        if (!(w.held & (1u << k))) continue;
        ++window_holders[k];
        if (!line) ++window_saved_holders[k];
      }
      weighed.push_back(w);
      in_window.insert(r);
    }
    const std::size_t window = weighed.size();
    // A window short of its size holds every live memory of the view: each
    // word is decided on it alone.
    const bool whole_view = static_cast<std::int64_t>(window) < kAgentSearchWindow;
    // Words a tenth of the newest memories hold (what, the, for) tell little
    // about which memory is meant: they only break ties. Among a few
    // memories, a word two of them hold is such a word. The same among the
    // saved memories of the window: a word common there is common among the
    // saved memories of the view.
    const std::size_t common_at = std::max<std::size_t>(2, window / 10);
    const std::size_t saved_common_at = std::max<std::size_t>(2, window_saved / 10);
    std::uint32_t common = 0, common_saved = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (window_holders[w] >= common_at) common |= 1u << w;
      if (window_saved_holders[w] >= saved_common_at) common_saved |= 1u << w;
    }

    // Each other word in the index, among the memories of the view: its
    // holders are read up to the probe, so a word held by no more is decided
    // on all of them; one more memories hold is common too, and brings its
    // newest kCommonFill x limit, as the phrase search fills. A word common
    // among the memories (lines of the session index that quote a question
    // asked again and again, say) but not among the saved ones is looked up
    // among the saved memories alone, in an index of their own: no number of
    // lines quoting a fact's words hides it.
    std::unordered_map<std::int64_t, std::uint32_t> found;  // older memories -> the words the index found in them
    std::uint32_t unsure = whole_view ? 0 : common;  // words not looked up among all holders
    // The holders of each phrase looked up (a pair's neighbours may serve two
    // pairs), among the memories of the view or its saved memories, newest
    // first, up to one more than the probe; kept with the set and brought up
    // to date with it, so a phrase asked again costs no read of the index.
    constexpr std::size_t kKeptPhrases = 32;
    auto holders_of = [&](const std::string& phrase, bool saved_only) -> const std::vector<std::int64_t>& {
      const std::string key = phrase_key(phrase, saved_only);
      if (auto it = kept->phrases.find(key); it != kept->phrases.end()) {
        kept->phrase_use[key] = ++kept->phrase_uses;
        return it->second;
      }
      if (kept->phrases.size() >= kKeptPhrases) {
        // The phrase asked longest ago goes: the words a conversation repeats stay.
        auto oldest = kept->phrases.begin();
        for (auto it = kept->phrases.begin(); it != kept->phrases.end(); ++it)
          if (kept->phrase_use[it->first] < kept->phrase_use[oldest->first]) oldest = it;
        kept->phrase_use.erase(oldest->first);
        kept->phrases.erase(oldest);
      }
      kept->phrase_use[key] = ++kept->phrase_uses;
      // The view's own holders, newest first, read in the index alone: for
      // one agent, however many other agents' memories hold the phrase. Kept
      // only once read whole: a read that fails leaves nothing taken as all.
      std::vector<std::int64_t> holders;
      const std::string quoted = "\"" + phrase + "\"";
      const std::string match = agent_id ? agent_text_match(quoted, *agent_id) : text_match(quoted);
      // In the index's own order first: it skips through the long lists (an
      // agent's token is held by every memory of the agent) where reading
      // them newest first would read them whole. Only a phrase more memories
      // hold than the probe is read again, newest first, for its newest.
      auto read = [&](bool newest_first) {
        holders.clear();
        platform::sqlite::Prepared st(
            db, std::string("SELECT rowid FROM ") + (saved_only ? "memory_facts_fts" : "memories_fts") + " WHERE " +
                    (saved_only ? "memory_facts_fts" : "memories_fts") + " MATCH ? ORDER BY rowid" +
                    (newest_first ? " DESC" : "") + " LIMIT ?");
        st->bind(1, match);
        st->bind(2, kSearchProbe + 1);
        while (st->executeStep()) holders.push_back(st->getColumn(0).getInt64());
      };
      read(false);
      if (static_cast<std::int64_t>(holders.size()) > kSearchProbe) read(true);
      else std::reverse(holders.begin(), holders.end());
      return kept->phrases.emplace(key, std::move(holders)).first->second;
    };
    // Finds the holders of word `w` outside the window; false when more hold
    // it than the probe reads (then only its newest count).
    std::vector<std::int64_t> holders;
    auto look_up = [&](std::size_t w, bool saved_only) {
      holders.clear();
      bool all_of_them = true;
      for (const auto& phrase : words[w].lookups) {
        const auto& h = holders_of(phrase, saved_only);
        if (static_cast<std::int64_t>(h.size()) > kSearchProbe) all_of_them = false;
        holders.insert(holders.end(), h.begin(), h.end());
      }
      if (words[w].lookups.size() > 1) {
        std::sort(holders.begin(), holders.end(), std::greater<std::int64_t>());
        holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
      }
      if (!all_of_them) holders.resize(std::min(holders.size(), static_cast<std::size_t>(kCommonFill * limit)));
      for (const std::int64_t r : holders)
        if (!in_window.count(r)) found[r] |= 1u << w;
      return all_of_them;
    };
    for (std::size_t w = 0; w < words.size() && !whole_view; ++w) {
      const std::uint32_t bit = 1u << w;
      if (!(common & bit)) {
        if (look_up(w, false)) continue;
        unsure |= bit;
        common |= bit;
      }
      if (!(common_saved & bit)) look_up(w, true);
    }

    // The words session-index lines hold and no saved memory weighed holds.
    std::uint32_t asked = 0, saved = 0;
    auto take_words = [&](const Weighed& w) { (is_session_index(w.key) ? asked : saved) |= w.held; };
    auto rank_of = [&](const Weighed& w) { return word_rank(w.held, common, asked & ~saved, is_session_index(w.key)); };
    for (const auto& w : weighed) take_words(w);
    for (auto& w : weighed) w.rank = rank_of(w);
    // The older memories, the best they could rank first (newest first among
    // equals), read one by one until none left could rank among the first
    // 2 x limit, and never more than the probe. The words the index found are
    // the rarer ones they hold; of the common ones they may hold any.
    // A memory an earlier recall read is known to be a session-index line
    // or not. The others (a saved memory among them would rank above every
    // line holding its words) are read first; then the lines known as such,
    // by the best they can rank beside what was read: many lines asking the
    // same are not read again to find a saved memory among them.
    std::vector<std::pair<std::int64_t, std::uint32_t>> candidates, known_lines;
    for (const auto& c : found) {
      const auto known = kept->index_lines.find(c.first);
      (known != kept->index_lines.end() && known->second ? known_lines : candidates).push_back(c);
    }
    auto best_possible = [&](std::uint32_t seen) { return word_rank(seen | unsure, common, 0, false); };
    auto order_by = [](auto&& bound) {
      return [bound](const auto& a, const auto& b) {
        const std::uint32_t ra = bound(a.second), rb = bound(b.second);
        return ra != rb ? ra > rb : a.first > b.first;
      };
    };
    std::sort(candidates.begin(), candidates.end(), order_by(best_possible));
    const auto keyword_places = static_cast<std::size_t>(2 * limit);
    std::vector<std::uint32_t> best;  // ranks of the memories weighed, greatest first (the first keyword_places)
    auto note_rank = [&](std::uint32_t rank) {
      if (rank == 0) return;
      best.insert(std::upper_bound(best.begin(), best.end(), rank, std::greater<std::uint32_t>()), rank);
      if (best.size() > keyword_places) best.pop_back();
    };
    for (std::size_t i = 0; i < window; ++i) note_rank(weighed[i].rank);
    // The older memories read, with their times (stable places: weighed views them).
    std::deque<RankedTexts::Row> older;
    std::deque<std::string> older_created;
    {
      Params params{std::int64_t{0}};  // the row id, then the rest
      if (agent_id) params.emplace_back(*agent_id);
      const std::string live = live_clause(params, now);
      platform::sqlite::Prepared st(db, "SELECT rowid, id, key, content, summary, created_at FROM memories WHERE rowid = ? "
                                        "AND " + mine + live);
      std::int64_t read = 0;
      // Reads `list` in its order while the next could rank among the first
      // keyword_places by `bound`.
      auto read_while = [&](const std::vector<std::pair<std::int64_t, std::uint32_t>>& list, auto&& bound) {
        for (const auto& [rowid, seen] : list) {
          if (read >= kSearchProbe || (best.size() >= keyword_places && bound(seen) <= best.back())) break;
          params[0] = rowid;
          bind_all(*st, params);
          ++read;
          if (st->executeStep()) {
            const RankedTexts::Row& row = older.emplace_back(
                kept_row(text_column(*st, 1), text_column(*st, 3), text_column(*st, 4), text_column(*st, 2)));
            const std::string& created = older_created.emplace_back(text_column(*st, 5));
            weighed.push_back(Weighed{rowid, row.id, row.key, row.content, row.summary, created});
            weighed.back().held = words_held(words, row);
            if (kept->index_lines.size() >= static_cast<std::size_t>(4 * kSearchProbe)) kept->index_lines.clear();
            kept->index_lines[rowid] = is_session_index(row.key);
            take_words(weighed.back());
            // Ranks noted so far only rise as more memories come in (a new
            // index line adds only words no line weighed before holds): a
            // stop they allow stays right.
            weighed.back().rank = rank_of(weighed.back());
            note_rank(weighed.back().rank);
          }
          st->reset();
        }
      };
      read_while(candidates, best_possible);
      // No saved memory is read after this, and a line read holds its words
      // as a line: of the words it holds, only those a saved memory read
      // holds count in full, so a line ranks at most this.
      const std::uint32_t not_saved = ~saved;
      auto line_best = [&](std::uint32_t seen) { return word_rank(seen | unsure, common, not_saved, true); };
      std::sort(known_lines.begin(), known_lines.end(), order_by(line_best));
      read_while(known_lines, line_best);
      search_rows_read_ += static_cast<std::uint64_t>(read);
    }
    for (auto& w : weighed) w.rank = rank_of(w);

    // The keyword half: the memories holding words, best ranked first, then
    // newest; the relevance half weighs the newest memories and the older
    // ones of the keyword half (an older memory read that ranks below those
    // comes after them whatever its terms, so however many such were read,
    // the answer is the same), and one that shares no term with the text
    // gains nothing from it. Scored as search() blends them (keyword rank
    // 0.4, relevance rank 0.6, weighted by age), after the rank by words held.
    std::vector<std::size_t> keyword;
    for (std::size_t i = 0; i < weighed.size(); ++i)
      if (weighed[i].rank != 0) keyword.push_back(i);
    // A total order (row ids differ): only the first places are sorted.
    auto keyword_order = [&](std::size_t a, std::size_t b) {
      if (weighed[a].rank != weighed[b].rank) return weighed[a].rank > weighed[b].rank;
      if (weighed[a].created_at != weighed[b].created_at) return weighed[a].created_at > weighed[b].created_at;
      return weighed[a].rowid > weighed[b].rowid;
    };
    if (keyword.size() > keyword_places) {
      std::partial_sort(keyword.begin(), keyword.begin() + static_cast<std::ptrdiff_t>(keyword_places), keyword.end(),
                        keyword_order);
      keyword.resize(keyword_places);
    } else {
      std::sort(keyword.begin(), keyword.end(), keyword_order);
    }
    // The kept terms of the window, with those older memories lent to the
    // set for this ranking: the same scores as an index of them in their
    // order.
    struct Lent {
      RankedTexts& kept;
      std::vector<std::int64_t> rowids;
      ~Lent() {
        for (const std::int64_t r : rowids) kept.docs.erase(r);
      }
    } lent{*kept, {}};
    std::vector<std::size_t> ranked(window);  // rows of `weighed` the relevance half weighs, in order
    for (std::size_t i = 0; i < window; ++i) ranked[i] = i;
    std::vector<std::size_t> older_listed;
    for (const std::size_t i : keyword)
      if (i >= window) older_listed.push_back(i);
    std::sort(older_listed.begin(), older_listed.end());
    ranked.insert(ranked.end(), older_listed.begin(), older_listed.end());
    std::vector<std::int64_t> order;
    order.reserve(ranked.size());
    for (const std::size_t i : ranked) {
      const Weighed& w = weighed[i];
      order.push_back(w.rowid);
      if (i < window) continue;
      kept->docs.put(w.rowid, ranked_text(w.content, w.summary, w.key));
      lent.rowids.push_back(w.rowid);
    }
    auto hits = kept->docs.query(query, order, keyword_places);
    std::erase_if(hits, [](const relevance::RelevanceIndex::Hit& h) { return !(h.score > 0.0); });
    for (auto& h : hits) h.doc = ranked[h.doc];
    struct Scored {
      std::size_t row;  // in `weighed`
      double score;
    };
    std::vector<Scored> merged;
    std::unordered_map<std::size_t, std::size_t> pos;
    auto add = [&](std::size_t row, double score) {
      auto [it, fresh] = pos.emplace(row, merged.size());
      if (fresh) merged.push_back(Scored{row, score});
      else merged[it->second].score += score;
    };
    const double n = static_cast<double>(keyword.size());
    const double m = static_cast<double>(hits.size());
    for (std::size_t i = 0; i < keyword.size(); ++i) add(keyword[i], 0.4 * (1.0 - static_cast<double>(i) / n));
    for (std::size_t j = 0; j < hits.size(); ++j) add(hits[j].doc, 0.6 * (1.0 - static_cast<double>(j) / m));
    for (auto& s : merged) s.score *= compute_time_weight(std::string(weighed[s.row].created_at), 30.0);
    std::stable_sort(merged.begin(), merged.end(), [&](const Scored& a, const Scored& b) {
      const std::uint32_t ra = weighed[a.row].rank, rb = weighed[b.row].rank;
      return ra != rb ? ra > rb : a.score > b.score;
    });
    if (static_cast<std::int64_t>(merged.size()) > limit) merged.resize(static_cast<std::size_t>(limit));

    // Whole rows of the winners, in their order, each read by its row id
    // (one statement, prepared once, bound per row).
    if (!merged.empty()) {
      platform::sqlite::Prepared st(db, std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE rowid = ?");
      for (const auto& s : merged) {
        st->bind(1, weighed[s.row].rowid);
        if (st->executeStep()) out.push_back(MemoryEntry::from_row(*st));
        st->reset();
      }
    }
    if (snapshot) snapshot->commit();
  });
  return out;
}

std::vector<MemoryEntry> MemoryManager::agent_ranked_memories(std::int64_t agent_id, const std::string& key,
                                                              std::int64_t limit) {
  if (limit <= 0) return {};
  Params params{agent_id, key};
  const std::string live = live_clause(params, creation_time());
  params.emplace_back(limit);
  return fetch_memories(connection(),
                        std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE agent_id = ? AND session_id = "
                            "'global' AND key = ? AND " + live + " ORDER BY importance DESC, created_at DESC LIMIT ?",
                        params);
}

std::vector<MemoryEntry> MemoryManager::list_agent_memory_index(std::int64_t agent_id, const std::string& now,
                                                                std::int64_t top, std::int64_t recent) {
  return memory_index(agent_id, now, top, recent);
}

}  // namespace corvane::data
