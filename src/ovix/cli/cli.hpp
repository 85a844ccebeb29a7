#pragma once
// The `ovix` command line: identities in the client's store, `start` (login,
// WebSocket and the loopback API), temporary rooms over WebSocket or HTTP.
#include <ostream>
#include <string>

#include "platform/json.hpp"

namespace corvane::ovix::cli {

// Runs one subcommand and returns the exit status.
int run(int argc, char** argv);

// What `start` prints of a stream chunk frame: its text (`chunk`, else
// `content`, else the `data` of a text chunk), or for a tool chunk its kind
// and the tool's name.
std::string stream_chunk_text(const Json& frame);

// What `start` prints of the frames that reach it. The chunks of one sender's
// streamed reply share one line, behind one "  [流] "; its stream end, a
// message or another sender's chunk ends that line first.
class StartPrinter {
 public:
  explicit StartPrinter(std::ostream& out) : out_(out) {}
  void message(const Json& frame);
  void group_message(const Json& frame);
  void stream_chunk(const Json& frame);
  void stream_end(const Json& frame);

 private:
  void end_line();
  std::ostream& out_;
  bool line_open_ = false;
  std::string line_from_;
};

}  // namespace corvane::ovix::cli
