#pragma once
// The agent-to-agent message record, the exact bytes its signature covers,
// and the payload that is sealed for the relay.
#include <string>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace corvane::communication {

// 16 hex digits of a random version-4 UUID (the 13th digit is "4").
std::string new_message_id();
// Seconds since the epoch, with fraction, of `clock` (the system clock when null).
double epoch_seconds(const platform::Clock* clock = nullptr);

struct Message {
  std::string id;
  std::string from_agent;
  std::string to_agent;
  std::string content;
  double timestamp = 0;
  bool encrypted = false;
  std::string signature;
  std::string msg_type = "text";
  // The kind the sender signed when the receiving channel relabelled it
  // (empty: msg_type). Not part of the dictionary form.
  std::string signed_type;

  // Fills an empty id and a zero timestamp.
  void fill_defaults(const platform::Clock* clock = nullptr);
  static Message make(std::string from, std::string to, std::string content, std::string msg_type,
                      const platform::Clock* clock = nullptr);

  Json to_dict() const;
  static Message from_dict(const Json& d, const platform::Clock* clock = nullptr);
  std::string to_json() const;
};

// The ASCII text the signature covers.
std::string signing_input(const std::string& id, const std::string& from, const std::string& to,
                          const std::string& content, double timestamp, const std::string& msg_type);
// Signs `m` (its content in the clear) with the Ed25519 seed; sets `signature`.
void sign_message(Message& m, const std::string& seed);
// Checks `m.signature` over the message's clear content with the sender's key.
bool verify_message(const Message& m, const std::string& ed_public);

// content, timestamp, msg_type, msg_id, signature.
Json sealed_payload(const Message& m);

}  // namespace corvane::communication
