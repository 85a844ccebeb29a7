#pragma once
// The store of chat history and long-term memories: one SQLite file
// ("memory.db") shared by every agent and session of the instance.
//
// Threads: any thread may call any member. Each calling thread gets its own
// connection (opened on first use, kept in a registry guarded by a mutex that
// is held only to find or register that connection); SQLite serialises the
// writers (WAL), and a write waits its turn for as long as the store is open
// (platform::sqlite::WriteTurns), however long others hold the file: a
// starved machine slows writes down but fails none. The public API is synchronous and may
// wait on the disk: code on the event loop never calls it directly but runs
// it on the worker pool (platform::offload). Calls made on the loop thread
// anyway are counted (loop_thread_calls) and logged, so tests can see them.
//
// Errors: a database failure reaches callers as data::StoreError, never as
// the driver's own exception. Members documented as tolerant (names, agent
// numbers) log and answer empty or a default instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/store_error.hpp"
#include "platform/json.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace corvane::platform::sqlite {
class StatementCache;
class WriteTurns;
}  // namespace corvane::platform::sqlite

namespace corvane::data {

namespace memory_detail {
struct SchemaStep;
}  // namespace memory_detail
struct StoreImage;

// One chat record (table session_messages).
struct SessionMessageEntry {
  // A new record: fresh id, creation time of now.
  SessionMessageEntry();
  struct Blank {};
  explicit SessionMessageEntry(Blank) {}

  std::string id;  // "msg_" + 12 hex
  std::string session_id;
  std::int64_t agent_id = 1;
  std::string role;
  std::string content;
  std::string key;
  Json metadata = Json::object();
  std::string created_at;
  std::string updated_at;
  // The agents whose text the record is, paths joined by ","; empty: a
  // person's words (or the service's own). Unset on a new record: the agent
  // whose number it carries. A turn that replays the record shows other
  // agents' words as theirs.
  std::optional<std::string> origin;
  // Read back from a record stored with no origin (by a store that did not
  // yet keep whose words a record is): `origin` then names the agent whose
  // number it carries.
  bool origin_unrecorded = false;
  // The conversation generation the record is written for
  // (MemoryManager::conversation_generation): it is written only while the
  // session is still at that generation, so what a turn writes after its
  // conversation was cleared is dropped. Unset: written whatever the
  // generation. Not a column: only the write reads it.
  std::optional<std::int64_t> generation;

  // Every field by name; metadata as JSON text (non-ASCII kept).
  Json to_dict() const;
  // From a row whose columns come in the order of the store's message
  // column list; bad metadata reads as an empty map.
  static SessionMessageEntry from_row(SQLite::Statement& row);
};

// One long-term memory (table memories).
struct MemoryEntry {
  MemoryEntry();
  struct Blank {};
  explicit MemoryEntry(Blank) {}

  std::string id;  // "mem_" + 12 hex
  std::string session_id;
  std::int64_t agent_id = 1;
  std::string key;
  std::string content;
  std::string summary;
  Json metadata = Json::object();
  double importance = 0.5;
  std::int64_t access_count = 0;
  std::string created_at;
  std::string updated_at;
  std::string expires_at;  // empty: never

  Json to_dict() const;
  static MemoryEntry from_row(SQLite::Statement& row);
};

// A page of chat records with the figures of the whole query.
struct PaginatedList {
  std::vector<SessionMessageEntry> items;
  bool has_more = false;
  std::int64_t total_count = 0;

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  const SessionMessageEntry& operator[](std::size_t i) const { return items[i]; }
};

// Optional columns of a memory update; unset ones stay as they are.
struct MemoryUpdate {
  std::optional<std::string> summary;
  std::optional<std::string> key;
  std::optional<double> importance;
  std::optional<Json> metadata;
  std::optional<std::int64_t> access_count;
  std::optional<std::string> expires_at;
};

class MemoryManager {
 public:
  using SysTime = std::chrono::system_clock::time_point;
  using NowFn = std::function<SysTime()>;
  using ScoreList = std::vector<std::pair<std::string, double>>;

  // Opens nothing. `now` replaces the system clock (tests).
  explicit MemoryManager(std::string db_path = "", NowFn now = {});
  ~MemoryManager();
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  const std::string& db_path() const { return db_path_; }

