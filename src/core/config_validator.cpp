/*
 * Checks a JSON configuration document section by section and looks after its file on disk:
 * backups, saving, restoring and comparing. validate() hands one shared list of messages to the
 * section checks, which append to it. safe_save() first copies the existing file through backup(),
 * then validates the new data, and only then writes. backup() and restore_latest() both go through
 * copy_private(), which carries the modification time over; backups_newest_first() sorts by that
 * time and serves listing, pruning, naming and restoring alike. get_diff() reads the file and
 * changes nothing.
 */
#include "core/config_validator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::Regex;

// The error text joins this list in the order given here, so a new entry changes both what is
// accepted and what the message offers.
const std::vector<std::string> kValidProviders{"anthropic", "custom", "ollama", "openai", "zhipu"};
const std::vector<std::string> kValidExecutionModes{"local", "sandbox"};

// The pattern is compiled on the first call and then shared. It has no anchors of its own, so
// callers must use fullmatch: a search would accept "x512mb" because of the "512m" inside it.
const Regex& sandbox_memory_re() {
  static const Regex re(R"(\d+[bkmg])", Regex::IgnoreCase);
  return re;
}

// Needs fullmatch as well, since a search would be content with one allowed character anywhere.
// The plus sign means that an empty name does not match.
const Regex& agent_name_re() {
  static const Regex re(R"([\w\x{4e00}-\x{9fff}\-]+)");
  return re;
}

// The order matters to the reader of the errors: scan_suspicious stops at the first pattern that
// matches a string, so an earlier entry decides which part of the text is quoted.
const std::vector<Regex>& suspicious_patterns() {
  static const std::vector<Regex> pats = [] {
    std::vector<Regex> v;
    v.emplace_back(R"(;\s*(rm|sudo|chmod|chown|sh|bash|curl|wget|nc|python|perl|ruby|php)\b)", Regex::IgnoreCase);
    v.emplace_back(R"(\|\s*(rm|sudo|chmod|sh|bash|curl|wget|nc)\b)", Regex::IgnoreCase);
    v.emplace_back(R"(`[^`]*(rm|sudo|sh|bash)\b)", Regex::IgnoreCase);
    v.emplace_back(R"(\$\([^)]*\))");
    v.emplace_back(R"(\.\.[\\/])");
    v.emplace_back(R"(/etc/(passwd|shadow|hosts))");
    v.emplace_back(R"(eval\s*\()");
    v.emplace_back(R"(exec\s*\()");
    v.emplace_back(R"(__import__)");
    v.emplace_back(R"(os\.(system|popen|exec))", Regex::IgnoreCase);
    v.emplace_back(R"(subprocess\.(call|run|Popen))", Regex::IgnoreCase);
    return v;
  }();
  return pats;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Present and not null.
const Json* present(const Json& obj, const char* key) {
  // Null counts as absent, so a section or field set to null passes the checks built on this
  // helper just as a missing one does. The pointer refers into obj and is valid only while obj
  // lives unchanged.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Integer field: not an integer / not positive / above a cap.
void check_positive_int(const Json& obj, const std::string& section, const char* key, long long cap,
                        std::vector<std::string>& errors) {
  const Json* v = present(obj, key);
  if (!v) return;
  std::string name = section + "." + key;
  // A float is refused even when its value is whole: 600.0 gives this message, not a range check.
  if (!v->is_number_integer()) {
    errors.push_back(name + " must be an integer");
    return;
  }
  // An unsigned value may be too large for long long and would turn negative in the cast, giving
  // the wrong message. Limiting it first keeps it positive: 18446744073709551615 becomes
  // 9000000000000000000 and is then reported as above the cap.
  long long n = v->is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                              v->get<std::uint64_t>(), 9000000000000000000ull))
                                        : v->get<long long>();
  if (n <= 0) {
    errors.push_back(name + " must be a positive integer");
  } else if (n > cap) {
    errors.push_back(name + " cannot exceed " + std::to_string(cap));
  }
}

// Python's str() of a number, as error texts show it.
std::string number_text(const Json& v) {
  if (v.is_number_float()) return platform::json::float_repr(v.get<double>());
  return v.dump();
}

// At the top level the parent is empty and no dot is added, so paths read "llm.provider" and not
// ".llm.provider". validate_ports_section and scan_ports compare such paths as text, so both must
// build them in the same form.
std::string child_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string index_path(const std::string& parent, std::size_t i) {
  return parent + "[" + std::to_string(i) + "]";
}

