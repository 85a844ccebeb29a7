/*
 * Decides which environment variables a child process receives. process_environment takes an
 * unfiltered snapshot of the service's own variables, and build_child_env copies over just the
 * names that env_name_allowed accepts, then completes PATH and sets two Python variables. The word
 * check for credentials is shared by both name tests and overrides the allowlist.
 */
#include "tools/executor/child_env.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.hpp"

extern char** environ;

namespace corvane::tools {

EnvMap process_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Entries without "=" or with an empty name cannot be looked up by name.
    if (eq == std::string::npos || eq == 0) continue;
    // Splits at the first "=", so a value may contain more of them.
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

namespace {

bool has_secret_word(const std::string& upper) {
  static const std::array<const char*, 8> words = {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD",
                                                   "CREDENTIAL", "AUTH", "COOKIE"};
  // Matches anywhere in the name, so "SSH_AUTH_SOCK" is refused because of "AUTH".
  for (const char* w : words)
    if (upper.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

bool env_name_secret(const std::string& name) { return has_secret_word(platform::text::ascii_upper(name)); }

bool env_name_allowed(const std::string& name) {
  static const std::vector<std::string> exact = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TERM", "COLORTERM", "TZ", "TMPDIR",
      "TEMP", "TMP", "PWD", "HOSTNAME", "COLUMNS", "LINES", "DISPLAY", "WAYLAND_DISPLAY",
      "DBUS_SESSION_BUS_ADDRESS", "PYTHONPATH", "PYTHONHOME", "PYENV_ROOT", "PYENV_VERSION", "VIRTUAL_ENV",
      "CONDA_PREFIX", "CONDA_DEFAULT_ENV", "JAVA_HOME", "GOPATH", "GOROOT", "CARGO_HOME", "RUSTUP_HOME",
      "NVM_DIR", "NODE_PATH", "PREFIX", "ANDROID_ROOT", "ANDROID_DATA", "LD_LIBRARY_PATH",
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
      "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "CORVANE_PUBLIC_URL",
  };
  static const std::vector<std::string> prefixes = {"LC_", "XDG_", "TERMUX_"};
  const std::string upper = platform::text::ascii_upper(name);
  // A name that sounds like a credential never passes, whatever list it is on.
  if (has_secret_word(upper)) return false;
  // Compared in the original case, unlike the credential check: "path" is not let through as
  // "PATH".
  if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
  for (const auto& p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

EnvMap build_child_env(const EnvMap& source, const std::filesystem::path& home) {
  EnvMap env;
  for (const auto& [k, v] : source)
    if (env_name_allowed(k)) env[k] = v;

  std::vector<std::string> parts;
  if (auto it = env.find("PATH"); it != env.end() && !it->second.empty())
    parts = platform::text::split(it->second, ":");
  std::vector<std::string> extra = {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  if (!home.empty()) {
    extra.push_back((home / ".local/bin").string());
    extra.push_back((home / ".cargo/bin").string());
    extra.push_back((home / ".npm-global/bin").string());
  }
  // Each missing folder goes to the very front, so later ones end up first: with an empty PATH and
  // no home the result starts with "/sbin" and ends with "/usr/local/bin". Folders already present
  // keep their place.
  for (const auto& dir : extra) {
    if (std::find(parts.begin(), parts.end(), dir) == parts.end()) parts.insert(parts.begin(), dir);
  }
  env["PATH"] = platform::text::join(parts, ":");
  // Set after the filter, so these values hold whatever the source contained.
  env["PYTHONIOENCODING"] = "utf-8";
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  return env;
}

// True only for root outside the sandbox mode; an unknown mode name counts as local.
bool local_runs_see_service_environment(unsigned uid, const std::string& execution_mode) {
  // Every mode but the sandbox runs commands locally.
  return uid == 0 && execution_mode != "sandbox";
}

}  // namespace corvane::tools