  // How many store calls ran on the event loop's thread (they should not).
  std::uint64_t loop_thread_calls() const { return loop_thread_calls_.load(); }

  // ---- lifecycle and connections
  // Creates the schema of a new file, or converts one an older version
  // wrote, in place (logged when it takes more than a second). With a
  // new-store image set and an empty store (a new file), the store is filled from that image
  // (the schema this build's initialize() makes, data/store_image.hpp) and
  // only agent 1's creation time is written.
  void initialize();
  // Whether initialize() converts the file from an older schema: a one-time
  // wait that grows with what the file holds. False for a file up to date
  // and for a new one.
  bool needs_conversion();
  // Must outlive this manager; call before initialize().
  void set_new_store_image(const StoreImage* image) { new_store_image_ = image; }
  // The calling thread's connection, opened on first use. Only the store's own
  // sources (and tests preparing rows) use it: everyone else goes through the
  // named queries below.
  SQLite::Database& connection();
  // Gives a connection to the store's file that the store did not open (a
  // tool's, a test's) what its writes of memories need: the function the
  // full-text indexes' triggers call. The store's own connections have it.
  static void add_text_functions(SQLite::Database& db);
  // Closes the calling thread's connection; its next call opens a new one.
  void close();
  // Closes every connection (shutdown).
  void close_all();

  // ---- agent numbers
  std::int64_t get_agent_id(const std::string& name);
  std::int64_t register_agent(const std::string& name);
  // Every (number, name) of the agents table.
  std::vector<std::pair<std::int64_t, std::string>> list_agent_numbers();

  // ---- views for the context builder and the sessions endpoints
  // Live memories, most important and most recently updated first.
  std::vector<MemoryEntry> list_live_memories_by_importance(const std::string& now);
  // A bounded index of live memories: the `top` most important (then most
  // recently updated) and the `recent` most recently updated, without
  // duplicates, most important first. Reads only those rows, and of each
  // only what an index shows: its id, key, summary, importance, times and
  // the first 61 characters of its content (enough to tell whether a brief
  // of 60 is cut); the other fields keep their defaults.
  std::vector<MemoryEntry> list_memory_index(const std::string& now, std::int64_t top, std::int64_t recent);
  // The newest live "user_intent" memories of a session or of "global".
  std::vector<MemoryEntry> list_user_intents(const std::string& session_id, const std::string& now,
                                             std::int64_t limit = 5);
  struct SessionSummary {
    std::string session_id;
    std::int64_t messages = 0;
    std::string last;           // newest created_at
    std::int64_t agent_id = 0;  // of the newest visible record; 0 when unknown
    // The start of the newest user record's text (list_session_summaries only).
    std::string preview;
  };
  // The 100 most recently active sessions that hold a user message, counted
  // over visible records (of one agent number when given), newest first.
  std::vector<SessionSummary> list_session_summaries(std::optional<std::int64_t> agent_id);
  // The same over the records of several numbers of one agent (agent 1 is
  // filed under its path and under "main_agent"): a session's counts add up,
  // its newest time and `agent_id` are those of its newest record among them.
  std::vector<SessionSummary> list_session_summaries(const std::vector<std::int64_t>& agent_ids);
  // The 100 most recently active sessions of an agent number (all records counted).
  std::vector<SessionSummary> list_agent_session_summaries(std::int64_t agent_id);
  // The same over several numbers of one agent (`agent_id` as above).
  std::vector<SessionSummary> list_agent_session_summaries(const std::vector<std::int64_t>& agent_ids);
  // The sessions agents ran on their own: private-message wake-ups (ids
  // beginning with "private_"), reminders ("reminder_") and sessions without
  // any user record, counted over visible records, newest first.
  std::vector<SessionSummary> list_agent_run_session_summaries(std::int64_t limit = 200);
  // The newest record of one role in each of these sessions.
  std::unordered_map<std::string, std::string> latest_messages_of_role(const std::vector<std::string>& session_ids,
                                                                       const std::string& role);
  // Stored chat records per session id (every record counted).
  std::vector<std::pair<std::string, std::int64_t>> count_messages_by_session();
  // The distinct session ids of the chat records carrying an agent number.
  std::vector<std::string> agent_session_ids(std::int64_t agent_id);
  // Every session whose id begins with `prefix` that holds records or has
  // an owner on record (so also one whose records went), in no set order.
  std::vector<std::string> session_ids_with_prefix(const std::string& prefix);
  // The agent numbers whose chat records a session holds.
  std::vector<std::int64_t> session_agent_ids(const std::string& session_id);
  // The same agents by the names this store numbers them under (the agent's
  // path, or "main_agent" for the main agent's turns that name no agent); a
  // number with no name on record gives an empty name. These numbers count
  // names in the order of their first use: they are no registry ids.
  std::vector<std::string> session_agent_names(const std::string& session_id);
  // The name of the agent a memory is filed under; nullopt when no memory has
  // that id, an empty name when its number has no name on record.
  std::optional<std::string> memory_agent_name(const std::string& memory_id);
  // The latest user message of each of these sessions.
  std::unordered_map<std::string, std::string> latest_user_messages(const std::vector<std::string>& session_ids);
  // Visible records of a session (what get_conversation counts), read from
  // the session table: no scan of the records.
  std::int64_t count_visible_messages(const std::string& session_id);

