#pragma once
// A clear is a point in a conversation. Every message takes its place in its
// session's conversation the moment it arrives (a ClearPoint); a clear of the
// session after that takes the message with it, wherever it waits, and the
// turn already running keeps nothing it writes (the memory store drops rows
// of an earlier conversation generation). ConversationRuntime keeps the
// points and does the clear; those holding messages listen for it.

#include <cstdint>
#include <string>

namespace corvane::chat {

// How many clears of the session this process had seen when a message was
// accepted (ConversationRuntime::accepted_at).
using ClearPoint = std::uint64_t;

// Told of every clear of a conversation at once, before its rows go: what
// waits for the session (queued messages, texts for its running turn) was
// accepted before the clear and goes with it, its sender told so.
class ClearListener {
 public:
  virtual ~ClearListener() = default;
  virtual void conversation_cleared(const std::string& session_id) = 0;
};

}  // namespace corvane::chat
