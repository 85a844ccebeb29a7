#pragma once
// Records of the browsers this service started, one per user-data folder: the
// browser's process id with its start time (a process id alone may belong to
// another program once the browser ended), its DevTools port, and the port of
// the outbound-guard proxy it was started with, with the process that serves
// that proxy. Only a recorded browser that still runs is adopted, re-attached
// or ended; a browser the user or another program runs on the same folder, or
// any process that merely has the same name, is never counted as ours.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::browser {

struct ProcessStamp {
  int pid = 0;
  unsigned long long start = 0;  // clock ticks after boot (field 22 of /proc/<pid>/stat)
  bool operator==(const ProcessStamp&) const = default;
};

// The stamp of a running process; nothing when it is gone or a zombie.
std::optional<ProcessStamp> process_stamp(int pid, const std::filesystem::path& proc_root = "/proc");
// This process's own stamp.
ProcessStamp own_process_stamp();
// Whether the stamped process still runs: the same id, the same start, not a zombie.
bool still_running(const ProcessStamp& stamp, const std::filesystem::path& proc_root = "/proc");

struct BrowserRecord {
  std::string kind;    // "chromium" or "firefox"
  std::string folder;  // the user-data folder, as its real path
  ProcessStamp process;
  int debug_port = 0;  // Chromium's DevTools port
  int proxy_port = 0;  // the outbound-guard proxy the browser sends every request to
  ProcessStamp guard;  // the process serving that proxy when last seen
};

class BrowserRecords {
 public:
  explicit BrowserRecords(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }

  // The record of `folder` whose browser still runs; a record of an ended
  // browser is removed and nothing returned.
  std::optional<BrowserRecord> find(const std::string& folder) const;
  void save(const BrowserRecord& record) const;
  // Every record whose browser still runs; records of ended browsers are removed.
  std::vector<BrowserRecord> running() const;
  // Removes the record of `folder` when it names `process` (a newer
  // browser's record stays).
  void forget(const std::string& folder, const ProcessStamp& process) const;

 private:
  std::filesystem::path file_of(const std::string& folder) const;
  std::filesystem::path dir_;
};

// The real path of a folder (as far as it exists), the key of its record.
std::string record_folder_key(const std::string& folder);

}  // namespace corvane::browser
