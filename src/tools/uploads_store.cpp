/*
 * Copies files into a store of month folders, each copy under a random id plus its own name, and
 * finds them again by that id. A path is cleaned of quotes and "~", opened once, and the open
 * descriptor is then checked, copied and described in a JSON result that carries links and the
 * stored path. The id helpers, the month folder name and the lookup depend on each other's format:
 * the lookup sorts months as text and matches on the id and an underscore. Helpers also list
 * attachments from chat records and work out the base of the links, and a skill exposes storing as
 * a tool.
 */
#include "tools/uploads_store.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/config.hpp"
#include "core/one_line.hpp"
#include "platform/logger.hpp"
#include "platform/fs.hpp"
#include "platform/mime.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"
#include "tools/program_folder.hpp"
#include "tools/secret_files.hpp"

namespace corvane::tools {

namespace fs = std::filesystem;
namespace text = platform::text;

// The shape must stay in step with upload_file_id_of, which parses it back: digits "0123456789a"
// become "01234567-89a".
std::string new_file_id() {
  // "xxxxxxxx-xxx": the head of a version-4 UUID; the version nibble sits
  // right after, so every digit here is random.
  std::string digits = platform::random_hex(11);
  return digits.substr(0, 8) + "-" + digits.substr(8);
}

// Returns the 12-character id at the head of a stored name, or an empty string when the name has
// another shape. Nothing is required after the underscore, so 13 characters are enough, and the
// length test comes first because the indexes 8 and 12 rely on it.
std::string upload_file_id_of(std::string_view name) {
  // "xxxxxxxx-xxx_": eight and three lower-case hexadecimal digits.
  if (name.size() < 13 || name[8] != '-' || name[12] != '_') return {};
  for (std::size_t i = 0; i < 12; ++i) {
    if (i == 8) continue;
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(name.substr(0, 12));
}

// The underscore is added so that the stored-name parser can judge a bare id. The length test
// matters for empty text: the parser answers "_" with an empty string, which would equal the empty
// input and pass.
bool is_file_id(std::string_view text) { return text.size() == 12 && upload_file_id_of(std::string(text) + "_") == text; }

// Looks through the month folders from newest to oldest and returns the first match, or an empty
// path when no folder has one. A root that does not exist counts as an empty store, while any
// other failure to list it throws.
fs::path find_stored_file(const fs::path& root, std::string_view file_id) {
  std::error_code ec;
  std::vector<fs::path> months;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry: one that cannot be examined is passed over, without ending
    // the walk as an error in `ec` would.
    std::error_code dec;
    if (it->is_directory(dec)) months.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::system_error(ec, "cannot list the uploads store " + root.string());
  // Comparing as text gives date order because the month is zero-padded: "2024-10" sorts before
  // "2024-09" here.
  std::sort(months.begin(), months.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  const std::string prefix = std::string(file_id) + "_";
  for (const auto& month : months) {
    std::vector<fs::path> hits;
    std::error_code lec;
    for (fs::directory_iterator it(month, lec), end; !lec && it != end; it.increment(lec))
      if (it->path().filename().string().starts_with(prefix)) hits.push_back(it->path());
    if (hits.empty()) continue;
    // Directory order is unspecified, so sorting makes the answer the same on each call if several
    // names share the id.
    std::sort(hits.begin(), hits.end());
    return hits.front();
  }
  return {};
}

// Whitespace goes first, then quotes, so that a quoted "~" is seen at the front: " '~/a.txt' "
// becomes the home folder plus "/a.txt". A form such as "~bob/a.txt" is left alone, as only "~" by
// itself or before a slash is expanded.
std::string clean_path_text(std::string_view raw) {
  std::string s = text::strip(raw);
  s = text::strip(s, "'\"");
  if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/')) {
    try {
      s = platform::fs::home_dir().string() + s.substr(1);
    } catch (const std::exception&) {
      // No home folder: the path stays as written and is looked up as such.
    }
  }
  return s;
}

// Falls back in steps instead of throwing: the resolved path, else the absolute path tidied as
// text, else the cleaned text when no absolute path can be formed. The file need not exist, since
// weakly_canonical resolves the part that does.
fs::path normalize_source_path(std::string_view raw) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(clean_path_text(raw)), ec);
  if (ec) return fs::path(clean_path_text(raw));
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

namespace {

// Trailing slashes go because the link paths appended later begin with one.
std::string trim_base(std::string_view raw) { return text::rstrip(text::strip(raw), "/"); }

}  // namespace

std::string attached_note(std::string_view name, std::string_view stored_path) {
  // A name is the sender's text: one line, so it cannot start a line of its own.
  std::string shown;
  for (char c : name) shown += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Attached: " + shown + " (" + std::string(stored_path) + ")]";
}

