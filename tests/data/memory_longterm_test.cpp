// Long-term memories: merging, duplicates, time weight, searches, expiry.

#include <gtest/gtest.h>

#include <cmath>

#include "core/utils.hpp"
#include "memory_fixture.hpp"

namespace corvane::data {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStoreTest;
// A fixed 24 hours, so now - 30 * kDay lies exactly one 30-day half-life back.
constexpr auto kDay = std::chrono::hours(24);

// Adds lookups to the fixture for checking what a writer stored. The clock stands at 2025-01-01
// 08:00:00 +08:00 until a test calls advance, which is why the tests can compare whole timestamps
// and stamped summaries.
class LongTermMemory : public MemoryStoreTest {
 protected:
  // Finds a memory by scanning up to 1000 rows of every session and key, so a test that stores
  // more could miss its id. The scan does not raise access_count, which the access checks below
  // depend on.
  MemoryEntry get(const std::string& id) {
    for (auto& m : store->query_memories("", "", 1000)) {
      if (m.id == id) return m;
    }
    // ASSERT macros cannot be used in a function that returns a value, so a missing id is recorded
    // as a failure and the caller goes on with a blank entry.
    ADD_FAILURE() << "no memory " << id;
    return MemoryEntry{MemoryEntry::Blank{}};
  }
  // Keeps the order of the rows, so comparing the result with a list checks the ranking as well as
  // the membership.
  static std::vector<std::string> ids(const std::vector<MemoryEntry>& v) {
    std::vector<std::string> out;
    for (auto& m : v) out.push_back(m.id);
    return out;
  }
  static std::vector<std::string> contents(const std::vector<MemoryEntry>& v) {
    std::vector<std::string> out;
    for (auto& m : v) out.push_back(m.content);
    return out;
  }
};

// A merge keeps the id and created_at of the stored row and rewrites its text, summary, metadata
// and updated_at. Words compare without regard to case: "Alpha" repeats "alpha". Importance
// becomes the larger of the two values.
TEST_F(LongTermMemory, AddGlobalRewritesAMemoryWhoseEveryWordItRepeats) {
  auto first = store->add_global("s", "k", "alpha bravo charlie delta echo", "", 0.5, Json{{"old", 1}});
  EXPECT_TRUE(first.starts_with("mem_"));
  const auto created = get(first).created_at;
  advance(90s);
  // Every word of the stored text is repeated, one more is added.
  auto second = store->add_global("s", "k", "Alpha bravo charlie delta echo foxtrot", "", 0.9, Json{{"new", 2}});
  EXPECT_EQ(second, first);
  auto m = get(first);
  EXPECT_EQ(m.content, "Alpha bravo charlie delta echo foxtrot");
  // With no summary given, the content is used behind the time of the write: 08:00:00 plus the 90
  // seconds gives 08:01:30.
  EXPECT_EQ(m.summary, "[2025-01-01 08:01:30] Alpha bravo charlie delta echo foxtrot");
  EXPECT_EQ(m.created_at, created);
  EXPECT_EQ(m.updated_at, "2025-01-01T08:01:30+08:00");
  EXPECT_DOUBLE_EQ(m.importance, 0.9);
  EXPECT_EQ(m.metadata, (Json{{"timestamp", "2025-01-01 08:01:30"}, {"new", 2}})) << "metadata is replaced";

  // A lower importance never lowers the stored one.
  store->add_global("s", "k", "alpha bravo charlie delta echo foxtrot", "", 0.1);
  EXPECT_DOUBLE_EQ(get(first).importance, 0.9);
  // The third write repeated every stored word too, so all three calls left one row.
  EXPECT_EQ(store->get_stats()["memory_count"], 1);
}

// Texts that share most of their words but drop or change one are other
// facts: each is stored, and the older one keeps its text.
// A memory's metadata reads back as it was stored, of every shape: flat
// objects of plain texts and whole numbers, and the ones that need the full
// reader (escapes, text outside ASCII, fractions, nesting); text that is no
// JSON object reads as an empty map.
TEST_F(LongTermMemory, MetadataReadsBackAsStored) {
  // Each pair is the raw metadata text and the value it must read as. A leading zero or trailing
  // text makes the whole text invalid and gives an empty object, as does an array. Of a repeated
  // key the last value counts. 12345678901234567890 is above the signed 64-bit maximum, so it has
  // to be read as unsigned.
  const std::vector<std::pair<std::string, Json>> cases = {
      {R"({"timestamp": "2025-03-02 10:00:00", "session_id": "web_1"})",
       Json{{"timestamp", "2025-03-02 10:00:00"}, {"session_id", "web_1"}}},
      {R"({"n":7,"neg":-12,"zero":0,"yes":true,"no":false,"none":null})",
       Json{{"n", 7}, {"neg", -12}, {"zero", 0}, {"yes", true}, {"no", false}, {"none", nullptr}}},
      {R"({"quote": "a \"b\"", "name": "Zoë"})", Json{{"quote", "a \"b\""}, {"name", "Zoë"}}},
      {R"({"f": 1.5, "big": 12345678901234567890, "list": [1, 2], "obj": {"k": "v"}})",
       Json{{"f", 1.5}, {"big", 12345678901234567890ULL}, {"list", {1, 2}}, {"obj", {{"k", "v"}}}}},
      {R"({"lead": 01})", Json::object()},
      {R"({"a": 1, "a": 2})", Json{{"a", 2}}},
      {R"({"a": "x"} trailing)", Json::object()},
      {"[1, 2]", Json::object()},
      {"not json", Json::object()},
  };
  int n = 0;
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string id = "mem_meta" + std::to_string(++n);
    // Plain SQL puts the text in the row untouched by the store's own writer, so only the reader
    // is tested. The text is pasted between single quotes: a new case that contains one must
    // double it or be bound.
    store->connection().exec("INSERT INTO memories (id, session_id, key, content, metadata, created_at, updated_at) "
                             "VALUES ('" + id + "', 'global', 'note', 'c', '" + text + "', '2025-01-01', '2025-01-01')");
    const MemoryEntry m = get(id);
    EXPECT_EQ(m.metadata, expected);
    // The dumped text also shows differences that equality can let pass, such as 7 read as 7.0.
    EXPECT_EQ(m.metadata.dump(), expected.dump());
  }
}

