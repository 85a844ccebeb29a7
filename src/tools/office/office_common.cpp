/*
 * Gives the office skills their common ground: turning loosely typed JSON parameters into C++
 * values, resolving paths, and deciding which files a call may read or write. Access is judged
 * first by name, so that a plain refusal comes early, and again on what was opened, because a name
 * may lead elsewhere in between. Reads end in a ModelFile, writes in an OutputPlace or
 * DocumentOutput, and later work goes through the open file or folder these hold. For a write,
 * checked_output or default_document_output comes first, then OutputPlace::save, or drop_reserved
 * when the document is given up.
 */
#include "tools/office/office_common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "data/permissions.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/random_id.hpp"
#include "tools/file_rule.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/opened_file.hpp"
#include "tools/secret_files.hpp"
#include "tools/starter_reach.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools::office {

namespace fs = std::filesystem;
namespace text = platform::text;

// Strings come without quotes, null as empty text, lists and objects as compact JSON. The unsigned
// test must precede the integer one, which is also true for unsigned numbers: a value above the
// signed range would otherwise come out wrong.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return platform::json::float_repr(v.get<double>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return platform::json::dumps_compact(v);
}

// Missing and null give the fallback; an empty string counts as given and is returned as it is.
std::string string_param(const Json& params, const char* key, const std::string& fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  return value_text(*it);
}

// A fraction is cut off, so 2.9 gives 2. Text is read up to the first character that does not
// belong to the number: "50 pages" gives 50, while "abc" or a number too large for long long gives
// the fallback, as do booleans, lists and objects.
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

// A call without an agent counts as the main agent if it checks permissions; otherwise the path
// stays empty, which get_agent_userfiles_dir turns into the global output folder.
std::string output_agent(const SkillCall& call) {
  if (!call.agent_path.empty()) return call.agent_path;
  return call.check_permission ? std::string(data::kMainAgentPath) : std::string();
}

// The call's work_dir wins if set. Otherwise looking up the output folder also creates it, so even
// expanding a relative path for reading can make a folder.
fs::path base_dir(const SkillCall& call) {
  if (!call.request.work_dir.empty()) return call.request.work_dir;
  return get_agent_userfiles_dir(output_agent(call), call.data_dir);
}

fs::path call_data_dir(const SkillCall& call) { return call.data_dir.empty() ? workspace_data_dir() : call.data_dir; }

// Uses the agent's own folder only if those who started the turn may read its files. Otherwise it
// takes the checked work folder or an exchange folder, and throws rather than fall back to the
// agent's own.
OpenedFolderPtr default_output_folder(const SkillCall& call) {
  const std::string agent = output_agent(call);
  if (starters_may_read(call.request.started_by, agent, OwnData::files)) {
    const fs::path dir = get_agent_userfiles_dir(agent, call.data_dir);
    fs::create_directories(dir);
    int err = 0;
    OpenedFolderPtr folder = open_folder(dir, &err);
    if (!folder) throw std::system_error(err, std::generic_category(), "cannot open " + dir.string());
    return folder;
  }
  // The exchange folder as checked: its name may lead elsewhere by now.
  if (call.request.work_folder && call.request.work_folder->real() == fs::path(call.request.work_dir))
    return call.request.work_folder;
  if (auto exchange = make_exchange_folder(call_data_dir(call), agent, call.request.started_by)) return exchange;
  throw std::runtime_error("no exchange folder for this turn of agent " + agent);
}