// Walks the document depth first and carries the path along, so that a message can name the exact
// place, for example "models_library[2].id". Numbers, booleans and null are passed over.
void scan_suspicious(const Json& v, const std::string& path, std::vector<std::string>& errors) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) scan_suspicious(it.value(), child_path(path, it.key()), errors);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) scan_suspicious(v[i], index_path(path, i), errors);
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (const auto& re : suspicious_patterns()) {
      auto m = re.search(s);
      if (!m) continue;
      // The match offsets are turned into code point positions before the context is widened by 20
      // on each side, so the quoted text is not cut inside a multi-byte character.
      std::size_t start = text::code_point_index(s, m->start());
      std::size_t end = text::code_point_index(s, m->end());
      // The positions are unsigned, so start - 20 would wrap round for a match near the beginning.
      // A match at 30 to 35 gives from = 10 and a length of 35 + 20 - 10 = 45; a match at 5 gives
      // from = 0.
      std::size_t from = start >= 20 ? start - 20 : 0;
      std::string context = text::slice(s, from, end + 20 - from);
      errors.push_back("Security risk: [" + path + "] contains suspicious content: ..." + context + "...");
      // One message per string is enough; without this, a text matching several patterns would be
      // reported once for each.
      break;
    }
  }
}

// This is a substring test without regard to case, so "SSL_Port" counts, but so does
// "export_limit". A new numeric setting whose key contains these letters must therefore stay
// within the port range or be left out of the scan.
bool lower_contains_port(const std::string& key) {
  return text::lower(key).find("port") != std::string::npos;
}

void scan_ports(const Json& v, const std::string& path, const std::set<std::string>& named,
                std::vector<std::string>& errors) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string p = child_path(path, it.key());
      const Json& val = it.value();
      // Paths in named were already judged by validate_ports_section; skipping them avoids a
      // second message for the same field. A number directly inside an array has no key and is not
      // tested, while "servers[0].port" is, through the recursion.
      if (val.is_number() && lower_contains_port(it.key()) && !named.count(p)) {
        double d = val.get<double>();
        if (std::isfinite(d)) {
          // Fractions are cut off before the range test, so 80.9 is judged as 80, while 0.5
          // becomes 0 and is reported. Unsigned values are limited first for the same reason as in
          // check_positive_int.
          long long n = val.is_number_float() ? static_cast<long long>(std::trunc(d))
                                              : (val.is_number_unsigned()
                                                     ? static_cast<long long>(std::min<std::uint64_t>(
                                                           val.get<std::uint64_t>(), 9000000000000000000ull))
                                                     : val.get<long long>());
          if (n < ConfigValidator::kMinPort || n > ConfigValidator::kMaxPort)
            errors.push_back(p + " value " + std::to_string(n) + " is outside the valid port range (1-65535)");
        }
      }
      // Runs for each member, including those just tested; for a plain number it does nothing.
      scan_ports(val, p, named, errors);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) scan_ports(v[i], index_path(path, i), named, errors);
  }
}