  // One page of a session's visible records in conversation order, located
  // by key: the records after the one with id `after`, or (when `after` is
  // empty and `before` is not) the last `limit` records before the one with
  // id `before`, or the first `limit` records. An unknown id gives an empty
  // page. `has_more` tells whether records follow (after/first) or precede
  // (before) the page; `total_count` is the session's visible count.
  struct PageCursor {
    std::string after;
    std::string before;
  };
  PaginatedList get_conversation_page(const std::string& session_id, std::int64_t limit, const PageCursor& cursor,
                                      std::optional<std::int64_t> agent_id = std::nullopt);

  // ---- chat records
  // `origin`: the agents whose text the record is (SessionMessageEntry::origin);
  // `generation`: the conversation generation it is written for
  // (SessionMessageEntry::generation). The new record's id; empty when the
  // session was cleared past that generation and nothing was written.
  std::string add_session(const std::string& session_id, std::int64_t agent_id = 1,
                          const std::string& role = "", const std::string& content = "",
                          const std::string& key = "", double importance = 0.5,
                          const Json& metadata = nullptr, std::optional<std::string> origin = std::nullopt,
                          std::optional<std::int64_t> generation = std::nullopt);
  PaginatedList get_conversation(const std::string& session_id, std::int64_t limit = 500,
                                 std::int64_t offset = 0, const std::vector<std::string>& include_roles = {},
                                 std::optional<std::int64_t> agent_id = std::nullopt,
                                 const std::string& before = "");
  // Records with a role in conversation order, `offset` of them skipped;
  // `limit` of them, or all when it is not positive.
  std::vector<SessionMessageEntry> get_conversation_all(const std::string& session_id,
                                                        std::int64_t limit = 5000, std::int64_t offset = 0);
  // One record as the raw listing shows it; the views are valid during the call only.
  struct RecordView {
    std::string_view id, role, content, key, created_at;
  };
  // The records get_conversation_all(session_id, limit, offset) reads, in its
  // order, handed to `fn` one at a time without building a record of each.
  void for_each_record(const std::string& session_id, std::int64_t limit, std::int64_t offset,
                       const std::function<void(const RecordView&)>& fn);
  // The newest `count` visible records, oldest first.
  std::vector<SessionMessageEntry> get_recent_for_summary(const std::string& session_id, std::int64_t count = 20);
  std::string get_conversation_text(const std::string& session_id, std::int64_t limit = 50);
  // `agent_id`: only the records of that agent's own turns (unset: every agent's).
  std::vector<SessionMessageEntry> search_chat_history(const std::string& query, const std::string& session_id = "",
                                                       std::int64_t limit = 10, const std::string& mode = "hybrid",
                                                       std::optional<std::int64_t> agent_id = std::nullopt);
  // ---- clears. A clear is a point in the conversation the store records: the
  // session's conversation generation, 0 until its first clear and one more
  // with each. A clear deletes every record of the session and moves it to
  // its next generation in one transaction, so a record written later for an
  // earlier generation is dropped (SessionMessageEntry::generation). Its
  // display name, memories and owner stay. The number of records deleted.
  std::int64_t clear_conversation(const std::string& session_id);
  // The session's conversation generation now.
  std::int64_t conversation_generation(const std::string& session_id);
  std::int64_t delete_session(const std::string& session_id);
  std::int64_t prune_conversation(const std::string& session_id, std::int64_t max_messages = 50);
  std::int64_t compress_session_tool_calls(const std::string& session_id, std::int64_t keep_recent = 50);

