#include "tools/office/office_common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/config.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/opened_file.hpp"
#include "tools/secret_files.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools::office {

namespace fs = std::filesystem;
namespace text = platform::text;

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return platform::json::float_repr(v.get<double>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return platform::json::dumps_compact(v);
}

std::string string_param(const Json& params, const char* key, const std::string& fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  return value_text(*it);
}

long long int_param(const Json& params, const char* key, long long fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(text::strip(it->get<std::string>()));
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

std::optional<Json> parse_json_text(const std::string& input, std::string* reason) {
  return platform::json::parse(input, reason);
}

fs::path base_dir(const SkillCall& call) {
  if (!call.request.work_dir.empty()) return call.request.work_dir;
  return get_agent_userfiles_dir(call.agent_path, call.data_dir);
}

fs::path call_data_dir(const SkillCall& call) { return call.data_dir.empty() ? workspace_data_dir() : call.data_dir; }

fs::path expand_path(const std::string& raw, const SkillCall& call) {
  std::string s = raw;
  if (s == "~" || s.starts_with("~/")) s = (platform::fs::home_dir() / s.substr(s.size() > 1 ? 2 : 1)).string();
  fs::path p(s);
  if (p.is_relative()) p = base_dir(call) / p;
  return p.lexically_normal();
}

fs::path resolve_output_path(const std::string& raw, const SkillCall& call) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(expand_path(raw, call), ec);
  if (ec) return expand_path(raw, call);
  return p;
}

namespace {

fs::path office_real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool office_under(const fs::path& root, const fs::path& candidate) {
  if (root.empty()) return false;
  fs::path r = office_real(root);
  fs::path c = office_real(candidate);
  auto ri = r.begin(), ci = c.begin();
  for (; ri != r.end(); ++ri, ++ci) {
    if (ri->empty()) continue;  // trailing separator
    if (ci == c.end() || *ri != *ci) return false;
  }
  return true;
}

}  // namespace

namespace {

// The rights and folders half of the rule, for a place already known:
// `place` is judged as it is (for an opened file, the path the kernel names
// it by). Nothing when allowed.
std::optional<std::string> folder_refusal(const SkillCall& call, const fs::path& place, FileAccess need,
                                          const std::string& shown) {
  if (!call.check_permission) return std::nullopt;
  bool reading = need != FileAccess::write;
  bool writing = need != FileAccess::read;
  if (reading && !call.check_permission("file_read"))
    return std::string("[Permission] Current Agent has no file read permission");
  if (writing && !call.check_permission("file_write"))
    return std::string("[Permission] Current Agent has no file write permission");
  // The agent's own folders: its workspace (or the global output folder for a
  // call without an agent), the task shared folders and the request's working
  // folder; files that users uploaded may be read too.
  std::vector<fs::path> roots = agent_own_folders(call_data_dir(call), call.agent_path);
  if (!call.request.work_dir.empty()) roots.emplace_back(call.request.work_dir);
  if (!writing) roots.push_back(uploads_dir());
  if (!place.empty())
    for (auto& r : roots)
      if (office_under(r, place)) return std::nullopt;
  if (call.check_permission("file_read") && call.check_permission("file_write")) return std::nullopt;
  return "[Permission] A path outside the agent's folders needs both file read and file write permission: " +
         shown;
}

}  // namespace

std::optional<std::string> access_refusal(const SkillCall& call, const fs::path& path, FileAccess need) {
  // Whatever the caller's rights, and for callers that check none.
  if (auto refusal = secret_file_refusal(path)) return refusal;
  return folder_refusal(call, path, need, path.string());
}

std::optional<std::string> opened_refusal(const SkillCall& call, const OpenedFile& file, FileAccess need,
                                          const std::string& shown) {
  if (SecretFiles().contains_fd(file.fd())) return secret_file_refusal_text(shown);
  return folder_refusal(call, file.real(), need, shown);
}

