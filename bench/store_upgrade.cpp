// The first start on a memory store an older version wrote: the one-time
// conversion of memory.db to the current schema. Builds stores of `sessions`
// conversations of 20 rows each (a tenth of them with a second agent's rows)
// and a memory for each (its session-index line), shaped as the versions of
// schema 12 (its full-text index holding the texts as written), 8 and 6 left
// them, and reports for each:
//   - the conversion on its own (MemoryManager::initialize on a copy);
//   - the built `corvane` web server started on it: launch to the first
//     answer of GET /api/status, and launch to the first answered chat (every
//     route but the status waits for the start to settle);
//   - the same, started again on the converted store.
//
//   bench_store_upgrade [sessions...]     default 2000 20000
// CORVANE_BENCH_PROGRAM runs another build of the program instead of the one
// beside the bench.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_program.hpp"
#include "data/memory_manager.hpp"
#include "stored_rows.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;

namespace {

constexpr int kRowsPerSession = 20;

// Rows and memories of a store used for a while, written into the current
// schema (the program stopped).
void fill(const fs::path& db_file, int sessions) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  auto& db = mm.connection();
  const std::int64_t second = mm.get_agent_id("2");
  SQLite::Transaction tx(db);
  SQLite::Statement row(db,
                        "INSERT INTO session_messages (id, session_id, agent_id, role, content, key, metadata, "
                        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '{}', ?, ?)");
  std::int64_t n = 0;
  for (int s = 0; s < sessions; ++s) {
    const std::string sid = "web_" + std::to_string(s);
    for (int i = 0; i < kRowsPerSession; ++i, ++n) {
      const bool user = i % 2 == 0;
      // A tenth of the sessions hold a second agent's answers too.
      const std::int64_t agent = (s % 10 == 0 && i % 4 == 3) ? second : 1;
      const std::string at = row_stamp(n);
      row.bind(1, "msg_" + std::to_string(n));
      row.bind(2, sid);
      row.bind(3, agent);
      row.bind(4, user ? "user" : "assistant");
      row.bind(5, (user ? "question " : "answer ") + std::to_string(i) + " of session " + std::to_string(s));
      row.bind(6, user ? "user_input" : "reply");
      row.bind(7, at);
      row.bind(8, at);
      row.exec();
      row.reset();
    }
  }
  SQLite::Statement mem(db,
                        "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                        "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', 1, 'session_index', ?, "
                        "?, '{}', 0.4, 0, ?, ?, '')");
  for (int i = 0; i < sessions; ++i) {
    const std::string at = row_stamp(i * 7);
    mem.bind(1, "mem_" + std::to_string(i));
    mem.bind(2, "[session web_" + std::to_string(i) + "] asked about topic " + std::to_string(i));
    mem.bind(3, "topic " + std::to_string(i));
    mem.bind(4, at);
    mem.bind(5, at);
    mem.exec();
    mem.reset();
  }
  tx.commit();
}

// Makes the file look as the version of schema 12 left it: the full-text
// index of the memories holds their texts as written (no index of the saved
// memories alone).
void make_twelve(SQLite::Database& db) {
  for (const char* index : {"memories_fts", "memory_facts_fts"}) {
    for (const char* when : {"replace", "insert", "delete", "update"})
      db.exec(std::string("DROP TRIGGER IF EXISTS trg_") + index + "_" + when);
    db.exec(std::string("DROP TABLE IF EXISTS ") + index);
  }
  db.exec("CREATE VIRTUAL TABLE memories_fts USING fts5(content, summary, key, agent_id, content='memories', "
          "content_rowid='rowid', tokenize='trigram')");
  db.exec("INSERT INTO memories_fts (rowid, content, summary, key, agent_id) SELECT rowid, content, summary, key, "
          "'{' || agent_id || '}' FROM memories");
}