  // ---- session owners
  // Every session belongs to one agent, by registry path, recorded when the
  // session is made (its first turn, wake-up, reminder or interrupt) in a
  // record of its own: a clear or a deletion of the session's records keeps
  // it, so a cleared or deleted id is never free for another agent. Rows
  // never make an owner, except that a record written where no owner was
  // recorded first files the session under that record's agent (nothing in
  // the service writes so; it keeps such a session from being free).
  // The owner of a session: its registry path, "" for a session that belongs
  // to no agent on record (people and agent 1 read it), nullopt for an id no
  // session has had.
  std::optional<std::string> owner_of(const std::string& session_id);
  // Records `agent` (a registry path) as the owner of a session that has
  // none. True when the id was free or is already this agent's; false when
  // another agent (or no agent on record) owns it, or `agent` is empty.
  bool record_owner(const std::string& session_id, const std::string& agent);
  // The owners of those of these sessions that have one.
  std::unordered_map<std::string, std::string> owners_of(const std::vector<std::string>& session_ids);
  // Of these records of a session (as read back), those stored with no
  // origin (SessionMessageEntry::origin_unrecorded), by id, each with whether
  // it was written before the session's owner was recorded: a conversation
  // of that time could hold a person's chats with several agents. Reads the
  // owner's record only, and only when such a record is among them.
  std::unordered_map<std::string, bool> records_without_origin(const std::string& session_id,
                                                               const std::vector<SessionMessageEntry>& records);
  // Gives the sessions stored before owners were recorded their owner, once:
  // the agent their id form names (data/session_owners.hpp; the receiver of a
  // private message, agent 1 for the chat platforms and the console), else
  // the agent of the session's oldest record; an agent `lookup` does not find
  // makes the session nobody's. Until then such a session is nobody's. Reads
  // the registry through `lookup`: call it on the worker pool, at the start,
  // before any turn runs. The number of sessions given an owner.
  std::int64_t settle_older_owners(const std::function<std::optional<std::string>(std::string_view)>& lookup);

  // ---- conversations moved off a taken id
  // The service names some conversations itself (a chat platform's user,
  // an agent's voice input); where such an id belongs to another agent, the
  // turns of `agent` go on in a session of their own, recorded here so every
  // later turn, a restart and a clear find the same one.
  // The session the turns of `agent` under `session_id` were moved to;
  // nullopt when none was recorded.
  std::optional<std::string> moved_session(const std::string& session_id, const std::string& agent);
  // Records that they go to `moved_to`, unless another move is recorded
  // already that is not `replacing` (a racing turn's); the session recorded
  // afterwards.
  std::string record_move(const std::string& session_id, const std::string& agent, const std::string& moved_to,
                          const std::string& replacing = {});
  // The session that holds the conversation of `agent` the service names
  // `session_id`: that id unless another agent (or no agent on record) owns
  // it, else the session its turns were moved to when that is the agent's;
  // nullopt when it has none there.
  std::optional<std::string> conversation_of(const std::string& session_id, const std::string& agent);

  // ---- session names
  bool rename_session(const std::string& session_id, const std::string& new_name);
  std::string get_session_name(const std::string& session_id);
  std::unordered_map<std::string, std::string> list_session_names(const std::vector<std::string>& session_ids);

  // ---- long-term memories: writing
  std::string add_global(const std::string& session_id = "global", const std::string& key = "",
                         const std::string& content = "", const std::string& summary = "",
                         double importance = 0.7, const Json& metadata = nullptr);
  std::string add_working_memory(const std::string& session_id, const std::string& key,
                                 const std::string& content, double importance = 0.6,
                                 const Json& metadata = nullptr);
  std::string save_summary(const std::string& session_id, const std::string& summary,
                           std::int64_t original_count = 0);
  void record_error_pattern(const std::string& error, const std::string& fix = "",
                            const std::string& session_id = "global");
  std::string save_user_intent(const std::string& session_id, const std::string& intent,
                               const std::string& context = "", double importance = 0.9);
  // True when a row with that id was changed. `fields.summary` is ignored in
  // favour of `summary` (empty: the content cut to 200 characters).
  bool update_memory(const std::string& memory_id, const std::string& content, const std::string& summary = "",
                     const MemoryUpdate& fields = {});
  bool delete_memory(const std::string& memory_id);
  std::int64_t delete_memories_by_keyword(const std::string& session_id, const std::string& keyword = "",
                                          const std::string& key_prefix = "");
  std::int64_t cleanup_expired();

