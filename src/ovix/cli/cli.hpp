#pragma once
// The `ovix` command line: identities in the client's store, `start` (login,
// WebSocket and the loopback API), temporary rooms over WebSocket or HTTP.
namespace corvane::ovix::cli {

// Runs one subcommand and returns the exit status.
int run(int argc, char** argv);

}  // namespace corvane::ovix::cli
