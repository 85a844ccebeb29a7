/*
 * Each owed reply lives as one JSON file named after its record id, so the folder is the whole
 * state and no index has to agree with it. save() writes a record under its id, and load_all()
 * reads the folder back through from_json(), which refuses what it cannot rely on, and returns the
 * rest in order of arrival. remove() and remove_agent() find files by the same id, so a file's
 * name and the id inside it must match.
 */
#include "ovix/pending_replies.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/random_id.hpp"

namespace corvane::ovix {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> pending_log() { return platform::get_logger("corvane.ovix"); }

constexpr const char* kPendingSuffix = ".json";

}  // namespace

Json OvixPendingReply::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["aid"] = aid;
  j["sender"] = sender;
  // The key is left out when the starters are unknown: an absent key reads back as `starters_kept`
  // false, while an empty list reads back as true with nobody named.
  if (starters_kept) j["started_by"] = started_by;
  j["text"] = text;
  j["image_urls"] = image_urls;
  j["file_url"] = file_url;
  j["received_at"] = received_at;
  j["attempts"] = attempts;
  j["answered"] = answered;
  j["reply"] = reply;
  j["end_owed"] = end_owed;
  j["files"] = files.is_array() ? files : Json::array();
  return j;
}

// Strict about the ids, the sender and a `started_by` that is present; lenient about the rest,
// where a field of the wrong kind falls back to its default. A `received_at` that is not a number
// becomes 0, which sorts the record ahead of those with a real time.
std::optional<OvixPendingReply> OvixPendingReply::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  OvixPendingReply r;
  r.id = platform::json::string_or(j, "id");
  r.aid = platform::json::string_or(j, "aid");
  r.sender = platform::json::string_or(j, "sender");
  r.text = platform::json::string_or(j, "text");
  if (r.id.empty() || r.aid.empty() || r.sender.empty()) return std::nullopt;
  if (const Json& starters = platform::json::member(j, "started_by"); !starters.is_null()) {
    // A list that cannot be read names nobody the turn could run for: the
    // record is not taken up with wider rights than it was written for.
    if (!starters.is_array()) return std::nullopt;
    for (const auto& a : starters) {
      if (!a.is_string() || a.get<std::string>().empty()) return std::nullopt;
      r.started_by.push_back(a.get<std::string>());
    }
    r.starters_kept = true;
  }
  const Json& urls = platform::json::member(j, "image_urls");
  if (urls.is_array())
    for (const auto& u : urls)
      if (u.is_string()) r.image_urls.push_back(u.get<std::string>());
  r.file_url = platform::json::string_or(j, "file_url");
  const Json& at = platform::json::member(j, "received_at");
  r.received_at = at.is_number() ? at.get<double>() : 0;
  const Json& attempts = platform::json::member(j, "attempts");
  r.attempts = attempts.is_number_integer() ? attempts.get<int>() : 0;
  r.answered = platform::json::truthy(j, "answered");
  r.reply = platform::json::string_or(j, "reply");
  r.end_owed = platform::json::truthy(j, "end_owed");
  const Json& files = platform::json::member(j, "files");
  if (files.is_array()) r.files = files;
  return r;
}

std::string OvixPendingReplies::new_id() { return platform::random_hex(16); }

fs::path OvixPendingReplies::file_of(const std::string& id) const { return dir_ / (id + kPendingSuffix); }

void OvixPendingReplies::save(const OvixPendingReply& reply) const {
  platform::fs::create_private_dir(dir_);
  platform::fs::write_private_file(file_of(reply.id), platform::json::dumps(reply.to_json()));
}

void OvixPendingReplies::remove(const std::string& id) const {
  std::error_code ec;
  // A file that is already gone is no error here, so removing a record twice stays quiet.
  fs::remove(file_of(id), ec);
  if (ec) pending_log()->warn("Network message record {} not removed: {}", id, ec.message());
}

std::vector<OvixPendingReply> OvixPendingReplies::load_all() const {
  std::vector<OvixPendingReply> out;
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return out;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const fs::path path = entry.path();
    if (path.extension() != kPendingSuffix || !entry.is_regular_file(ec)) continue;
    auto text = platform::fs::read_file(path);
    auto parsed = text ? platform::json::parse(*text) : std::nullopt;
    auto record = parsed ? OvixPendingReply::from_json(*parsed) : std::nullopt;
    // save() and remove() build the path from the id. A file a.json holding the id "b" would
    // survive its own removal, which would go to b.json, and be taken up at the next start again.
    if (!record || path.stem() != record->id) {
      // Kept aside, never taken up: a record that cannot be read answers nobody.
      fs::path aside = path;
      // "x.json" becomes "x.json.bad", whose extension is ".bad", so later loads pass it by.
      aside += ".bad";
      fs::rename(path, aside, ec);
      pending_log()->warn("Network message record {} unreadable; kept as {}", path.filename().string(),
                          aside.filename().string());
      continue;
    }
    out.push_back(std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OvixPendingReply& a, const OvixPendingReply& b) { return a.received_at < b.received_at; });
  return out;
}

// Reads the whole folder to find the agent's records, so unreadable files are set aside on the
// way.
void OvixPendingReplies::remove_agent(const std::string& aid) const {
  for (const auto& r : load_all())
    if (r.aid == aid) remove(r.id);
}

}  // namespace corvane::ovix