namespace {

// The folder `dir` inside the call's checked working folder, made where
// missing and opened one step at a time from that folder's descriptor, no
// link followed; nothing when the call holds no checked folder or `dir` is
// not inside it.
OpenedFolderPtr folder_in_work_folder(const SkillCall& call, const fs::path& dir) {
  const OpenedFolderPtr& work = call.request.work_folder;
  if (!work || work->real().empty()) return nullptr;
  const auto rest = platform::fs::components_below(work->real(), dir.lexically_normal());
  if (!rest) return nullptr;
  if (rest->empty()) return work;
  // A duplicate, so that the loop can close each step without closing the call's own folder. The 3
  // keeps it clear of the standard streams, descriptors 0 to 2.
  int at = ::fcntl(work->fd(), F_DUPFD_CLOEXEC, 3);
  if (at < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + work->real().string());
  for (const std::string& step : *rest) {
    if (step == "." || step == "..") {
      ::close(at);
      throw std::runtime_error("the folder " + dir.string() + " is not a plain path");
    }
    // A name that is already taken passes here, because the openat below accepts only a real
    // folder and fails on a file or link. For /w/a/b below /w the steps are a, then b.
    if (::mkdirat(at, step.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(at);
      throw std::system_error(err, std::generic_category(), "cannot create " + dir.string());
    }
    const int next = ::openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(at);
    if (next < 0) throw std::system_error(err, std::generic_category(), "cannot open " + dir.string());
    at = next;
  }
  return std::make_shared<const OpenedFolder>(at);
}

}  // namespace

// "~/a" loses two characters, not one: "/a" would be an absolute right side and replace the home
// folder. "~name" is not expanded and counts as relative. ".." is folded as text, without looking
// at links.
fs::path expand_path(const std::string& raw, const SkillCall& call) {
  std::string s = raw;
  if (s == "~" || s.starts_with("~/")) s = (platform::fs::home_dir() / s.substr(s.size() > 1 ? 2 : 1)).string();
  fs::path p(s);
  if (p.is_relative()) p = base_dir(call) / p;
  return p.lexically_normal();
}

// A path that exists wins over an upload id of the same text. symlink_status does not follow
// links, so a dangling link also counts as existing and keeps the stored upload from being used.
fs::path stored_file_or(const std::string& raw, const fs::path& path) {
  const std::string id = clean_path_text(raw);
  if (!is_file_id(id)) return path;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  try {
    if (fs::path stored = find_stored_file(uploads_dir(), id); !stored.empty()) return stored;
  } catch (const std::exception&) {
    // An unreadable store: the name is looked up as a path, and fails as one.
  }
  return path;
}

std::optional<std::string> access_refusal(const SkillCall& call, const fs::path& path, FileAccess need) {
  // Whatever the caller's rights, and for callers that check none.
  if (auto refusal = secret_file_refusal(path)) return refusal;
  return file_rule_refusal(call, platform::fs::resolved_path(path), need, path.string());
}

// The secret test goes by descriptor and the rule by the file's real location; shown serves only
// the wording of the message.
std::optional<std::string> opened_refusal(const SkillCall& call, const OpenedFile& file, FileAccess need,
                                          const std::string& shown) {
  if (SecretFiles().contains_fd(file.fd())) return secret_file_refusal_text(shown);
  return file_rule_refusal(call, file.real(), need, shown);
}

// Sets file last, once no check has objected: refusal stands for denied access, error for a file
// that cannot be used. before_open runs between the look by name and the open. Standard exceptions
// come back as a refusal instead of leaving the method.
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
    path = stored_file_or(raw, expand_path(clean_path_text(raw), call));
  } catch (const std::exception& e) {
    ModelFile out;
    out.refusal = std::string("[Permission] Permission check failed: ") + e.what();
    return out;
  }
  return checked_open(call, path, raw, before_open);
}

// Clears a target for writing and returns the open folder and leaf name that save() needs; missing
// parent folders are created on the way. Refusals come back in the result, while file-system
// failures throw, so a caller needs its own catch, as checked_agent_output has.
OutputPlace checked_output(const SkillCall& call, const fs::path& path, const std::string& shown) {
  OutputPlace out;
  {
    out.path = platform::fs::resolved_path(path);
    // A first look by name answers plainly for what is refused anyway, before
    // any folder is made.
    if (auto refusal = secret_file_refusal(out.path, shown)) {
      out.refusal = std::move(refusal);
      return out;
    }
    if (auto refusal = file_rule_refusal(call, out.path, FileAccess::write, shown)) {
      out.refusal = std::move(refusal);
      return out;
    }
    out.leaf = out.path.filename().string();
    if (out.leaf.empty() || out.leaf == "." || out.leaf == "..") {
      out.refusal = "Not a file: " + shown;
      return out;
    }
    const fs::path parent = out.path.parent_path();
    // Inside a checked working folder, made and opened through its
    // descriptor: a link swapped in for its name makes no folder elsewhere.
    OpenedFolderPtr folder = folder_in_work_folder(call, parent);
    if (!folder) {
      fs::create_directories(parent);
      int err = 0;
      folder = open_folder(parent, &err);
      if (!folder) throw std::system_error(err, std::generic_category(), "cannot open the folder of " + shown);
    }
    // What counts is the folder that was opened, wherever the names led.
    const fs::path real = folder->real().empty() ? fs::path() : folder->real() / out.leaf;
    if (auto refusal = file_rule_refusal(call, real, FileAccess::write, shown)) {
      out.refusal = std::move(refusal);
      return out;
    }
    if (!real.empty() && SecretFiles().contains(real)) {
      out.refusal = secret_file_refusal_text(shown);
      return out;
    }
    struct stat st {};
    // A missing target passes, since fstatat then fails. An existing folder, device or link is
    // refused; the link itself is examined, not what it points to.
    if (::fstatat(folder->fd(), out.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      out.refusal = "Not a file: " + shown;
      return out;
    }
    out.path = real.empty() ? out.path : real;
    out.folder = std::move(folder);
  }
  return out;
}

// Adds the file_write permission, asked only of calls that check permissions, and turns standard
// exceptions into a refusal.
OutputPlace checked_agent_output(const SkillCall& call, const std::string& raw) {
  const std::string shown = text::strip(raw);
  if (call.check_permission && !call.permits("file_write")) {
    OutputPlace out;
    out.refusal = "[Permission] Current Agent has no file write permission";
    return out;
  }
  try {
    return checked_output(call, expand_path(clean_path_text(raw), call), shown);
  } catch (const std::exception& e) {
    OutputPlace out;
    out.refusal = std::string("Cannot write ") + shown + ": " + e.what();
    return out;
  }
}

// Writes beside the target under a temporary name and renames at the end. Both names lie in the
// same open folder, so the rename replaces the old file in one step, and a failed write leaves the
// old file as it was.
void OutputPlace::save(const std::function<void(const fs::path&)>& write) const {
  if (!folder || refusal) throw std::runtime_error("the file was not cleared for writing: " + path.string());
  const int dir = folder->fd();
  std::string temp;
  for (int attempt = 0; attempt < 100 && temp.empty(); ++attempt) {
    // The leaf is cut to 180 bytes so that the dots, the random part and "part" still fit the
    // usual limit of 255 bytes for a name.
    std::string name = "." + leaf.substr(0, 180) + "." + platform::random_hex(10) + ".part";
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) temp = std::move(name);
  }
  if (temp.empty()) throw std::runtime_error("no free name beside " + path.string());
  auto drop = [dir, &temp] { ::unlinkat(dir, temp.c_str(), 0); };
  try {
    write(folder->entry_path(temp));
    struct stat written {};
    if (::fstatat(dir, temp.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(written.st_mode))
      throw std::runtime_error("nothing was written for " + path.string());
    // An existing target hands its permission bits to the new file, which would otherwise keep
    // those of a fresh one. A failing fchmodat does not stop the save.
    struct stat before {};
    if (::fstatat(dir, leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(before.st_mode))
      ::fchmodat(dir, temp.c_str(), before.st_mode & 07777, 0);
    if (::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot put the file in place: " + path.string());
  } catch (...) {
    drop();
    throw;
  }
}

void OutputPlace::save_bytes(std::string_view data) const {
  save([data](const fs::path& where) {
    // A new name of the judged folder: created here, never through a link.
    const int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + where.string());
    std::size_t off = 0;
    // write may take fewer bytes than asked, so the loop goes on from off; an interrupted call is
    // repeated.
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot write " + where.string());
      }
      off += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + where.string());
  });
}

