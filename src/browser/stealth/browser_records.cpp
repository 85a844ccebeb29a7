/*
 * Remembers on disk which browsers this service started, so that a later run can recognise them.
 * Each user-data folder has one small JSON file, named by a hash of the folder's real path. A
 * record is believed only while its process still shows the same id and start time under /proc;
 * find and running delete records that fail this test. save writes a record, and forget takes it
 * away for one given process.
 */
#include "browser/stealth/browser_records.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;

std::optional<ProcessStamp> process_stamp(int pid, const fs::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  auto stat = platform::fs::read_file(proc_root / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
  // so the fields are counted from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  unsigned long long start = 0;
  // state is field 3; start time is field 22, so 18 fields lie between them.
  const int n = std::sscanf(stat->c_str() + close + 1,
                            " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                            &start);
  // Skipped fields do not count, so a full read gives 2. Z (zombie) and X (dead) may still have an
  // id but no longer run.
  if (n != 2 || state == 'Z' || state == 'X') return std::nullopt;
  return ProcessStamp{pid, start};
}

ProcessStamp own_process_stamp() {
  static const ProcessStamp self = process_stamp(static_cast<int>(::getpid())).value_or(ProcessStamp{::getpid(), 0});
  return self;
}

bool still_running(const ProcessStamp& stamp, const fs::path& proc_root) {
  // If id 500 was stamped with start 9000 and now shows 12000, the id was reused and the answer is
  // no. A default stamp (id 0) never counts as running.
  auto now = process_stamp(stamp.pid, proc_root);
  return now && *now == stamp;
}

std::string record_folder_key(const std::string& folder) {
  std::error_code ec;
  // Two spellings of one folder, such as one through a symlink, give one key. On an error the text
  // is used as given.
  auto real = fs::weakly_canonical(fs::path(folder), ec);
  return ec ? folder : real.string();
}

BrowserRecords::BrowserRecords(fs::path dir) : dir_(std::move(dir)) {}

fs::path BrowserRecords::file_of(const std::string& folder) const {
  // FNV-1a of the folder's real path: a short, stable file name.
  std::uint64_t h = 1469598103934665603ull;
  // Bytes are taken as unsigned so that non-ASCII paths do not sign-extend into the hash. Changing
  // the hash would change the file names, and running would then delete the old records as
  // misplaced.
  for (unsigned char c : record_folder_key(folder)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.json", static_cast<unsigned long long>(h));
  return dir_ / name;
}

namespace {

Json stamp_json(const ProcessStamp& s) { return Json{{"pid", s.pid}, {"start", s.start}}; }

ProcessStamp stamp_from(const Json& j) {
  ProcessStamp s;
  if (!j.is_object()) return s;
  if (auto p = j.find("pid"); p != j.end() && p->is_number_integer()) s.pid = p->get<int>();
  if (auto t = j.find("start"); t != j.end() && t->is_number_unsigned()) s.start = t->get<unsigned long long>();
  return s;
}

int int_field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

namespace {

BrowserRecord record_from(const std::string& text) {
  // Text that is no JSON object leaves the record empty, which both find and running treat as
  // stale.
  Json j = platform::json::parse(text).value_or(Json());
  BrowserRecord r;
  if (j.is_object()) {
    r.kind = j.value("kind", "");
    r.folder = j.value("folder", "");
    r.process = stamp_from(j.value("process", Json()));
    r.debug_port = int_field(j, "debug_port");
    r.proxy_port = int_field(j, "proxy_port");
    r.guard = stamp_from(j.value("guard", Json()));
  }
  return r;
}

}  // namespace

std::vector<BrowserRecord> BrowserRecords::running() const {
  std::vector<BrowserRecord> out;
  std::error_code ec;
  std::vector<fs::path> files;
  // Paths are collected first because the loop below deletes files. A missing directory sets ec
  // and gives an empty list.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  for (const auto& file : files) {
    auto text = platform::fs::read_file(file);
    if (!text) continue;
    BrowserRecord r = record_from(*text);
    // Only a record kept under its own folder's name counts.
    if (!r.folder.empty() && file == file_of(r.folder) && still_running(r.process)) {
      out.push_back(std::move(r));
    } else {
      // A readable file that is not a live record is deleted, so the directory must hold nothing
      // else.
      fs::remove(file, ec);
    }
  }
  return out;
}

std::optional<BrowserRecord> BrowserRecords::find(const std::string& folder) const {
  const fs::path file = file_of(folder);
  auto text = platform::fs::read_file(file);
  if (!text) return std::nullopt;
  BrowserRecord r = record_from(*text);
  // The folder is compared too, since two paths could share a hash.
  if (r.folder != record_folder_key(folder) || !still_running(r.process)) {
    std::error_code ec;
    fs::remove(file, ec);
    return std::nullopt;
  }
  return r;
}

void BrowserRecords::save(const BrowserRecord& r) const {
  Json j = {{"kind", r.kind},
            {"folder", record_folder_key(r.folder)},
            {"process", stamp_json(r.process)},
            {"debug_port", r.debug_port},
            {"proxy_port", r.proxy_port},
            {"guard", stamp_json(r.guard)}};
  platform::fs::create_private_dir(dir_);
  platform::fs::write_private_file(file_of(r.folder), j.dump());
}

void BrowserRecords::forget(const std::string& folder, const ProcessStamp& process) const {
  const fs::path file = file_of(folder);
  auto text = platform::fs::read_file(file);
  if (!text) return;
  Json j = platform::json::parse(*text).value_or(Json());
  // A file without a JSON object names no process and is removed as well.
  if (j.is_object() && !(stamp_from(j.value("process", Json())) == process)) return;
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace corvane::browser
