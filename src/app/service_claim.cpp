#include "app/service_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "desktop/process_table.hpp"
#include "platform/fs.hpp"

namespace corvane::app {

bool service_record_alive(const core::ServiceRecord& record) {
  if (record.pid <= 0 || record.started == 0) return false;
  if (record.pid == static_cast<std::int64_t>(::getpid())) return false;
  const auto started = desktop::process_start_time(static_cast<int>(record.pid));
  return started && *started == record.started;
}

bool service_folder_claimed(const std::filesystem::path& config_dir) {
  // A shared lock is refused while the service holds its exclusive one; one
  // that is granted is given back at once, before anything else happens.
  const std::filesystem::path file = config_dir / kServiceLockFile;
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;  // no service ever claimed the folder
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool claimed = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return claimed;
}

std::string service_claim_refusal(const std::filesystem::path& config_dir, const core::ServiceRecord& running,
                                  const std::string& program) {
  std::string text = "A Corvane service already runs on the data folder " + config_dir.string();
  const bool seen = running.pid > 0 && service_record_alive(running);
  if (seen) {
    text += ": process " + std::to_string(running.pid) + (running.mode.empty() ? "" : ", " + running.mode + " mode");
  } else {
    // The lock is held, but no process here is the one the record names:
    // the service runs where this one cannot see its processes.
    text += " (it holds the lock on " + config_dir.string() +
            "; its process is not visible from here, as for a service in another container or process namespace" +
            (running.mode.empty() ? std::string() : ", " + running.mode + " mode") + ")";
  }
  text += running.api.empty() ? "." : ", API at " + running.api + ".";
  text += "\nOne data folder has one service: use the running one, or stop it first";
  if (seen) text += " (kill " + std::to_string(running.pid) + ")";
  text += " and start again. To change the model, run " + program + " --setup beside it and restart it.";
  return text;
}

ServiceClaim ServiceClaim::take(const std::filesystem::path& config_dir, const std::string& mode) {
  ServiceClaim claim;
  claim.config_dir_ = config_dir;
  // A lock the kernel drops however the service ends, which a service in any
  // process namespace sharing the folder sees. It is taken on the folder
  // itself, which no one removes from under a running service the way a lock
  // file can be removed; the lock file beside it is still taken, for a
  // service of an earlier version that locks only that. Refused, nothing in
  // the folder is touched: the record and everything else stay the running
  // service's.
  auto folder = platform::fs::FileLock::try_lock_folder(config_dir);
  auto lock = folder ? platform::fs::FileLock::try_lock(config_dir / kServiceLockFile) : std::nullopt;
  if (!lock) {
    claim.holder_ = core::read_service_record(config_dir).value_or(core::ServiceRecord{});
    return claim;
  }
  claim.folder_lock_ = std::move(folder);
  claim.lock_ = std::move(lock);
  core::ServiceRecord mine;
  mine.pid = static_cast<std::int64_t>(::getpid());
  mine.started = desktop::process_start_time(static_cast<int>(mine.pid)).value_or(0);
  mine.mode = mode;
  core::write_service_record(config_dir, mine);
  claim.held_ = true;
  return claim;
}

ServiceClaim::ServiceClaim(ServiceClaim&& other) noexcept
    : config_dir_(std::move(other.config_dir_)),
      held_(other.held_),
      holder_(std::move(other.holder_)),
      folder_lock_(std::move(other.folder_lock_)),
      lock_(std::move(other.lock_)) {
  other.held_ = false;
}

ServiceClaim::~ServiceClaim() {
  if (!held_) return;
  try {
    core::remove_service_record(config_dir_);
  } catch (...) {
    // On the way out: a record left behind names a process that is gone.
  }
}

}  // namespace corvane::app
