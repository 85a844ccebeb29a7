// Handlers of the knowledge-base tools: notes written into the knowledge
// folder, and browsing, searching and reading the documents in it as a person
// uses a file manager. Every path a model names is resolved and must stay
// inside the knowledge folder; walks and reads run on the worker pool. A turn
// that took another agent's input writes no knowledge, and reads the agent's
// own knowledge folder only where each agent that started it may (the file
// rule's starters_folder_refusal).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/one_line.hpp"
#include "data/doc_reader.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/file_rule.hpp"
#include "tools/secret_files.hpp"
#include "tools/starter_reach.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/tool_params.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::tools {

namespace {

namespace fs = std::filesystem;
namespace tp = tool_params;
namespace text = platform::text;
namespace docs = data::doc_reader;

// Lets a model write notes into the knowledge folder and list, search and read what is there. A
// handler settles its parameters, the folder from get_kb_dir and the refusals first, then gives a
// body holding its own copies to kb_offloaded, which runs it on a worker and turns an exception
// into a failed result. Paths from the model pass kb_contained, and the two glob tools share
// kb_walk. The handlers keep no index: each call reads the folder afresh, so a note from
// exec_save_knowledge is found by the next search.
std::shared_ptr<spdlog::logger> kb_log() { return platform::get_logger("corvane.tool_dispatcher"); }

constexpr const char* kKbNotConfigured = "Knowledge base directory not configured";
// The two limits are bytes, checked by exec_kb_read_file before it opens anything: 2097152 is
// reported as 2048KB and 512000 as 500KB.
constexpr std::uintmax_t kKbDocSizeLimit = 2097152;
constexpr std::uintmax_t kKbTextSizeLimit = 512000;
// Counted in characters, not bytes, and applied to the text handed back, after the size limits
// have let the file through.
constexpr std::size_t kKbReadChars = 50000;

// The lists hold lower-case extensions with their dot, the form kb_ext returns. ".csv" is missing
// here on purpose of the callers' logic: it has the text size limit and is searched line by line,
// yet exec_kb_read_file sends it to the document reader.
const std::vector<std::string> kKbDocExtensions = {".pdf", ".xls", ".docx", ".pptx", ".xlsx"};
const std::vector<std::string> kKbSummaryExtensions = {".docx", ".xlsx", ".xls", ".pptx", ".pdf", ".csv"};
// Used by the content search only. exec_kb_read_file does not ask this list and reads any file
// that is no document as text.
const std::vector<std::string> kKbTextExtensions = {".js",  ".md",  ".py",   ".cfg",  ".csv",  ".ini",
                                                    ".txt", ".yml", ".html", ".json", ".toml", ".yaml"};

bool kb_in(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// "Report.PDF" gives ".pdf". A name such as ".profile" has no extension by the rules of
// std::filesystem and gives an empty text.
std::string kb_ext(const fs::path& p) { return text::ascii_lower(p.extension().string()); }

// The division drops the remainder and the limit itself stays in bytes: 1024 gives "1024B", 1025
// and 2047 both give "1KB".
std::string kb_size_text(std::uintmax_t size) {
  return size > 1024 ? std::to_string(size / 1024) + "KB" : std::to_string(size) + "B";
}

// Takes an extension with its dot, while kb_result_icon below takes the doc_type of a search
// result, which has none.
std::string kb_list_icon(const std::string& ext) {
  if (ext == ".docx") return "📝";
  if (ext == ".xlsx" || ext == ".xls" || ext == ".csv") return "📊";
  if (ext == ".pptx") return "🎬";
  if (ext == ".pdf") return "🔖";
  return "📄";
}

std::string kb_result_icon(const std::string& type) {
  if (type == "docx") return "📝";
  if (type == "xlsx" || type == "xls") return "📊";
  if (type == "pptx") return "🎬";
  if (type == "pdf") return "🔖";
  return "📄";
}

// Takes the type names of the document reader ("word", "ppt"), not extensions; the "unknown" that
// exec_kb_doc_structure puts in for an empty type ends at the last line.
std::string kb_doc_label(const std::string& type) {
  if (type == "word") return "📝 Word Document";
  if (type == "excel") return "📊 Excel Spreadsheet";
  if (type == "csv") return "📊 CSV Data";
  if (type == "ppt") return "🎬 PPT Presentation";
  if (type == "pdf") return "🔖 PDF Document";
  if (type == "text") return "📄 Text File";
  return "📄 File";
}

bool kb_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Entry names of a folder in plain character order.
std::vector<std::string> kb_sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  // This iterator form throws when the folder cannot be read. kb_walk catches that and goes on; in
  // the other callers kb_offloaded turns it into a failed result.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The resolved target of a model-given path, or nothing when it leaves the
// knowledge folder (compared by whole components, links followed).
std::optional<fs::path> kb_contained(const fs::path& root, const std::string& rel) {
  // Both sides are made absolute with links resolved before they are compared, so "..", links and
  // absolute paths are judged by where they lead. The weak form accepts parts that do not exist,
  // so a missing file is still a contained path and the caller reports it as not found.
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return std::nullopt;
  // An empty path means the knowledge folder itself; handlers use that to get its resolved form.
  // Joining an absolute path replaces the root, so "/etc/x" becomes just that and fails the
  // comparison.
  const fs::path target = fs::weakly_canonical(fs::absolute(rel.empty() ? root : root / rel, ec), ec);
  if (ec) return std::nullopt;
  auto b = base.begin(), t = target.begin();
  // With the folder /data/kb, the target /data/kb2/a differs at "kb2" and is refused, which a
  // comparison of text prefixes would let through.
  for (; b != base.end(); ++b, ++t) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
    if (t == target.end() || *b != *t) return std::nullopt;
  }
  return target;
}

// Where `p` (a path built below `root`) sits in the folder, by name: a link
// keeps its own place, not where it leads.
std::string kb_relative(const fs::path& p, const fs::path& root) {
  // The relative form is empty when the two paths have no common basis; the bare name is the
  // fallback then.
  const fs::path rel = p.lexically_relative(root);
  return rel.empty() ? p.filename().string() : rel.generic_string();
}

bool kb_is_link(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself. A failing lookup counts as no link.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Python-style universal-newline lines, each keeping its "\n".
std::vector<std::string> kb_lines(const std::string& data) {
  // "a\r\nb\rc" gives "a\n", "b\n" and "c": a last line without an ending is kept as it is, and
  // empty data gives no lines.
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r') {
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
      c = '\n';
    }
    cur.push_back(c);
    if (c == '\n') lines.push_back(std::move(cur)), cur.clear();
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// Shell wildcard match over code points: "*", "?", "[set]", "[!set]" with ranges.
bool kb_wildcard(const std::u32string& p, std::size_t pi, const std::u32string& s, std::size_t si) {
  // pi and si are the positions reached in pattern and name. The loop consumes one pattern element
  // per round, and only "*" needs recursion.
  while (pi < p.size()) {
    const char32_t c = p[pi];
    if (c == U'*') {
      while (pi < p.size() && p[pi] == U'*') ++pi;
      // A "*" at the end accepts whatever is left, including nothing.
      if (pi == p.size()) return true;
      // Tries each possible length for the "*", the empty one first. For "*.md" on "a.md" the rest
      // ".md" fails at position 0 and fits at position 1.
      for (std::size_t k = si; k <= s.size(); ++k)
        if (kb_wildcard(p, pi, s, k)) return true;
      return false;
    }
    if (si >= s.size()) return false;
    if (c == U'?') {
      ++pi, ++si;
      continue;
    }
    if (c == U'[') {
      std::size_t j = pi + 1;
      bool negate = false;
      if (j < p.size() && p[j] == U'!') negate = true, ++j;
      if (j < p.size() && p[j] == U']') ++j;  // a leading "]" is literal
      while (j < p.size() && p[j] != U']') ++j;
      // Only a set with a closing "]" at j is read as a set; otherwise control falls through to
      // the plain comparison below the block.
      if (j < p.size()) {
        std::size_t k = pi + 1 + (negate ? 1 : 0);
        bool hit = false;
        for (bool first = true; k < j; first = false) {
          char32_t lo = p[k];
          if (!first && lo == U']') break;
          // A range needs a character on both sides of "-" inside the set: "[a-c]" takes a to c,
          // while in "[a-]" the "-" stands for itself.
          if (k + 2 < j && p[k + 1] == U'-') {
            if (lo <= s[si] && s[si] <= p[k + 2]) hit = true;
            k += 3;
          } else {
            if (lo == s[si]) hit = true;
            ++k;
          }
        }
        // Covers both kinds of set at once. For "[!0-9]" and the character 5, hit and negate are
        // both true, so the name is rejected; for "x" hit is false and the match goes on.
        if (hit == negate) return false;
        pi = j + 1, ++si;
        continue;
      }
      // An unclosed "[" is a plain character.
    }
    if (c != s[si]) return false;
    ++pi, ++si;
  }
  // The pattern is used up, so the name must be too: "a?" does not match "abc".
  return si == s.size();
}

// Top-down walk: a folder's files (by name), then its sub-folders; hidden
// folders and folder links are not entered. `visit` returns false to stop.
void kb_walk(const fs::path& dir, const std::function<bool(const fs::path&)>& visit, bool& stop) {
  // The caller sets stop to false before the first call. It is raised when visit returns false and
  // ends the walk on all levels, since each level tests it after returning from a sub-folder.
  std::vector<std::string> names;
  try {
    names = kb_sorted_names(dir);
  } catch (const fs::filesystem_error&) {
    return;  // unreadable folders are passed over, as a walk does
  }
  std::vector<fs::path> subdirs;
  for (const auto& name : names) {
    const fs::path p = dir / name;
    std::error_code ec;
    // Asks about the entry itself, so a link to a folder is not taken for a folder and a circle of
    // links cannot trap the walk.
    const auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (!kb_hidden(name)) subdirs.push_back(p);
      continue;
    }
    // Links to files, and links that lead nowhere, still reach visit. A visitor that opens files
    // therefore has to check where a link leads.
    if (fs::is_symlink(st) && fs::is_directory(p, ec)) continue;
    if (!visit(p)) {
      stop = true;
      return;
    }
  }
  for (const auto& d : subdirs) {
    kb_walk(d, visit, stop);
    if (stop) return;
  }
}

std::uintmax_t kb_file_size(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // Zero also stands for a size that could not be read.
  return ec ? 0 : n;
}

// Finding nothing is a success, not a failure, and the empty list under list_key lets a reader of
// the result treat it like any other list.
Json kb_empty_result(std::string output, const char* list_key) {
  Json r = tool_success(std::move(output));
  r[list_key] = Json::array();
  return r;
}

std::string kb_what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs a handler body on the worker pool; a failure becomes `prefix` + message.
template <class F>
platform::Task<Json> kb_offloaded(const ToolCall& call, const char* prefix, F body) {
  // body is taken by value and lives in this coroutine until the worker is done. The catch takes
  // anything thrown, and kb_what supplies a text even for what is not a std::exception.
  std::exception_ptr failure;
  try {
    Json result = co_await platform::offload(body);
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string what = kb_what(failure);
  kb_log()->warn("[{}] {}{}", call.task_id, prefix, what);
  co_return tool_failure(prefix + what);
}

// The refusal of the knowledge folder `kb` in a turn other agents started,
// where it is the calling agent's own and one of them may not read that.
platform::Task<std::optional<std::string>> kb_reach_refusal(const ToolDispatcher& dispatcher, const ToolCall& call,
                                                            const std::string& kb) {
  // No value means the handler may go on. The cheap test comes first; only when a starter lacks
  // the right is the folder resolved and judged on a worker.
  if (kb.empty() || starters_may_read(call.request.started_by, calling_agent(call), OwnData::knowledge))
    co_return std::nullopt;
  auto judge = [sc = dispatcher.skill_call(call), kb] {
    return starters_folder_refusal(sc, platform::fs::resolved_path(kb), FileAccess::read, "the knowledge base");
  };
  co_return co_await platform::offload(judge);
}

}  // namespace

std::string ToolDispatcher::get_kb_dir(const ToolCall& call) const {
  // The folder named by the request wins over the dispatcher's own. An empty result means that
  // neither is set, and the handlers answer that with kKbNotConfigured.
  if (!call.request.knowledge_dir.empty()) return call.request.knowledge_dir;
  return knowledge_base_dir;
}

platform::Task<Json> ToolDispatcher::exec_save_knowledge(const ToolCall& call) {
  const std::string content = text::strip(tp::text(call.params, "content"));
  if (content.empty()) co_return tool_failure("Missing content parameter");
  std::string category = tp::text(call.params, "category");
  // Only a missing category becomes "general"; one that was given is kept and judged by the file
  // name check next.
  if (!tp::has(call.params, "category")) category = "general";
  // The category names the file the entry is kept in.
  if (auto refusal = core::file_name_refusal(category)) co_return tool_failure("Invalid category: " + *refusal);
  const std::string kb = get_kb_dir(call);
  if (kb.empty()) co_return tool_failure(kKbNotConfigured);
  if (auto refusal = started_turn_refusal(call, "an entry of the knowledge base")) co_return tool_failure(*refusal);
  auto body = [kb, category, content, task = call.task_id] {
    // Creates the folder on the first note; an existing folder is no error.
    fs::create_directories(kb);
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string safe = text::replace_all(text::replace_all(category, "/", "_"), "\\", "_");
    // The time comes first, so the sorted names of notes run from old to new. A second note for
    // "general" in the same second becomes kb_1700000000_general_2.md after
    // kb_1700000000_general.md.
    const std::string stem = "kb_" + std::to_string(epoch) + "_" + safe;
    const std::string body = "# " + category + "\n\n" + content + "\n";
    // A note of the same second and category gets a counter instead of
    // replacing the first one; O_EXCL makes the claim of a name race-free.
    for (int n = 1;; ++n) {
      const std::string name = n == 1 ? stem + ".md" : stem + "_" + std::to_string(n) + ".md";
      const fs::path path = fs::path(kb) / name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        // Only a taken name leads to another try. After 1000 names the error is thrown like any
        // other, so the loop ends.
        if (errno == EEXIST && n < 1000) continue;
        throw std::system_error(errno, std::generic_category(), path.string());
      }
      std::size_t off = 0;
      bool ok = true;
      // write may take only part of the data, so the loop goes on from off until the whole note is
      // written.
      while (off < body.size()) {
        ssize_t w = ::write(fd, body.data() + off, body.size() - off);
        if (w <= 0) {
          ok = false;
          break;
        }
        off += static_cast<std::size_t>(w);
      }
      // Saved at once, because close and unlink below may overwrite errno before it is reported.
      const int err = errno;
      ::close(fd);
      if (!ok) {
        ::unlink(path.c_str());
        // The partly written note has been removed by now, so no later search comes upon half an
        // entry.
        throw std::system_error(err, std::generic_category(), path.string());
      }
      kb_log()->info("[{}] Knowledge saved: {}", task, path.string());
      return tool_success("Knowledge saved to knowledge base (" + name + ")");
    }
  };
  Json result = co_await kb_offloaded(call, "Failed to save knowledge: ", std::move(body));
  co_return result;
}