ModelFile checked_open(const SkillCall& call, const fs::path& path, const std::string& shown,
                       const std::function<void()>& before_open) {
  ModelFile out;
  out.path = path;
  try {
    // A first look by name answers plainly for what is refused anyway.
    out.refusal = access_refusal(call, out.path, FileAccess::read);
    if (out.refusal) return out;
    if (before_open) before_open();
    int err = 0;
    OpenedFilePtr file = open_for_reading(out.path, &err);
    if (!file) {
      if (err == ENOENT || err == ENOTDIR || err == ELOOP)
        out.error = "File does not exist: " + shown;
      else
        out.error = "Cannot open " + shown + ": " + std::strerror(err);
      return out;
    }
    // What counts is the file that was opened, wherever the name led.
    out.refusal = opened_refusal(call, *file, FileAccess::read, shown);
    if (out.refusal) return out;
    if (!file->regular()) {
      out.error = "Not a file: " + shown;
      return out;
    }
    out.file = std::move(file);
  } catch (const std::exception& e) {
    out.refusal = std::string("[Permission] Permission check failed: ") + e.what();
    out.file.reset();
  }
  return out;
}

ModelFile checked_model_file(const std::string& raw, const SkillCall& call, const std::function<void()>& before_open) {
  fs::path path;
  try {
    path = expand_path(clean_path_text(raw), call);
  } catch (const std::exception& e) {
    ModelFile out;
    out.refusal = std::string("[Permission] Permission check failed: ") + e.what();
    return out;
  }
  return checked_open(call, path, raw, before_open);
}

OutputPlace checked_agent_output(const SkillCall& call, const std::string& raw) {
  OutputPlace out;
  try {
    const std::string shown = text::strip(raw);
    if (call.check_permission && !call.check_permission("file_write")) {
      out.refusal = "[Permission] Current Agent has no file write permission";
      return out;
    }
    out.path = resolve_output_path(clean_path_text(raw), call);
    if (auto refusal = secret_file_refusal(out.path, shown)) {
      out.refusal = std::move(refusal);
      return out;
    }
    // Only a regular file is ever replaced (a link was resolved above).
    std::error_code ec;
    const auto st = fs::symlink_status(out.path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
      out.refusal = "Not a file: " + shown;
      return out;
    }
    const fs::path data = call_data_dir(call);
    bool own = false;
    for (const auto& root : agent_own_folders(data, call.agent_path))
      if (office_under(root, out.path)) own = true;
    if (own) return out;
    if (call.check_permission) {
      out.refusal = "[Permission] The file may be written only inside the agent's own folders: " + shown;
      return out;
    }
    fs::path config_dir = data.parent_path();
    try {
      config_dir = platform::fs::home_dir() / core::ConfigManager::kDirName;
    } catch (const std::exception&) {
    }
    if (office_under(data, out.path) || office_under(config_dir, out.path))
      out.refusal = "[Permission] The service's own files are never replaced: " + shown;
  } catch (const std::exception& e) {
    out.refusal = std::string("[Permission] Permission check failed: ") + e.what();
  }
  return out;
}

fs::path reserve_output_file(const fs::path& dir, const std::string& stem, const std::string& ext) {
  fs::create_directories(dir);
  for (int k = 0; k < 100000; ++k) {
    fs::path p = dir / (stem + (k ? "_" + std::to_string(k) : std::string()) + ext);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + p.string());
  }
  throw std::runtime_error("no free file name for " + stem + ext);
}

long long epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string cut_chars(const std::string& s, long long max_chars) {
  if (max_chars <= 0) return {};
  return text::truncate(s, static_cast<std::size_t>(max_chars));
}

std::size_t char_count(const std::string& s) { return text::length(s); }

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit, std::string* reason) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    if (reason) *reason = ec.message();
    return std::nullopt;
  }
  if (size > limit) {
    if (reason) *reason = "file too large";
    return std::nullopt;
  }
  auto data = platform::fs::read_file(path);
  if (!data && reason) *reason = "cannot read " + path.string();
  return data;
}

}  // namespace corvane::tools::office