  // ---- duplicates
  std::optional<MemoryEntry> find_duplicate_memory(const std::string& content, const std::string& session_id = "",
                                                   const std::string& key = "", double similarity_threshold = 0.85,
                                                   const std::string& category = "global");
  bool is_duplicate_memory(const std::string& content, const std::string& session_id, const std::string& key,
                           double similarity_threshold = 0.85);

  // ---- reading
  std::vector<MemoryEntry> get_global_memories(const std::string& session_id = "global", const std::string& key = "",
                                               std::int64_t limit = 50);
  std::vector<MemoryEntry> get_preferences(const std::string& session_id = "global");
  std::vector<MemoryEntry> get_experience(const std::string& session_id = "global");
  std::vector<MemoryEntry> get_task_summaries(const std::string& session_id = "global");
  // Most important first, the newer first among equals.
  std::vector<MemoryEntry> get_error_patterns(const std::string& session_id = "global", std::int64_t limit = 20);
  // The last `keep` entries of the first `window` live memories of `key` in
  // `session_id` (of one agent number when given), ranked as
  // get_global_memories ranks them (most important, then newest, first), in
  // that order. Reads at most `window` index entries and `keep` rows, however
  // many such memories are stored.
  std::vector<MemoryEntry> ranked_memory_tail(const std::string& session_id, const std::string& key,
                                              std::int64_t window, std::int64_t keep,
                                              std::optional<std::int64_t> agent_id = std::nullopt);
  // Bounds are instants: texts with any offset, or without one (read in the
  // configured zone). An end bound covers the whole unit it names: a date its
  // day, "HH:MM:SS" its second.
  std::vector<MemoryEntry> search_by_time_range(const std::string& session_id = "", const std::string& start_time = "",
                                                const std::string& end_time = "", const std::string& keyword = "",
                                                std::int64_t limit = 10);
  std::vector<MemoryEntry> search(const std::string& query, const std::string& session_id = "",
                                  const std::string& category = "", std::int64_t limit = 10,
                                  const std::string& mode = "hybrid", bool time_decay = true,
                                  double half_life_days = 30.0);
  std::vector<MemoryEntry> search_across_sessions(const std::string& query, const std::string& category = "",
                                                  std::int64_t limit = 20, const std::string& mode = "hybrid",
                                                  bool time_decay = true, double half_life_days = 30.0);

