#pragma once
// Outgoing e-mail settings with a test that sends a real message, and the
// first-run state that decides whether the interface opens its setup wizard.

#include <functional>
#include <string>

#include "platform/json.hpp"
#include "platform/outbound_guard.hpp"

namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct SmtpSetupDeps {
  // Creates the built-in agents when they are missing; null: nothing to do.
  std::function<void()> ensure_agents;
  // Whether an agent of that path exists (called on the worker pool); null: none does.
  std::function<bool(const std::string&)> agent_exists;
  // The outbound guard's policy for mail tests an agent asks for; empty: the configuration's.
  std::function<platform::outbound::Policy()> outbound_policy;
  // The certificate authorities the mail test trusts; empty: the system's.
  std::string ca_file;
};

void install_smtp_setup_routes(web::APIServer& server, SmtpSetupDeps& deps);

// Host, port, TLS and SSL of a known mail provider; null when unknown.
Json smtp_preset(const std::string& provider);

}  // namespace corvane::admin
