/*
 * Turns starting the program at login on or off by writing or deleting a systemd user unit on
 * Linux, a launch agent on macOS or a Run key value on Windows. The one-argument
 * setup_auto_start() collects an AutostartEnv from the running process and passes it to the
 * overload that chooses the platform by env.system. The platform functions take folders, output
 * stream and key store from that struct, so a caller can supply its own. They report failure by
 * throwing, which the overload turns into a printed warning and false.
 */
#include "ops/autostart.hpp"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "core/env_detect.hpp"
#include "core/version.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::ops {

namespace fs = std::filesystem;

namespace {

std::ostream& out_of(const AutostartEnv& env) { return env.out ? *env.out : std::cout; }

// systemd expands "%" specifiers everywhere in a unit.
std::string escape_specifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    // Doubling makes systemd read a literal percent sign: /opt/50%/app is written as
    // /opt/50%%/app.
    if (c == '%') out += '%';
  }
  return out;
}

// A command path with blanks or quotes must be quoted or systemd splits it.
std::string exec_word(const std::string& path) {
  std::string escaped = escape_specifiers(path);
  // A plain path is written bare. /opt/my app/run comes out in double quotes, and within them
  // quotes and backslashes get a backslash.
  if (escaped.find_first_of(" \t\"'\\") == std::string::npos) return escaped;
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// With an empty home the paths built from it would be relative, and the files would land under the
// current folder.
void require_home(const AutostartEnv& env) {
  if (env.home.empty()) throw std::runtime_error("the home folder is unknown");
}

void remove_if_present(const fs::path& file, const AutostartEnv& env, const char* message) {
  std::error_code ec;
  // The error code keeps this test from throwing; a path that cannot be examined counts as absent,
  // and nothing is printed.
  if (!fs::exists(file, ec)) return;
  fs::remove(file);  // throws with the system's reason
  out_of(env) << message << std::endl;
}

}  // namespace

void InMemoryRunKeyStore::set_value(const std::string& name, const std::string& data) {
  // A set failure_ makes both changing calls throw before they touch values_, while value() keeps
  // working.
  if (failure_) throw std::runtime_error(*failure_);
  values_[name] = data;
}

bool InMemoryRunKeyStore::delete_value(const std::string& name) {
  if (failure_) throw std::runtime_error(*failure_);
  // False means the name was not there, which setup_autostart_windows() reports as a missing entry
  // and not as a failure.
  return values_.erase(name) > 0;
}

std::optional<std::string> InMemoryRunKeyStore::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

AutostartEnv system_autostart_env() {
  AutostartEnv env;
  env.system = core::system_name();
  try {
    env.home = platform::fs::home_dir();
  } catch (const std::exception&) {
    // No home folder: left empty, and setting up start at login then says so.
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Stays empty when the link cannot be read, for example on a system without /proc.
  env.executable = ec ? fs::path() : exe;
  env.program_folder = core::program_dir();
  return env;
}

fs::path systemd_unit_path(const fs::path& home) {
  return home / ".config" / "systemd" / "user" / "corvane.service";
}

fs::path launch_agent_path(const fs::path& home) { return home / "Library" / "LaunchAgents" / "com.corvane.plist"; }

std::string systemd_unit_text(const fs::path& executable, const fs::path& program_folder) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=Corvane AI Assistant\n";
  t += "After=network.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + exec_word(executable.string()) + " --tray\n";
  // Not passed through exec_word(): systemd takes the rest of this line as one path, so quotes
  // would become part of the folder's name. Percent signs are still expanded and need doubling.
  t += "WorkingDirectory=" + escape_specifiers(program_folder.string()) + "\n";
  t += "Restart=on-failure\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

std::string launch_agent_plist(const fs::path& executable) {
  // Apple's XML property-list layout, keys sorted.
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += "\t<key>KeepAlive</key>\n";
  t += "\t<false/>\n";
  t += "\t<key>Label</key>\n";
  t += "\t<string>com.corvane</string>\n";
  t += "\t<key>ProgramArguments</key>\n";
  t += "\t<array>\n";
  // The path is escaped because a folder name may contain characters such as & that would break
  // the XML.
  t += "\t\t<string>" + platform::text::xml_escape(executable.string()) + "</string>\n";
  t += "\t\t<string>--tray</string>\n";
  t += "\t</array>\n";
  t += "\t<key>RunAtLoad</key>\n";
  t += "\t<true/>\n";
  t += "</dict>\n";
  t += "</plist>\n";
  return t;
}

void setup_autostart_linux(bool enable, const AutostartEnv& env) {
  require_home(env);
  const fs::path unit = systemd_unit_path(env.home);
  fs::create_directories(unit.parent_path());
  if (enable) {
    // Writes the unit but does not activate it; the printed systemctl command is left for the user
    // to run.
    platform::fs::atomic_write(unit, systemd_unit_text(env.executable, env.program_folder), 0644);
    out_of(env) << "✅ Created systemd service: " << unit.string() << "\n"
                << "   Enable command: systemctl --user enable corvane.service" << std::endl;
  } else {
    remove_if_present(unit, env, "✅ Linux auto-start on boot disabled");
  }
}

void setup_autostart_macos(bool enable, const AutostartEnv& env) {
  require_home(env);
  const fs::path plist = launch_agent_path(env.home);
  fs::create_directories(plist.parent_path());
  if (enable) {
    platform::fs::atomic_write(plist, launch_agent_plist(env.executable), 0644);
    out_of(env) << "✅ macOS auto-start on boot enabled: " << plist.string() << std::endl;
  } else {
    remove_if_present(plist, env, "✅ macOS auto-start on boot disabled");
  }
}

void setup_autostart_windows(bool enable, const AutostartEnv& env) {
  // The store is needed for disabling as well, so this is checked before either branch.
  if (!env.run_key) throw std::runtime_error("the Windows registry is not available");
  if (enable) {
    // Only the program path: started from the Run key it runs in web mode.
    env.run_key->set_value(kRunValueName, env.executable.string());
    out_of(env) << "✅ Windows auto-start on boot enabled" << std::endl;
  } else if (env.run_key->delete_value(kRunValueName)) {
    out_of(env) << "✅ Windows auto-start on boot disabled" << std::endl;
  } else {
    out_of(env) << "ℹ️ Auto-start entry not found" << std::endl;
  }
}

// Also returns true when disabling finds nothing to remove, since the wanted state is already in
// place.
bool setup_auto_start(bool enable, const AutostartEnv& env) {
  try {
    if (env.system == "Windows") {
      setup_autostart_windows(enable, env);
    } else if (env.system == "Darwin") {
      setup_autostart_macos(enable, env);
    } else if (env.system == "Linux") {
      setup_autostart_linux(enable, env);
    } else {
      out_of(env) << "⚠️ Auto-start on boot is not supported on " << env.system << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    out_of(env) << "⚠️ Failed to set auto-start on boot: " << e.what() << std::endl;
    return false;
  }
}

bool setup_auto_start(bool enable) {
  AutostartEnv env;
  try {
    env = system_autostart_env();
  } catch (const std::exception& e) {
    // Collecting the environment happens outside the overload's own try block, so it is guarded
    // here. It prints to std::cout because no filled-in environment exists yet to name a stream.
    std::cout << "⚠️ Failed to set auto-start on boot: " << e.what() << std::endl;
    return false;
  }
  return setup_auto_start(enable, env);
}

}  // namespace corvane::ops