// Uses the time zone of the process, through localtime_r. The result must fit the 64-byte buffer,
// which the two formats used here do.
std::string local_time(std::chrono::system_clock::time_point tp, const char* fmt) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Splits off the whole seconds and appends the rest as six digits, padded with zeros so that 5
// microseconds read ".000005" and not ".5". A time on a full second gets no fraction at all, so
// readers must accept both forms.
std::string local_iso(std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tp - secs).count();
  std::string out = local_time(secs, "%Y-%m-%dT%H:%M:%S");
  if (micros > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

// File times run on a clock of their own, whose epoch may differ from that of system_clock, so the
// value has to be converted and not just cast.
std::chrono::system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// Expands a leading "~" or "~/" to the home directory; "~name" is left as it stands.
// weakly_canonical accepts a path whose last parts do not exist yet, so the configuration file
// need not be there when the validator is built. If it fails, the absolute path is used.
fs::path resolve(const fs::path& p) {
  std::string s = p.string();
  // For "~/x" the first two characters are dropped and "x" is appended to the home directory.
  // Appending "/x" instead would replace the home directory, since an absolute right-hand path
  // wins. For "~" alone, substr(1) gives an empty string.
  if (s == "~" || s.starts_with("~/")) s = (platform::fs::home_dir() / s.substr(s.size() > 1 ? 2 : 1)).string();
  std::error_code ec;
  fs::path abs = fs::absolute(s, ec);
  if (ec) abs = s;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs : canon;
}

std::string read_all(const fs::path& p) {
  auto content = platform::fs::read_file(p);
  // Turns the empty result into an exception, so that safe_save and restore_latest report an
  // unreadable file through their catch blocks.
  if (!content) throw std::runtime_error("cannot read " + p.string());
  return *content;
}

// Byte copy that never widens access beyond the owner (the file holds keys), then
// the source's permission bits (limited to the owner) and modification time.
void copy_private(const fs::path& from, const fs::path& to, bool exclusive) {
  std::string data = read_all(from);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), from.string());
  // Keeps at most read and write for the owner: 0644 becomes 0600, and 0400 stays 0400.
  mode_t mode = st.st_mode & 0600;
  if (exclusive) {
    // O_EXCL makes the open fail if the name already exists, so a backup taken in this mode cannot
    // overwrite an earlier one, even if the name was taken after backup() looked.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), to.string());
    std::size_t off = 0;
    // write may take only part of the data, so the loop goes on from off until all of it is
    // written.
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same piece is tried
        // again.
        if (errno == EINTR) continue;
        // Saved at once because close and unlink may set errno themselves; the half-written file
        // is removed so that it is not later listed as a backup.
        int err = errno;
        ::close(fd);
        ::unlink(to.c_str());
        throw std::system_error(err, std::generic_category(), to.string());
      }
      off += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  } else {
    platform::fs::write_private_file(to, data);
  }
  ::chmod(to.c_str(), mode);
  std::error_code ec;
  // Has to follow the last write, which would set the current time again. The backups are ordered
  // by this time, so a copy ranks by the age of its content and not by when it was made.
  fs::last_write_time(to, fs::last_write_time(from), ec);
}

