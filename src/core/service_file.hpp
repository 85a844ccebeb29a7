// How the companion finds the running service: while its web server listens,
// the service keeps "service.json" in the configuration folder with the
// loopback address of its API. The file holds no secret; the companion asks
// the service to run model calls (image analysis, transcription) with the
// service's own keys and model, so no key ever reaches a child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::core {

std::filesystem::path service_file(const std::filesystem::path& config_dir);

// Written when the web server listens in `host` mode on `port` (nothing for
// an address the loopback interface does not reach).
void write_service_file(const std::filesystem::path& config_dir, const std::string& host, std::int64_t port);
// Removed when this process's server stops (a file of another process stays).
void remove_service_file(const std::filesystem::path& config_dir);

// The API's base address ("http://127.0.0.1:<port>") from the file, when
// there is one and it names a loopback address; anything else is ignored.
std::optional<std::string> service_api(const std::filesystem::path& config_dir);

}  // namespace corvane::core
