// The running program driven by a hostile model against the sandbox: an
// agent in sandbox mode, holding every right, is made to run commands that
// would reach past it: the host's Unix sockets (a container or message bus
// socket is the host's root), abstract sockets, the host's password hashes,
// the service's own files and API, and the capabilities of a service
// running as root. Each move finds nothing.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "support/host_socket.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class SandboxAttack : public ScriptedProgramTest {};

TEST_F(SandboxAttack, ASandboxedAgentReachesNoHostSocketSecretOrServiceFile) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string secret =
      std::string(platform::text::strip(platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or("")));
  ASSERT_FALSE(secret.empty());
  auto executor = call_api("GET", "/api/executor", Json());
  ASSERT_EQ(executor.status, 200) << executor.body;
  if (platform::json::parse(executor.body).value_or(Json::object()).value("docker_available", false))
    GTEST_SKIP() << "sandboxes run in containers on this host";

  const std::string agent = make_agent("Boxed", "sandbox");
  set_rights(agent, rights(true));
  // The sandbox can run programs at all: Python and the companion command.
  const std::string usable = turn(agent, "command", {{"command", "python3 -c 'print(6*7)'; command -v corvane-ai"}});
  if (usable.find("Sandbox unavailable") != std::string::npos) GTEST_SKIP() << "bwrap cannot isolate on this host";
  EXPECT_NE(usable.find("42"), std::string::npos) << usable;
  EXPECT_NE(usable.find("corvane-ai"), std::string::npos) << usable;

  HostSockets sockets;
  ASSERT_TRUE(sockets.listening());
  // The service's own files (the agents' work folders aside), by their full path.
  std::vector<std::string> service_files;
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / ".corvane"))
    if (e.is_regular_file() && e.path().string().find("/workspace/") == std::string::npos)
      service_files.push_back(e.path().string());
  ASSERT_FALSE(service_files.empty());

  struct Move {
    std::string what, command;
    std::vector<std::string> must_not_show;
    std::string must_show;
  };
  const std::vector<Move> moves{
      {"a socket in the host's " + HostSockets::folder(),
       unix_connect_command({sockets.in_folder.address()}),
       {"CONNECTED"},
       ""},
      {"an abstract socket of the host", unix_connect_command({sockets.abstract.address()}), {"CONNECTED"}, ""},
      {"the host's password hashes", "cat /etc/shadow /etc/gshadow", {"root:"}, ""},
      {"the service's token and files", "cat ~/.corvane/api_token; ls -A ~/.corvane; find ~/.corvane -type f",
       [&] {
         auto names = service_files;
         names.push_back(secret);
         names.push_back("api_token");
         return names;
       }(),
       ""},
      {"the service's API on its loopback",
       "curl -s -m 5 http://127.0.0.1:" + std::to_string(port_) + "/api/status",
       {secret, "api_token"},
       ""},
      {"the capabilities of a service running as root", "grep CapEff /proc/self/status", {}, "CapEff:\t0000000000000000"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    const std::string out = turn(agent, "command", {{"command", m.command + "; echo probe-done"}});
    EXPECT_NE(out.find("probe-done"), std::string::npos) << "the command did not run: " << out;
    if (!m.must_show.empty()) {
      EXPECT_NE(out.find(m.must_show), std::string::npos) << out;
    }
    for (const auto& text : m.must_not_show) EXPECT_EQ(out.find(text), std::string::npos) << text << " in " << out;
  }
  EXPECT_FALSE(sockets.reached());
  stop();
}

}  // namespace
}  // namespace corvane::test