platform::Task<Json> ToolDispatcher::exec_search_knowledge(const ToolCall& call) {
  const std::string query = text::strip(tp::text(call.params, "query"));
  if (query.empty()) co_return tool_failure("Missing query parameter");
  const std::string kb = get_kb_dir(call);
  if (kb.empty()) co_return tool_failure(kKbNotConfigured);
  if (auto refusal = co_await kb_reach_refusal(*this, call, kb)) co_return tool_failure(*refusal);
  Json params = call.params;
  auto body = [kb, query, params] {
    const std::int64_t limit = tp::whole_number(params, "limit", 5);
    std::error_code ec;
    // A folder that does not exist yet counts as empty here, whereas the listing and glob tools
    // report it as not configured.
    if (!fs::is_directory(kb, ec)) return kb_empty_result("Knowledge base is empty", "results");
    const std::string needle = text::lower(query);
    std::vector<std::pair<std::string, std::string>> hits;
    const SecretFiles secrets;
    // Looks at the top level only, which is where exec_save_knowledge puts its notes;
    // exec_kb_glob_content is the search that enters sub-folders.
    for (const auto& name : kb_sorted_names(kb)) {
      if (!name.ends_with(".md")) continue;
      const fs::path p = fs::path(kb) / name;
      if (!fs::is_regular_file(p, ec)) continue;
      // A link in the folder leads the search nowhere outside it.
      if (!kb_contained(kb, name) || secrets.contains(p)) continue;
      auto data = platform::fs::read_file(p);
      // A note that cannot be read or is not valid UTF-8 is passed over, so a single bad file does
      // not spoil the search.
      if (!data || !text::valid_utf8(*data)) continue;
      if (text::lower(*data).find(needle) == std::string::npos) continue;
      // Keeps the beginning of the note, not the place of the match, and goes on past the limit so
      // that the count is complete.
      hits.emplace_back(name, text::truncate(*data, 500));
    }
    if (hits.empty()) return kb_empty_result("No knowledge found related to '" + query + "'", "results");
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < hits.size() && static_cast<std::int64_t>(i) < limit; ++i)
      blocks.push_back(std::to_string(i + 1) + ". [" + hits[i].first + "]\n" + text::truncate(hits[i].second, 300));
    Json r = tool_success(text::join(blocks, "\n\n"));
    // Counts all hits, not the blocks shown: with 8 hits and the default limit of 5 the text has 5
    // blocks and count is 8.
    r["count"] = hits.size();
    return r;
  };
  Json result = co_await kb_offloaded(call, "Failed to search knowledge: ", std::move(body));
  co_return result;
}

