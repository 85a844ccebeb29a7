// One data folder, one service: a service in web, server, tray or console
// mode claims the configuration folder before it starts, and a second one on
// a folder in use refuses, naming the running one. The claim is the folder's
// service record (core/service_file.hpp), judged by the recorded process id
// and that process's start time, so a service that crashed (or an id the
// system has since given to another program) does not block the next start.
// One-shot commands (--setup, --autostart, --install-deps) and the companion
// program take no claim.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/service_file.hpp"

namespace corvane::app {

// Whether the record names a service that runs now: its process exists and
// started when the record says. The record of this very process (a program
// that replaced itself after an update keeps its id) names none.
bool service_record_alive(const core::ServiceRecord& record);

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
  // Gives the folder up (the record goes when it is still this process's).
  ~ServiceClaim();

  bool held() const { return held_; }
  // The service that holds the folder when this claim was refused.
  const std::optional<core::ServiceRecord>& holder() const { return holder_; }

 private:
  ServiceClaim() = default;
  std::filesystem::path config_dir_;
  bool held_ = false;
  std::optional<core::ServiceRecord> holder_;
};

}  // namespace corvane::app
