#pragma once
// Chat rows of a long-used memory store, written straight into its database
// while the program is stopped.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/utils.hpp"

namespace corvane::bench {

// Row `i`'s time: one second apart from 2024-01-01.
inline std::string row_stamp(std::int64_t i) {
  return core::timestamp_at(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200 + i)));
}

inline constexpr const char* kInsertChatRow =
    "INSERT INTO session_messages (id, session_id, agent_id, role, content, key, metadata, created_at, updated_at) "
    "VALUES (?, ?, 1, ?, ?, ?, '{}', ?, ?)";

// One chat row of the main agent through `st` (a statement of kInsertChatRow): the
// question or answer numbered `n`, written at `at`.
inline void put_chat_row(SQLite::Statement& st, const std::string& id, const std::string& sid, bool user,
                         std::int64_t n, const std::string& at) {
  st.bind(1, id);
  st.bind(2, sid);
  st.bind(3, user ? "user" : "assistant");
  st.bind(4, (user ? "question " : "answer ") + std::to_string(n) + " about the weather and the plans");
  st.bind(5, user ? "user_input" : "");
  st.bind(6, at);
  st.bind(7, at);
  st.exec();
  st.reset();
}

// Chat rows [from, to) of the main agent: half in session "big", the rest in
// sessions of ten records, questions and answers in turn.
inline void add_chat_rows(SQLite::Database& db, std::int64_t from, std::int64_t to) {
  SQLite::Statement st(db, kInsertChatRow);
  for (std::int64_t i = from; i < to; ++i)
    put_chat_row(st, "msg_" + std::to_string(i), i % 2 == 0 ? std::string("big") : "s" + std::to_string(i / 20),
                 (i / 2) % 2 == 0, i, row_stamp(i));
}

// `count` rows of session `sid`, questions and answers in turn, stamped
// after every row add_chat_rows writes for up to `after` rows.
inline void add_session_rows(SQLite::Database& db, const std::string& sid, std::int64_t count, std::int64_t after) {
  SQLite::Statement st(db, kInsertChatRow);
  for (std::int64_t i = 0; i < count; ++i)
    put_chat_row(st, "msg_" + sid + "_" + std::to_string(after + i), sid, i % 2 == 0, i, row_stamp(after + i));
}

}  // namespace corvane::bench