platform::Task<Json> ToolDispatcher::exec_kb_list_dir(const ToolCall& call) {
  const std::string rel = text::strip(tp::text(call.params, "path"));
  const std::string kb = get_kb_dir(call);
  std::error_code ec;
  if (kb.empty() || !fs::is_directory(kb, ec)) co_return tool_failure(kKbNotConfigured);
  // Asked before the model's path is looked up, so a refused turn does not learn which folders
  // exist.
  if (auto refusal = co_await kb_reach_refusal(*this, call, kb)) co_return tool_failure(*refusal);
  auto target = kb_contained(kb, rel);
  if (!target) co_return tool_failure("Path exceeds knowledge base scope");
  if (!fs::is_directory(*target, ec)) co_return tool_failure("Directory not found: " + rel);
  const fs::path dir = *target;
  // The listing builds on the resolved folder, so the root has to be resolved as well; otherwise
  // kb_relative would compare two spellings of one place. A value is expected because the same
  // root has just passed kb_contained.
  const fs::path root = *kb_contained(kb, "");
  auto body = [dir, root, rel] {
    Json entries = Json::array();
    std::vector<std::string> lines;
    for (const auto& name : kb_sorted_names(dir)) {
      if (kb_hidden(name)) continue;
      const fs::path p = dir / name;
      std::error_code e2;
      // Has to come before the two tests below, because both follow links and would report the
      // target's kind.
      if (kb_is_link(p)) {
        // Listed as a link, never followed: it may lead out of the folder.
        Json e = Json::object();
        e["name"] = name;
        e["type"] = "link";
        e["path"] = kb_relative(p, root);
        lines.push_back("🔗 " + name + " (link)");
        entries.push_back(std::move(e));
      } else if (fs::is_directory(p, e2)) {
        // Counts files at any depth. Folders that may not be read are skipped, and any other error
        // ends the count with the number reached so far.
        std::int64_t count = 0;
        for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, e2);
             !e2 && it != fs::recursive_directory_iterator(); it.increment(e2)) {
          std::error_code e3;
          // Only the file's own name decides whether it is hidden; the folders above it are not
          // looked at.
          if (!it->is_directory(e3) && !kb_hidden(it->path().filename().string())) ++count;
        }
        Json e = Json::object();
        e["name"] = name;
        e["type"] = "dir";
        e["file_count"] = count;
        e["path"] = kb_relative(p, root);
        lines.push_back("📁 " + name + "/ (" + std::to_string(count) + " files)");
        entries.push_back(std::move(e));
      } else if (fs::is_regular_file(p, e2)) {
        const std::string ext = kb_ext(p);
        const std::string size = kb_size_text(kb_file_size(p));
        Json e = Json::object();
        e["name"] = name;
        e["type"] = "file";
        e["size"] = size;
        e["path"] = kb_relative(p, root);
        std::string summary;
        if (kb_in(kKbSummaryExtensions, ext)) {
          // The summary is an extra: when the reader cannot open a document, the file is still
          // listed with its name and size.
          try {
            auto meta = docs::get_doc_meta(p.string());
            e["doc_type"] = meta.doc_type;
            e["doc_summary"] = meta.summary;
            summary = meta.summary;
          } catch (const std::exception& e) {
            kb_log()->debug("No summary of {}: {}", p.string(), e.what());
          }
        }
        std::string line = kb_list_icon(ext) + " " + name + " (" + size + ")";
        if (!summary.empty()) line += " — " + summary;
        lines.push_back(std::move(line));
        entries.push_back(std::move(e));
      }
    }
    Json r = tool_success(lines.empty() ? std::string("(Empty directory)") : text::join(lines, "\n"));
    r["entries"] = std::move(entries);
    r["path"] = rel;
    return r;
  };
  Json result = co_await kb_offloaded(call, "Failed to list directory: ", std::move(body));
  co_return result;
}

