#pragma once
// The platform-neutral records every adapter speaks: one inbound message and
// one outbound reply. Adapters translate their platform's events into
// ChatMessage and ChatResponse into their platform's send call.

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::chatbot {

// The text of the message an adapter builds for a user's clear command.
inline constexpr const char* kClearCommandText = "__cmd_clear__";

struct ChatMessage {
  std::string id;        // "msg_" + 12 hex digits; our own, not the platform's message id
  std::string platform;  // the adapter's platform_name
  std::string chat_id;   // where a reply goes: the group or channel, else the private chat or user
  std::string user_id;
  std::string username;
  std::string text;
  bool is_group = false;
  std::string reply_to;  // platform message id (per adapter)
  Json raw_data = Json::object();
  std::string timestamp;

  // Fills `id` and `timestamp` with fresh values.
  ChatMessage();

  Json to_dict() const;
};

struct ChatResponse {
  std::string chat_id;
  std::string user_id;  // for adapters that address users rather than chats
  std::string text;
  std::string parse_mode;  // empty, or a platform formatting mode ("markdown", "HTML", ...)
  std::string reply_to;    // platform message id to quote
  std::vector<std::string> files;
  Json metadata = Json::object();  // "is_group": whether the reply goes to a group
};

// A reply with `text` to the sender of `message`: its chat, user and group flag.
ChatResponse reply_to(const ChatMessage& message, std::string text);

}  // namespace corvane::chatbot