  // ---- one agent's own memories: those stored under its number. Every
  // other reader above sees the memories of all agents.
  // Whose rows an agent reads: unset for the main agent ("1", the whole
  // store), else the agent's number. A number that cannot be looked up gives
  // 0, which no row carries: an empty view, never the main agent's.
  std::optional<std::int64_t> own_view_number(const std::string& agent_path);
  // Whose long-term memories an agent reads and adds to: its own number (the
  // main agent's is 1). Unlike the chat records, the main agent's memories
  // are only those filed under its number; 0 for an agent that cannot be
  // looked up.
  std::int64_t memory_owner_number(const std::string& agent_path);
  // A memory of one agent in a session ("global" or a conversation), stored
  // as add_global stores one but under the agent's number; never merged into
  // another agent's memory. The new row's id.
  std::string add_agent_entry(std::int64_t agent_id, const std::string& session_id, const std::string& key,
                              const std::string& content, const std::string& summary, double importance,
                              const Json& metadata = nullptr);
  // The session index: one line per session of each agent (key
  // "session_index" in "global", its metadata naming the session), stored
  // under an id its agent and session give, so that a turn reads and writes
  // that one row by key whatever else the store holds.
  static std::string session_index_id(std::int64_t agent_id, const std::string& session_id);
  // The live line of an agent's session: the one under session_index_id, or
  // (a line stored before lines had such ids) the agent's newest line when it
  // names the session. Reads one row by key, and at most one more.
  std::optional<MemoryEntry> session_index_line(std::int64_t agent_id, const std::string& session_id);
  // Stores a new line for the session, as add_agent_entry stores a memory
  // (summary `brief`, importance 0.4), under session_index_id: in place of an
  // expired line of the session there, under a fresh id when another memory
  // holds that one. Never merged into another session's line. The line's id.
  std::string add_session_index_line(std::int64_t agent_id, const std::string& session_id, const std::string& content,
                                     const std::string& brief);
  struct SavedMemory {
    std::string id;
    bool updated = false;  // a near-duplicate of the agent's own was replaced
  };
  // Stores `content` under the agent's number in "global"; a near-duplicate
  // (TF-IDF cosine >= `similarity_threshold`) among the agent's own memories
  // of that key is replaced instead, when `content` holds every word of it
  // (a text that drops or changes a word may be another fact: both are kept).
  // Never merges into another agent's memory. The main agent's number is 1.
  SavedMemory save_agent_memory(std::int64_t agent_id, const std::string& key, const std::string& content,
                                double importance = 0.7, double similarity_threshold = 0.85);
  // The recall of one agent's live memories (recall_memories).
  std::vector<MemoryEntry> search_agent_memories(const std::string& query, std::int64_t agent_id,
                                                 std::int64_t limit = 10);
  // The recall of the live memories of one agent, or of every agent when
  // `agent_id` is empty. The query's words are those the relevance tokenizer
  // cuts: the words of three characters or more of any script, and the pairs
  // of characters of the scripts written without spaces (Chinese, Japanese;
  // at most kRecallWords); a word a tenth of the newest kAgentSearchWindow memories
  // hold, or more than kSearchProbe memories hold, is common. Memories rank
  // by the other words they hold, at any age (a session-index line, which
  // quotes what the person asked, not the answer, without the words only
  // such lines hold: how the question was put); then a saved memory before
  // a session-index line; then by all the other words and then the common
  // words they hold; then by search()'s blend of a
  // keyword rank (the same order) and a relevance rank over the newest
  // kAgentSearchWindow memories and the older ones of the keyword rank's
  // first 2 x limit (where shorter words and single ideographs count),
  // weighted by age. The newest memories of the view, the holders of the
  // phrases looked up and whether each older memory read is a session-index
  // line are kept between recalls and brought up to date from the change
  // log: lines known as such are read only while they could still rank.
  // Each word the newest memories do not hold often is looked up in the
  // trigram index among the memories of the view (for one agent, its own
  // holders only, whatever other agents hold): its holders are read up to
  // kSearchProbe; a word more hold brings its newest. A pair, too short for
  // the index, is looked up by the three characters of the text around it.
  // A memory holding no
  // word and no term of the text is not handed back. Counts an access on each
  // found. Only the query's recall_head is read.
  std::vector<MemoryEntry> recall_memories(const std::string& query, std::optional<std::int64_t> agent_id,
                                           std::int64_t limit);
  // The recall of every agent's memories for an agent that reads them all
  // (the main agent, number 1, whose memories are its own and the person's):
  // its own memories as its own recall ranks them, each before another
  // agent's memory (as the recall of all ranks those) that holds no more of
  // the text's words. Counts an access on each found.
  std::vector<MemoryEntry> recall_memories_own_first(const std::string& query, std::int64_t own,
                                                     std::int64_t limit);
  static constexpr std::int64_t kAgentSearchWindow = 200;
  static constexpr std::int64_t kRecallWords = 16;
  // What of a message the recall reads: its beginning, up to kRecallTokens
  // tokens of the relevance tokenizer, kRecallTextChars characters and
  // kRecallTextBytes bytes. A pasted log or document is recalled by its
  // beginning (its words rank as well as every word of it would), and the
  // recall of a long message costs what an ordinary one's does, in every
  // script: a text of an unspaced script gives two tokens a character where
  // English gives one a word, and a letter of most other scripts takes two
  // bytes where English takes one.
  static constexpr std::size_t kRecallTokens = 2000;
  static constexpr std::size_t kRecallTextChars = 10000;
  static constexpr std::size_t kRecallTextBytes = 10000;
  static std::string_view recall_head(std::string_view message);
  // The first `limit` of the agent's own live memories of `key` in "global",
  // most important first, the newer first among equals (as get_error_patterns
  // ranks every agent's).
  std::vector<MemoryEntry> agent_ranked_memories(std::int64_t agent_id, const std::string& key, std::int64_t limit);
  // list_memory_index over the agent's own live memories.
  std::vector<MemoryEntry> list_agent_memory_index(std::int64_t agent_id, const std::string& now, std::int64_t top,
                                                   std::int64_t recent);

