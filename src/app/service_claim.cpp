#include "app/service_claim.hpp"

#include <unistd.h>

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

std::string service_claim_refusal(const std::filesystem::path& config_dir, const core::ServiceRecord& running,
                                  const std::string& program) {
  std::string text = "A Corvane service already runs on the data folder " + config_dir.string() + ": process " +
                     std::to_string(running.pid) + (running.mode.empty() ? "" : ", " + running.mode + " mode");
  text += running.api.empty() ? "." : ", API at " + running.api + ".";
  text += "\nOne data folder has one service: use the running one, or stop it first (kill " +
          std::to_string(running.pid) + ") and start again. To change the model, run " + program +
          " --setup beside it and restart it.";
  return text;
}

ServiceClaim ServiceClaim::take(const std::filesystem::path& config_dir, const std::string& mode) {
  ServiceClaim claim;
  claim.config_dir_ = config_dir;
  // Two services starting at once judge and write the record one after the other.
  platform::fs::FileLock lock(config_dir / "service.lock");
  if (auto held = core::read_service_record(config_dir); held && service_record_alive(*held)) {
    claim.holder_ = std::move(held);
    return claim;
  }
  core::ServiceRecord mine;
  mine.pid = static_cast<std::int64_t>(::getpid());
  mine.started = desktop::process_start_time(static_cast<int>(mine.pid)).value_or(0);
  mine.mode = mode;
  core::write_service_record(config_dir, mine);
  claim.held_ = true;
  return claim;
}

ServiceClaim::ServiceClaim(ServiceClaim&& other) noexcept
    : config_dir_(std::move(other.config_dir_)), held_(other.held_), holder_(std::move(other.holder_)) {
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
