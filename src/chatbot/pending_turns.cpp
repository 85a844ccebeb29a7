/*
 * Keeps one small JSON file per message in an adapter's folder, so that a later start still finds
 * whom to tell. Saving and removing both go through file_of, which turns a message id into a path
 * or refuses it; take_all reads the folder back and empties it. The object holds just the folder
 * path, so the files themselves are the whole record.
 */
#include "chatbot/pending_turns.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::chatbot {

namespace fs = std::filesystem;

namespace {

bool plain_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// The key "a:b" gives "a%3Ab". '%' is escaped as well ("%25"), so two different keys cannot give
// the same name.
fs::path pending_turns_dir(const fs::path& root, const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char c : key) {
    if (plain_name_byte(c)) {
      name += c;
    } else {
      // A plain char may be negative, and shifting it would index kHex out of range.
      const auto b = static_cast<unsigned char>(c);
      name += '%';
      name += kHex[b >> 4];
      name += kHex[b & 0xF];
    }
  }
  // A lone '%' cannot come from a real key, where two hex digits follow each '%'.
  if (name.empty()) name = "%";
  return root / name;
}

std::optional<fs::path> PendingTurns::file_of(const std::string& message_id) const {
  // An id with '/' or '.' could lead out of the folder, so it gets no file; save and remove then
  // do nothing.
  if (message_id.empty() || !std::all_of(message_id.begin(), message_id.end(), plain_name_byte)) return std::nullopt;
  return dir_ / (message_id + ".json");
}

void PendingTurns::save(const ChatMessage& message) const {
  auto file = file_of(message.id);
  if (!file) return;
  Json record = Json::object();
  record["id"] = message.id;
  record["platform"] = message.platform;
  record["chat_id"] = message.chat_id;
  record["user_id"] = message.user_id;
  record["username"] = message.username;
  record["is_group"] = message.is_group;
  record["reply_to"] = message.reply_to;
  record["timestamp"] = message.timestamp;
  // Only what telling the sender needs: the message's words stay in the conversation.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  platform::fs::write_private_file(*file, record.dump());
}

void PendingTurns::remove(const std::string& message_id) const {
  auto file = file_of(message_id);
  if (!file) return;
  std::error_code ec;
  fs::remove(*file, ec);
}

std::vector<ChatMessage> PendingTurns::take_all() const {
  // Paths are collected before any file is deleted, because a directory_iterator need not cope
  // with changes made during its walk.
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.path().extension() != ".json") continue;
    files.emplace_back(entry.last_write_time(type_ec), entry.path());
  }
  // Sorts by write time, then by path when the times are equal.
  std::sort(files.begin(), files.end());
  std::vector<ChatMessage> out;
  for (const auto& [when, path] : files) {
    auto text = platform::fs::read_file(path);
    auto record = text ? platform::json::parse(*text) : std::nullopt;
    // Deleting comes before the checks below, so a skipped record cannot turn up again.
    std::error_code rm_ec;
    fs::remove(path, rm_ec);
    if (!record || !record->is_object()) continue;
    ChatMessage m;
    m.id = platform::json::text_of(*record, "id");
    m.platform = platform::json::text_of(*record, "platform");
    m.chat_id = platform::json::text_of(*record, "chat_id");
    m.user_id = platform::json::text_of(*record, "user_id");
    m.username = platform::json::text_of(*record, "username");
    m.is_group = platform::json::truthy(*record, "is_group");
    m.reply_to = platform::json::text_of(*record, "reply_to");
    m.timestamp = platform::json::text_of(*record, "timestamp");
    if (m.chat_id.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace corvane::chatbot
