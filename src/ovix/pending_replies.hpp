#pragma once
// What the private messages from the network still owe their senders, one
// file each under the service's network folder: written before a message's
// turn starts and removed once its reply has reached the sender (or the
// message was decided otherwise). A start after a crash or a stop takes up
// what is left: a reply made and not sent is sent as it is, a message whose
// turn was cut off is answered again (or its sender told it was not).
//
// Blocking file work: call it off the event loop.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::ovix {

// The folder of the records, under the service's network folder.
inline constexpr const char* kPendingRepliesFolder = "pending_replies";

struct OvixPendingReply {
  std::string id;
  std::string aid;     // the agent the message is for
  std::string sender;  // the sender's account
  // The agents of this service the message is the doing of (the one whose
  // account sent it), found when it arrived; a taken-up turn runs for exactly
  // these. `starters_kept` is false for a record an older version wrote
  // without them.
  std::vector<std::string> started_by;
  bool starters_kept = false;
  std::string text;    // the message as decoded
  // The images it brings ("inline:" + record, or an address to fetch) and the
  // address of a text file whose content follows the message.
  std::vector<std::string> image_urls;
  std::string file_url;
  double received_at = 0;
  // Starts that took the message up again and began its turn.
  int attempts = 0;
  // Set once the reply was made and has not reached the sender: it is sent
  // as it is, never made again.
  bool answered = false;
  std::string reply;
  bool end_owed = false;      // the sender's stream still waits for its end
  Json files = Json::array();  // files the reply made that were not sent

  Json to_json() const;
  // Nothing for a record that cannot be read.
  static std::optional<OvixPendingReply> from_json(const Json& j);
};

class OvixPendingReplies {
 public:
  explicit OvixPendingReplies(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // A new record's id.
  static std::string new_id();
  // Writes (or replaces) the record; throws when it cannot be written.
  void save(const OvixPendingReply& reply) const;
  void remove(const std::string& id) const;
  // Every readable record, oldest first; unreadable files are set aside.
  std::vector<OvixPendingReply> load_all() const;
  // The records of an agent that is gone.
  void remove_agent(const std::string& aid) const;

 private:
  std::filesystem::path file_of(const std::string& id) const;
  std::filesystem::path dir_;
};

}  // namespace corvane::ovix