namespace {

// Calls `each` with name and stored path, images before files. Items without a stored path are
// skipped, so the notes and the path list built on this agree in content and order.
template <class Each>
void for_each_attached(const Json& record, Each each) {
  for (const char* kind : {"images", "files"}) {
    const Json& list = platform::json::member(record, kind);
    if (!list.is_array()) continue;
    for (const auto& item : list) {
      const std::string path = platform::json::text_of(item, kStoredPathKey);
      if (!path.empty()) each(platform::json::text_of(item, "name"), path);
    }
  }
}

}  // namespace

std::string attached_notes(const Json& record) {
  std::string out;
  for_each_attached(record, [&out](const std::string& name, const std::string& path) {
    out += (out.empty() ? "" : "\n") + attached_note(name, path);
  });
  return out;
}

std::vector<std::string> attached_paths(const Json& record) {
  std::vector<std::string> out;
  for_each_attached(record, [&out](const std::string&, const std::string& path) { out.push_back(path); });
  return out;
}

fs::path uploads_dir() {
  if (auto folders = ToolFoldersView::get(); folders && !folders->uploads_dir.empty()) return folders->uploads_dir;
  // User data: under ~/.corvane, never beside the program.
  return platform::fs::home_dir() / core::ConfigManager::kDirName / "data" / "uploads";
}

// The environment value wins, then the configuration, then an empty string. A value that is blank
// or just slashes counts as unset, and the configuration is not read when the environment already
// answers.
std::string compute_public_base_url(const std::optional<std::string>& env_value,
                                    const std::function<std::string()>& config_value) {
  if (env_value) {
    std::string v = trim_base(*env_value);
    if (!v.empty()) return v;
  }
  if (config_value) {
    try {
      std::string v = trim_base(config_value());
      if (!v.empty()) return v;
    } catch (...) {
      // An unreadable configuration leaves links relative.
    }
  }
  return {};
}

std::string get_public_base_url() {
  std::optional<std::string> env;
  if (const char* v = std::getenv("CORVANE_PUBLIC_URL")) env = v;
  return compute_public_base_url(env, [] { return core::get_config()->config().public_url; });
}

UploadsStore::UploadsStore(fs::path root, std::function<std::string()> base_url)
    : root_(std::move(root)), base_url_(std::move(base_url)) {}

// With no root given, the folder is worked out at each call, so a later change of the tool folders
// takes effect.
fs::path UploadsStore::root() const { return root_.empty() ? uploads_dir() : root_; }

data::UploadRecords UploadsStore::records() const { return data::UploadRecords(data::UploadRecords::beside(root())); }

// Uses local time; the "YYYY-MM" form is what find_stored_file sorts by.
fs::path UploadsStore::month_dir() const {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return root() / buf;
}

namespace {

// Closes a descriptor when the copy ends, however it ends.
struct StoreFd {
  int fd = -1;
  ~StoreFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies everything `in` holds into `out`, from its start whatever its offset.
void store_copy(int in, int out, const fs::path& target) {
  char buf[1 << 16];
  for (off_t at = 0;;) {
    // pread takes its own position and leaves the descriptor's offset untouched, so after EINTR
    // the same block is simply asked for again.
    const ssize_t n = ::pread(in, buf, sizeof buf, at);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read the source file");
    }
    at += n;
    // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
    // writes the remaining 25536 from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
      }
      done += w;
    }
  }
}

}  // namespace

Json UploadsStore::store_file(std::string_view file_path, std::string_view description,
                              const std::optional<data::UploadRecord>& owner) const {
  // The name is looked up once, by the open; everything after is judged on
  // the descriptor.
  const std::string caller_text(file_path);
  int err = 0;
  OpenedFilePtr source = open_for_reading(fs::path(clean_path_text(file_path)), &err);
  if (!source) {
    Json fail = Json::object();
    fail["success"] = false;
    // These codes mean that the path leads to no file, an endless chain of links included. Other
    // errors, such as a denied permission, are also logged.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
      fail["error"] = "File does not exist: " + caller_text;
    } else {
      fail["error"] = "cannot open " + caller_text + ": " + std::strerror(err);
      platform::get_logger("corvane.skill.file_send")->error("File storage failed: {}", fail["error"].get<std::string>());
    }
    return fail;
  }
  return store_opened(*source, caller_text, description, owner);
}