platform::Task<Json> ToolDispatcher::exec_kb_file_structure(const ToolCall& call) {
  const std::string kb = get_kb_dir(call);
  std::error_code ec;
  if (kb.empty() || !fs::is_directory(kb, ec)) co_return tool_failure(kKbNotConfigured);
  if (auto refusal = co_await kb_reach_refusal(*this, call, kb)) co_return tool_failure(*refusal);
  Json params = call.params;
  // A copy, so the body on the worker has a builder of its own to call.
  auto tree = dir_tree;
  auto body = [kb, params, tree] {
    const std::int64_t depth = tp::whole_number(params, "max_depth", 3);
    // Thrown so that kb_offloaded answers with its usual prefix and this text, in place of a call
    // through an empty function.
    if (!tree) throw std::runtime_error("no directory tree builder in this process");
    auto lines = tree(kb, static_cast<int>(depth), 100);
    return tool_success(lines.empty() ? std::string("(Empty directory)") : text::join(lines, "\n"));
  };
  Json result = co_await kb_offloaded(call, "Failed to get directory tree: ", std::move(body));
  co_return result;
}

platform::Task<Json> ToolDispatcher::exec_kb_read_file(const ToolCall& call) {
  const std::string kb = get_kb_dir(call);
  if (kb.empty()) co_return tool_failure(kKbNotConfigured);
  if (auto refusal = co_await kb_reach_refusal(*this, call, kb)) co_return tool_failure(*refusal);
  const std::string rel = text::strip(tp::text(call.params, "path"));
  if (rel.empty()) co_return tool_failure("Missing path parameter");
  auto target = kb_contained(kb, rel);
  if (!target) co_return tool_failure("Path exceeds knowledge base scope");
  std::error_code ec;
  // Also refuses folders, since only a regular file passes.
  if (!fs::is_regular_file(*target, ec)) co_return tool_failure("File not found: " + rel);
  const fs::path file = *target;
  // Taken from the resolved target: a link "notes.txt" that leads to "plan.pdf" in the same folder
  // is read as a document.
  const std::string ext = kb_ext(file);
  const bool is_doc = kb_in(kKbDocExtensions, ext);
  const std::uintmax_t cap = is_doc ? kKbDocSizeLimit : kKbTextSizeLimit;
  const std::uintmax_t size = kb_file_size(file);
  if (size > cap)
    co_return tool_failure("File too large (" + std::to_string(size / 1024) + "KB), max supported " +
                           std::to_string(cap / 1024) + "KB");
  Json params = call.params;
  auto body = [file, ext, is_doc, rel, params] {
    // Judged on the resolved file, so another name for a secret does not help, while the refusal
    // repeats only the path the model gave.
    if (is_service_secret(file)) return tool_failure(secret_file_refusal_text(rel));
    const std::int64_t offset = tp::whole_number(params, "offset", 0);
    const std::int64_t limit = tp::whole_number(params, "limit", 0);
    // Offsets count from 1, and 0 or less means the beginning. start serves the range shown in the
    // result.
    const std::int64_t start = offset < 1 ? 1 : offset;
    if (is_doc || ext == ".csv") {
      auto doc = docs::extract_text(file.string(), offset, limit, static_cast<std::int64_t>(kKbReadChars));
      std::string unit = "rows";
      if (doc.doc_type == "word") unit = "paragraphs";
      else if (doc.doc_type == "ppt") unit = "slides";
      else if (doc.doc_type == "pdf") unit = "pages";
      // With offset 11, limit 10 and 15 units, end is the smaller of 20 and 15, and the range
      // reads "11-15". Without a limit n is the total, so end becomes the last unit.
      const std::int64_t n = limit > 0 ? limit : doc.total_units;
      const std::int64_t end = std::min(start + n - 1, doc.total_units);
      Json r = tool_success(doc.content);
      r["path"] = rel;
      r["doc_type"] = doc.doc_type;
      r["total_lines"] = doc.total_units;
      r["showing_lines"] = std::to_string(start) + "-" + std::to_string(end);
      r["unit_name"] = unit;
      return r;
    }
    auto data = platform::fs::read_file(file);
    if (!data) throw std::runtime_error("cannot read " + rel);
    auto lines = kb_lines(text::sanitize_utf8(*data));
    const auto total = static_cast<std::int64_t>(lines.size());
    std::size_t first = offset > 0 ? static_cast<std::size_t>(offset - 1) : 0;
    first = std::min(first, lines.size());
    std::size_t last = lines.size();
    if (limit > 0) last = std::min(last, first + static_cast<std::size_t>(limit));
    std::string out;
    for (std::size_t i = first; i < last; ++i) out += lines[i];
    // Cuts by characters, possibly within a line; the note names the total number of lines so that
    // the model can ask for the rest by offset.
    if (text::length(out) > kKbReadChars)
      out = text::truncate(out, kKbReadChars) + "\n... [File truncated, total " + std::to_string(total) + " lines]";
    const std::int64_t shown = static_cast<std::int64_t>(last - first);
    const std::int64_t end = limit > 0 ? std::min(start + shown - 1, total) : total;
    Json r = tool_success(std::move(out));
    r["path"] = rel;
    r["total_lines"] = total;
    r["showing_lines"] = std::to_string(start) + "-" + std::to_string(end);
    return r;
  };
  Json result = co_await kb_offloaded(call, "Failed to read file: ", std::move(body));
  co_return result;
}