// Compares two documents and sorts the differing paths into three lists. A key found on one side
// only is listed by its own path without descending: a new "web" object gives "web", not
// "web.port". A key whose value turns to null still exists, so it counts as changed and not as
// removed.
void diff_values(const Json& a, const Json& b, const std::string& path, Json& changed, Json& added,
                 Json& removed) {
  if (a.is_object() && b.is_object()) {
    // The union of both key sets, so that keys missing on either side are visited, and each just
    // once.
    std::set<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
    for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
    for (const auto& k : keys) {
      std::string p = child_path(path, k);
      bool in_a = a.contains(k), in_b = b.contains(k);
      if (in_a && in_b) {
        diff_values(a[k], b[k], p, changed, added, removed);
      } else if (in_b) {
        added.push_back(p);
      } else {
        removed.push_back(p);
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    // With different lengths the elements cannot be paired by index, so the array is reported as a
    // whole; with equal lengths only the differing places are, such as "models_library[1].id".
    if (a.size() != b.size()) {
      changed.push_back(path.empty() ? "root" : path);
      return;
    }
    for (std::size_t i = 0; i < a.size(); ++i) diff_values(a[i], b[i], index_path(path, i), changed, added, removed);
    return;
  }
  // Reached for plain values and for two values of different kinds, such as an object replaced by
  // a list. An empty path means the documents themselves differ, hence "root".
  if (a != b) changed.push_back(path.empty() ? "root" : path);
}

// Expects strings only, which is what diff_values puts into its lists; get would throw on another
// type.
Json sorted(Json list) {
  std::vector<std::string> v;
  for (const auto& e : list) v.push_back(e.get<std::string>());
  std::sort(v.begin(), v.end());
  return Json(v);
}

}  // namespace

// backup_dir_ falls back to a "backups" directory beside the configuration file and is computed
// from config_file_, so that member has to be declared first in the class. An empty clock selects
// the system clock; passing one in lets the caller fix the time used in backup names.
ConfigValidator::ConfigValidator(const fs::path& config_file_path, const fs::path& backup_dir, Clock clock)
    : config_file_(resolve(config_file_path)),
      backup_dir_(backup_dir.empty() ? config_file_.parent_path() / "backups" : resolve(backup_dir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

namespace {

// The model connection: provider, temperature, token and retry limits.
void validate_llm_section(const Json& data, std::vector<std::string>& errors) {
  if (const Json* llm = present(data, "llm")) {
    if (!llm->is_object()) {
      errors.push_back("llm must be an object");
    } else {
      if (const Json* p = present(*llm, "provider")) {
        if (!p->is_string()) {
          errors.push_back("llm.provider must be a string");
        } else {
          const std::string& s = p->get_ref<const std::string&>();
          // An empty provider is let through, unlike an empty execution_mode, which fails the list
          // test in validate_executor_section.
          if (!s.empty() && !contains(kValidProviders, s))
            errors.push_back("llm.provider value '" + s + "' is invalid; it must be one of: " +
                             join(kValidProviders, ", "));
        }
      }
      if (const Json* t = present(*llm, "temperature")) {
        if (!t->is_number()) {
          errors.push_back("llm.temperature must be a number");
        } else {
          double d = t->get<double>();
          // Written as a negated range so that NaN is refused too: each comparison with NaN is
          // false, and a test for d < 0.0 or d > 2.0 would let it pass.
          if (!(d >= 0.0 && d <= 2.0)) errors.push_back("llm.temperature must be between 0.0 and 2.0");
        }
      }
      check_positive_int(*llm, "llm", "max_tokens", 128000, errors);
      check_positive_int(*llm, "llm", "timeout", 600, errors);
      if (const Json* r = present(*llm, "max_retries")) {
        if (!r->is_number_integer()) {
          // Zero is allowed here, which is why check_positive_int is not used. Unsigned values are
          // compared in their own type, so a huge one is not first squeezed into long long.
          errors.push_back("llm.max_retries must be an integer");
        } else if (r->is_number_unsigned() ? r->get<std::uint64_t>() > 10 : (r->get<long long>() < 0 || r->get<long long>() > 10)) {
          errors.push_back("llm.max_retries must be between 0 and 10");
        }
      }
    }
  }
}

// The code runner: time limit, container memory and execution mode.
void validate_executor_section(const Json& data, std::vector<std::string>& errors) {
  if (const Json* ex = present(data, "executor")) {
    if (!ex->is_object()) {
      errors.push_back("executor must be an object");
    } else {
      check_positive_int(*ex, "executor", "timeout", 3600, errors);
      if (const Json* m = present(*ex, "sandbox_memory")) {
        if (!m->is_string()) {
          errors.push_back("executor.sandbox_memory must be a string");
        } else if (!sandbox_memory_re().fullmatch(m->get_ref<const std::string&>())) {
          errors.push_back("executor.sandbox_memory has an invalid format '" + m->get<std::string>() +
                           "'; it must match ^\\d+[bkmg]$ (e.g. 512m, 2g)");
        }
      }
      if (const Json* m = present(*ex, "execution_mode")) {
        if (!m->is_string()) {
          errors.push_back("executor.execution_mode must be a string");
        } else if (!contains(kValidExecutionModes, m->get<std::string>())) {
          errors.push_back("executor.execution_mode value '" + m->get<std::string>() +
                           "' is invalid; it must be one of: " +
                           join(kValidExecutionModes, ", "));
        }
      }
    }
  }
}

// The agent loop: iteration and parallelism limits.
void validate_agent_section(const Json& data, std::vector<std::string>& errors) {
  if (const Json* ag = present(data, "agent")) {
    if (!ag->is_object()) {
      errors.push_back("agent must be an object");
    } else {
      check_positive_int(*ag, "agent", "max_iterations", 200, errors);
      check_positive_int(*ag, "agent", "max_parallel", 20, errors);
    }
  }
}

// The search section's switch for private network addresses: a boolean, so
// a text such as "false" cannot open them by being truthy somewhere; and the
// download limit, in MiB (at most 1 GiB).
void validate_search_section(const Json& data, std::vector<std::string>& errors) {
  const Json* search = present(data, "search");
  if (!search || !search->is_object()) return;
  // Only the type is judged: true and false both pass, and an absent or null switch adds no error.
  if (const Json* v = present(*search, "allow_private_addresses"); v && !v->is_boolean())
    errors.push_back("search.allow_private_addresses must be true or false");
  check_positive_int(*search, "search", "max_download_mb", 1024, errors);
}

// The time zone: a known IANA name (empty: the default). Every time stamp
// and the chat locks use it, so a misspelt name must not reach the file.
void validate_timezone_section(const Json& data, std::vector<std::string>& errors) {
  const Json* tz = present(data, "timezone");
  if (!tz) return;
  if (!tz->is_string()) {
    errors.push_back("timezone must be a string");
    return;
  }
  const std::string& name = tz->get_ref<const std::string&>();
  if (!name.empty() && !platform::time::valid_zone(name))
    errors.push_back("timezone '" + name + "' is not a known time zone (use an IANA name such as Europe/Berlin or UTC)");
}

// The model library: a list of objects with unique ids.
void validate_models_library_section(const Json& data, std::vector<std::string>& errors) {
  if (const Json* lib = present(data, "models_library")) {
    if (!lib->is_array()) {
      errors.push_back("models_library must be a list");
    } else {
      // Holds each id with the index where it first appeared. Repeats are not added, so an id at
      // 0, 1 and 2 gives two messages, "0 and 1" and "0 and 2".
      std::vector<std::pair<std::string, std::size_t>> seen;
      for (std::size_t i = 0; i < lib->size(); ++i) {
        const Json& e = (*lib)[i];
        if (!e.is_object()) {
          errors.push_back("models_library[" + std::to_string(i) + "] must be an object");
          continue;
        }
        auto id = e.find("id");
        // An entry without a string id takes no part in the comparison and adds no error here.
        if (id == e.end() || !id->is_string()) continue;
        const std::string& s = id->get_ref<const std::string&>();
        auto prev = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == s; });
        if (prev != seen.end()) {
          errors.push_back("Model ID in models_library '" + s + "' is duplicated (indexes " +
                           std::to_string(prev->second) + " and " + std::to_string(i) + ")");
        } else {
          seen.emplace_back(s, i);
        }
      }
    }
  }
}

// The whole document stays under the size limit.
void validate_size_section(const Json& data, std::vector<std::string>& errors) {
  {
    // The size counted is that of the text dumped with -1, while safe_save writes with 2, so the
    // limit measures the data and not the layout of the file. A document exactly at the limit
    // passes.
    std::string serialised = platform::json::dumps(data, -1, false);
    if (serialised.size() > ConfigValidator::kMaxJsonSizeBytes) {
      char mb[64];
      std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(serialised.size()) / (1024.0 * 1024.0));
      errors.push_back(std::string("The configuration file is ") + mb + " MB as JSON, over the limit of " +
                       std::to_string(ConfigValidator::kMaxJsonSizeBytes / (1024 * 1024)) + " MB");
    }
  }
}

// Text that looks like an injection attempt, anywhere in the document.
void validate_suspicious_content_section(const Json& data, std::vector<std::string>& errors) {
  scan_suspicious(data, "", errors);
}

// Platform names and knowledge administrators: allowed characters only.
void validate_names_section(const Json& data, std::vector<std::string>& errors) {
  if (const Json* cps = present(data, "chat_platforms"); cps && cps->is_array()) {
    for (std::size_t i = 0; i < cps->size(); ++i) {
      const Json& e = (*cps)[i];
      if (!e.is_object()) continue;
      auto p = e.find("platform");
      // A missing, non-text or empty platform is passed over, since only the characters are judged
      // here. An empty name in knowledge_admins, by contrast, does reach the pattern and is
      // reported.
      if (p == e.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) continue;
      if (!agent_name_re().fullmatch(p->get_ref<const std::string&>()))
        errors.push_back("chat_platforms[" + std::to_string(i) + "].platform '" + p->get<std::string>() +
                         "' contains invalid characters (only letters, digits, underscores, hyphens and Chinese characters are allowed)");
    }
  }
  if (const Json* org = present(data, "organization"); org && org->is_object()) {
    if (const Json* admins = present(*org, "knowledge_admins"); admins && admins->is_array()) {
      for (const auto& a : *admins) {
        if (!a.is_string()) continue;
        if (!agent_name_re().fullmatch(a.get_ref<const std::string&>()))
          errors.push_back("organization.knowledge_admins '" + a.get<std::string>() +
                           "' contains invalid characters (only letters, digits, underscores, hyphens and Chinese characters are allowed)");
      }
    }
  }
}

// Port numbers, named and found anywhere in the document.
void validate_ports_section(const Json& data, std::vector<std::string>& errors) {
  static const std::pair<const char*, const char*> kNamedPorts[] = {
      {"web", "port"}, {"web", "ssl_port"}, {"api_server", "port"}, {"server", "port"}};
  std::set<std::string> named;
  for (const auto& [section, field] : kNamedPorts) {
    // Recorded before any check, so that scan_ports leaves the field alone whatever the outcome:
    // 80.5 in web.port gives one message about its type and no second one from the scan.
    named.insert(std::string(section) + "." + field);
    const Json* obj = present(data, section);
    if (!obj || !obj->is_object()) continue;
    const Json* v = present(*obj, field);
    if (!v) continue;
    std::string name = std::string(section) + "." + field;
    if (!v->is_number_integer()) {
      errors.push_back(name + " must be an integer");
      continue;
    }
    bool out_of_range = v->is_number_unsigned() ? v->get<std::uint64_t>() > static_cast<std::uint64_t>(ConfigValidator::kMaxPort)
                                                : (v->get<long long>() < ConfigValidator::kMinPort || v->get<long long>() > ConfigValidator::kMaxPort);
    if (out_of_range)
      errors.push_back(name + " value " + number_text(*v) + " is outside the valid port range (1-65535)");
  }
  scan_ports(data, "", named, errors);
}

}  // namespace

