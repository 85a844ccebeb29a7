#include "tools/executor/sandbox_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <initializer_list>
#include <optional>
#include <system_error>

#include "platform/fs.hpp"

namespace corvane::tools {

namespace {

namespace fs = std::filesystem;

// Host folders the sandbox sees, read-only: programs, libraries and the
// system's settings. Homes, /root, /var, /run, /opt, /srv and /mnt stay out,
// and with them the host's sockets and the data and settings of its services.
constexpr const char* kSystemFolders[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc"};
// Settings folders whose private files are covered.
constexpr const char* kSettingsFolders[] = {"/etc", "/usr/local/etc"};
// Of /sys only what tells programs how many processors there are; the rest
// holds the kernel's debugging and firmware views.
constexpr const char* kProcessorInfo = "/sys/devices/system/cpu";

void add(std::vector<std::string>& w, std::initializer_list<std::string> args) { w.insert(w.end(), args); }

// Settings only their owner or group may read (password hashes, host keys,
// private certificates, database and network credentials) are covered: a
// command runs as the service's user, who may be root and own them.
void cover_private_settings(std::vector<std::string>& w, const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    if ((st.permissions() & fs::perms::others_read) != fs::perms::none) continue;
    const std::string path = it->path().string();
    if (fs::is_directory(st)) {
      add(w, {"--tmpfs", path});
      it.disable_recursion_pending();
    } else {
      // A device node on a mount without devices: opening it is refused.
      add(w, {"--ro-bind", "/dev/null", path});
    }
  }
}

// Where the resolver file goes: /etc/resolv.conf, or where it points when it
// is a link (into /run, which is fresh inside).
std::string resolver_path() {
  const fs::path resolv = "/etc/resolv.conf";
  std::error_code ec;
  if (!fs::is_symlink(resolv, ec)) return resolv.string();
  const fs::path target = fs::read_symlink(resolv, ec);
  if (ec || target.empty()) return resolv.string();
  return (target.is_absolute() ? target : resolv.parent_path() / target).lexically_normal().string();
}

bool usable_folder(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && p.is_absolute() && p != p.root_path() && fs::is_directory(p, ec);
}

// The components of `inner` below `root`; nothing when it is not inside.
std::optional<std::vector<fs::path>> below(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;
    if (i == inner.end() || *r != *i) return std::nullopt;
  }
  std::vector<fs::path> rest;
  for (; i != inner.end(); ++i)
    if (!i->empty()) rest.push_back(*i);
  return rest;
}

}  // namespace

bool light_sandbox_shows(const LightSandboxLayout& layout, const fs::path& real, bool write) {
  if (real.empty() || !real.is_absolute()) return false;
  const fs::path path = real.lexically_normal();
  if (!layout.work_dir.empty()) {
    std::error_code ec;
    fs::path work = fs::weakly_canonical(layout.work_dir, ec);
    if (ec) work = layout.work_dir.lexically_normal();
    const bool holds_home = !layout.home.empty() && platform::fs::is_within(work, layout.home);
    if (work != work.root_path() && !holds_home && below(work, path)) return !write || !layout.work_read_only;
  }
  if (write) return false;
  for (const auto& file : layout.read_only)
    if (file.fd >= 0 && file.at.lexically_normal() == path) return true;
  if (below(kProcessorInfo, path)) return true;
  std::error_code ec;
  for (const char* name : kSystemFolders) {
    const fs::path host = fs::path("/") / name;
    if (fs::is_symlink(host, ec) || !fs::is_directory(host, ec)) continue;
    if (!below(host, path)) continue;
    if (!layout.home.empty() && below(layout.home, path)) return false;
    // Inside a settings folder, each entry down to the file must be one
    // others may read: the rest are covered.
    for (const char* folder : kSettingsFolders) {
      auto rest = below(folder, path);
      if (!rest) continue;
      fs::path at(folder);
      for (const auto& part : *rest) {
        at /= part;
        const fs::file_status st = fs::symlink_status(at, ec);
        if (ec || fs::is_symlink(st) || (st.permissions() & fs::perms::others_read) == fs::perms::none) return false;
      }
    }
    return true;
  }
  return false;
}