// A merge replaces the older text, so it is allowed only when the new text holds every word of the
// old one. "user's dog is named" would lose "Rex", and the longer sentence about Max lacks "Rex"
// as well, so each must become a second row.
TEST_F(LongTermMemory, AddGlobalKeepsATextThatDropsOrChangesAWordBesideTheOlderOne) {
  const std::string stored = "user's dog is named Rex";
  for (const char* other : {"user's cat is named Rex", "user's dog is named", "alpha bravo charlie delta echo foxtrot",
                            "user's dog is named Max and likes walks"}) {
    SCOPED_TRACE(other);
    // Empties the session before each case. Rows left by the case before would break the count of
    // two and could themselves be merge candidates.
    store->delete_memories("s");
    auto a = store->add_global("s", "k", stored);
    EXPECT_NE(store->add_global("s", "k", other), a);
    EXPECT_EQ(get(a).content, stored);
    EXPECT_EQ(store->query_memories("s", "k", 10).size(), 2u);
  }
}

// Merging looks only at memories of the same session, key and agent, and needs both session and
// key to be non-empty.
TEST_F(LongTermMemory, AddGlobalInsertsWhenNotScoped) {
  auto a = store->add_global("s", "k", "alpha bravo charlie delta echo foxtrot");
  // Same text, other key or session: never compared.
  EXPECT_NE(store->add_global("s", "other", "alpha bravo charlie delta echo foxtrot"), a);
  EXPECT_NE(store->add_global("t", "k", "alpha bravo charlie delta echo foxtrot"), a);
  // Empty key or session: never merges.
  auto e1 = store->add_global("s", "", "same words every time");
  EXPECT_NE(store->add_global("s", "", "same words every time"), e1);
  auto e2 = store->add_global("", "k", "same words every time");
  EXPECT_NE(store->add_global("", "k", "same words every time"), e2);
  // Another agent's memory is never rewritten.
  const std::int64_t three = store->get_agent_id("3");
  // The next memory must belong to an agent other than the one add_global writes for; otherwise
  // the same text under the same session and key would be a proper merge.
  ASSERT_GT(three, 1);
  auto theirs = store->add_agent_entry(three, "g", "k", "kept apart", "", 0.7);
  EXPECT_NE(store->add_global("g", "k", "kept apart"), theirs);
  EXPECT_EQ(get(theirs).agent_id, three);
  // Nothing merged: three rows for the first text, two each for the empty key and the empty
  // session, and two for "kept apart" make nine.
  EXPECT_EQ(store->get_stats()["memory_count"], 9);
}

