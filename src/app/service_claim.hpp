// One data folder, one service: a service in web, server, tray or console
// mode claims the configuration folder before it starts, and a second one on
// a folder in use refuses, naming the running one. The claim is an exclusive
// lock (flock) on the folder itself, and on "service.lock" in it (which a
// service of an earlier version locks), held for the service's life. A
// removed "service.lock" leaves the folder's lock in place; the kernel drops
// both however the service ends (a crash or a kill included); a service in
// another process namespace on the same folder (a container sharing the
// home) sees them, where it could not see the process a record names. The
// descriptors are close-on-exec and no child holds them; a restart
// that replaces the program (an update) lets it go with the old image and
// the new one takes it again. Beside the lock the folder's service record
// (core/service_file.hpp) tells others which process runs and where its API
// answers. One-shot commands (--setup, --autostart, --install-deps) and the
// companion program neither take nor wait for the lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/service_file.hpp"
#include "platform/fs.hpp"

namespace corvane::app {

// The file in the configuration folder whose lock is the claim.
inline constexpr const char* kServiceLockFile = "service.lock";

// Whether the record names a service that runs now: its process exists and
// started when the record says. The record of this very process (a program
// that replaced itself after an update keeps its id) names none.
bool service_record_alive(const core::ServiceRecord& record);

// Whether a service holds the folder's claim now, wherever it runs (also in
// another process namespace, where its record's process cannot be seen).
// Only looks: it takes nothing a starting service would miss.
bool service_folder_claimed(const std::filesystem::path& config_dir);

// What a refused start prints: the running service, and what to do.
std::string service_claim_refusal(const std::filesystem::path& config_dir, const core::ServiceRecord& running,
                                  const std::string& program);

class ServiceClaim {
 public:
  // Claims `config_dir` for this process in `mode`; when another running
  // service holds it, nothing is claimed and its record is returned.
  static ServiceClaim take(const std::filesystem::path& config_dir, const std::string& mode);

  ServiceClaim(ServiceClaim&& other) noexcept;
  ServiceClaim& operator=(ServiceClaim&&) = delete;
  ServiceClaim(const ServiceClaim&) = delete;
  ServiceClaim& operator=(const ServiceClaim&) = delete;
  // Gives the folder up (the record goes when it is still this process's,
  // then the lock).
  ~ServiceClaim();

  bool held() const { return held_; }
  // The service that holds the folder when this claim was refused: its
  // record, or an empty one (pid 0) when it has written none.
  const std::optional<core::ServiceRecord>& holder() const { return holder_; }

 private:
  ServiceClaim() = default;
  std::filesystem::path config_dir_;
  bool held_ = false;
  std::optional<core::ServiceRecord> holder_;
  std::optional<platform::fs::FileLock> folder_lock_;
  std::optional<platform::fs::FileLock> lock_;
};

}  // namespace corvane::app
