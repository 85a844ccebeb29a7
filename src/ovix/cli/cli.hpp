#pragma once
// The `ovix` command line: identities in the client's store, `start` (login,
// WebSocket and the loopback API), temporary rooms over WebSocket or HTTP.
#include <string>

#include "platform/json.hpp"

namespace corvane::ovix::cli {

// Runs one subcommand and returns the exit status.
int run(int argc, char** argv);

// What `start` prints of a stream chunk frame: its text (`chunk`, else
// `content`, else the `data` of a text chunk), or for a tool chunk its kind
// and the tool's name.
std::string stream_chunk_text(const Json& frame);

}  // namespace corvane::ovix::cli
