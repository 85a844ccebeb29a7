/*
 * Starts a browser on a URL and reads the screen size. Opening a page runs down a chain: the
 * Termux opener, then a browser found on the machine, then the system's default opener, moving on
 * whenever a start fails. Lookups and starts in that chain go through OpenerPlatform, so another
 * implementation can stand in for the real machine. SystemOpener is the real one; its spawn
 * detaches the program by forking twice and reports whether it was actually executed.
 */
#include "app/platform_open.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace corvane::app {
namespace {

namespace text = platform::text;

// A browser is a user program, but it has no business with our keys.
bool secret_variable(std::string_view name) {
  std::string upper = text::ascii_upper(name);
  // Matches anywhere in the upper-cased name: `my_api_key` is withheld, and so is a harmless
  // `KEYBOARD_LAYOUT`.
  for (const char* part : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return false;
}

class SystemOpener final : public OpenerPlatform {
 public:
  std::string os() const override {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
  }

  std::optional<std::string> getenv(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  std::optional<std::filesystem::path> which(const std::string& name) const override {
    return platform::find_executable(name);
  }

  bool is_file(const std::filesystem::path& path) const override {
    // The error_code overload makes an unreadable path count as "not a file" instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  }

  std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t max_bytes) const override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string buf(max_bytes, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(max_bytes));
    // Cuts the buffer to what was read; an empty file gives an empty string, while nullopt means
    // it could not be opened.
    buf.resize(static_cast<std::size_t>(in.gcount()));
    return buf;
  }

  // True means the program was executed, not that it went on to succeed. The call blocks only
  // until that is known.
  bool spawn(const std::vector<std::string>& argv, bool new_session) override {
    if (argv.empty()) return false;
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    // These pointers borrow from `argv`, which must stay unchanged until the fork.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!secret_variable(entry.substr(0, entry.find('=')))) env_store.emplace_back(entry);
    }
    // Pointers are taken only once `env_store` is complete; growing it later could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = argv[0];
    // execve does not search PATH, so a bare name is resolved here. The program still sees the
    // name as given in its argv[0].
    if (program.find('/') == std::string::npos) {
      auto found = platform::find_executable(program);
      if (!found) return false;
      program = found->string();
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
      if (devnull >= 0) ::close(devnull);
      return false;
    }

    pid_t child = ::fork();
    if (child < 0) {
      ::close(status_pipe[0]);
      ::close(status_pipe[1]);
      if (devnull >= 0) ::close(devnull);
      return false;
    }
    if (child == 0) {
      // Intermediate child: a second fork leaves no zombie behind for us to reap.
      if (new_session) ::setsid();
      pid_t grandchild = ::fork();
      // Exits at once, so the parent's waitpid is short and the orphaned grandchild is reaped by
      // the system. Status 1 reports that the second fork failed.
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      // The program (a file manager, a browser) outlives the service: it
      // must hold none of its sockets, files or the data folder's lock.
      platform::close_on_exec_from(3);
      ::execve(program.c_str(), args.data(), envp.data());
      int err = errno;
      ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    ::close(status_pipe[1]);
    if (devnull >= 0) ::close(devnull);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes on a successful exec; a written errno means it failed.
    int exec_errno = 0;
    ssize_t n;
    // End of file can arrive only because the parent closed its own write end above; with that end
    // open, this read would block forever after a successful exec.
    do {
      n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    // For a missing program the grandchild writes ENOENT, so n is sizeof(int) and the result is
    // false; a successful exec writes nothing and n is 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
  }

  void open_default(const std::string& url) override {
    if (os() == "macos") {
      spawn({"open", url}, false);
      return;
    }
    // Without xdg-open nothing happens, and the caller is not told.
    if (auto opener = which("xdg-open")) spawn({opener->string(), url}, false);
  }
};

// True when a "chromium" hit is the Snap wrapper script (skipped: it cannot be
// driven like a real browser file). A file that is not text is a real browser.
bool is_snap_wrapper(const OpenerPlatform& p, const std::filesystem::path& path) {
  constexpr std::size_t kHead = 4096;
  auto head = p.read_head(path, kHead);
  if (!head) return false;
  std::string prefix = *head;
  // Only a full read can have split a character. If the last byte is 0xC3, the lead of a two-byte
  // character, `need` is 2 and `continuation` 0, so the byte is dropped. With its second byte
  // present, 2 > 2 fails and the text stays whole.
  if (prefix.size() == kHead) {
    // Drop a multi-byte character cut off by the read.
    std::size_t i = prefix.size(), continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(prefix[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++continuation;
    }
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(prefix[i - 1]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > continuation + 1) prefix.resize(i - 1);
    }
  }
  // The trimming above matters here: a split character would make a text script look like a
  // binary, and the wrapper would be accepted.
  if (!text::valid_utf8(prefix)) return false;
  return text::lower(text::truncate(prefix, 1024)).find("snap") != std::string::npos;
}

}  // namespace

OpenerPlatform& system_opener() {
  // No owner: a stateless adapter over the operating system.
  static SystemOpener opener;
  return opener;
}

// Takes the first hit in the operating system's list, then lets CHROME_PATH and BROWSER_PATH
// override it, in that order. With firefox on the PATH and CHROME_PATH naming an existing file,
// the latter is returned; a path that is not a regular file is ignored.
std::optional<std::filesystem::path> find_browser(const OpenerPlatform& p) {
  std::optional<std::filesystem::path> found;
  std::string os = p.os();
  if (os == "windows") {
    struct Candidate {
      const char* var;
      const char* fallback;
      const char* tail;
    };
    const Candidate candidates[] = {
        {"PROGRAMFILES", "C:\\Program Files", "Google\\Chrome\\Application\\chrome.exe"},
        {"PROGRAMFILES(X86)", "C:\\Program Files (x86)", "Google\\Chrome\\Application\\chrome.exe"},
        {"LOCALAPPDATA", "", "Google\\Chrome\\Application\\chrome.exe"},
        {"PROGRAMFILES", "C:\\Program Files", "Microsoft\\Edge\\Application\\msedge.exe"},
    };
    for (const auto& c : candidates) {
      std::string folder = p.getenv(c.var).value_or(c.fallback);
      std::string file = folder.empty() ? c.tail : folder + "\\" + c.tail;
      if (p.is_file(file)) {
        found = file;
        break;
      }
    }
  } else if (os == "macos") {
    for (const char* file : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                             "/Applications/Chromium.app/Contents/MacOS/Chromium",
                             "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}) {
      if (p.is_file(file)) {
        found = file;
        break;
      }
    }
  } else {
    for (const char* name : {"corvane-browser", "firefox", "google-chrome", "google-chrome-stable", "chromium",
                             "epiphany", "microsoft-edge"}) {
      auto hit = p.which(name);
      if (!hit) continue;
      // Skips only this hit; the names after it are still tried.
      if (std::string_view(name) == "chromium" && is_snap_wrapper(p, *hit)) continue;
      found = hit;
      break;
    }
  }
  for (const char* var : {"CHROME_PATH", "BROWSER_PATH"}) {
    auto v = p.getenv(var);
    if (!v) continue;
    std::string path = text::strip(*v);
    if (!path.empty() && p.is_file(path)) return std::filesystem::path(path);
  }
  return found;
}

void open_browser_kiosk(const std::string& url, OpenerPlatform& p) {
  try {
    if (auto termux = p.which("termux-open-url")) {
      // A failed start falls through to the next way of opening the page; a successful one ends
      // the chain, so the page is not opened twice.
      if (p.spawn({termux->string(), url}, /*new_session=*/true)) return;
    }
    if (auto browser = find_browser(p)) {
      bool started = p.os() == "macos" ? p.spawn({"open", "-a", "Google Chrome", url}, false)
                                       : p.spawn({browser->string(), url}, false);
      if (started) return;
    }
    p.open_default(url);
  } catch (...) {
    // Opening a page is a convenience; start-up never fails for it.
  }
}

std::pair<int, int> get_screen_resolution() { return get_screen_resolution(platform::system_command_runner()); }

std::pair<int, int> get_screen_resolution(platform::CommandRunner& runner) {
  try {
    platform::ProcessOptions opts;
    opts.argv = {"xdpyinfo"};
    opts.inherit_env = true;
    opts.timeout = std::chrono::seconds(5);
    auto r = runner.run_sync(opts);
    if (r.ok()) {
      static const platform::Regex dims(R"(^(\d+)x(\d+)$)");
      for (const auto& line : text::split_lines(text::sanitize_utf8(r.out))) {
        if (line.find("dimensions:") == std::string::npos) continue;
        for (const auto& token : text::split_whitespace(line)) {
          // In "dimensions: 2560x1440 pixels (677x381 millimeters)" the token "2560x1440" matches
          // and gives {2560, 1440}. The anchors reject "(677x381", which is a physical size. A
          // number too large for int throws and ends in the default below.
          if (auto m = dims.match(token)) return {std::stoi(m->str(1)), std::stoi(m->str(2))};
        }
        break;
      }
    }
  } catch (...) {
    // Unreadable screen size: the caller falls back to its default geometry.
  }
  // Also reached when xdpyinfo fails or prints no usable line; callers cannot tell this from a
  // real 1920x1080 screen.
  return {1920, 1080};
}

}  // namespace corvane::app