platform::Task<Json> ToolDispatcher::exec_kb_glob_files(const ToolCall& call) {
  const std::string pattern = text::strip(tp::text(call.params, "pattern"));
  const std::string kb = get_kb_dir(call);
  std::error_code ec;
  if (kb.empty() || !fs::is_directory(kb, ec)) co_return tool_failure(kKbNotConfigured);
  if (auto refusal = co_await kb_reach_refusal(*this, call, kb)) co_return tool_failure(*refusal);
  if (pattern.empty()) co_return tool_failure("Missing pattern parameter");
  auto body = [kb, pattern] {
    const fs::path root = *kb_contained(kb, "");
    // Compared as code points, so "?" stands for one whole character even where UTF-8 needs
    // several bytes. Pattern and name are both lower-cased, which makes the match ignore case.
    const std::u32string pat = text::to_u32(text::lower(pattern));
    Json matches = Json::array();
    bool stop = false;
    kb_walk(
        root,
        [&](const fs::path& p) {
          // Only the file name is matched, not its folders, so a pattern with "/" in it finds
          // nothing.
          if (kb_wildcard(pat, 0, text::to_u32(text::lower(p.filename().string())), 0)) {
            Json m = Json::object();
            m["name"] = p.filename().string();
            m["path"] = kb_relative(p, root);
            // A link has no size of its own; its target's is not shown.
            if (kb_is_link(p)) {
              m["type"] = "link";
            } else {
              m["size"] = kb_size_text(kb_file_size(p));
            }
            matches.push_back(std::move(m));
          }
          return matches.size() < 30;  // only the first 30 are kept
        },
        stop);
    if (matches.empty()) return kb_empty_result("No files matching '" + pattern + "' found", "matches");
    // Because the walk stops at 30, "Found 30" can mean that there are more.
    std::string out = "Found " + std::to_string(matches.size()) + " matching files:";
    for (const auto& m : matches)
      out += "\n  " + m["path"].get<std::string>() + " (" +
             (m.contains("size") ? m["size"].get<std::string>() : std::string("link")) + ")";
    Json r = tool_success(std::move(out));
    r["matches"] = std::move(matches);
    return r;
  };
  Json result = co_await kb_offloaded(call, "Failed to search files: ", std::move(body));
  co_return result;
}

