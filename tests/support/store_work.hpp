#pragma once
// The work SQLite does on the connections opened while an instance lives:
// the virtual machine's progress calls (a call at each loop step, so about
// one per row read), counted on each connection from its opening, whatever
// thread opens it. For tests that compare what two pieces of work read, not
// how long they take.
#include <sqlite3.h>

#include <atomic>

namespace corvane::test {

class StoreWork {
 public:
  StoreWork() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StoreWork::on_open)); }
  ~StoreWork() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StoreWork::on_open)); }
  StoreWork(const StoreWork&) = delete;
  StoreWork& operator=(const StoreWork&) = delete;
  long long steps() const { return count().load(); }

 private:
  static std::atomic<long long>& count() {
    static std::atomic<long long> n{0};
    return n;
  }
  static int tick(void*) {
    ++count();
    return 0;
  }
  static int on_open(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_progress_handler(db, 1, &StoreWork::tick, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace corvane::test
