#include "core/service_file.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::core {

namespace {

std::optional<std::string> loopback_base(const std::string& host) {
  if (host == "mixed" || host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost") return "http://127.0.0.1";
  if (host == "::1") return "http://[::1]";
  return std::nullopt;
}

}  // namespace

std::filesystem::path service_file(const std::filesystem::path& config_dir) { return config_dir / "service.json"; }

void write_service_file(const std::filesystem::path& config_dir, const std::string& host, std::int64_t port) {
  auto base = loopback_base(host);
  if (!base) return;
  Json doc = {{"api", *base + ":" + std::to_string(port)}, {"pid", static_cast<std::int64_t>(::getpid())}};
  platform::fs::write_private_file(service_file(config_dir), doc.dump());
}

void remove_service_file(const std::filesystem::path& config_dir) {
  const auto file = service_file(config_dir);
  auto text = platform::fs::read_file(file);
  if (!text) return;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object() || doc->value("pid", std::int64_t{-1}) != static_cast<std::int64_t>(::getpid()))
    return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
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