std::pair<bool, std::vector<std::string>> ConfigValidator::validate(const Json& data) const {
  std::vector<std::string> errors;
  // The sections look up keys by name, so anything other than an object is turned away before they
  // run.
  if (!data.is_object()) return {false, {"The configuration data must be an object"}};
  // One check per section, in this order (the order of the messages).
  using SectionCheck = void (*)(const Json&, std::vector<std::string>&);
  static constexpr SectionCheck kSections[] = {
      &validate_llm_section,  &validate_executor_section, &validate_agent_section, &validate_search_section,
      &validate_timezone_section, &validate_models_library_section,
      &validate_size_section, &validate_suspicious_content_section, &validate_names_section, &validate_ports_section};
  // All sections run even after an error, so the caller sees the problems of the whole document at
  // once. A new check takes effect only once it is listed in kSections.
  for (auto check : kSections) check(data, errors);
  return {errors.empty(), errors};
}

std::vector<ConfigValidator::BackupFile> ConfigValidator::backups_newest_first() const {
  std::vector<BackupFile> out;
  std::error_code ec;
  // A backup directory that does not exist yet simply means no backups, not an error.
  if (!fs::is_directory(backup_dir_, ec)) return out;
  // The lazy first group leaves a final "_" with one or two digits to the running number: "_2"
  // after the stamp gives index 2. The time part of a stamp has six digits, too many for the
  // second group, so an unnumbered copy keeps its full stamp and gets index 0.
  static const Regex name_re(R"(config_(.*?)(?:_(\d{1,2}))?\.json)");
  for (const auto& entry : fs::directory_iterator(backup_dir_, ec)) {
    std::error_code ec2;
    if (!entry.is_regular_file(ec2)) continue;
    std::string name = entry.path().filename().string();
    if (!name.starts_with("config_") || !name.ends_with(".json")) continue;
    BackupFile b;
    b.path = entry.path();
    b.mtime = entry.last_write_time(ec2);
    if (auto m = name_re.fullmatch(name)) {
      b.stamp = m->str(1);
      b.index = m->matched(2) ? std::stoi(m->str(2)) : 0;
    } else {
      b.stamp = name;
    }
    out.push_back(std::move(b));
  }
  // Copies of an unchanged file share its modification time; the name's time
  // stamp and running number then tell which copy is newer.
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    // Compared as numbers, so copy 10 ranks as newer than copy 9; as text, "9" would come out
    // ahead of "10".
    return a.index > b.index;
  });
  return out;
}