// Creates the file to claim its name: O_EXCL lets one caller win, and others move on from
// report.docx to report_1.docx, then report_2.docx. The empty file is the caller's to fill or
// remove.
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

// Does nothing for a path the caller chose, because reserved is empty then and the file there may
// be the user's own. Call it only when no save has succeeded, since it removes whatever bears the
// leaf name.
void DocumentOutput::drop_reserved() const {
  if (reserved.empty()) return;
  // Through the folder it was reserved in, never by its name again.
  if (place.folder && !place.leaf.empty()) ::unlinkat(place.folder->fd(), place.leaf.c_str(), 0);
}

// Reserves an empty <stem>_<seconds><ext> in the default folder, adding _1, _2 and so on after the
// seconds while the name is taken. Folder and finished name are each judged, and a refusal of the
// name removes the file just made.
DocumentOutput default_document_output(const SkillCall& call, const std::string& stem, const std::string& ext) {
  DocumentOutput out;
  const OpenedFolderPtr folder = default_output_folder(call);
  const fs::path dir = folder->real();
  const std::string shown = dir.empty() ? std::string("the output folder") : dir.string();
  if (auto refusal = file_rule_refusal(call, dir, FileAccess::write, shown)) {
    out.place.refusal = std::move(refusal);
    return out;
  }
  // A new name, made exclusively in the folder that was judged.
  const std::string base = stem + "_" + std::to_string(epoch_seconds());
  std::string leaf;
  for (int k = 0; k < 100000 && leaf.empty(); ++k) {
    const std::string name = base + (k ? "_" + std::to_string(k) : std::string()) + ext;
    const int fd = ::openat(folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      leaf = name;
    } else if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + (dir / name).string());
    }
  }
  if (leaf.empty()) throw std::runtime_error("no free file name for " + base + ext);
  out.reserved = dir / leaf;
  out.place.path = out.reserved;
  out.place.folder = folder;
  out.place.leaf = leaf;
  if (auto refusal = file_rule_refusal(call, out.reserved, FileAccess::write, out.reserved.string())) {
    out.place.refusal = std::move(refusal);
  } else if (SecretFiles().contains(out.reserved)) {
    out.place.refusal = secret_file_refusal_text(out.reserved.string());
  }
  if (out.place.refusal) out.drop_reserved();
  return out;
}

// A blank path reserves a default name; a given one is checked but not created, and reserved stays
// empty. stem and ext serve only the default, so a given path gets no extension added.
DocumentOutput document_output(const SkillCall& call, const std::string& output_path, const std::string& stem,
                               const std::string& ext) {
  if (platform::text::strip(output_path).empty()) return default_document_output(call, stem, ext);
  DocumentOutput out;
  out.place = checked_output(call, expand_path(output_path, call), output_path);
  return out;
}

long long epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The test also guards the cast: a negative count would become a huge unsigned one and cut
// nothing.
std::string cut_chars(const std::string& s, long long max_chars) {
  if (max_chars <= 0) return {};
  return text::truncate(s, static_cast<std::size_t>(max_chars));
}

std::size_t char_count(const std::string& s) { return text::length(s); }

// Judges the size before reading, so a file over the limit is turned away unread; a size equal to
// the limit passes. reason may be null and is set only on failure.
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