// Makes the file look as the version of schema 12, 8 or 6 left it: for 12,
// the full-text index as it kept it; for 8 and 6, session tables and record
// indexes that follow the stamps' text, no conversation clears (and for 6: no
// owners, no row origins).
void make_older(const fs::path& db_file, int version) {
  SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  if (version == 12) {
    make_twelve(db);
    db.exec("PRAGMA user_version = 12");
    tx.commit();
    return;
  }
  for (const char* trigger : {"trg_session_messages_insert", "trg_session_messages_delete", "trg_session_messages_update"})
    db.exec(std::string("DROP TRIGGER IF EXISTS ") + trigger);
  for (const char* index : {"idx_chat_sessions_written", "idx_chat_session_agents_written",
                            "idx_chat_session_agents_any_written", "idx_session_visible", "idx_session_user"})
    db.exec(std::string("DROP INDEX IF EXISTS ") + index);
  db.exec("ALTER TABLE chat_session_agents DROP COLUMN last_visible_rowid");
  db.exec("ALTER TABLE chat_session_agents DROP COLUMN last_any_rowid");
  db.exec("CREATE INDEX idx_chat_sessions_recent ON chat_sessions(last_visible_at)");
  db.exec("CREATE INDEX idx_chat_session_agents_visible ON chat_session_agents(agent_id, last_visible_at)");
  db.exec("CREATE INDEX idx_chat_session_agents_any ON chat_session_agents(agent_id, last_any_at)");
  db.exec("CREATE INDEX idx_session_visible ON session_messages(session_id, created_at) WHERE COALESCE(role, '') != '' "
          "AND COALESCE(key, '') != 'llm_output' AND COALESCE(key, '') != 'llm_input' AND COALESCE(key, '') != "
          "'tool_result_raw' AND COALESCE(key, '') != 'conversation_insight'");
  db.exec("CREATE INDEX idx_session_user ON session_messages(session_id, created_at) WHERE role = 'user'");
  db.exec("DROP TABLE conversation_clears");
  if (version <= 6) {
    db.exec("DROP TRIGGER trg_session_owner_unrecorded");
    db.exec("DROP TABLE session_owners");
    db.exec("DROP TABLE session_owners_unsettled");
    db.exec("ALTER TABLE session_messages DROP COLUMN origin");
  }
  db.exec("PRAGMA user_version = " + std::to_string(version));
  tx.commit();
}

struct Start {
  double ready_ms = 0, settled_ms = 0;
};

// Launch to the first status answer, and to the first answered chat.
Start start_figures(Program& program, int& chat) {
  const auto t0 = SteadyClock::now();
  program.start();
  Start out;
  out.ready_ms = program.ready_ms();
  program.chat("after_start_" + std::to_string(chat++), "hello");
  out.settled_ms = ms_since(t0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, 20000};

  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("the plan is fine"));
  std::printf("| sessions (rows) | from schema | conversion alone (s) | first start: status (ms) | first start: first "
              "chat answered (ms) | next start: status (ms) | next start: first chat answered (ms) |\n"
              "|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  int chat = 0;
  for (const int sessions : sizes) {
    for (const int version : {12, 8, 6}) {
      test::TempDir home("corvane-bench-upgrade");
      Program program(home.path(), model.openai_base_url());
      use_other_build(program);
      program.start();  // creates the configuration and the stores
      program.stop();
      const fs::path db_file = home.path() / ".corvane" / "data" / "memory.db";
      auto t0 = SteadyClock::now();
      fill(db_file, sessions);
      make_older(db_file, version);
      std::fprintf(stderr, "built %d sessions at schema %d in %.1f s\n", sessions, version, ms_since(t0) / 1000);

      // The conversion alone, on a copy.
      const fs::path copy = home.path() / "copy.db";
      fs::copy_file(db_file, copy);
      t0 = SteadyClock::now();
      {
        data::MemoryManager mm(copy.string());
        mm.initialize();
      }
      const double alone_s = ms_since(t0) / 1000;

      const Start first = start_figures(program, chat);
      program.stop();
      // What the first start told of the conversion.
      {
        std::ifstream log(home.path() / ".corvane" / "logs" / "corvane.log");
        for (std::string line; std::getline(log, line);)
          if (line.find("Memory s") != std::string::npos || line.find("ERROR") != std::string::npos ||
              line.find("WARN") != std::string::npos)
            std::fprintf(stderr, "  program log: %s\n", line.c_str());
      }
      const Start next = start_figures(program, chat);
      program.stop();
      std::printf("| %d (%d) | %d | %.2f | %.1f | %.1f | %.1f | %.1f |\n", sessions, sessions * kRowsPerSession,
                  version, alone_s, first.ready_ms, first.settled_ms, next.ready_ms, next.settled_ms);
      std::fflush(stdout);
    }
  }
  return 0;
}
