#pragma once
// This machine's processes as /proc lists them: id, parent, real user and the
// command line as its NUL-separated arguments. A process that rewrote its
// title (Chromium's helper processes do) shows one argument holding blanks,
// so an exact argument test never matches such a line by accident.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop {

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  long uid = -1;  // real user id; -1 when unreadable
  std::vector<std::string> args;
};

// "a\0b c\0\0" -> {"a", "b c", ""}: one argument per NUL-terminated piece
// (a last piece without its NUL counts too).
std::vector<std::string> split_cmdline(std::string_view raw);
// The arguments of one process; empty when it is gone or unreadable.
std::vector<std::string> read_process_args(int pid, const std::filesystem::path& proc_root = "/proc");
// Every process that could be read, in /proc order.
std::vector<ProcessEntry> list_processes(const std::filesystem::path& proc_root = "/proc");

// When the process started, in clock ticks after boot (field 22 of
// /proc/<pid>/stat). With the id it names one process: an id that was freed and
// given to another program shows another start time. Nothing when the
// process is gone or has ended and waits to be reaped.
std::optional<unsigned long long> process_start_time(int pid, const std::filesystem::path& proc_root = "/proc");

// One listening TCP socket: its local address as text ("127.0.0.1", "::",
// "::1", "0.0.0.0") and port.
struct ListeningSocket {
  std::string address;
  int port = 0;
  bool operator==(const ListeningSocket&) const = default;
};
// Whether the address is a loopback one (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool is_loopback_address(std::string_view address);
// The TCP sockets the process holds open in the listening state, from
// /proc/net/tcp and /proc/net/tcp6 and the process's open files. Empty when
// the process is gone or its files cannot be read.
std::vector<ListeningSocket> listening_sockets(int pid, const std::filesystem::path& proc_root = "/proc");

// The value of the first argument that begins with `key` ("--user-data-dir=").
std::optional<std::string> argument_value(const std::vector<std::string>& args, std::string_view key);
// Whether an argument begins with `prefix`.
bool has_argument(const std::vector<std::string>& args, std::string_view prefix);
// Whether argv[0] names a Chromium-family browser (chrome, chromium, msedge, brave).
bool is_chromium_family(const std::vector<std::string>& args);

// The leftover browsers of one user-data folder that may be ended before a new
// browser is launched on it: processes of user `uid` (never `own_pid`) that
// are Chromium-family programs started with exactly "--user-data-dir=<folder>"
// (the folder as given or its real path), without a remote-debugging port,
// and not started by such a browser with a port (those stay: they can be
// attached, and their helpers belong to them).
std::vector<int> stale_browser_processes(const std::vector<ProcessEntry>& processes, const std::string& folder,
                                         long uid, int own_pid);

}  // namespace corvane::desktop