// The sentences share ten of their eleven characters and have no spaces between words. Similarity
// by characters would take them for one fact, although one is about strolling and the other about
// running.
TEST_F(LongTermMemory, ChineseSentencesDifferingInOneCharacterDoNotMerge) {
  auto a = store->add_global("s", "k", "我喜欢在周末去公园散步");
  EXPECT_NE(store->add_global("s", "k", "我喜欢在周末去公园跑步"), a);
}

// The cut keeps the first 200 characters of the content, and the note gives the full length of
// 250. The time prefix is not counted in either number.
TEST_F(LongTermMemory, DefaultSummaryIsTheCutContent) {
  auto id = store->add_global("global", "user_pref", std::string(250, 'a'));
  EXPECT_EQ(get(id).summary, "[2025-01-01 08:00:00] " + std::string(200, 'a') + "\n... [truncated, total 250 chars]");
}

// Unlike add_global, a similar intent is appended: the old text stays and the new one follows on a
// line stamped with its time. The summary describes only the latest intent and leaves out the
// original words. An intent with no words in common gets a row of its own.
TEST_F(LongTermMemory, SaveUserIntentExtendsASimilarIntent) {
  auto id = store->save_user_intent("s", "deploy the website");
  advance(1h);
  EXPECT_EQ(store->save_user_intent("s", "deploy the website now", "ship it today"), id);
  auto m = get(id);
  EXPECT_EQ(m.content,
            "User intent: deploy the website\n"
            "[2025-01-01 09:00:00] User intent: deploy the website now (Original words: ship it today)");
  EXPECT_EQ(m.summary, "[2025-01-01 09:00:00] User intent: deploy the website now");
  EXPECT_EQ(m.key, "user_intent");
  EXPECT_DOUBLE_EQ(m.importance, 0.9);
  EXPECT_EQ(m.metadata["type"], "user_intent");
  EXPECT_NE(store->save_user_intent("s", "order pizza for dinner"), id);
}

// Each typed writer sets its own importance and summary form, checked here one after another.
TEST_F(LongTermMemory, TypedWriters) {
  auto sid = store->save_summary("s", std::string(600, 'z'), 42);
  auto sm = get(sid);
  EXPECT_EQ(sm.key, "conversation_summary");
  EXPECT_DOUBLE_EQ(sm.importance, 0.6);
  // A conversation summary is cut at 500 characters with no truncation note, unlike the
  // 200-character default of add_global.
  EXPECT_EQ(sm.summary, "[2025-01-01 08:00:00] " + std::string(500, 'z'));
  EXPECT_EQ(sm.metadata["original_message_count"], 42);

  store->record_error_pattern("ValueError: bad input", "validate first");
  auto errs = store->get_error_patterns();
  // Stops the test when the list is empty, since the lines below read errs[0].
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].content, "Error: ValueError: bad input\nFix: validate first");
  // The summary joins error and fix with a bar where the content has a line break, which keeps it
  // on one line.
  EXPECT_EQ(errs[0].summary, "[2025-01-01 08:00:00] Error: ValueError: bad input | Fix: validate first");
  EXPECT_DOUBLE_EQ(errs[0].importance, 0.8);

  auto wid = store->add_working_memory("s", "task_status", "step 2 of 5");
  auto wm = get(wid);
  // A working memory's summary is its bare content; the time of writing goes into the metadata
  // instead.
  EXPECT_EQ(wm.summary, "step 2 of 5");
  EXPECT_DOUBLE_EQ(wm.importance, 0.6);
  EXPECT_EQ(wm.metadata["timestamp"], "2025-01-01 08:00:00");
}