  Json get_stats();
  Json export_session(const std::string& session_id);
  // 1.0 for now or the future, halving every half_life_days, never below 0.05;
  // 0.5 when the text is empty, unparsable or has no zone offset.
  double compute_time_weight(const std::string& created_at, double half_life_days = 30.0);

  // ---- relevance scorer
  static std::vector<std::string> tokenize(const std::string& text);
  static std::unordered_map<std::string, int> compute_tf(const std::vector<std::string>& tokens);
  static ScoreList compute_tfidf(const std::string& query,
                                  const std::vector<std::pair<std::string, std::string>>& documents);

  // ---- internal operations (also used by other components)
  // The record's id; empty when its generation is no longer the session's.
  std::string insert_session_message(SessionMessageEntry entry);
  std::string insert_memory(MemoryEntry entry);
  std::vector<SessionMessageEntry> query_session_messages(const std::string& session_id = "",
                                                           const std::string& role = "",
                                                           const std::string& key = "", std::int64_t limit = 100,
                                                           const std::string& order_by = "created_at ASC");
  std::vector<MemoryEntry> query_memories(const std::string& session_id = "", const std::string& key = "",
                                           std::int64_t limit = 100, std::int64_t offset = 0,
                                           const std::string& order_by = "created_at DESC");
  std::int64_t delete_session_messages(const std::string& session_id, const std::string& older_than = "");
  std::int64_t delete_memories(const std::string& session_id, const std::string& older_than = "");
  void update_session_message(const std::string& id, const std::string& content,
                               const std::optional<std::string>& key = std::nullopt,
                               const std::optional<Json>& metadata = std::nullopt);
  // Returns the number of rows changed (0 or 1).
  std::int64_t update_memory_row(const std::string& id, const std::string& content, const MemoryUpdate& fields = {});
  // Most similar live memory of the session and key by keyword Jaccard.
  std::optional<MemoryEntry> find_similar_memory(const std::string& session_id, const std::string& key,
                                                  const std::string& content, double threshold = 0.65);

  // Current time as the store writes it.
  SysTime now() const;
  std::string creation_time() const;   // ISO with offset, configured zone
  std::string wall_clock_stamp() const;  // "%Y-%m-%d %H:%M:%S", configured zone

  std::vector<SessionMessageEntry> search_chat_keyword(const std::string& query, const std::string& session_id,
                                                       std::int64_t limit, std::optional<std::int64_t> agent_id);
  std::vector<SessionMessageEntry> search_chat_semantic(const std::string& query, const std::string& session_id,
                                                        std::int64_t limit, std::optional<std::int64_t> agent_id);
  std::vector<MemoryEntry> search_keyword(const std::string& query, const std::string& session_id,
                                          std::int64_t limit, bool time_decay, double half_life_days);
  std::vector<MemoryEntry> search_semantic(const std::string& query, const std::string& session_id,
                                           std::int64_t limit, bool time_decay, double half_life_days);

