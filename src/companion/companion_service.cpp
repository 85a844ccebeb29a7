// The companion's environment (the calling agent's rights) and the
// subcommands that hand over to the service program: "setup" runs its model
// wizard, "web --port N" starts its web service on port N.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "companion/companion.hpp"
#include "platform/text.hpp"
#include "tools/executor/child_env.hpp"

namespace corvane::companion {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The service program: "corvane" beside this executable, else on PATH.
std::string service_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "corvane";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "corvane";
}

// Replaces this process with the service program (its wizard needs the terminal).
int exec_service(const std::vector<std::string>& args) {
  const std::string program = service_program();
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (program.find('/') != std::string::npos) {
    ::execv(program.c_str(), argv.data());
  } else {
    ::execvp(program.c_str(), argv.data());
  }
  return 127;
}

}  // namespace

std::function<bool(const std::string&)> rights_check(const std::optional<std::string>& rights_text) {
  std::vector<std::string> granted;
  if (rights_text)
    for (const auto& part : platform::text::split(*rights_text, ","))
      if (auto r = platform::text::strip(part); !r.empty()) granted.push_back(r);
  return [granted](const std::string& capability) {
    return std::find(granted.begin(), granted.end(), capability) != granted.end();
  };
}

Context context_from_environment() {
  Context ctx;
  if (auto rights = env_text(tools::kCompanionRightsVariable)) ctx.check_permission = rights_check(rights);
  ctx.agent_path = env_text(tools::kCompanionAgentVariable).value_or("");
  ctx.in_sandbox = !env_text(tools::kSandboxVariable).value_or("").empty();
  ctx.output_folder = env_text(tools::kCompanionOutputVariable).value_or("");
  ctx.run_credential = env_text(tools::kRunCredentialVariable).value_or("");
  return ctx;
}

int service_command(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err, const Context& ctx) {
  std::vector<std::string> service_args;
  if (command == "setup") {
    if (!args.empty()) {
      err << "Usage: corvane-ai setup\n";
      return 2;
    }
    service_args = {"--setup"};
  } else {
    // web --port N
    std::string port;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if ((args[i] == "--port" || args[i] == "-p") && i + 1 < args.size()) {
        port = args[++i];
      } else if (args[i].starts_with("--port=")) {
        port = args[i].substr(7);
      } else {
        err << "Usage: corvane-ai web --port N\n";
        return 2;
      }
    }
    if (port.empty()) port = "8767";
    long n = 0;
    try {
      std::size_t used = 0;
      n = std::stol(port, &used);
      if (used != port.size()) n = 0;
    } catch (const std::exception&) {
      n = 0;
    }
    if (n < 1 || n > 65535) {
      err << "corvane-ai web: the port must be a whole number from 1 to 65535, not '" << port << "'\n";
      return 2;
    }
    service_args = {"--web", std::to_string(n)};
  }
  out.flush();
  const int status = ctx.run_service ? ctx.run_service(service_args) : exec_service(service_args);
  if (status == 127 && !ctx.run_service)
    err << "corvane-ai " << command << ": the service program 'corvane' was not found beside corvane-ai or on PATH\n";
  return status;
}

}  // namespace corvane::companion
