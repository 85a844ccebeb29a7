// The running service's record: "service.json" in the configuration folder.
//
// One data folder has one service. At start, a service records its process
// id, when that process started and its mode; while its web server listens
// the record also holds the loopback address of its API, which the companion
// uses to have its model calls (image analysis, transcription) run with the
// service's own keys and model, so no key ever reaches a child process. The
// file holds no secret. A record is judged by its process id together with
// that process's start time, never by the file's presence: the record of a
// service that crashed (or of an id since given to another program) names no
// running service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::core {

std::filesystem::path service_file(const std::filesystem::path& config_dir);

struct ServiceRecord {
  std::int64_t pid = 0;
  // When that process started (clock ticks after boot, as /proc shows it);
  // 0: not recorded (a record written only for the companion).
  std::uint64_t started = 0;
  std::string mode;  // "web", "server", "tray", "console"
  std::string api;   // "http://127.0.0.1:<port>" while the web server listens
};

// The record as the file holds it; nothing when there is no readable one.
std::optional<ServiceRecord> read_service_record(const std::filesystem::path& config_dir);
void write_service_record(const std::filesystem::path& config_dir, const ServiceRecord& record);
// Removes the record when it is this process's.
void remove_service_record(const std::filesystem::path& config_dir);

// Written when the web server listens in `host` mode on `port` (nothing for
// an address the loopback interface does not reach): the address joins this
// process's record, or makes one.
void write_service_file(const std::filesystem::path& config_dir, const std::string& host, std::int64_t port);
// When this process's server stops: the address leaves its record (the
// record itself stays while the service runs; a record made only for the
// address goes). A record of another process stays.
void remove_service_file(const std::filesystem::path& config_dir);

// The API's base address ("http://127.0.0.1:<port>") from the file, when
// there is one and it names a loopback address; anything else is ignored.
std::optional<std::string> service_api(const std::filesystem::path& config_dir);

}  // namespace corvane::core