  // Bounds of the keyword search. A text is first looked for in a short walk
  // of the entries in the answer's order (four times the answer). When that
  // falls short, the entries the trigram index finds holding the text are
  // counted once, up to kSearchProbe: a text held by no more entries than
  // that is decided on those entries. A common text (more holders) fills the
  // answer from its kCommonFill x answer newest holders (kSearchProbe within
  // one session), ranked below what the walk found. A text the index cannot
  // look up (under three characters, or holding a LIKE wildcard) is looked
  // for in the first kShortTextWindow entries of the walk only.
  static constexpr std::int64_t kSearchProbe = 1000;
  static constexpr std::int64_t kSearchWindow = 2000;
  static constexpr std::int64_t kCommonFill = 4;
  static constexpr std::int64_t kShortTextWindow = 500;
  // Entries the keyword search has read as candidates so far (all threads).
  std::uint64_t search_rows_read() const { return search_rows_read_.load(); }
 private:
  // Brings an existing file's schema up to date in place (nothing is lost),
  // in one transaction; a file already up to date costs one read.
  void create_schema(SQLite::Database& db);
  static bool schema_current(SQLite::Database& db);
  static int schema_version(SQLite::Database& db);
  static int latest_schema_version();
  std::int64_t prune_conversation_rows(const std::string& session_id, std::int64_t max_messages);
  // The steps that bring a file of an older schema up to date (none for one
  // up to date), each run inside create_schema()'s transaction.
  static std::vector<memory_detail::SchemaStep> schema_steps(SQLite::Database& db);
  void note_loop_thread_call(const char* what);
  void bump_access_counts(const std::vector<MemoryEntry>& entries);
  // recall_memories without counting an access.
  std::vector<MemoryEntry> recall_ranked(const std::string& query, std::optional<std::int64_t> agent_id,
                                         std::int64_t limit);
  // The first `want` live entries holding `query` in the keyword order
  // (importance, access count, age), within the search bounds.
  std::vector<MemoryEntry> keyword_matches(const std::string& query, const std::string& session_id,
                                           std::int64_t want);
  Json stamped_metadata(const std::string& stamp, const Json& metadata) const;

  // The term ranking's set of entries with their terms, kept between searches
  // and brought up to date from the change log (see search_semantic); the
  // recall keeps one of each agent's memories (see recall_memories).
  struct RankedTexts;
  // Whose entries a set holds: one session's (empty: every session's) of one
  // agent (unset: every agent's).
  struct RankedScope {
    std::string session_id;
    std::optional<std::int64_t> agent_id;
    bool operator==(const RankedScope&) const = default;
  };
  void refresh_ranked_texts(RankedTexts& kept, const RankedScope& scope);
  // Takes the changed entries into the kept set where that needs no read of
  // the set itself; false (nothing changed) where it does.
  bool take_in_changes(RankedTexts& kept, const std::unordered_set<std::int64_t>& changed, const RankedScope& scope);
  // Puts an entry's texts into a kept set (its terms, and its row when the
  // set keeps rows), or takes them out.
  static void keep_texts(RankedTexts& kept, std::int64_t rowid, std::string_view id, std::string_view content,
                         std::string_view summary, std::string_view key);
  static void drop_texts(RankedTexts& kept, std::int64_t rowid);
  // Brings the kept holders of the phrases the recall looked up to what the
  // index now gives, for the changed entries (and forgets what the recall
  // read of them).
  void take_in_phrase_changes(RankedTexts& kept, const std::unordered_set<std::int64_t>& changed);
  std::mutex ranked_texts_mu_;
  std::shared_ptr<RankedTexts> ranked_texts_;
  // The memory index of a view (every agent's, or one agent's), kept between
  // reads and brought up to date from the change log.
  struct KeptIndex;
  std::vector<MemoryEntry> memory_index(std::optional<std::int64_t> agent_id, const std::string& now,
                                        std::int64_t top, std::int64_t recent);
  std::shared_ptr<KeptIndex> kept_index(std::optional<std::int64_t> view);
  std::mutex kept_indexes_mu_;
  std::vector<std::shared_ptr<KeptIndex>> kept_indexes_;
  // The recall's kept sets: one per agent number (-1: every agent's), the
  // most recently used first, a few of them.
  std::shared_ptr<RankedTexts> recall_set(std::int64_t view);
  std::mutex recall_sets_mu_;
  std::vector<std::pair<std::int64_t, std::shared_ptr<RankedTexts>>> recall_sets_;

  std::string db_path_;
  NowFn now_;
  const StoreImage* new_store_image_ = nullptr;
  std::atomic<std::uint64_t> loop_thread_calls_{0};
  std::atomic<std::uint64_t> search_rows_read_{0};
  // The turns of the writers of every connection below.
  std::unique_ptr<platform::sqlite::WriteTurns> write_turns_;
  std::mutex registry_mu_;
  // One connection per thread, with its prepared statements (destroyed
  // before the connection).
  struct Connection {
    std::unique_ptr<SQLite::Database> db;
    std::unique_ptr<platform::sqlite::StatementCache> statements;
  };
  std::unordered_map<std::thread::id, Connection> connections_;
  // The connection initialize() opened, handed to the next thread without
  // one: opening a connection reads the whole schema again.
  std::optional<Connection> spare_;
};

}  // namespace corvane::data
