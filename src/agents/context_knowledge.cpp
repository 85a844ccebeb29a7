// The knowledge section of the context block: a listing of the knowledge
// folder's root and a shallow tree, so the model knows what to read with the
// knowledge tools.
#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "agents/context_builder.hpp"
#include "platform/logger.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::agents {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

auto context_knowledge_log() { return platform::get_logger("corvane.context_builder"); }

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Symbolic links are shown as links and never followed: what they point to
// may lie outside the knowledge folder.
bool knowledge_link(const fs::path& p) {
  // symlink_status looks at the link itself, not its target. With the error code it does not
  // throw; a path that cannot be examined counts as no link.
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Names in a folder, sorted. Throws filesystem_error on failure.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting makes the listing the same from one build to
  // the next.
  std::sort(names.begin(), names.end());
  return names;
}

// Files whose names do not begin with "." in the whole subtree; hidden
// folders are entered, linked folders are not.
std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  // An error while opening or advancing ends the loop and the count so far is returned. The entry
  // checks use their own error code, so one odd entry does not stop the walk.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    const fs::path p = it->path();
    if (fs::is_directory(p, ec2)) {
      // is_directory follows links, so a linked folder gets this far and must be stopped here;
      // otherwise a link to a parent folder would send the recursion in circles.
      if (!fs::is_symlink(p, ec2)) n += count_files(p);
    } else if (!hidden(p.filename().string())) {
      ++n;
    }
  }
  return n;
}

// One walk over a tree. `count` is shared by all levels of the recursion, so `max_items` limits
// the whole tree and not each folder; `lines` belongs to the caller and must outlive the walk.
struct TreeWalk {
  std::vector<std::string>& lines;
  int max_depth;
  int max_items;
  int count = 0;

  void visit(const fs::path& dir, const std::string& prefix, int depth) {
    // Depth starts at 0 for the root's own entries, so a maximum of 2 shows three levels. The
    // count is compared with ">", so with a limit of 50 the 51st entry is still listed before the
    // walk stops.
    if (depth > max_depth || count > max_items) return;
    std::vector<std::string> names;
    try {
      names = sorted_names(dir);
    } catch (const fs::filesystem_error& e) {
      // A folder that may not be read keeps its own line but shows no children. Other failures
      // travel up to the caller of the tree.
      if (e.code() == std::errc::permission_denied) return;
      throw;
    }
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    for (const auto& name : names) {
      if (hidden(name)) continue;
      std::error_code ec;
      // Must come before the folder test, which would follow the link and lead the walk outside
      // the knowledge folder.
      if (knowledge_link(dir / name)) {
        files.push_back(name + " (link)");
      } else if (fs::is_directory(dir / name, ec)) {
        dirs.push_back(name);
      } else if (fs::is_regular_file(dir / name, ec)) {
        files.push_back(name);
      }
    }
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      // Checked again for each folder because the visit to the one before may have used up the
      // shared count.
      if (count > max_items) {
        lines.push_back(prefix + "└── ...");
        return;
      }
      // Files are listed after folders, so the last folder closes the branch only when no files
      // follow.
      bool last = i + 1 == dirs.size() && files.empty();
      lines.push_back(prefix + (last ? "└── " : "├── ") + dirs[i] + "/");
      ++count;
      // Below a folder that has later siblings the bar is carried on; below the last one blanks
      // keep the columns aligned.
      visit(dir / dirs[i], prefix + (last ? "    " : "│   "), depth + 1);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (count > max_items) {
        // The number is what remains in this folder alone: stopping at index 4 of 10 files gives
        // "6 more".
        lines.push_back(prefix + "└── ... (" + std::to_string(files.size() - i) + " more)");
        return;
      }
      lines.push_back(prefix + (i + 1 == files.size() ? "└── " : "├── ") + files[i]);
      ++count;
    }
  }
};

}  // namespace

std::vector<std::string> ContextBuilder::build_dir_tree(const fs::path& root_dir, int max_depth, int max_items) {
  std::vector<std::string> lines;
  TreeWalk walk{lines, max_depth, max_items};
  walk.visit(root_dir, "", 0);
  return lines;
}

// Takes the title from a heading on the first line, so "## Setup" gives "Setup". A first line
// without a leading "#" gives an empty title.
std::string ContextBuilder::get_file_title(const fs::path& filepath) {
  try {
    std::ifstream in(filepath, std::ios::binary);
    if (!in) return {};
    // A first line longer than this is no heading anyway.
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer ends the read early; shrinking to the bytes actually read
    // removes the zero padding.
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t end = head.find_first_of("\r\n");
    std::string line = end == std::string::npos ? head : head.substr(0, end);
    // Bytes that are not valid UTF-8, as in many binary files, must not reach the text of the
    // block.
    if (!text::valid_utf8(line)) return {};
    line = text::strip(line);
    if (!line.starts_with("#")) return {};
    return text::truncate(text::strip(text::lstrip(line, "#")), 100);
  } catch (...) {
    // An unexpected failure costs the file its title and not its place in the listing.
    return {};
  }
}

