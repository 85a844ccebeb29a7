/*
 * Keeps one JSON record per configuration folder and changes it by reading the whole file,
 * altering a ServiceRecord and writing it all back. The two removing functions and the address
 * update first compare the stored pid with this process's own, so a stopping service leaves
 * another's record alone. Reading and writing take no lock here, so callers in one process must
 * not interleave them.
 */
#include "core/service_file.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::core {

namespace {

// Both wildcard hosts also accept loopback connections, so they map to 127.0.0.1. The IPv6 address
// needs brackets, or its colons would run into the port's. Any other host gives nothing, and
// write_service_file then leaves the file as it was.
std::optional<std::string> loopback_base(const std::string& host) {
  if (host == "mixed" || host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost") return "http://127.0.0.1";
  if (host == "::1") return "http://[::1]";
  return std::nullopt;
}

std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace

std::filesystem::path service_file(const std::filesystem::path& config_dir) { return config_dir / "service.json"; }

std::optional<ServiceRecord> read_service_record(const std::filesystem::path& config_dir) {
  auto text = platform::fs::read_file(service_file(config_dir));
  if (!text) return std::nullopt;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ServiceRecord r;
  auto pid = doc->find("pid");
  if (pid == doc->end() || !pid->is_number_integer()) return std::nullopt;
  r.pid = pid->get<std::int64_t>();
  // A missing or negative start time stays 0, which remove_service_file takes as a record made
  // only for the address.
  if (auto started = doc->find("started"); started != doc->end() && started->is_number_unsigned())
    r.started = started->get<std::uint64_t>();
  r.mode = platform::json::string_or(*doc, "mode");
  r.api = platform::json::string_or(*doc, "api");
  return r;
}

void write_service_record(const std::filesystem::path& config_dir, const ServiceRecord& record) {
  Json doc = Json::object();
  if (!record.api.empty()) doc["api"] = record.api;
  doc["pid"] = record.pid;
  if (record.started != 0) doc["started"] = record.started;
  if (!record.mode.empty()) doc["mode"] = record.mode;
  // A record of this run alone: a crash that loses it leaves no claim behind.
  platform::fs::write_private_file(service_file(config_dir), doc.dump(), platform::fs::Lasts::run);
}

void remove_service_record(const std::filesystem::path& config_dir) {
  auto record = read_service_record(config_dir);
  if (!record || record->pid != own_pid()) return;
  std::error_code ec;
  std::filesystem::remove(service_file(config_dir), ec);
}

void write_service_file(const std::filesystem::path& config_dir, const std::string& host, std::int64_t port) {
  auto base = loopback_base(host);
  if (!base) return;
  ServiceRecord record;
  // Keeps the start time and mode this process recorded earlier; a record with another pid is
  // replaced whole.
  if (auto held = read_service_record(config_dir); held && held->pid == own_pid()) record = *held;
  record.pid = own_pid();
  record.api = *base + ":" + std::to_string(port);
  write_service_record(config_dir, record);
}

void remove_service_file(const std::filesystem::path& config_dir) {
  auto record = read_service_record(config_dir);
  if (!record || record->pid != own_pid()) return;
  if (record->started == 0) {
    remove_service_record(config_dir);
    return;
  }
  // An empty api is left out of the JSON, so service_api finds no address while pid, start time
  // and mode remain.
  record->api.clear();
  write_service_record(config_dir, *record);
}

std::optional<std::string> service_api(const std::filesystem::path& config_dir) {
  auto text = platform::fs::read_file(service_file(config_dir));
  if (!text) return std::nullopt;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string api = platform::json::string_or(*doc, "api");
  // Only this machine's loopback: the file is in the user's folder, where a
  // command could write another address.
  for (const char* base : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (!api.starts_with(base)) continue;
    const std::string port = api.substr(std::string(base).size());
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) return api;
  }
  return std::nullopt;
}

}  // namespace corvane::core