// The weight is 0.5 to the power of age over half-life: 60 days at a half-life of 30 gives 0.25.
// At 200 days the formula gives about 0.0098, so the floor of 0.05 applies, and a time in the
// future is held at 1.0. A time without an offset, an empty one or an unreadable one gets the
// neutral 0.5.
TEST_F(LongTermMemory, TimeWeightHalvesPerHalfLife) {
  struct Case {
    std::string created;
    double half_life;
    double expected;
  };
  const Case cases[] = {
      {core::timestamp_at(now), 30.0, 1.0},
      {core::timestamp_at(now - 30 * kDay), 30.0, 0.5},
      {core::timestamp_at(now - 60 * kDay), 30.0, 0.25},
      {core::timestamp_at(now - 200 * kDay), 30.0, 0.05},
      {core::timestamp_at(now - 10 * kDay), 10.0, 0.5},
      {core::timestamp_at(now + kDay), 30.0, 1.0},
      {"2024-12-02T00:00:00Z", 30.0, 0.5},
      {"2025-01-01T08:00:00", 30.0, 0.5},
      {"2025-01-01", 30.0, 0.5},
      {"", 30.0, 0.5},
      {"yesterday", 30.0, 0.5},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(store->compute_time_weight(c.created, c.half_life), c.expected, 1e-6) << c.created;
  // Without a half-life argument 30 days apply: 0.5 to the power of 1/30 is about 0.977.
  EXPECT_NEAR(store->compute_time_weight(core::timestamp_at(now - kDay)), 0.977, 1e-3);
}

TEST_F(LongTermMemory, KeywordSearchWithEmptyQueryReturnsMostImportantAndCountsAccess) {
  auto low = store->add_global("global", "", "low", "", 0.3);
  auto high = store->add_global("global", "", "high", "", 0.9);
  auto mid = store->add_global("global", "", "mid", "", 0.6);
  // With no text to match, importance alone decides, and the limit of 2 leaves "low" out. Only the
  // rows handed back are counted as accessed.
  auto found = store->search("", "", "", 2, "keyword", false);
  EXPECT_EQ(ids(found), (std::vector<std::string>{high, mid}));
  EXPECT_EQ(found[0].access_count, 0) << "entries carry the count read before the increment";
  EXPECT_EQ(get(high).access_count, 1);
  EXPECT_EQ(get(mid).access_count, 1);
  EXPECT_EQ(get(low).access_count, 0);
}

// The two notes differ in a single word but stay separate rows, because an empty key rules out
// merging. Sixty days are two default half-lives, so with decay the old note's 0.9 falls to 0.225.
TEST_F(LongTermMemory, KeywordSearchTimeDecayPrefersRecentMemories) {
  auto old = store->add_global("global", "", "project notes (old)", "", 0.9);
  advance(60 * kDay);
  auto fresh = store->add_global("global", "", "project notes (new)", "", 0.5);
  EXPECT_EQ(ids(store->search("project", "", "", 2, "keyword", false)), (std::vector<std::string>{old, fresh}));
  // 0.9 x 0.25 < 0.5 x 1.0
  EXPECT_EQ(ids(store->search("project", "", "", 2, "keyword", true)), (std::vector<std::string>{fresh, old}));
}

// The old recipe holds all three query words and the new one only "apple". Relevance alone
// therefore puts the old one first, until 60 days of decay cut its score to a quarter.
TEST_F(LongTermMemory, SemanticSearchTimeDecayRanksOldStrongMatchBelowNewWeakerOne) {
  auto old = store->add_global("global", "", "apple banana smoothie recipe", "", 0.5);
  advance(60 * kDay);
  auto fresh = store->add_global("global", "", "apple pie", "", 0.5);
  store->add_global("global", "", "unrelated words only", "", 0.5);
  auto plain = store->search("apple banana smoothie", "", "", 2, "semantic", false);
  EXPECT_EQ(ids(plain), (std::vector<std::string>{old, fresh}));
  auto decayed = store->search("apple banana smoothie", "", "", 2, "semantic", true);
  EXPECT_EQ(ids(decayed), (std::vector<std::string>{fresh, old}));
  // A word that no memory holds gives an empty result, not a list filled up with unrelated rows.
  EXPECT_TRUE(store->search("zebra", "", "", 5, "semantic", false).empty());
}

TEST_F(LongTermMemory, HybridSearchCombinesPositions) {
  // Session "a": keyword finds only K (0.4); semantic ranks S first and then
  // the non-matching candidates newest first: S 0.6, F 0.3. K never reaches
  // the two semantic places, so S (0.6) beats K (0.4).
  auto k = store->add_global("a", "", "xzebra lionx", "", 0.9);
  // Separate creation times make the newest-first order of the non-matching candidates definite.
  advance(1s);
  auto f = store->add_global("a", "", "plain filler", "", 0.5);
  advance(1s);
  // Holds both query words but not the phrase, so only the semantic list can find it.
  auto s = store->add_global("a", "", "lion and zebra", "", 0.1);
  EXPECT_EQ(ids(store->search("zebra lion", "a", "", 1, "hybrid", false)), (std::vector<std::string>{s}));

  // Session "b": B is first in both lists, 0.4 + 0.6 = 1.0.
  auto b = store->add_global("b", "", "zebra lion", "", 1.0);
  store->add_global("b", "", "zebra plus many other unrelated words in this text", "", 0.2);
  auto found = store->search("zebra lion", "b", "", 1, "hybrid", false);
  EXPECT_EQ(ids(found), (std::vector<std::string>{b}));
  EXPECT_EQ(get(b).access_count, 1);
  // The two rows weighed as candidates but not returned keep a count of zero; only results count
  // as accessed.
  EXPECT_EQ(get(k).access_count, 0);
  EXPECT_EQ(get(f).access_count, 0);
  // The limit leaves room for the three rows of "a" and the two of "b", and even the filler
  // without a query word is returned.
  EXPECT_EQ(store->search_across_sessions("zebra lion", "", 20, "hybrid", false).size(), 5u);
}

// An agent's search weighs many rows but hands back few: each one it hands
// back carries its own stored metadata, found by keyword or by relevance; the
// index of memories lists texts.
TEST_F(LongTermMemory, AgentSearchHandsBackEachFoundMemoryWithItsOwnMetadata) {
  const std::int64_t agent = store->get_agent_id("agents/helper");
  for (int i = 0; i < 40; ++i) {
    MemoryEntry m;
    m.session_id = "global";
    m.agent_id = agent;
    m.key = "fact";
    // Every fourth text is about the garden, ten of the forty. The number at the end ties each
    // text to its metadata, so a row paired with another row's metadata is noticed below.
    m.content = (i % 4 == 0 ? "garden tomato note " : "kitchen spoon note ") + std::to_string(i);
    m.metadata = Json{{"n", i}, {"tag", "t" + std::to_string(i)}};
    m.created_at = m.updated_at = store->creation_time();
    store->insert_memory(m);
    advance(1s);
  }
  // "tomato garden" holds no stored text as it stands: all it finds comes by relevance.
  for (const std::string query : {"garden tomato", "tomato", "tomato garden"}) {
    auto found = store->search_agent_memories(query, agent, 5);
    ASSERT_FALSE(found.empty()) << query;
    for (const auto& m : found) {
      ASSERT_TRUE(m.content.starts_with("garden tomato note ")) << query << ": " << m.content;
      const int n = std::stoi(m.content.substr(std::string("garden tomato note ").size()));
      EXPECT_EQ(m.metadata, (Json{{"n", n}, {"tag", "t" + std::to_string(n)}})) << query;
    }
  }
  // Asks for the ten most important and the five latest. Importance is equal throughout, so ties
  // go to the newer memory and the two groups overlap; a memory in both is listed once.
  const auto index = store->list_agent_memory_index(agent, store->creation_time(), 10, 5);
  EXPECT_EQ(index.size(), 10u);  // the five newest are among the ten of equal importance
  for (const auto& m : index) EXPECT_TRUE(m.content.find(" note ") != std::string::npos);
}

// Results come newest first by instant. Compared as text, m4's 15:45 would sort before m2's 23:30,
// though it is 15 minutes later.
TEST_F(LongTermMemory, TimeRangeComparesInstants) {
  auto m1 = store->add_global("s", "", "morning");            // 2025-01-01 08:00 +08:00
  advance(15h + 30min);
  auto m2 = store->add_global("s", "", "late evening");       // 23:30 +08:00
  advance(1h);
  auto m3 = store->add_global("s", "", "after midnight");     // 2025-01-02 00:30 +08:00
  // Written under another offset: 15:45 UTC is 23:45 +08:00.
  MemoryEntry other{MemoryEntry::Blank{}};
  other.id = "mem_utcwritten01";
  other.session_id = "s";
  other.content = "utc evening";
  other.created_at = "2025-01-01T15:45:00+00:00";
  // Inserted directly because add_global stamps the fixture's clock, and this row needs a time
  // written with another offset.
  auto m4 = store->insert_memory(other);

  EXPECT_EQ(ids(store->search_by_time_range("s", "2025-01-01 00:00:00")),
            (std::vector<std::string>{m3, m4, m2, m1}));
  EXPECT_EQ(ids(store->search_by_time_range("s", "", "2025-01-01 23:59:59")),
            (std::vector<std::string>{m4, m2, m1}))
      << "an end bound written as a date-time includes that time, and the day before it";
  // A bare date as the end bound covers that whole day, so 23:45 is in and 00:30 of the next day
  // is out.
  EXPECT_EQ(ids(store->search_by_time_range("s", "", "2025-01-01")), (std::vector<std::string>{m4, m2, m1}));
  // The end bound is inclusive: m2 was written at exactly 23:30:00.
  EXPECT_EQ(ids(store->search_by_time_range("s", "", "2025-01-01 23:30:00")), (std::vector<std::string>{m2, m1}));
  // Each bound is read with its own offset. 16:30 UTC is 00:30 +08:00 on the next day, the very
  // instant of m3, which is included.
  EXPECT_EQ(ids(store->search_by_time_range("s", "2025-01-01T23:40:00+08:00", "2025-01-01T16:30:00Z")),
            (std::vector<std::string>{m3, m4}));
  // The text filter ignores case, and a start date without a time begins at midnight.
  EXPECT_EQ(ids(store->search_by_time_range("s", "2025-01-01", "", "EVENING")), (std::vector<std::string>{m4, m2}));
  EXPECT_EQ(store->search_by_time_range("s", "", "", "", 2).size(), 2u);
  EXPECT_TRUE(store->search_by_time_range("other").empty());
  EXPECT_EQ(get(m1).access_count, 0);
}

// Reads hide a memory once its expiry has passed, but the row stays and is counted until
// cleanup_expired deletes it. A memory without an expiry is kept.
TEST_F(LongTermMemory, ExpiryComparesInstantsAndCleanupRemovesOnlyPast) {
  auto past = store->add_global("global", "", "past");
  auto future = store->add_global("global", "", "future");
  auto utc_future = store->add_global("global", "", "utc future");
  auto naive_past = store->add_global("global", "", "naive past");
  auto never = store->add_global("global", "", "never");
  // One update object serves all four calls; only expires_at is set, and it is replaced before
  // each call.
  MemoryUpdate u;
  u.expires_at = "2024-12-31T00:00:00+08:00";
  EXPECT_TRUE(store->update_memory(past, "past", "", u));
  u.expires_at = "2025-02-01T00:00:00+08:00";
  store->update_memory(future, "future", "", u);
  u.expires_at = "2025-01-01T01:00:00Z";  // 09:00 +08:00: an hour from now, though it sorts earlier as text
  store->update_memory(utc_future, "utc future", "", u);
  u.expires_at = "2025-01-01 07:00:00";  // no offset: the configured zone, an hour ago
  store->update_memory(naive_past, "naive past", "", u);

  // "future", "utc future" and "never" are still live. The other two have expired and are the ones
  // the cleanup below removes.
  EXPECT_EQ(contents(store->get_global_memories("global", "", 50)).size(), 3u);
  EXPECT_EQ(store->get_stats()["memory_count"], 5) << "expired memories still count";
  EXPECT_EQ(store->cleanup_expired(), 2);
  EXPECT_EQ(store->get_stats()["memory_count"], 3);
  EXPECT_EQ(get(never).content, "never");
  EXPECT_EQ(get(utc_future).content, "utc future");
}

TEST_F(LongTermMemory, UpdateAndDeleteReportWhetherARowChanged) {
  auto id = store->add_global("global", "k", "content");
  advance(1min);
  EXPECT_TRUE(store->update_memory(id, "new content"));
  auto m = get(id);
  // An update without a summary takes the new content as it is, with no time in front, unlike
  // add_global.
  EXPECT_EQ(m.summary, "new content");
  EXPECT_EQ(m.updated_at, "2025-01-01T08:01:00+08:00");
  MemoryUpdate u;
  u.key = "user_pref";
  u.importance = 0.3;
  u.access_count = 7;
  u.metadata = Json{{"x", "ü"}};
  EXPECT_TRUE(store->update_memory(id, "c2", "custom summary", u));
  m = get(id);
  EXPECT_EQ(m.key, "user_pref");
  EXPECT_EQ(m.summary, "custom summary");
  EXPECT_EQ(m.access_count, 7);
  // to_dict gives the metadata as JSON text and leaves "ü" as it is instead of escaping it.
  EXPECT_EQ(m.to_dict()["metadata"], "{\"x\": \"ü\"}");

  EXPECT_FALSE(store->update_memory("mem_missing", "x"));
  EXPECT_TRUE(store->delete_memory(id));
  EXPECT_FALSE(store->delete_memory(id));
}

// The scope is the named session plus "global". The first call needs both "alpha" in the text and
// "task" in the key, which only task_a has. The second has no filters and removes the two global
// rows left; the session "other" is out of reach.
TEST_F(LongTermMemory, DeleteByKeywordScopesToSessionAndGlobal) {
  store->add_global("s", "task_a", "alpha thing");
  store->add_global("global", "task_b", "beta thing");
  store->add_global("global", "pref", "alpha pref");
  store->add_global("other", "task_c", "alpha other");
  EXPECT_EQ(store->delete_memories_by_keyword("s", "alpha", "task"), 1);
  EXPECT_EQ(store->delete_memories_by_keyword("s"), 2);
  EXPECT_EQ(contents(store->query_memories()), (std::vector<std::string>{"alpha other"}));
}

// A duplicate has to score above a threshold within the given session and key. "docker" alone is
// one word of a long text: too little for the default, enough for 0.1. Blank text, or a word no
// memory holds, finds nothing.
TEST_F(LongTermMemory, FindDuplicateUsesTfidfAboveThreshold) {
  auto id = store->add_global("global", "task_summary", "deploy the service with docker compose on port 8080");
  store->add_global("global", "user_pref", "likes short answers");
  auto dup = store->find_duplicate_memory("deploy the service with docker compose on port 8080", "global",
                                          "task_summary");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->id, id);
  EXPECT_FALSE(store->find_duplicate_memory("docker", "global", "task_summary").has_value());
  EXPECT_TRUE(store->find_duplicate_memory("docker", "global", "task_summary", 0.1).has_value());
  EXPECT_FALSE(store->find_duplicate_memory("   ").has_value());
  EXPECT_FALSE(store->find_duplicate_memory("zebra").has_value());
  // An empty session and key compare the text with the memories of every scope.
  EXPECT_TRUE(store->is_duplicate_memory("likes short answers", "", ""));
}

