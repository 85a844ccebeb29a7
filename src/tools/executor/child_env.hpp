#pragma once
// The environment every child of the execution engine starts from. Only an
// allow-list of harmless variables is carried over from this process, so
// provider keys, the secret-store key, the SMTP password and API tokens never
// reach commands that models write.

#include <filesystem>
#include <map>
#include <string>

namespace corvane::tools {

using EnvMap = std::map<std::string, std::string>;

// The variables through which a run tells the companion command "corvane-ai"
// whose rights it answers with: the capabilities the agent the run acts for
// holds (comma-separated; set by the engine for every run with a check, and
// never taken from the code the run was given) and that agent's path (set by
// the command tool).
inline constexpr const char* kCompanionRightsVariable = "CORVANE_AGENT_RIGHTS";
inline constexpr const char* kCompanionAgentVariable = "CORVANE_AGENT";
// Set ("1") for runs in a sandbox, where the service and its configuration are
// out of reach: the companion then says so instead of "no model is
// configured". A hint for messages only, never a right.
inline constexpr const char* kSandboxVariable = "CORVANE_SANDBOX";
// Set for runs in a folder the service checked for them (the exchange folder
// of a turn another agent started, its only folder of the agent's): the
// companion's documents made without an output path go there, as the
// document tools' do, instead of the agent's documents folder, which such a
// run does not reach. A place to write, never a right.
inline constexpr const char* kCompanionOutputVariable = "CORVANE_OUTPUT_FOLDER";
// The run's own credential (core::RunCredentials), valid while the run
// lasts: the companion presents it on the routes that do a run's model work,
// and every other route refuses it. Set by the engine, never taken from the
// code or the environment a run was given.
inline constexpr const char* kRunCredentialVariable = "CORVANE_RUN_TOKEN";

// This process's environment as a map.
EnvMap process_environment();

// Whether a variable's name sounds like a credential (KEY, TOKEN, SECRET,
// PASSWORD, PASSWD, CREDENTIAL, AUTH, COOKIE, in any letter case).
bool env_name_secret(const std::string& name);

// Whether a variable of this name may be handed to children.
bool env_name_allowed(const std::string& name);

// The allowed part of `source`, with the usual program folders added to PATH
// (missing ones put in front, in reverse list order) and Python's I/O set to
// UTF-8 without byte-code files.
EnvMap build_child_env(const EnvMap& source, const std::filesystem::path& home);

// Whether local runs of a service with this user id in this execution mode can
// read the service's own environment through /proc/<parent>/environ: root's
// commands can, since marking the service non-dumpable does not stop root.
bool local_runs_see_service_environment(unsigned uid, const std::string& execution_mode);

}  // namespace corvane::tools