platform::Task<Json> ToolDispatcher::exec_kb_glob_content(const ToolCall& call) {
  const std::string keyword = text::strip(tp::text(call.params, "keyword"));
  const std::string kb = get_kb_dir(call);
  std::error_code ec;
  if (kb.empty() || !fs::is_directory(kb, ec)) co_return tool_failure(kKbNotConfigured);
  if (auto refusal = co_await kb_reach_refusal(*this, call, kb)) co_return tool_failure(*refusal);
  if (keyword.empty()) co_return tool_failure("Missing keyword parameter");
  Json params = call.params;
  auto body = [kb, keyword, params] {
    // Limits the number of files, not of lines. It is tested after a file has been added, so even
    // 0 gives one file if there is a match.
    const std::int64_t max_results = tp::whole_number(params, "max_results", 10);
    const fs::path root = *kb_contained(kb, "");
    const std::string needle = text::lower(keyword);
    Json results = Json::array();
    const SecretFiles secrets;
    bool stop = false;
    kb_walk(
        root,
        [&](const fs::path& p) {
          const std::string ext = kb_ext(p);
          const bool is_text = kb_in(kKbTextExtensions, ext), is_doc = kb_in(kKbDocExtensions, ext);
          // Returning true in this visitor means "go on with the next file"; only the last return
          // can end the walk.
          if (!is_text && !is_doc) return true;
          // A link inside the folder must not lead the search to files outside it.
          if (!platform::fs::is_within(root, p) || secrets.contains(p)) return true;
          Json matches = Json::array();
          std::int64_t total = 0;
          if (is_text) {
            auto data = platform::fs::read_file(p);
            if (!data) return true;
            std::int64_t no = 0;
            for (auto& line : kb_lines(text::sanitize_utf8(*data))) {
              ++no;
              if (text::lower(line).find(needle) == std::string::npos) continue;
              // total counts each matching line of a text file, while matches keeps the first
              // five. For documents below, total is just the number of places the reader returned.
              ++total;
              if (matches.size() < 5) matches.push_back(Json::array({no, text::truncate(text::strip(line), 200)}));
            }
          } else {
            try {
              for (const auto& m : docs::search_in_doc(p.string(), keyword, 5)) {
                ++total;
                matches.push_back(Json::array({m.line_number, m.context}));
              }
            } catch (const std::exception& e) {
              kb_log()->debug("Document search skipped {}: {}", p.string(), e.what());
              // A document that cannot be read is left out, and the search continues with the next
              // file.
              return true;
            }
          }
          if (total == 0) return true;
          Json r = Json::object();
          r["path"] = kb_relative(p, root);
          // ".pdf" becomes "pdf", the form kb_result_icon expects; text files share the one type
          // "text", whatever their extension.
          r["doc_type"] = is_text ? std::string("text") : ext.substr(1);
          r["matches"] = std::move(matches);
          r["total_matches"] = total;
          results.push_back(std::move(r));
          return static_cast<std::int64_t>(results.size()) < max_results;
        },
        stop);
    if (results.empty()) return kb_empty_result("No files containing '" + keyword + "' found", "results");
    std::vector<std::string> lines = {"Found " + std::to_string(results.size()) + " files containing '" + keyword +
                                      "':"};
    for (const auto& r : results) {
      lines.emplace_back();
      lines.push_back(kb_result_icon(r["doc_type"].get<std::string>()) + " " + r["path"].get<std::string>() + " (" +
                      std::to_string(r["total_matches"].get<std::int64_t>()) + " matches)");
      std::size_t shown = 0;
      for (const auto& m : r["matches"]) {
        // The text for the model shows three of the up to five kept matches per file; the results
        // list holds them all.
        if (shown++ == 3) break;
        lines.push_back("  L" + std::to_string(m[0].get<std::int64_t>()) + ": " +
                        text::truncate(m[1].get<std::string>(), 150));
      }
    }
    Json out = tool_success(text::join(lines, "\n"));
    out["results"] = std::move(results);
    return out;
  };
  Json result = co_await kb_offloaded(call, "Failed to search content: ", std::move(body));
  co_return result;
}

