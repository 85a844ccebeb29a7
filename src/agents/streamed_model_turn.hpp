#pragma once
// The state of one streamed model call: forwards each piece to the chat
// stream (or the caller's callbacks) as it arrives and gathers the complete
// reply, tool calls included, for the agent's loop.
//
// Frames written here: "reasoning_end" (once, when text or a tool call
// follows reasoning), "text_delta" / "reasoning_delta" (when no callback takes
// them), the early "v2_tool_start" of each tool call (when asked for) and,
// for a call that broke off, that early start's end. A write that fails is
// ignored: the reply still reaches the loop.

#include <map>
#include <set>
#include <string>

#include "agents/base_agent.hpp"
#include "llm/message.hpp"
#include "llm/stream_decode.hpp"
#include "platform/task.hpp"

namespace corvane::agents {

class FrameSink;

class StreamTurn {
 public:
  StreamTurn(FrameSink* sink, DeltaCallback text_callback, DeltaCallback reasoning_callback,
             bool early_tool_frames);

  // Handles text, reasoning, tool-call and finish pieces; usage and error
  // pieces are the caller's. Exceptions of the callbacks pass through;
  // failed writes do not.
  platform::Task<void> feed(const llm::StreamPiece& piece);

  platform::Task<void> on_text(const std::string& piece);
  platform::Task<void> on_reasoning(const std::string& piece);
  platform::Task<void> on_tool_piece(int index, const std::string& id, const std::string& name,
                                     const std::string& arguments);
  void on_finish(const std::string& reason) {
    if (!reason.empty()) finish_reason_ = reason;
  }

  // The stream has ended: a reasoning no text or tool call followed is closed.
  platform::Task<void> finish() { co_await end_reasoning_if_due(); }

  // The call failed: the tool calls it announced early will not run under
  // those ids (a retry's calls have their own), so each early start gets its
  // end, a "v2_tool_result" marked `cancelled` and `_early`.
  platform::Task<void> cancel_early_starts(const std::string& why);

  // The gathered reply: tool calls in index order, content falling back to
  // the reasoning when the text is blank.
  llm::LLMResponse result(const std::string& model) const;

  const std::string& full_text() const { return full_text_; }
  const std::string& full_reasoning() const { return full_reasoning_; }

 private:
  struct ToolAcc {
    std::string id;
    std::string name;
    std::string arguments;
  };
  platform::Task<void> write(const Json& frame);
  platform::Task<void> end_reasoning_if_due();

  FrameSink* sink_;
  DeltaCallback text_callback_;
  DeltaCallback reasoning_callback_;
  bool early_tool_frames_;
  std::string full_text_;
  std::string full_reasoning_;
  bool reasoning_ended_ = false;
  std::map<int, ToolAcc> tools_;
  std::set<int> started_;
  std::map<int, std::string> early_ids_;  // by index: the id of the early start written
  std::string finish_reason_;
};

}  // namespace corvane::agents