bool shown_alone_read_only(const fs::path& real) {
  if (real.empty()) return false;
  struct statx sx {};
  if (::statx(AT_FDCWD, real.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return false;
  if (!S_ISREG(sx.stx_mode)) return false;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
    return false;
  struct statvfs vfs {};
  return ::statvfs(real.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

std::vector<std::string> light_sandbox_args(const LightSandboxLayout& layout) {
  const fs::path& home = layout.home;
  const bool has_home = !home.empty() && home.is_absolute() && home != home.root_path();
  for (const fs::path& work : {layout.work_dir, layout.work_real}) {
    if (work.empty()) continue;
    if (work == work.root_path() || (has_home && platform::fs::is_within(work, home)))
      throw SandboxLayoutRefused("the work folder " + layout.work_dir.string() +
                                 " holds the service's own files; a sandboxed run needs a folder of its own");
  }

  std::vector<std::string> w{layout.tool};
  std::error_code ec;
  for (const char* name : kSystemFolders) {
    const fs::path host = fs::path("/") / name;
    if (fs::is_symlink(host, ec)) {
      const fs::path target = fs::read_symlink(host, ec);
      if (!ec) add(w, {"--symlink", target.string(), host.string()});
    } else if (fs::is_directory(host, ec)) {
      add(w, {"--ro-bind", host.string(), host.string()});
    }
  }
  for (const char* folder : kSettingsFolders)
    if (fs::is_directory(folder, ec) && !fs::is_symlink(folder, ec)) cover_private_settings(w, folder);
  if (fs::is_directory(kProcessorInfo, ec)) add(w, {"--ro-bind", kProcessorInfo, kProcessorInfo});
  add(w, {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs", "/var", "--symlink",
          "../run", "/var/run", "--dir", "/var/tmp"});
  // The service's home, its configuration folder included, is an empty
  // folder: programs that keep caches there still work.
  if (has_home) add(w, {"--tmpfs", home.string()});
  if (usable_folder(layout.companion_dir) && !(has_home && platform::fs::is_within(layout.companion_dir, home)))
    add(w, {"--ro-bind", layout.companion_dir.string(), layout.companion_dir.string()});
  if (!layout.work_dir.empty()) {
    if (layout.work_fd >= 0) {
      add(w, {layout.work_read_only ? "--ro-bind-fd" : "--bind-fd", std::to_string(layout.work_fd),
              layout.work_dir.string()});
    } else {
      add(w, {layout.work_read_only ? "--ro-bind" : "--bind", layout.work_dir.string(), layout.work_dir.string()});
    }
  }
  // Handed files, after the fresh folders they may lie in; never a mount
  // point made inside the host's work folder or a folder shown read-only.
  for (const auto& file : layout.read_only) {
    if (file.fd < 0 || !file.at.is_absolute()) continue;
    const fs::path at = file.at.lexically_normal();
    bool shown = below(kProcessorInfo, at).has_value();
    for (const char* name : kSystemFolders) shown = shown || below(fs::path("/") / name, at);
    if (!layout.work_dir.empty()) shown = shown || below(layout.work_dir.lexically_normal(), at);
    if (!shown) add(w, {"--ro-bind-fd", std::to_string(file.fd), at.string()});
  }
  // Without a network: a namespace holding only its own loopback. With one:
  // the launcher's namespace, and slirp's resolver instead of the host's
  // (which may listen on the host's loopback).
  if (layout.launcher_network) {
    add(w, {"--ro-bind-data", "5", resolver_path()});
  } else {
    w.push_back("--unshare-net");
  }
  // bubblewrap started by root keeps every capability for the command, which
  // could then remount the read-only host writable or leave its namespaces.
  add(w, {"--cap-drop", "ALL", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent",
          "--new-session"});
  // Variables naming places and sockets the sandbox does not have.
  add(w, {"--setenv", "TMPDIR", "/tmp", "--unsetenv", "TMP", "--unsetenv", "TEMP", "--unsetenv", "XDG_RUNTIME_DIR",
          "--unsetenv", "DBUS_SESSION_BUS_ADDRESS"});
  add(w, {"--chdir", layout.work_dir.empty() ? std::string("/") : layout.work_dir.string(), "--"});
  return w;
}

}  // namespace corvane::tools