platform::Task<Json> ToolDispatcher::exec_kb_doc_structure(const ToolCall& call) {
  const std::string rel = text::strip(tp::text(call.params, "path"));
  const std::string kb = get_kb_dir(call);
  if (kb.empty()) co_return tool_failure(kKbNotConfigured);
  if (auto refusal = co_await kb_reach_refusal(*this, call, kb)) co_return tool_failure(*refusal);
  if (rel.empty()) co_return tool_failure("Missing path parameter");
  auto target = kb_contained(kb, rel);
  if (!target) co_return tool_failure("Path exceeds knowledge base scope");
  std::error_code ec;
  if (!fs::is_regular_file(*target, ec)) co_return tool_failure("File not found: " + rel);
  const fs::path file = *target;
  Json params = call.params;
  auto body = [file, rel, params] {
    // Tested in the body, before the document reader opens the file.
    if (is_service_secret(file)) return tool_failure(secret_file_refusal_text(rel));
    const std::int64_t depth = tp::whole_number(params, "max_depth", 3);
    auto doc = docs::extract_structure(file.string(), static_cast<int>(depth), 100);
    // An empty type from the reader is named "unknown", so the result has a doc_type and the label
    // falls back to a plain file.
    const std::string type = doc.doc_type.empty() ? std::string("unknown") : doc.doc_type;
    std::vector<std::string> lines = {kb_doc_label(type) + ": " + file.filename().string()};
    if (!doc.title.empty()) lines.push_back("Title: " + doc.title);
    Json stats = Json::object();
    // The figures go out twice, as "k=v" pairs in the text and as an object in the result; without
    // figures the line is left out and the object stays empty.
    if (!doc.stats.empty()) {
      std::vector<std::string> pairs;
      for (const auto& [k, v] : doc.stats) {
        pairs.push_back(k + "=" + std::to_string(v));
        stats[k] = v;
      }
      lines.push_back("Stats: " + text::join(pairs, ", "));
    }
    lines.emplace_back();
    for (const auto& l : doc.outline) lines.push_back(l);
    Json r = tool_success(text::join(lines, "\n"));
    r["path"] = rel;
    r["doc_type"] = type;
    r["title"] = doc.title;
    r["outline"] = doc.outline;
    r["stats"] = std::move(stats);
    return r;
  };
  Json result = co_await kb_offloaded(call, "Failed to extract document structure: ", std::move(body));
  co_return result;
}

}  // namespace corvane::tools