TEST_F(LongTermMemory, ReadersFilterByKeyAndOrderByImportance) {
  store->add_global("global", "user_pref", "pref low", "", 0.2);
  store->add_global("global", "user_pref", "pref high xyz", "", 0.8);
  store->add_global("global", "skill_experience", "exp");
  store->add_global("global", "task_summary", "task");
  EXPECT_EQ(contents(store->get_preferences()), (std::vector<std::string>{"pref high xyz", "pref low"}));
  EXPECT_EQ(contents(store->get_experience()), (std::vector<std::string>{"exp"}));
  EXPECT_EQ(contents(store->get_task_summaries()), (std::vector<std::string>{"task"}));
  // In ascending order the importances are 0.2, 0.7, 0.7 and 0.8, where 0.7 is what add_global
  // stores when none is given. Skipping one row lands on the first 0.7.
  EXPECT_EQ(store->query_memories("", "", 1, 1, "importance ASC").at(0).importance, 0.7);
  // An ordering that is not on the list falls back to the default, never into SQL.
  EXPECT_EQ(store->query_memories("", "", 10, 0, "importance; DROP TABLE memories").size(), 4u);
}

// An export holds one session's messages and memories. The message added with an empty third
// argument is left out, and so is the memory of session "t".
TEST_F(LongTermMemory, ExportHoldsMessagesAndMemories) {
  store->add_session("s", 1, "user", "hello", "", 0.5, Json{{"k", "v"}});
  store->add_session("s", 1, "", "hidden");
  store->add_global("s", "k", "memory one");
  store->add_global("t", "k", "not this session");
  auto ex = store->export_session("s");
  EXPECT_EQ(ex["session_id"], "s");
  EXPECT_EQ(ex["exported_at"], "2025-01-01T08:00:00+08:00");
  ASSERT_EQ(ex["messages"].size(), 1u);
  EXPECT_EQ(ex["messages"][0]["metadata"]["k"], "v");
  ASSERT_EQ(ex["memories"].size(), 1u);
  EXPECT_EQ(ex["memories"][0]["content"], "memory one");
  // Here the metadata is a JSON object, while to_dict gives it as text.
  EXPECT_TRUE(ex["memories"][0]["metadata"].is_object());
}