// Failures that derive from std::exception come back as JSON with "success" false and an "error"
// text. The checks run before anything is created, so a refused file leaves nothing in the store.
Json UploadsStore::store_opened(const OpenedFile& source, std::string_view shown, std::string_view description,
                                const std::optional<data::UploadRecord>& owner, bool clean_name) const {
  Json fail = Json::object();
  fail["success"] = false;
  const std::string caller_text(shown);
  if (!source.regular()) {
    fail["error"] = "Not a file: " + caller_text;
    return fail;
  }
  // The service's own secret files never reach a user through the store,
  // judged by the file that is open, whatever name led to it.
  if (is_service_secret_fd(source.fd())) {
    fail["error"] = secret_file_refusal_text(caller_text);
    return fail;
  }
  // A copy of a stored file keeps the name it was stored under, not its id.
  std::string name = source.named().filename().string();
  // Both tests are needed: a file elsewhere may happen to have a name of this shape and keeps it
  // whole. Inside the store, "01234567-89a_report.pdf" loses 13 characters, the id and its
  // underscore, and becomes "report.pdf".
  if (!upload_file_id_of(name).empty() && !source.real().empty() &&
      platform::fs::components_below(platform::fs::resolved_path(root()), source.real()))
    name = name.substr(13);
  // Cleaning replaces an unusable name with "file", but the result still has to pass the refusal
  // test below.
  if (clean_name) {
    name = core::shown_file_name(name);
    if (name.empty() || name == "." || name == "..") name = "file";
  }
  if (auto refusal = core::file_name_refusal(name)) {
    fail["error"] = *refusal;
    return fail;
  }
  try {
    const struct stat& sst = source.status();
    const std::string file_id = new_file_id();
    const fs::path dir = month_dir();
    fs::create_directories(dir);
    const fs::path target = dir / (file_id + "_" + name);
    {
      // The inner block closes the descriptor before the owner is recorded and the size is read.
      StoreFd out;
      // O_EXCL makes an id collision fail instead of overwriting a stored file, and 0600 keeps the
      // copy private to the service's user while it is being filled.
      out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + target.string());
      try {
        store_copy(source.fd(), out.fd, target);
      } catch (...) {
        ::unlink(target.c_str());
        throw;
      }
      // Keep mode bits and times, as a metadata-preserving copy does.
      ::fchmod(out.fd, sst.st_mode & 07777);
      // Access time first, then modification time, as futimens expects. This follows the copying
      // because each write would set the modification time anew.
      struct timespec times[2] = {sst.st_atim, sst.st_mtim};
      ::futimens(out.fd, times);
    }
    // A copy whose owner cannot be recorded would reach the wrong readers.
    if (owner) {
      data::UploadRecord record = *owner;
      record.file_id = file_id;
      try {
        // The record is added once the copy is complete, and a failure removes the copy, so
        // neither stays behind without the other.
        records().add(record);
      } catch (...) {
        ::unlink(target.c_str());
        throw;
      }
    }
    // An empty base gives relative links such as "/api/file/01234567-89a?name=a.txt".
    const std::string base = base_url_ ? base_url_() : get_public_base_url();
    const std::string desc = description.empty() ? "File: " + name : std::string(description);
    Json rec = Json::object();
    rec["success"] = true;
    rec["file_id"] = file_id;
    rec["name"] = name;
    rec["type"] = platform::mime::type_for(name);
    // Measured on the copy, so it still holds if the source changed size after it was opened.
    rec["size"] = static_cast<std::int64_t>(fs::file_size(target));
    rec["description"] = desc;
    rec["url"] = base + "/api/file/" + file_id + "?name=" + name;
    rec["download_url"] = base + "/api/file/" + file_id + "/download?name=" + name;
    rec["stored_path"] = target.string();
    // Where the copied file lies, as its descriptor names it.
    rec["_source_path"] =
        source.real().empty() ? normalize_source_path(source.named().string()).string() : source.real().string();
    platform::get_logger("corvane.skill.file_send")->info("File storage successful: {} -> {}", name, file_id);
    return rec;
  } catch (const std::exception& e) {
    platform::get_logger("corvane.skill.file_send")->error("File storage failed: {}", e.what());
    fail["error"] = e.what();
    return fail;
  }
}

Json store_file(std::string_view file_path, std::string_view description) {
  return UploadsStore().store_file(file_path, description);
}

Json FileSendSkill::parameters() {
  Json properties = Json::object();
  properties["file_path"] = {{"type", "string"}, {"description", "File path to send (absolute or relative path)"}};
  properties["description"] = {{"type", "string"}, {"description", "File description (optional)"}};
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"file_path"})}};
}

// The texts are taken by value so that the coroutine owns them even if it starts after the
// caller's strings are gone. The copy itself runs without suspending.
platform::Task<Json> FileSendSkill::execute(std::string file_path, std::string description) const {
  co_return store_file(file_path, description);
}

}  // namespace corvane::tools