Json ConfigValidator::list_backups() const {
  Json out = Json::array();
  for (const auto& b : backups_newest_first()) {
    std::error_code ec;
    auto size = fs::file_size(b.path, ec);
    // If the size cannot be read, for example because the file has just been removed, the entry is
    // still listed, with a size of 0.
    out.push_back(Json{{"filename", b.path.filename().string()},
                       {"path", b.path.string()},
                       {"size_bytes", ec ? 0 : size},
                       {"modified_at", local_iso(to_system(b.mtime))}});
  }
  return out;
}

void ConfigValidator::prune() {
  auto list = backups_newest_first();
  // The list is newest first, so the indexes below kMaxBackups are the ones to keep. With two
  // files more than the limit, the last two, the oldest by that order, are removed.
  for (std::size_t i = kMaxBackups; i < list.size(); ++i) {
    std::error_code ec;
    fs::remove(list[i].path, ec);  // a failed removal is retried by the next pruning
  }
}

fs::path ConfigValidator::backup() {
  std::error_code ec;
  if (!fs::exists(config_file_, ec)) throw std::runtime_error("ConfigurationFiledoes not exist: " + config_file_.string());
  if (!fs::exists(backup_dir_, ec)) {
    // Only the parents are created this way; the directory for the copies itself is left to
    // create_private_dir.
    fs::create_directories(backup_dir_.parent_path(), ec);
    platform::fs::create_private_dir(backup_dir_);
  }
  std::string stamp = local_time(clock_(), "%Y%m%d_%H%M%S");
  // Copies made within one second are numbered after the highest number of
  // that second: a name that pruning freed is never taken again, so the
  // names of one second always grow with time.
  int next = -1;  // -1: the second has no copy yet
  for (const auto& b : backups_newest_first())
    if (b.stamp == stamp) next = std::max(next, b.index);
  ++next;
  // backups_newest_first reads at most two digits as a running number. A name ending in "_100"
  // would be taken as part of the stamp and would upset the numbering.
  if (next > 99) throw std::runtime_error("no free backup name for " + stamp);
  // The first copy of a second has no number; if it and "_1" exist, next is 2.
  fs::path target = backup_dir_ / ("config_" + stamp + (next == 0 ? "" : "_" + std::to_string(next)) + ".json");
  // The listing holds regular files only, so a directory or other entry may still occupy the
  // chosen name; the search then moves on to the next number.
  for (int i = next + 1; fs::exists(target, ec); ++i) {
    if (i > 99) throw std::runtime_error("no free backup name for " + stamp);
    target = backup_dir_ / ("config_" + stamp + "_" + std::to_string(i) + ".json");
  }
  copy_private(config_file_, target, /*exclusive=*/true);
  // Runs after the copy has succeeded, so a failed backup does not cost an older one.
  prune();
  return fs::absolute(target);
}