// The statistics come from counts the write triggers keep: they must agree
// with a full count after every kind of write.
TEST_F(LongTermMemory, StatisticsAgreeWithAFullCountThroughEveryWrite) {
  // Compares the kept counts with counts taken from the table itself; the stage names the write
  // that put them out of step.
  auto expect_counted = [&](const std::string& stage) {
    auto stats = store->get_stats();
    EXPECT_EQ(stats["memory_count"], query_int("SELECT COUNT(*) FROM memories")) << stage;
    EXPECT_EQ(stats["distinct_sessions"], query_int("SELECT COUNT(DISTINCT session_id) FROM memories")) << stage;
  };
  expect_counted("empty");
  std::vector<std::string> made;
  for (int i = 0; i < 30; ++i)
    made.push_back(store->add_global("s" + std::to_string(i % 4), "k" + std::to_string(i % 3),
                                     "distinct content number " + std::to_string(i) + " " + std::string(i, 'z')));
  store->add_global("s0", "k0", "distinct content number 0");  // merged into a similar one
  expect_counted("after inserts");
  auto& db = store->connection();
  // A replaced row (INSERT OR REPLACE runs no delete trigger), once into
  // another scope and once into a new one.
  for (const char* scope : {"s3", "fresh"})
    db.exec(std::string("INSERT OR REPLACE INTO memories (id, session_id, created_at, updated_at) VALUES ('") + made[0] +
            "', '" + scope + "', 'x', 'x')");
  expect_counted("after replacing");
  // Moves a whole session to a new name: "s1" must leave the distinct count as "moved" enters it.
  db.exec("UPDATE memories SET session_id = 'moved' WHERE session_id = 's1'");
  // Sets the column to the value it already has, so an update trigger that counts only one side of
  // a change would drift here.
  db.exec("UPDATE memories SET session_id = session_id WHERE session_id = 's2'");
  expect_counted("after moving");
  // Three ways of deleting: by id, by session, and by scope with no keyword.
  EXPECT_TRUE(store->delete_memory(made[5]));
  store->delete_memories("s2");
  store->delete_memories_by_keyword("moved");
  expect_counted("after deletes");
  db.exec("DELETE FROM memories");
  expect_counted("after clearing");
  // The row of an emptied session has to go; one left at zero could still be counted as a session.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_counts"), 0);
}

