#pragma once
// The platform messages whose turn runs, one file each in the adapter's
// folder: written as the turn starts, removed once it has ended. A service
// that dies meanwhile (killed, crashed, the machine off) leaves them, and
// the adapter's next start tells each sender that the message was not
// answered. A turn a stop cancels leaves its file too, and is told the same
// at the next start.
//
// Blocking file work: call it off the event loop.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chatbot/chat_message.hpp"

namespace corvane::chatbot {

class PendingTurns {
 public:
  explicit PendingTurns(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Writes the message's record (its id names the file); throws when it cannot be written.
  void save(const ChatMessage& message) const;
  void remove(const std::string& message_id) const;
  // Every readable record, oldest first, each removed as it is read; an
  // unreadable file is removed too (nobody could be told from it).
  std::vector<ChatMessage> take_all() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::optional<std::filesystem::path> file_of(const std::string& message_id) const;
  std::filesystem::path dir_;
};

// The folder of one adapter's records under `root`: its key with every byte
// but letters, digits, '-' and '_' written as "%XX".
std::filesystem::path pending_turns_dir(const std::filesystem::path& root, const std::string& key);

}  // namespace corvane::chatbot