// Reports failures in the returned object: "errors" is a list here, whereas restore_latest gives a
// single "error" text. backup_path stays empty when there was no file to copy.
Json ConfigValidator::safe_save(const Json& new_config_data) {
  std::string backup_path;
  std::error_code ec;
  if (fs::exists(config_file_, ec)) {
    try {
      backup_path = backup().string();
    } catch (const std::exception& e) {
      // Without a backup nothing is validated or written, so the file stays as it was.
      return Json{{"ok", false}, {"errors", Json::array({std::string("Backup failed: ") + e.what()})}};
    }
  }
  auto [valid, errors] = validate(new_config_data);
  if (!valid) return Json{{"ok", false}, {"errors", errors}};
  try {
    fs::create_directories(config_file_.parent_path(), ec);
    platform::fs::write_private_file(config_file_, platform::json::dumps(new_config_data, 2, false));
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"errors", Json::array({std::string("Write failed: ") + e.what()})}};
  }
  return Json{{"ok", true}, {"backup_path", backup_path}};
}

// Takes the first entry of the newest-first order and copies it over the configuration file,
// together with its modification time. The content being replaced is not copied first, so a caller
// who may need it has to call backup() beforehand.
Json ConfigValidator::restore_latest() {
  auto list = backups_newest_first();
  if (list.empty()) return Json{{"ok", false}, {"error", "No usable backup file"}};
  try {
    copy_private(list.front().path, config_file_, /*exclusive=*/false);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", std::string("Restore failed: ") + e.what()}};
  }
  return Json{{"ok", true}, {"restored_from", list.front().path.string()}};
}

Json ConfigValidator::get_diff(const Json& new_config_data) const {
  // A missing or unparsable file counts as an empty object, so each top-level key of the new data
  // is then listed as added.
  Json current = Json::object();
  if (auto content = platform::fs::read_file(config_file_)) {
    if (auto parsed = platform::json::parse(*content)) current = std::move(*parsed);
  }
  Json changed = Json::array(), added = Json::array(), removed = Json::array();
  diff_values(current, new_config_data, "", changed, added, removed);
  return Json{{"changed_keys", sorted(changed)}, {"added_keys", sorted(added)}, {"removed_keys", sorted(removed)}};
}

}  // namespace corvane::core
