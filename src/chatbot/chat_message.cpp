/*
 * Stamps new inbound messages with an id and time, turns them into JSON, and derives from one the
 * reply addressed to its chat.
 */
#include "chatbot/chat_message.hpp"

#include "core/utils.hpp"

namespace corvane::chatbot {

ChatMessage::ChatMessage() : id(core::generate_id("msg")), timestamp(core::timestamp()) {}

Json ChatMessage::to_dict() const {
  Json j = Json::object();
  j["id"] = id;
  j["platform"] = platform;
  j["chat_id"] = chat_id;
  j["user_id"] = user_id;
  j["username"] = username;
  j["text"] = text;
  j["is_group"] = is_group;
  j["timestamp"] = timestamp;
  j["reply_to"] = reply_to;
  j["raw_data"] = raw_data;
  return j;
}

ChatResponse reply_to(const ChatMessage& message, std::string text) {
  ChatResponse r;
  r.chat_id = message.chat_id;
  r.user_id = message.user_id;
  r.text = std::move(text);
  // ChatResponse has no group field, so the flag travels in the metadata for adapters that need
  // it.
  r.metadata["is_group"] = message.is_group;
  return r;
}

}  // namespace corvane::chatbot