// Takes the counting triggers and tables away and lowers the version number, then reopens the
// file. initialize has to rebuild the counts from the 12 rows in 5 sessions already there.
TEST_F(LongTermMemory, AnOlderFileCountsWhatItHolds) {
  for (int i = 0; i < 12; ++i) store->add_global("s" + std::to_string(i % 5), "k", "text " + std::to_string(i) + std::string(i, 'y'));
  auto& db = store->connection();
  // The triggers go along with the tables they write to; one left behind would make later writes
  // to memories fail on a missing table.
  for (const char* name : {"trg_memory_counts_replace", "trg_memory_counts_insert", "trg_memory_counts_delete",
                           "trg_memory_counts_update"})
    db.exec(std::string("DROP TRIGGER ") + name);
  db.exec("DROP TABLE memory_counts");
  db.exec("DROP TABLE memory_totals");
  db.exec("PRAGMA user_version = 4");
  // Closes the first connection before the file is opened again, so the upgrade has it to itself.
  store.reset();
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  // The version initialize brings a file to; a further schema step has to raise this number too.
  EXPECT_EQ(query_int("PRAGMA user_version"), 13);
  EXPECT_EQ(store->get_stats()["memory_count"], 12);
  EXPECT_EQ(store->get_stats()["distinct_sessions"], 5);
  store->add_global("s9", "k", "one more");
  // A sixth session after the upgrade shows that the triggers are back and keep counting, beyond
  // the one-time count of the old rows.
  EXPECT_EQ(store->get_stats()["distinct_sessions"], 6);
}

}  // namespace
}  // namespace corvane::data