// Returns a complete <knowledge> section in each case, with a short notice when there is no folder
// or indexing fails, so the caller has no error to handle.
std::string ContextBuilder::build_knowledge(const std::optional<std::string>& request_knowledge_dir) const {
  std::optional<std::string> folder;
  // The request's folder wins over the agent's, and that over the shared one. An empty string
  // counts as unset. The first one set is final: if it does not exist, the next is not tried.
  for (const auto* candidate : {&request_knowledge_dir, &agent_knowledge_dir, &knowledge_base_dir}) {
    if (*candidate && !(*candidate)->empty()) {
      folder = **candidate;
      break;
    }
  }
  if (!folder) return "<knowledge>\n(Knowledge base not configured)\n</knowledge>";
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return "<knowledge>\n(Knowledge base directory does not exist)\n</knowledge>";
  try {
    const fs::path root(*folder);
    std::vector<std::string> lines = {
        "<knowledge>",
        "Below is the directory index of the knowledge base. To view the content of a file, use the "
        "following tools:",
        "- kb_list_dir: list the files and folders of a directory",
        "- kb_file_structure: get the full directory tree of the knowledge base",
        "- kb_read_file: read the full content of a file",
        "- kb_glob_files: search files by file name pattern",
        "- kb_glob_content: search files by a keyword in their content",
        "",
        "## Root directory files",
    };
    std::vector<std::string> dir_lines;
    std::vector<std::string> file_lines;
    // The inner try keeps a partial listing when an entry fails, for example a file deleted before
    // its size is read; the tree below is still built.
    try {
      for (const auto& name : sorted_names(root)) {
        const fs::path p = root / name;
        std::error_code ec2;
        if (knowledge_link(p)) {
          file_lines.push_back("  " + name + " (link)");
        } else if (fs::is_regular_file(p, ec2)) {
          auto size = fs::file_size(p);
          // Whole kilobytes, rounded down: 1024 bytes show as "1024B", 1536 as "1KB".
          std::string shown = size > 1024 ? std::to_string(size / 1024) + "KB" : std::to_string(size) + "B";
          std::string title = get_file_title(p);
          file_lines.push_back("  " + name + " (" + shown + ")" + (title.empty() ? "" : " — " + title));
        } else if (fs::is_directory(p, ec2) && !hidden(name)) {
          dir_lines.push_back("  " + name + "/ (" + std::to_string(count_files(p)) + " files)");
        }
      }
    } catch (const std::exception&) {
      // Keep what was listed before the failure.
    }
    if (!dir_lines.empty()) {
      lines.push_back("### Directories");
      // The names were sorted, so the cap of 20 keeps the first ones in name order; files have
      // their own cap of 30.
      for (std::size_t i = 0; i < dir_lines.size() && i < 20; ++i) lines.push_back(dir_lines[i]);
    }
    if (!file_lines.empty()) {
      lines.push_back("### Files");
      for (std::size_t i = 0; i < file_lines.size() && i < 30; ++i) lines.push_back(file_lines[i]);
    }
    lines.push_back("");
    lines.push_back("## Directory structure");
    auto tree = build_dir_tree(root, 2, 50);
    // Also reached when the folder holds nothing but hidden entries, which the tree leaves out.
    if (tree.empty()) {
      lines.push_back("  (empty directory)");
    } else {
      lines.insert(lines.end(), tree.begin(), tree.end());
    }
    lines.push_back("</knowledge>");
    return text::join(lines, "\n");
  } catch (const std::exception& e) {
    // Mostly reached by an error thrown from the tree walk; the lines gathered so far are dropped
    // for the notice.
    context_knowledge_log()->warn("Knowledge base index build failed ({}): {}", *folder, e.what());
    return "<knowledge>\n(Building the knowledge base index failed)\n</knowledge>";
  }
}

std::string compute_dir_mtime(const fs::path& dir_path) {
  static const std::set<std::string> kExtensions = {".js", ".md", ".py", ".csv", ".txt", ".html", ".json"};
  std::vector<std::string> parts;
  try {
    for (fs::recursive_directory_iterator it(dir_path), end; it != end; ++it) {
      if (!it->is_regular_file()) continue;
      // Lowercased to match the set, so "NOTES.MD" counts as ".md". Changes to files with other
      // extensions leave the signature as it is.
      std::string ext = text::ascii_lower(it->path().extension().string());
      if (!kExtensions.count(ext)) continue;
      auto mtime = fs::last_write_time(it->path());
      // The file clock's epoch differs between platforms; converting to system time gives seconds
      // since the Unix epoch.
      auto since_epoch = std::chrono::duration<double>(
          std::chrono::file_clock::to_sys(mtime).time_since_epoch());
      parts.push_back(fs::relative(it->path(), dir_path).generic_string() + ":" +
                      platform::json::float_repr(since_epoch.count()));
    }
  } catch (const std::exception&) {
    // Keep what was gathered.
  }
  // The walk's order is unspecified, so without sorting an unchanged folder could yield a
  // different signature. A missing or empty folder gives an empty string.
  std::sort(parts.begin(), parts.end());
  return text::join(parts, "|");
}

}  // namespace corvane::agents
