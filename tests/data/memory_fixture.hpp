#pragma once
// A memory store in this test's own temp HOME, with a clock the test moves.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <memory>
#include <string>

#include "data/memory_manager.hpp"
#include "support/temp_home.hpp"

namespace corvane::data::testing {

class MemoryStoreTest : public corvane::test::TempHomeTest {
 protected:
  using SysTime = std::chrono::system_clock::time_point;

  void SetUp() override {
    db_file = (home() / "data" / "memory.db").string();
    store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
    store->initialize();
  }
  void TearDown() override { store.reset(); }

  void advance(std::chrono::microseconds d) { now += d; }

  // One column of one row, as text.
  std::string query_text(const std::string& sql, const std::string& bind = {}) {
    SQLite::Statement st(store->connection(), sql);
    if (!bind.empty()) st.bind(1, bind);
    if (!st.executeStep()) return {};
    return st.getColumn(0).isNull() ? std::string() : st.getColumn(0).getString();
  }
  long long query_int(const std::string& sql, const std::string& bind = {}) {
    SQLite::Statement st(store->connection(), sql);
    if (!bind.empty()) st.bind(1, bind);
    if (!st.executeStep()) return -1;
    return st.getColumn(0).getInt64();
  }

  // 2025-01-01T08:00:00+08:00 in the default zone.
  SysTime now = SysTime(std::chrono::seconds(1735689600));
  std::string db_file;
  std::unique_ptr<MemoryManager> store;
};

}  // namespace corvane::data::testing
