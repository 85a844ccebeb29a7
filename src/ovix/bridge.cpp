/*
 * Turns messages that reach an agent's Ovix account into model turns and sends the answers back
 * over that account. A private message goes from on_private_message through start_private_reply to
 * process_private_message, which saves a record, builds the prompt, runs the turn and passes the
 * result to deliver_reply. Replies to one friend are ordered through running_ and the settled
 * events: a newer message cancels an unfinished reply but waits for one whose text is still owed.
 * A record goes once its message is decided; after a stop, resume_pending takes up what is left.
 * Group messages keep no record, and customer-service transfers relay text without a turn.
 */
#include "ovix/bridge.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/outbound_policy.hpp"
#include "ovix/ovix_service.hpp"
#include "ovix/stream_proxy.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "platform/logger.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/text.hpp"
#include "tools/starter_reach.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::ovix {

namespace {

std::shared_ptr<spdlog::logger> bridge_log() { return platform::get_logger("corvane.ovix"); }

// The first text stands for an image sent without words that can be fetched, the second for one
// that cannot. process_private_message compares with both, so it can replace the first when a
// download fails.
constexpr const char* kImageAskText = "[User sent an image, please view it and reply]";
constexpr const char* kImageText = "[User sent an image]";

// Added to the system prompt of a streamed private turn; plain_turn is called without it.
const char* const kChatBlock =
    "\n\n## Ovix instant-messaging mode\n"
    "You are chatting with a friend via instant messaging software. Please follow these rules:\n"
    "1. **Chat naturally**: reply briefly and warmly in everyday language.\n"
    "2. **Use tools sparingly**: call a tool only when the friend explicitly asks for something that needs one "
    "(search, calculation, lookup), never for greetings or small talk.\n"
    "3. **No conversation titles**: do not call `update_conversation_title`; Ovix conversations need no title.\n"
    "4. **Say what you do**: when a tool is needed, state the intent in one sentence without listing parameters.\n"
    "5. **Be warm**: give replies warmth, with emoji where they fit.";

// The marker named in this text is searched for in the finished reply as kTransferMarker, so the
// two have to match or no hand-over starts.
const char* const kTransferBlock =
    "\n\n## Customer service transfer to a human\n"
    "You are a customer service agent, supporting transfer to human service. Please follow these rules:\n"
    "1. **Recognise the request**: the user asks for a human (transfer to a human, human customer service, human "
    "service, wanting to complain).\n"
    "2. **Hand over**: once sure, put the exact marker `__CS_TRANSFER_TO_HUMAN__` into your reply; the system then "
    "hands the conversation over.\n"
    "3. **Tell the user**: before the hand-over say politely \"Transferring you to a human agent, please wait\".\n"
    "4. **Step back**: after the hand-over stop replying; the human answers from then on.\n"
    "5. **Only on request**: hand over only when the user asks, never because you cannot answer a question.";

// A message the bridge does not answer (stranger, unknown agent, cut off too often).
struct BridgeRefused {};

// No model answered; a model's answer is never judged by how its text begins.
bool bridge_failed(const chat::TurnReply& reply) { return reply.failed || reply.text.empty(); }

// Seconds since the clock's epoch, with the fraction kept.
double bridge_epoch(const platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// What the commands of a network message's turns are kept under.
std::string bridge_rerun_key(const std::string& record_id) { return "ovix_message:" + record_id; }

// Puts the smaller id first, so ("b", "a") and ("a", "b") give one key. Two agents of this service
// that write to each other therefore draw on one depth count.
std::string bridge_pair_key(const std::string& a, const std::string& b) {
  return a < b ? a + "\x1f" + b : b + "\x1f" + a;
}

// The type is compared by its beginning and the name by its end: "application/json; charset=utf-8"
// passes by type, and "notes.md" passes by name even when the type is empty.
bool bridge_is_text_file(const std::string& mime, const std::string& name) {
  static const char* const kMimes[] = {"text/",           "application/xml",        "application/json",
                                       "application/toml", "application/x-sh",      "application/yaml",
                                       "application/x-yaml", "application/javascript", "application/x-shellscript"};
  for (const char* m : kMimes)
    if (mime.starts_with(m)) return true;
  static const char* const kExts[] = {".txt", ".md",  ".py",  ".js",   ".ts",  ".json", ".xml", ".yaml", ".yml",  ".toml",
                                      ".csv", ".log", ".sh",  ".bash", ".zsh", ".c",    ".cpp", ".h",    ".java", ".go",
                                      ".rs",  ".rb",  ".php", ".sql",  ".html", ".css", ".ini", ".cfg",  ".conf"};
  for (const char* e : kExts)
    if (name.ends_with(e)) return true;
  return false;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// the bytes of UTF-8 text can be. The length stays the same, so offsets found in the result fit
// the original too.
std::string bridge_lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string bridge_friend_id(const Json& f) { return ovix_first_text(f, {"friend_id", "accountId", "account_id", "id"}); }

}  // namespace

// One session for each agent and friend, so successive messages continue the same conversation:
// agent "7" and friend "bob" give "ovix_pv_7_bob".
std::string ovix_private_session(const std::string& aid, const std::string& friend_id) {
  return "ovix_pv_" + aid + "_" + friend_id;
}
// The whole group shares one session per agent, whoever in it wrote.
std::string ovix_group_session(const std::string& aid, const std::string& group_id) {
  return "ovix_grp_" + aid + "_" + group_id;
}

// The default when no group turns are set. It answers with a failure, which process_group_message
// logs without sending anything to the group.
platform::Task<chat::TurnReply> NullOvixGroupTurns::reply(std::string, std::string, std::string,
                                                          tools::TurnStarters) {
  co_return chat::TurnReply::failure(kUnavailable);
}

// The port is the one part with no replacement: a null one throws. Null group turns become
// NullOvixGroupTurns, and a null clock becomes the service's own.
OvixBridge::OvixBridge(OvixService& service, std::shared_ptr<OvixAgentPort> port,
                       std::shared_ptr<OvixGroupTurns> groups, platform::Clock* clock)
    : service_(service),
      port_(port ? std::move(port) : throw std::invalid_argument("the Ovix bridge needs the agents' port")),
      groups_(groups ? std::move(groups) : std::make_shared<NullOvixGroupTurns>()),
      clock_(clock ? clock : &service.clock()),
      records_(service.ovix_dir() / kPendingRepliesFolder) {}

// The handlers are taken back first, so no new message can start a task. Then the tasks are
// stopped while the members they use through `this` still exist.
OvixBridge::~OvixBridge() {
  if (attached_) {
    service_.on_private_message(nullptr);
    service_.on_group_message(nullptr);
  }
  tasks_.stop_blocking();
  timers_.stop_blocking();
}

// The handlers capture `this`; attached_ tells the destructor that it has to remove them.
void OvixBridge::attach() {
  attached_ = true;
  service_.on_private_message([this](const std::string& aid, const Json& e) { on_private_message(aid, e); });
  service_.on_group_message([this](const std::string& aid, const Json& e) { on_group_message(aid, e); });
}

// Null puts the default back, so groups_ can be used without a null check.
void OvixBridge::set_group_turns(std::shared_ptr<OvixGroupTurns> groups) {
  groups_ = groups ? std::move(groups) : std::make_shared<NullOvixGroupTurns>();
}

std::size_t OvixBridge::running_tasks() { return tasks_.size(); }

// Waits for replies and other tasks but not for the depth timers, which sleep for five minutes
// each.
platform::Task<void> OvixBridge::join_all() { co_await tasks_.join(); }

// A reply cut off here leaves its record in place unless a newer message had superseded it, so the
// next start can take it up.
platform::Task<void> OvixBridge::stop() {
  co_await tasks_.stop();
  co_await timers_.stop();
}

// A path such as "/files/a.png" gets the server address, less its trailing slashes, put before it.
// Other values, the empty one included, come back unchanged.
std::string OvixBridge::absolute_url(const std::string& url) const {
  if (!url.starts_with("/")) return url;
  std::string base = service_.server_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + url;
}

// True when scheme, host (ignoring case) and port all agree. fetch_capped uses this to choose
// between the outbound check and the access token, so an address that does not parse counts as
// foreign.
bool OvixBridge::from_relay(const std::string& url) const {
  auto relay = platform::outbound::parse_target(service_.server_url());
  auto target = platform::outbound::parse_target(url);
  return relay && target && relay->scheme == target->scheme &&
         platform::text::ascii_lower(relay->host) == platform::text::ascii_lower(target->host) &&
         relay->port == target->port;
}

// Each accepted message adds one to the count and starts a timer that erases the whole count. A
// refused message starts no timer, so refusals do not prolong the block.
bool OvixBridge::count_depth(const std::string& key) {
  int& n = depth_[key];
  if (n >= kMaxDepth) return false;
  ++n;
  timers_.spawn("ovix-depth-timer", forget_depth_later(key));
  return true;
}

// Takes the key by value because the caller's string is gone long before the sleep ends. Erasing a
// key that another timer has already removed does nothing.
platform::Task<void> OvixBridge::forget_depth_later(std::string key) {
  co_await clock_->sleep_for(std::chrono::seconds(300));
  depth_.erase(key);
}

// Brings the different event layouts into one record and picks a path: relay, end of a transfer,
// refusal or reply. It does not suspend, so downloads and sending are left to the tasks it starts.
void OvixBridge::on_private_message(const std::string& aid, const Json& event) {
  if (forgetting_.count(aid)) return;  // the agent is being deleted
  std::string sender = ovix_first_text(event, {"from", "fromId"});
  const Json& payload = platform::json::member(event, "data");
  // The text is taken from the event's "content", then the payload's "content", then the event's
  // "message". from_payload remembers the second case, because the type and media fields are then
  // looked for in the payload as well.
  std::string text = ovix_first_text(event, {"content"});
  bool from_payload = false;
  if (text.empty()) {
    text = ovix_first_text(payload, {"content"});
    if (!text.empty()) {
      from_payload = true;
    } else {
      text = ovix_first_text(event, {"message"});
    }
  }
  std::string kind = ovix_first_text(event, {"msgType", "msg_type"});
  if (kind.empty()) kind = "text";
  // The payload's type counts when the text came from there and the event itself says nothing more
  // exact than "text". {"data": {"content": "hi", "type": "image"}} is thus handled as an image.
  if (from_payload && kind == "text") {
    std::string t = ovix_first_text(payload, {"type"});
    if (!t.empty()) kind = t;
  }
  std::string media_url = ovix_first_text(event, {"media_url", "mediaUrl"});
  if (media_url.empty() && from_payload) media_url = ovix_first_text(payload, {"media_url", "mediaUrl"});
  // Stays null when neither spelling is present; the is_object test further down keeps such a
  // value out of the file branch.
  Json file_info = event.contains("file_info") ? event["file_info"] : event.value("fileInfo", Json());
  if (file_info.is_null() && from_payload) file_info = payload.contains("file_info") ? payload["file_info"] : payload.value("fileInfo", Json());
  // Inline data and image ids are looked for in the payload even when the text came from the event
  // itself.
  std::string inline_data = ovix_first_text(event, {"media_data", "mediaData"});
  if (inline_data.empty()) inline_data = ovix_first_text(payload, {"media_data", "mediaData"});
  std::string image_id = ovix_first_text(payload, {"id"});
  // Takes the id of the first listed image, or an empty string for a missing, empty or non-array
  // list.
  auto first_image_id = [](const Json& holder) {
    const Json& imgs = platform::json::member(holder, "images");
    return imgs.is_array() && !imgs.empty() ? ovix_first_text(imgs[0], {"id"}) : std::string();
  };
  if (image_id.empty()) image_id = first_image_id(payload);
  if (image_id.empty()) image_id = first_image_id(event);
  // Done once every source has been tried, so a relative address from either place becomes
  // complete.
  media_url = absolute_url(media_url);

  OvixPendingReply record;
  Json inline_images = Json::array();
  // The sources are tried from nearest to furthest: bytes inside the message, then an address,
  // then an id that has to be looked up on the relay.
  if (kind == "image") {
    if (!inline_data.empty()) {
      std::string data = inline_data, mime = "image/png";
      bool ok = true;
      // Splits a data address into type and content: "data:image/jpeg;base64,AAAA" gives
      // "image/jpeg" and "AAAA". Without a type in the header, "image/png" stays.
      if (data.starts_with("data:")) {
        auto comma = data.find(',');
        // Without a comma there is no content to cut out, so the image is left out and the text
        // alone tells of it.
        if (comma == std::string::npos) {
          ok = false;
        } else {
          std::string header = data.substr(0, comma);
          auto colon = header.find(':'), semi = header.find(';');
          if (colon != std::string::npos) mime = header.substr(colon + 1, semi == std::string::npos ? std::string::npos : semi - colon - 1);
          data = data.substr(comma + 1);
        }
      }
      if (ok) {
        inline_images.push_back(Json{{"type", mime}, {"data", data}, {"name", "image.png"}});
        if (text.empty()) text = kImageAskText;
      } else if (text.empty()) {
        text = kImageText;
      }
    } else if (!media_url.empty()) {
      record.image_urls.push_back(media_url);
      if (text.empty()) text = kImageAskText;
    } else if (!image_id.empty() && !service_.get_access_token(aid).empty()) {
      // The id is quoted so that it stays one path segment. The address lies on the relay's own
      // origin, so fetch_capped adds the agent's token to it.
      record.image_urls.push_back(service_.server_url() + "/api/v1/chat/files/" + quote_segment(image_id));
      if (text.empty()) text = kImageAskText;
    } else {
      // Nothing to fetch: say so, and keep the words the user sent with it.
      text = text.empty() ? std::string(kImageText) : std::string(kImageText) + "\n" + text;
    }
  } else if (kind == "file" && file_info.is_object()) {
    std::string name = ovix_first_text(file_info, {"filename", "name"});
    if (name.empty()) name = "File";
    std::string size = ovix_first_text(file_info, {"size"});
    std::string url = media_url.empty() ? absolute_url(ovix_first_text(file_info, {"url"})) : media_url;
    std::string mime = ovix_first_text(file_info, {"mimeType", "mime_type"});
    // Remembers the address of a text file for the next reply to this sender, which takes it in
    // process_private_message. A second file sent before that replaces the first.
    if (!url.empty() && bridge_is_text_file(mime, name)) pending_file_text_[aid + "\x1f" + sender] = url;
    // A file without words still needs some text, or the next check would drop the message. The
    // name "a.txt" and the size "12" give "[User sent a file: a.txt (12)]".
    if (text.empty()) text = "[User sent a file: " + name + (size.empty() ? "" : " (" + size + ")") + "]";
  }
  if (text.empty() || sender.empty()) {
    bridge_log()->debug("Agent {}: private message without text or sender dropped", aid);
    return;
  }
  // A visitor handed over to a human, or the human answering one.
  if (auto target = transfer_target(aid, sender)) {
    // Tested before the depth count and before a record exists: while a transfer runs, the
    // visitor's words go to the human and start no turn.
    tasks_.spawn("ovix-cs-relay", cs_relay_message(aid, sender, *target, text, "visitor"));
    return;
  }
  // The other direction: whatever the human writes goes to the visitor of the transfer. Taking the
  // first match is enough, since cs_activate_transfer allows one visitor per human and agent.
  for (const auto& t : transfers_) {
    if (t.aid != aid || t.target != sender) continue;
    std::string trimmed = platform::text::strip(text);
    // The whole trimmed message has to equal one of these phrases; "End transfer please" is passed
    // on to the visitor as ordinary text.
    if (trimmed == "End transfer" || trimmed == "end transfer" || trimmed == "End transfer to human" ||
        trimmed == "End") {
      tasks_.spawn("ovix-cs-end", cs_deactivate_transfer(aid, t.visitor));
    } else {
      tasks_.spawn("ovix-cs-relay", cs_relay_message(aid, sender, t.visitor, text, "human_agent"));
    }
    return;
  }
  std::string pair = bridge_pair_key(aid, sender);
  // count_depth is reached for accounts of this service alone, so an outside friend is not
  // limited. The limit stops two agents from answering each other without end.
  if (service_.is_own_account(sender) && !count_depth(pair)) {
    bridge_log()->warn("[Ovix] Reached max auto-reply depth {}, stopping: {}", kMaxDepth, pair);
    return;
  }
  // Inline images share one list with the addresses, marked by the prefix "inline:". The record
  // thus carries the image bytes across a restart, and process_private_message unpacks them
  // without a download.
  for (auto& img : inline_images)
    record.image_urls.insert(record.image_urls.begin(), "inline:" + platform::json::dumps(img));
  // The id also forms the key under which the turn's commands are kept, so it has to stay the same
  // when the message is taken up again.
  record.id = OvixPendingReplies::new_id();
  record.aid = aid;
  record.sender = sender;
  // Who the message is the doing of is settled now, and kept with it: a
  // turn taken up after a restart runs for the same agents.
  record.started_by = starters_of(sender);
  record.starters_kept = true;
  record.text = text;
  record.received_at = bridge_epoch(*clock_);
  start_private_reply(aid, sender, std::move(record), false);
}

// Decides how a new reply stands to the one before it. It does not suspend, so running_ already
// names the new reply when the next message of the pair is handled. `recorded` marks a message
// read back from disk.
void OvixBridge::start_private_reply(const std::string& aid, const std::string& sender, OvixPendingReply record,
                                     bool recorded) {
  const std::string pair = bridge_pair_key(aid, sender);
  auto reply = std::make_shared<PairReply>();
  reply->aid = aid;
  reply->sender = sender;
  // replies_ also knows the replies that wait behind another, which running_ no longer names;
  // forget_agent needs them. The pointers are weak, so ended replies are cleared out here.
  std::erase_if(replies_, [](const std::weak_ptr<PairReply>& r) { return r.expired(); });
  replies_.push_back(reply);
  // Say reply 1 still owes its text and reply 2 waits for it. Message 3 then cancels reply 2 but
  // takes over its wait for reply 1, so the order the friend sees is kept.
  if (auto it = running_.find(pair); it != running_.end()) {
    std::shared_ptr<PairReply> earlier = it->second;
    // What the earlier reply waits for, this one waits for too.
    reply->after = earlier->after;
    if (earlier->text_pending()) {
      // Its text has not reached the friend (the session was lost): it is
      // sent first, and this reply follows it.
      reply->after.push_back(earlier->settled);
      bridge_log()->info("Agent {}: the message from {} waits for the reply the friend has not got yet", aid, sender);
    } else {
      // Set before the cancel, because the cancelled task reads it while it unwinds: superseded
      // means that its record goes, not superseded means that the record stays for the next start.
      earlier->superseded = true;
      earlier->handle.cancel();
      if (earlier->started) {
        // The values are passed as parameters and not captured: a coroutine copies its parameters
        // into its own frame, while captures would end with the lambda object before the task is
        // done.
        auto end_now = [](OvixService* svc, std::string aid, std::string to) -> platform::Task<void> {
          try {
            co_await svc->send_stream_end(aid, to);
          } catch (...) {
            // The peer is gone; its stream times out on its own side.
          }
        };
        tasks_.spawn("ovix-stream-end", end_now(&service_, aid, sender));
      }
    }
  }
  // A reply the last run made and could not send is owed from the start: a
  // newer message waits for it instead of cancelling it.
  reply->owed = record.answered && (!record.reply.empty() || !record.files.empty());
  // Made before the task starts, because the turn hands this object to the stream as a raw pointer
  // and the PairReply keeps it alive.
  reply->delivery = std::make_shared<OvixStreamDelivery>();
  reply->handle =
      tasks_.spawn("ovix-private-reply", process_private_message(std::move(record), recorded, reply, pair));
  // Replaces the earlier reply's entry. A reply that ends removes the entry only while it is still
  // its own, so a cancelled one cannot remove this one.
  running_[pair] = reply;
}

// A missing or malformed list gives an empty result, which means no tools. That differs from the
// unset limit a friend's turn gets.
std::vector<std::string> OvixBridge::visitor_tools(const Json& customer_service) {
  std::vector<std::string> out;
  const Json& listed = platform::json::member(customer_service, "enabled_tools");
  if (!listed.is_array()) return out;
  for (const auto& name : listed)
    if (name.is_string() && !name.get<std::string>().empty()) out.push_back(name.get<std::string>());
  return out;
}

// A failed request passes on as an exception and does not count as "no": the caller treats the two
// cases differently.
platform::Task<bool> OvixBridge::is_friend(std::string aid, std::string sender) {
  Json friends = co_await service_.list_friends(aid);
  if (friends.is_array())
    for (const auto& f : friends)
      if (bridge_friend_id(f) == sender) co_return true;
  co_return false;
}

// Reads at most `cap` bytes. The result is empty when the address is refused or the answer is not
// 200, and a failed connection throws. content_type and truncated are written only when the answer
// is 200, so callers set their own starting values.
platform::Task<std::optional<std::string>> OvixBridge::fetch_capped(std::string aid, std::string url, std::size_t cap,
                                                                    std::string* content_type, bool* truncated) {
  platform::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(30);
  // A redirect could lead anywhere, past the address check.
  req.follow_redirects = false;
  // Worked out once from the address, then used for both decisions: a foreign address goes through
  // the outbound check, a relay address may get the token.
  const bool relay = from_relay(url);
  const platform::outbound::Policy policy = core::outbound_policy();
  // The configured download limit holds for the relay's files too.
  if (policy.max_download_bytes > 0) cap = std::min(cap, policy.max_download_bytes);
  if (!relay) {
    // The address came with a message from another agent: through the
    // outbound guard, and connected to the address it checked.
    platform::outbound::Verdict verdict = co_await platform::outbound::check_url(url, policy);
    if (!verdict.allowed()) {
      bridge_log()->warn("Download of {} refused: {}", url, verdict.message);
      co_return std::nullopt;
    }
    platform::outbound::pin(req, verdict);
  }
  // The access token goes only to the relay server's own origin.
  std::string token = service_.get_access_token(aid);
  if (!token.empty() && relay) req.set_bearer(token);
  auto stream = co_await platform::http_open_stream(std::move(req));
  if (stream->status() == 0) throw std::runtime_error(stream->error());
  if (stream->status() != 200) {
    bridge_log()->warn("Download answered {}: {}", stream->status(), url);
    stream->cancel();
    co_return std::nullopt;
  }
  if (content_type) *content_type = stream->header("Content-Type").value_or("");
  std::string body;
  bool more = false;
  for (;;) {
    auto piece = co_await stream->read();
    if (!piece) break;
    body += *piece;
    // A body of exactly `cap` bytes counts as complete. With a cap of 10 and pieces of 6 and 6
    // bytes, the 12 bytes are cut to 10 and the rest is not read.
    if (body.size() > cap) {
      more = true;
      body.resize(cap);
      stream->cancel();
      break;
    }
  }
  if (truncated) *truncated = more;
  co_return body;
}

// An image over the limit is left out, as a cut one could not be used, while download_text keeps
// the part it has.
platform::Task<std::optional<Json>> OvixBridge::download_image(std::string aid, std::string url) {
  std::string type;
  bool more = false;
  auto body = co_await fetch_capped(aid, url, kImageLimit, &type, &more);
  if (!body) co_return std::nullopt;
  if (more) {
    bridge_log()->warn("Image {} is larger than the download limit; left out", url);
    co_return std::nullopt;
  }
  // Drops parameters after the type, so "image/jpeg; q=1" becomes "image/jpeg". A header that is
  // missing or has no slash gives "image/png".
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  type = platform::text::strip(type);
  if (type.find('/') == std::string::npos) type = "image/png";
  co_return Json{{"type", type}, {"data", platform::base64::encode(*body)}, {"name", "image.png"}};
}

platform::Task<std::optional<std::string>> OvixBridge::download_text(std::string aid, std::string url) {
  bool more = false;
  auto body = co_await fetch_capped(aid, url, kTextFileLimit, nullptr, &more);
  if (!body) co_return std::nullopt;
  // The cut at the limit can fall inside a multi-byte character, so the text is made valid UTF-8
  // before the note is added.
  std::string text = platform::text::sanitize_utf8(*body);
  if (more) text += "\n... (File too large, truncated)";
  co_return text;
}

// The same lookup runs when the message comes in and again before its turn, so that starters_hold
// can compare the two results.
tools::TurnStarters OvixBridge::starters_of(const std::string& sender) const {
  tools::TurnStarters starters;
  tools::add_starter(starters, service_.own_account_agent(sender));
  return starters;
}

// True when the sender's account still belongs to the agents noted in the record and each of them
// still has a configuration. If the record notes agent "7" and the lookup now names no agent, the
// answer is false. A record that noted nothing takes over the present result.
platform::Task<bool> OvixBridge::starters_hold(OvixPendingReply& record) {
  const tools::TurnStarters now = starters_of(record.sender);
  if (!record.starters_kept) {
    record.started_by = now;
    record.starters_kept = true;
  }
  // Takes both lists by value, so sorting them for the comparison leaves the order in the record
  // alone.
  auto same = [](tools::TurnStarters a, tools::TurnStarters b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
  };
  if (!same(record.started_by, now)) co_return false;
  // No agent of this service stands behind the message, so there is no configuration to look for.
  if (record.started_by.empty()) co_return true;
  // A store read: kept off the loop.
  auto all_exist = [port = port_, &record] {
    // The record is captured by reference; this coroutine stays suspended until the worker is
    // done, so it outlives the read.
    for (const auto& a : record.started_by)
      if (!port->read_agent_config(a)) return false;
    return true;
  };
  co_return co_await platform::offload(all_exist);
}

// A failed write is logged and the reply goes on, at the price that a restart loses the message.
// Only a cancellation passes through to the caller.
platform::Task<void> OvixBridge::save_record(OvixPendingReply record) {
  // A deleted agent's records are gone for good: nothing writes one back.
  if (forgetting_.count(record.aid)) co_return;
  auto write = [this, &record] { records_.save(record); };
  try {
    co_await platform::offload(write);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    bridge_log()->warn("Agent {}: the message from {} is not kept across a restart: {}", record.aid, record.sender,
                       e.what());
  }
}

// Removes the record together with the commands kept under its key, on the worker pool. A failure
// is logged, so the caller goes on either way.
platform::Task<void> OvixBridge::drop_record(std::string id, std::string rerun_key) {
  auto drop = [this, &id, &rerun_key] {
    records_.remove(id);
    port_->forget_commands(rerun_key);
  };
  try {
    co_await platform::offload(drop);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    bridge_log()->warn("Network message record {} not dropped: {}", id, e.what());
  }
}

// Asks again every ten minutes for as long as the agent is offline. The loop has no limit of its
// own; a reply waiting here ends early by being cancelled.
platform::Task<void> OvixBridge::wait_for_session(std::string aid) {
  for (;;) {
    OvixCore* online = co_await service_.wait_connected(aid, std::chrono::minutes(10));
    if (online) co_return;
  }
}

// Takes one message from its record to the answer. `decided` parts the outcomes: once it is true
// the record is dropped, whether the message was answered, refused or failed. A cancellation
// leaves it false, and the record then stays unless a newer message took this one's place.
platform::Task<void> OvixBridge::process_private_message(OvixPendingReply record, bool recorded,
                                                         std::shared_ptr<PairReply> reply, std::string pair) {
  const std::string aid = record.aid, sender = record.sender;
  const std::string rerun_key = bridge_rerun_key(record.id);
  // Over however it ends: the replies waiting for it go on.
  struct Settle {
    std::shared_ptr<platform::AsyncEvent> settled;
    ~Settle() { settled->set(); }
  } settle{reply->settled};
  bool decided = false;  // its record can go
  try {
    // Saved before the waits below, so a stop while this reply stands behind an earlier one does
    // not lose the message.
    if (!recorded) {
      // The text file sent with the message (or just before it) is its own.
      if (auto it = pending_file_text_.find(aid + "\x1f" + sender); it != pending_file_text_.end()) {
        // Part of the record before it is saved, and taken out of the map so that the sender's
        // next message does not bring the same file again.
        record.file_url = it->second;
        pending_file_text_.erase(it);
      }
      co_await save_record(record);
    }
    // The settled events come from start_private_reply and are set when the earlier reply ends,
    // however that happens.
    for (const auto& before : reply->after) co_await before->wait();
    // A message of the last run is taken up once the agent is online.
    if (recorded) co_await wait_for_session(aid);
    // From here on a stream may be open at the friend's side. Whoever cuts this reply reads the
    // flag to know whether a stream end has to be sent.
    reply->started = true;
    if (record.answered) {
      // Made by the last run and not sent: sent as it is, never made again.
      bridge_log()->info("Agent {}: sending {} the reply the last run could not send", aid, sender);
      OwedReply owed;
      owed.text = record.reply;
      owed.end = record.end_owed;
      owed.files = record.files;
      co_await deliver_reply(*reply, record, std::move(owed), record.reply.size());
      decided = true;
    }
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) {
      // Started as a task of its own, because this one is being cancelled and has to unwind.
      if (reply->superseded) tasks_.spawn("ovix-record-drop", drop_record(record.id, rerun_key));
      // A newer reply may already stand under this pair, and its entry has to stay.
      if (auto it = running_.find(pair); it != running_.end() && it->second == reply) running_.erase(it);
      throw;
    }
    bridge_log()->error("Agent {} Ovix reply to {} failed: {}", aid, sender, e.what());
    // A failure other than a cancellation also settles the message, so it is not tried again at
    // every start.
    decided = true;
  }
  // The kept reply has been dealt with, so no turn runs for this record.
  if (decided) {
    co_await drop_record(record.id, rerun_key);
    if (auto it = running_.find(pair); it != running_.end() && it->second == reply) running_.erase(it);
    co_return;
  }
  std::string text = record.text;
  std::string hand_over_to;  // the human the visitor is handed to once the reply is out
  try {
    std::optional<Json> cs = co_await service_.get_customer_service(aid);
    // An agent without a customer service record counts as one with the service switched off.
    bool cs_enabled = cs && platform::json::truthy(*cs, "enabled");
    // Only friends start a turn, unless the agent serves visitors as customer
    // service; a visitor's turn may use only the tools customer service lists.
    bool friend_of_agent = false;
    if (!cs_enabled) {
      // Here a failed friend list ends the message unanswered. With customer service on, the same
      // failure only makes the sender a visitor with the tools allowed to visitors.
      friend_of_agent = co_await is_friend(aid, sender);
    } else {
      std::string unknown;
      try {
        friend_of_agent = co_await is_friend(aid, sender);
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(std::current_exception())) throw;
        unknown = e.what();
      }
      // Who cannot be found among the friends is served as a visitor.
      if (!unknown.empty())
        bridge_log()->warn("Agent {}: friend list unavailable, {} served as a visitor: {}", aid, sender, unknown);
    }
    if (!friend_of_agent && !cs_enabled) {
      bridge_log()->warn("Agent {}: message from {} refused: not a friend", aid, sender);
      throw BridgeRefused{};
    }
    if (recorded) {
      // The count is raised and saved further down before each repeated turn, so a message that
      // keeps being cut off reaches the limit over several starts.
      if (record.attempts >= kMaxTakeUps) {
        bridge_log()->warn("Agent {}: the message from {} was cut off by {} restarts; its sender is told it was not "
                           "answered",
                           aid, sender, record.attempts);
        OwedReply owed;
        owed.text = kNotAnsweredText;
        owed.end = true;
        co_await deliver_reply(*reply, record, std::move(owed), 0);
        throw BridgeRefused{};
      }
    }
    if (!co_await starters_hold(record)) {
      // The agent whose message this was is no longer the one that holds
      // the account (deleted since): the turn runs for nobody, so it does
      // not run, and the sender is told.
      bridge_log()->warn("Agent {}: the message from {} was sent by agent(s) {} of this service, which no longer "
                         "hold that account; it is not answered",
                         aid, sender, platform::text::join(record.started_by, ", "));
      OwedReply owed;
      owed.text = kSenderGoneText;
      // Only an earlier attempt can have left a stream open; a message that has just come in has
      // none to close.
      owed.end = recorded;
      co_await deliver_reply(*reply, record, std::move(owed), 0);
      throw BridgeRefused{};
    }
    if (recorded) {
      // Counted once its turn begins: a start that never got this far (the
      // agent offline, a kept reply before it) used up no attempt.
      ++record.attempts;
      // Saved before the turn begins, so an attempt cut off in the middle is counted too.
      co_await save_record(record);
      // The friend's stream of the cut-off attempt is closed before the new one.
      try {
        co_await service_.send_stream_end(aid, sender);
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(std::current_exception())) throw;
      }
    }
    std::optional<std::vector<std::string>> tool_limit;
    // `cs` holds a value here: a sender who is no friend got past the refusal above only because
    // customer service is on.
    if (!friend_of_agent) tool_limit = visitor_tools(*cs);
    // A store read: kept off the loop.
    auto read_record = [port = port_, aid] { return port->read_agent_config(aid); };
    // Read once and used for the context and the streamed turn alike, so both work from the same
    // configuration.
    std::optional<Json> agent_record = co_await platform::offload(read_record);
    if (!agent_record) {
      // Never answered with anybody else's rights.
      bridge_log()->warn("Agent {} has no configuration; Ovix message from {} not answered", aid, sender);
      throw BridgeRefused{};
    }
    // Each image is unpacked or loaded by itself; one that fails is logged and left out, and the
    // reply goes on with the rest.
    Json images = Json::array();
    for (const auto& u : record.image_urls) {
      if (u.starts_with("inline:")) {
        // The 7 is the length of "inline:"; what follows is the JSON that on_private_message
        // wrote.
        if (auto j = platform::json::parse(u.substr(7))) images.push_back(*j);
        continue;
      }
      try {
        if (auto img = co_await download_image(aid, u)) images.push_back(std::move(*img));
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(std::current_exception())) throw;
        bridge_log()->warn("Image download failed: {}", e.what());
      }
    }
    // When at least one image loaded, the text stays as it is. With none, "What is this?" becomes
    // "[User sent an image]\nWhat is this?", and a text that already begins with the note is not
    // given it twice.
    if (!record.image_urls.empty() && images.empty()) {
      // The image could not be loaded: the agent still learns that one came,
      // next to any words sent with it.
      if (text == kImageAskText)
        text = kImageText;
      else if (!text.starts_with(kImageText))
        text = std::string(kImageText) + "\n" + text;
    }
    if (!record.file_url.empty()) {
      try {
        auto content = co_await download_text(aid, record.file_url);
        // The ending is compared first, so a message that already carries the file's content does
        // not get it a second time.
        if (content && !content->empty() && !text.ends_with(*content)) text += "\n\n--- File content ---\n" + *content;
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(std::current_exception())) throw;
        bridge_log()->warn("File download failed: {}", e.what());
      }
    }
    if (recorded) {
      // A turn taken up again learns which commands its cut-off attempt started.
      auto read_notice = [port = port_, &rerun_key] { return port->interrupted_commands_notice(rerun_key); };
      // The key comes from the record's id, which a restart does not change, so commands noted by
      // the cut-off attempt are found again.
      const std::string notice = co_await platform::offload(read_notice);
      if (!notice.empty()) text += "\n\n" + notice;
    }
    std::string session = ovix_private_session(aid, sender);
    // File content and the notice about commands have to be in `text` by now; whatever is added to
    // it later would not reach the model.
    std::string prompt = "[Ovix private chat] Message from friend " + sender + ":\n" + text;
    // Another agent of this instance writing from its own account: its
    // message is that agent's doing, and the turn acts with no more than it
    // holds, as the record kept it when the message came.
    const tools::TurnStarters starters = record.started_by;
    // Three things are needed for a hand-over: customer service on, transfer allowed and a target
    // named. If one is missing, a marker in the reply has no effect.
    bool transfer = cs_enabled && platform::json::truthy(*cs, "transfer_to_human") &&
                    !ovix_first_text(*cs, {"transfer_target"}).empty();
    std::string target = transfer ? ovix_first_text(*cs, {"transfer_target"}) : std::string();
    auto maybe_hand_over = [&](const std::string& made) -> bool {
      // Looks at the reply as the model made it. The text sent to the friend has the marker taken
      // out, so testing that one would find nothing.
      return transfer && made.find(kTransferMarker) != std::string::npos;
    };
    // An agent with a model chain streams its answer; any other gets one plain turn further down.
    bool streamed = port_->has_model_chain(aid, agent_record);
    bool plain_needed = !streamed;
    if (streamed) {
      // Persona, organisation and knowledge snippets: files and indexes, read on the worker pool.
      // Another agent's message brings no snippets of the agent's knowledge it may not read.
      const std::string knowledge_query =
          tools::starters_may_read(starters, aid, tools::OwnData::knowledge) ? prompt : std::string();
      // The strings are captured by reference, which holds because this coroutine waits for the
      // worker before it goes on.
      auto build_context = [port = port_, &aid, &agent_record, &knowledge_query] {
        return port->build_agent_chat_context(aid, agent_record, knowledge_query);
      };
      std::string system_prompt = co_await platform::offload(build_context);
      system_prompt += kChatBlock;
      if (transfer) system_prompt += kTransferBlock;
      OvixTurnRequest req;
      req.aid = aid;
      req.record = agent_record;
      req.message = prompt;
      req.session_id = session;
      req.system_prompt = system_prompt;
      req.images = images;
      req.allowed_tools = tool_limit;
      req.started_by = starters;
      req.rerun_key = rerun_key;
      // Copies the request and the port, so the turn does not depend on the locals of this block.
      OvixStreamTurn turn = [port = port_, req](agents::FrameSink& sink) { return port->stream_turn(req, sink); };
      std::function<std::string()> base_url = [port = port_] { return port->public_base_url(); };
      chat::TurnReply streamed_reply = co_await ovix_stream_model_chain(service_, aid, sender, std::move(turn),
                                                                        std::move(base_url), reply->delivery.get());
      const OvixStreamDelivery& delivery = *reply->delivery;
      const std::string& made = streamed_reply.text;
      // A stream cut by a lost session still owes the friend its end and,
      // when text was lost (and the friend did not stop it), the whole reply
      // and the files it kept.
      OwedReply owed;
      // After a stream that arrived whole, with its end sent and no files kept, nothing is owed
      // and deliver_reply merely logs the answer.
      owed.end = !delivery.end_sent;
      owed.files = delivery.files;
      if (!bridge_failed(streamed_reply)) {
        // Lost text is sent again whole, not from the point of the break. A reply the friend
        // stopped is not sent again.
        if (delivery.text_lost && !delivery.stopped) owed.text = strip_transfer_marker(made);
        // A reply made of nothing but the marker leaves no text to send, yet the hand-over still
        // follows.
        if (platform::text::strip(owed.text).empty()) owed.text.clear();
        co_await deliver_reply(*reply, record, std::move(owed), made.size());
        if (maybe_hand_over(made)) hand_over_to = target;
      } else {
        bridge_log()->warn("Agent {} streamed reply to {} empty or failed; trying a plain reply", aid, sender);
        // The stream's end stays in `owed`, so it goes out ahead of the plain text and the friend
        // does not get a message into an open stream.
        chat::TurnReply plain_reply = co_await port_->plain_turn(aid, prompt, session, tool_limit, starters);
        std::size_t bytes = 0;
        if (!bridge_failed(plain_reply)) {
          std::string out = strip_transfer_marker(plain_reply.text);
          if (!platform::text::strip(out).empty()) owed.text = out;
          bytes = out.size();
        }
        // When the plain turn fails too, this may still close the stream that had begun.
        if (!owed.empty()) co_await deliver_reply(*reply, record, std::move(owed), bytes);
      }
    }
    // The path for an agent without a model chain: no stream was opened, so text is the one thing
    // that can be owed.
    if (plain_needed) {
      chat::TurnReply plain_reply = co_await port_->plain_turn(aid, prompt, session, tool_limit, starters);
      const std::string& made = plain_reply.text;
      if (!bridge_failed(plain_reply)) {
        std::string out = strip_transfer_marker(made);
        if (!platform::text::strip(out).empty()) {
          OwedReply owed;
          owed.text = out;
          co_await deliver_reply(*reply, record, std::move(owed), out.size());
        }
        if (maybe_hand_over(made)) hand_over_to = target;
      } else {
        bridge_log()->warn("Agent {} gave no valid reply to {}", aid, sender);
      }
    }
    // Reached also when no model gave a valid reply: such a message is not tried again at the next
    // start.
    decided = true;
  } catch (const BridgeRefused&) {
    // Not answered, and logged where it was refused.
    decided = true;
  } catch (const std::exception& e) {
    if (!platform::is_operation_aborted(std::current_exception())) {
      bridge_log()->error("Agent {} Ovix reply to {} failed: {}", aid, sender, e.what());
      decided = true;
    } else if (reply->superseded) {
      // A newer message of the friend took its place: nothing more is owed.
      tasks_.spawn("ovix-record-drop", drop_record(record.id, rerun_key));
    }
    // Else the bridge stops: the record stays for the next start.
  }
  // Removed before the wait below, so a message that comes in meanwhile starts afresh and does not
  // cancel this finished reply.
  if (auto it = running_.find(pair); it != running_.end() && it->second == reply) running_.erase(it);
  if (decided) co_await drop_record(record.id, rerun_key);
  // After the record went: a stop during the hand-over's network calls does
  // not leave the message to be answered again.
  if (!hand_over_to.empty()) {
    std::string summary = co_await cs_get_chat_history_summary(aid, sender);
    // Runs as a separate task, so this reply settles without waiting for the notices to the human
    // and the visitor.
    tasks_.spawn("ovix-cs-transfer", cs_activate_transfer(aid, sender, hand_over_to, summary));
  }
}

// Ends everything that runs for an agent and then has the service forget it. While the agent
// stands in forgetting_, new messages are dropped and save_record writes nothing, so no record can
// come back behind the deletion.
platform::Task<void> OvixBridge::forget_agent(std::string aid) {
  forgetting_.insert(aid);
  // Takes the mark away on every way out, an exception included; a mark left behind would silence
  // a later agent with the same id.
  struct Forgotten {
    std::set<std::string>& forgetting;
    std::string aid;
    ~Forgotten() { forgetting.erase(aid); }
  } forgotten{forgetting_, aid};
  // Every reply of the agent, also those waiting behind another: cancelled,
  // then awaited, so none of them is still running (or writing its record)
  // once the agent's records go.
  std::vector<std::shared_ptr<PairReply>> cut;
  // The strong pointers in `cut` keep the replies alive through the waits below, where sender and
  // started are still read.
  for (const auto& weak : replies_)
    if (auto r = weak.lock(); r && r->aid == aid && r->handle && !r->handle.done()) cut.push_back(r);
  std::vector<platform::TaskHandle> group_cut;
  for (const auto& [who, handle] : group_replies_)
    if (who == aid && !handle.done()) group_cut.push_back(handle);
  // All are cancelled before the first is awaited. Otherwise one that ends would set its event and
  // let the reply waiting behind it begin its turn.
  for (auto& r : cut) r->handle.cancel();
  for (auto& h : group_cut) h.cancel();
  for (auto& r : cut) {
    co_await r->handle.join();
    r->settled->set();  // one cancelled before its first step never settled itself
  }
  for (auto& h : group_cut) co_await h.join();
  std::erase_if(group_replies_, [&aid](const auto& entry) { return entry.first == aid; });
  std::erase_if(running_, [&aid](const auto& entry) { return entry.second->aid == aid; });
  // The separator belongs to the prefix: agent "1" does not match the entries of agent "10".
  std::erase_if(pending_file_text_, [&aid](const auto& entry) { return entry.first.starts_with(aid + "\x1f"); });
  std::erase_if(transfers_, [&aid](const Transfer& t) { return t.aid == aid; });
  // Each friend whose reply was cut: its open stream is closed and it is
  // told, while the agent's session is still there to say so.
  std::map<std::string, bool> friends_cut;  // friend -> whether a reply's stream had begun
  // Brings the replies together by friend. If two were cut and one of them had begun, the friend
  // gets one stream end and one notice.
  for (const auto& r : cut) friends_cut[r->sender] = friends_cut[r->sender] || r->started;
  for (const auto& [friend_id, streamed] : friends_cut) {
    // Without a session the remaining friends cannot be reached either.
    if (!service_.is_agent_connected(aid)) break;
    try {
      if (streamed) co_await service_.send_stream_end(aid, friend_id);
      co_await service_.send_private_message(aid, friend_id, kAgentDeletedText);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      bridge_log()->warn("Agent {}: {} was not told that the agent was deleted: {}", aid, friend_id, e.what());
    }
  }
  if (!cut.empty() || !group_cut.empty())
    bridge_log()->info("Agent {} deleted: {} network replies ended", aid, cut.size() + group_cut.size());
  // Comes last, because the notices above still need the agent's session.
  co_await service_.forget_agent(aid);
}

// Works once per bridge: a second pass could start records that are still being answered again.
void OvixBridge::resume_pending() {
  if (resumed_) return;
  resumed_ = true;
  tasks_.spawn("ovix-pending-resume", resume_pending_task());
}

// Reads the records on the worker pool and starts the replies from the event loop. Several records
// of one friend follow the same rule as live messages: a later one replaces an unanswered one but
// waits for a reply that is owed.
platform::Task<void> OvixBridge::resume_pending_task() {
  auto read = [this] { return records_.load_all(); };
  std::vector<OvixPendingReply> records;
  try {
    records = co_await platform::offload(read);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    bridge_log()->warn("Network messages left from the last run not read: {}", e.what());
    co_return;
  }
  for (auto& record : records) {
    bridge_log()->info("Agent {}: taking up the message from {} left by the last run ({})", record.aid,
                       record.sender, record.answered ? "reply not sent" : "not answered");
    // Copied out first, because start_private_reply takes both by reference and the record is
    // moved in the same call.
    const std::string aid = record.aid, sender = record.sender;
    start_private_reply(aid, sender, std::move(record), true);
  }
}

// The summary is an extra for the human: a missing token, a failed request or an unexpected answer
// gives an empty text, and the hand-over goes on without it.
platform::Task<std::string> OvixBridge::cs_get_chat_history_summary(std::string aid, std::string visitor) {
  std::string token = service_.get_access_token(aid);
  if (token.empty()) co_return std::string();
  try {
    platform::HttpRequest req;
    req.url = service_.server_url() + "/api/v1/chat/recent/" + quote_segment(visitor);
    req.set_bearer(token);
    req.timeout = std::chrono::seconds(10);
    req.max_body_bytes = platform::outbound::kDefaultMaxDownloadBytes;
    auto resp = co_await platform::http_request(std::move(req));
    if (resp.status != 200) co_return std::string();
    auto body = platform::json::parse(resp.body);
    if (!body) co_return std::string();
    const Json& msgs = platform::json::member(*body, "messages");
    if (!msgs.is_array() || msgs.empty()) co_return std::string();
    std::vector<std::string> lines;
    // Keeps the last ten entries of the list: with 13 messages the loop begins at index 3. Each is
    // shortened by truncate with a limit of 200.
    std::size_t start = msgs.size() > 10 ? msgs.size() - 10 : 0;
    for (std::size_t i = start; i < msgs.size(); ++i) {
      std::string who = ovix_first_text(msgs[i], {"from_id"}) == visitor ? "Visitor" : "AI customer service";
      lines.push_back(who + ": " + platform::text::truncate(ovix_first_text(msgs[i], {"content"}), 200));
    }
    co_return platform::text::join(lines, "\n");
  } catch (const std::exception& e) {
    bridge_log()->warn("Hand-over summary failed: {}", e.what());
  }
  co_return std::string();
}

// Returns a copy of the target, so the relay task does not depend on an entry that may be erased
// before it runs.
std::optional<std::string> OvixBridge::transfer_target(const std::string& aid, const std::string& visitor) const {
  for (const auto& t : transfers_)
    if (t.aid == aid && t.visitor == visitor) return t.target;
  return std::nullopt;
}

// Enters the transfer before the notices go out, so a message the visitor sends meanwhile is
// already relayed. If the human cannot be told, the entry is taken out again and the agent goes on
// serving the visitor.
platform::Task<void> OvixBridge::cs_activate_transfer(std::string aid, std::string visitor, std::string target,
                                                      std::string summary) {
  // A human serves one visitor at a time: the human's replies carry no
  // addressee, so a second visitor handed over would get none of them and
  // the first would get the second's. The agent keeps serving the second.
  const bool busy = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    // The same visitor handed to the same human again does not count as busy.
    return t.aid == aid && t.target == target && t.visitor != visitor;
  });
  if (busy) {
    bridge_log()->info("Agent {}: hand-over of {} not started, {} is serving another visitor", aid, visitor, target);
    try {
      co_await service_.send_private_message(
          aid, visitor,
          "⚠️ The human agent is busy with another visitor right now. Please continue chatting with me, or ask for a "
          "human again later.");
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      bridge_log()->warn("Agent {}: could not tell visitor {} that the human agent is busy: {}", aid, visitor, e.what());
    }
    co_return;
  }
  // A visitor has at most one transfer per agent, so a repeated hand-over replaces the old entry,
  // even when the target has changed.
  std::erase_if(transfers_, [&](const Transfer& t) { return t.aid == aid && t.visitor == visitor; });
  transfers_.push_back(Transfer{aid, visitor, target, bridge_epoch(*clock_)});
  // The names only make the notices easier to read; without a friend list these general words are
  // used.
  std::string visitor_name = "Visitor", human_name = "Human customer service";
  try {
    Json friends = co_await service_.list_friends(aid);
    for (const auto& f : friends) {
      std::string id = ovix_first_text(f, {"id"});
      std::string name = ovix_first_text(f, {"name", "display_name"});
      if (name.empty()) continue;
      if (id == visitor) visitor_name = name;
      if (id == target) human_name = name;
    }
  } catch (...) {
    bridge_log()->debug("Agent {}: friend list unavailable; transfer notice uses generic names", aid);
  }
  std::string notice = "📞 [Customer service transfer]\nVisitor " + visitor_name + " (ID: " + visitor +
                       ") asks for a human customer service agent.";
  if (!summary.empty()) notice += "\n\n--- Conversation summary ---\n" + summary;
  notice += "\n\nYour replies are forwarded to the visitor in real time. To end the transfer, send \"End transfer\".";
  // Stays false both when the send answers no and when it throws, so the two are handled alike
  // below.
  bool sent = false;
  try {
    sent = co_await service_.send_private_message(aid, target, notice);
  } catch (const std::exception& e) {
    bridge_log()->warn("Hand-over notice failed: {}", e.what());
  }
  if (!sent) {
    // Without this the visitor's next messages would be relayed to a human who does not know of
    // the transfer.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.aid == aid && t.visitor == visitor; });
    try {
      co_await service_.send_private_message(
          aid, visitor, "⚠️ Transfer to human failed, human agent is not online. Please continue chatting with me.");
    } catch (...) {
      bridge_log()->warn("Agent {}: could not tell visitor {} that the transfer failed", aid, visitor);
    }
    co_return;
  }
  // A failure here leaves the transfer in force, since the human has already been told.
  try {
    co_await service_.send_private_message(aid, visitor,
                                           "📞 You have been transferred to human agent " + human_name +
                                               ". Please wait. Further messages will be replied by the human agent.");
  } catch (const std::exception& e) {
    bridge_log()->warn("Hand-over notice to the visitor failed: {}", e.what());
  }
}

// Does nothing when no such transfer exists, so a second closing message sends no second pair of
// notices.
platform::Task<void> OvixBridge::cs_deactivate_transfer(std::string aid, std::string visitor) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.aid == aid && t.visitor == visitor; });
  if (it == transfers_.end()) co_return;
  // The target is copied and the entry erased before the first wait: the iterator might not
  // survive other changes to the list, and the visitor's next message already goes to the agent.
  std::string target = it->target;
  transfers_.erase(it);
  try {
    co_await service_.send_private_message(aid, target, "📞 Transfer ended, conversation returned to AI agent.");
  } catch (...) {
    bridge_log()->warn("Agent {}: could not tell {} that the transfer ended", aid, target);
  }
  // Sent even if the human could not be told: each side is informed by itself.
  try {
    co_await service_.send_private_message(aid, visitor,
                                           "📞 Human agent has ended the session. AI agent will continue assisting you.");
  } catch (...) {
    bridge_log()->warn("Agent {}: could not tell visitor {} that the transfer ended", aid, visitor);
  }
}

// Sends the text on with a label that says who wrote it. Neither outcome changes the transfer
// itself, so the next message is tried in the same way.
platform::Task<void> OvixBridge::cs_relay_message(std::string aid, std::string from, std::string to, std::string text,
                                                  std::string role) {
  (void)from;
  std::string out = role == "visitor" ? "[Visitor message] " + text : "[Human customer service reply] " + text;
  bool sent = false;
  try {
    sent = co_await service_.send_private_message(aid, to, out);
  } catch (const std::exception& e) {
    bridge_log()->warn("Relay failed: {}", e.what());
  }
  // The visitor is told of a failed relay; a failed one in the other direction is not reported
  // back to the human.
  if (!sent && role == "visitor") {
    try {
      co_await service_.send_private_message(
          aid, from, "⚠️ Message forwarding failed, human agent is not online. Please try again later.");
    } catch (...) {
      bridge_log()->warn("Agent {}: could not tell visitor {} that forwarding failed", aid, from);
    }
  }
}

// Tries each "@" against each name, ignoring ASCII case. For the name "Bob", "hi @bob, look" is a
// mention, while "@bobby" is not, because a letter follows the name.
bool OvixBridge::mentions(const std::string& text, const std::vector<std::string>& names) {
  std::string lower = bridge_lower_ascii(text);
  for (std::size_t at = lower.find('@'); at != std::string::npos; at = lower.find('@', at + 1)) {
    for (const auto& raw : names) {
      if (raw.empty()) continue;
      std::string name = bridge_lower_ascii(raw);
      // `at + 1` can equal the length when the "@" stands last. compare allows that position and
      // finds the empty rest unequal to the name, so it does not throw.
      if (lower.compare(at + 1, name.size(), name) != 0) continue;
      std::size_t end = at + 1 + name.size();
      // The name reaches the end of the text, so no following character has to be tested.
      if (end >= lower.size()) return true;
      unsigned char next = static_cast<unsigned char>(lower[end]);
      // The name must end here: "@Agent-7" is not a mention of "Agent-77" or of "Agent".
      if (!(std::isalnum(next) || next == '-' || next == '_' || next >= 0x80)) return true;
    }
  }
  return false;
}

// Stores group messages from others and starts a turn for those that mention the agent or come
// from its owner. Without an identity there are no names and no owner to compare, so the message
// is only stored.
void OvixBridge::on_group_message(const std::string& aid, const Json& event) {
  if (forgetting_.count(aid)) return;  // the agent is being deleted
  std::string group_id = ovix_first_text(event, {"groupId", "group_id", "room"});
  std::string sender = ovix_first_text(event, {"from", "fromId"});
  const Json& payload = platform::json::member(event, "data");
  // Here "message" is tried before the payload, while a private message tries the payload first.
  std::string text = ovix_first_text(event, {"content", "message"});
  bool from_payload = false;
  if (text.empty()) {
    text = ovix_first_text(payload, {"content"});
    from_payload = !text.empty();
  }
  std::string kind = ovix_first_text(event, {"msgType", "msg_type"});
  if (kind.empty()) kind = "text";
  if (from_payload && kind == "text") {
    std::string t = ovix_first_text(payload, {"type"});
    if (!t.empty()) kind = t;
  }
  std::string media_url = ovix_first_text(event, {"media_url", "mediaUrl"});
  if (media_url.empty() && from_payload) media_url = ovix_first_text(payload, {"media_url", "mediaUrl"});
  Json file_info = event.contains("file_info") ? event["file_info"] : event.value("fileInfo", Json());
  if (file_info.is_null() && from_payload)
    file_info = payload.contains("file_info") ? payload["file_info"] : payload.value("fileInfo", Json());
  std::string sender_name = ovix_first_text(event, {"senderName", "displayName"});
  // Without a name, the beginning of the sender's id is shown.
  if (sender_name.empty()) sender_name = platform::text::slice(sender, 0, 8);
  // The group turn takes text alone, so images and files are described in words and not
  // downloaded.
  if (kind == "image") {
    if (text.empty()) {
      text = "[Someone sent an image]";
    } else if (!media_url.empty()) {
      text = "[Someone sent an image, please view it and reply]\n" + text;
    }
  } else if (kind == "file" && file_info.is_object() && text.empty()) {
    std::string name = ovix_first_text(file_info, {"filename", "name"});
    if (name.empty()) name = "File";
    std::string size = ovix_first_text(file_info, {"size"});
    text = "[Someone sent a file: " + name + (size.empty() ? "" : " (" + size + ")") + "]";
  }
  if (text.empty() || group_id.empty()) return;
  auto identity = service_.get_identity(aid);
  std::string own = identity ? ovix_first_text(*identity, {"account_id"}) : std::string();
  // The agent's own messages can come back from the group; without this test a reply naming the
  // agent would set off the next one.
  if (!own.empty() && sender == own) return;
  std::vector<std::string> names;
  if (identity)
    for (const char* k : {"name", "account_id"})
      if (auto v = ovix_first_text(*identity, {k}); !v.empty()) names.push_back(v);
  bool mentioned = mentions(text, names);
  std::string owner = identity ? ovix_first_text(*identity, {"owner_account_id"}) : std::string();
  bool from_owner = !owner.empty() && sender == owner;

  data::GroupMessage m;
  // The prefix makes group "42" be stored as "ovix_42".
  m.group_id = "ovix_" + group_id;
  m.sender = sender;
  m.sender_name = sender_name;
  m.content = text;
  m.msg_type = "ovix_group";
  m.timestamp = bridge_epoch(*clock_);
  m.agent_path = aid;
  try {
    // Stored before the mention is judged, so the group's history also holds messages the agent
    // does not answer. A failure to store does not hold back the reply.
    groups_->store_message(m);
  } catch (const std::exception& e) {
    bridge_log()->debug("Group message not stored: {}", e.what());
  }
  if (!mentioned && !from_owner) {
    bridge_log()->info("Agent {}: group {} message not addressed to it; stored only", aid, group_id);
    return;
  }
  // Agents of this instance mentioning each other in a group stop after two rounds.
  if (service_.is_own_account(sender) && !count_depth("grp\x1f" + group_id + "\x1f" + aid)) {
    // The count is kept per group and answering agent, under keys of their own, so it does not add
    // to the count of a private pair.
    bridge_log()->warn("[Ovix] Reached max group auto-reply depth {}, stopping: {} in {}", kMaxDepth, aid, group_id);
    return;
  }
  // Clears out finished replies whenever a new one starts. The agent's id is kept beside the
  // handle so that forget_agent can find and cancel its group replies.
  std::erase_if(group_replies_, [](const auto& entry) { return entry.second.done(); });
  group_replies_.emplace_back(aid, tasks_.spawn("ovix-group-reply",
                                                process_group_message(aid, group_id, sender, text, from_owner)));
}

// Runs one turn for a group message and sends the answer to the group. Unlike a private reply it
// keeps no record and replaces no earlier one: two mentions in a row get two answers, and a stop
// loses the one in progress.
platform::Task<void> OvixBridge::process_group_message(std::string aid, std::string group_id, std::string sender,
                                                       std::string text, bool from_owner) {
  try {
    std::string short_id = platform::text::slice(group_id, 0, 8);
    // The prompt tells the model whether its owner or another member wrote, and names the group by
    // the beginning of its id.
    std::string prompt = from_owner ? "[Ovix group chat] In group " + short_id + ", your owner " + sender +
                                          " sent a message:\n" + text
                                    : "[Ovix group chat] In group " + short_id + ", friend " + sender +
                                          " mentioned you:\n" + text;
    // An agent of this instance mentioning it from its own account: its doing.
    tools::TurnStarters starters;
    tools::add_starter(starters, service_.own_account_agent(sender));
    chat::TurnReply group_reply =
        co_await groups_->reply(aid, prompt, ovix_group_session(aid, group_id), std::move(starters));
    const std::string& reply = group_reply.text;
    // The failure goes to the log and not to the group.
    if (bridge_failed(group_reply)) {
      bridge_log()->warn("Agent {} has no group reply for {}: {}", aid, group_id, reply);
      co_return;
    }
    bool sent = co_await service_.send_group_message(aid, group_id, reply);
    if (!sent)
      bridge_log()->warn("Agent {} group reply to {} not sent", aid, group_id);
  } catch (const std::exception& e) {
    bridge_log()->error("Agent {} group reply failed: {}", aid, e.what());
  }
}

// Sends what is owed in a fixed order, stream end, text, files, and returns what is left. If the
// end goes through and the text does not, the result holds text and files without the end, so the
// next try does not close the stream twice. Apart from a cancellation, an exception while sending
// the end or the text counts as not sent.
platform::Task<OvixBridge::OwedReply> OvixBridge::send_owed(std::string aid, std::string friend_id, OwedReply owed) {
  if (owed.end) {
    bool sent = false;
    try {
      sent = co_await service_.send_stream_end(aid, friend_id);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      bridge_log()->debug("Agent {} stream end to {} not sent: {}", aid, friend_id, e.what());
    }
    // The message waits behind the end: the friend's stream is closed first.
    if (!sent) co_return owed;
    owed.end = false;
  }
  if (!owed.text.empty()) {
    bool sent = false;
    try {
      sent = co_await service_.send_private_message(aid, friend_id, owed.text);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      bridge_log()->debug("Agent {} message to {} not sent: {}", aid, friend_id, e.what());
    }
    if (!sent) co_return owed;
    owed.text.clear();
  }
  Json unsent = Json::array();
  // Files do not hold each other up: if the second of three fails, the other two are gone and that
  // one alone stays owed.
  for (auto& file : owed.files) {
    std::function<std::string()> base_url = [port = port_] { return port->public_base_url(); };
    const bool sent = co_await ovix_send_file(service_, aid, friend_id, file, std::move(base_url));
    if (!sent) unsent.push_back(std::move(file));
  }
  owed.files = std::move(unsent);
  co_return owed;
}

// Sends a finished reply now or waits until the agent's session allows it. It returns both when
// the reply is out and when it was given up, and the caller then drops the record; a cancellation
// throws, which keeps the record. `bytes` serves the log lines.
platform::Task<void> OvixBridge::deliver_reply(PairReply& reply, OvixPendingReply& record, OwedReply owed,
                                               std::size_t bytes) {
  const std::string aid = record.aid, friend_id = record.sender;
  // Until it is sent, a newer message of the friend waits for it.
  if (!owed.text.empty() || !owed.files.empty()) reply.owed = true;
  // Without a session nothing waits for one here: the reply is kept at once.
  if (!owed.empty() && service_.is_agent_connected(aid)) owed = co_await send_owed(aid, friend_id, std::move(owed));
  // True after a first successful try, and also when a stream had already delivered everything.
  if (owed.empty()) {
    bridge_log()->info("Agent {} replied to {} ({} bytes)", aid, friend_id, bytes);
    co_return;
  }
  bridge_log()->warn("Agent {} reply to {} did not reach the relay; it is sent when the agent's session is back",
                     aid, friend_id);
  // Kept with the message's record: a stop before the session is back
  // leaves it to the next start.
  record.answered = true;
  // These fields hold what is still owed, not the whole answer: a text that went out is empty
  // here, and the next start sends the rest without a new turn.
  record.reply = owed.text;
  record.end_owed = owed.end;
  record.files = owed.files;
  co_await save_record(record);
  int tries = 0;
  try {
    for (;;) {
      // Time spent offline uses up no try; the count below goes up only after a send on an open
      // session has failed.
      co_await wait_for_session(aid);
      owed = co_await send_owed(aid, friend_id, std::move(owed));
      if (owed.empty()) break;
      // The session is open, yet the relay did not take it: tried again a
      // few times, then given up.
      if (++tries >= kMaxOpenSessionTries) {
        bridge_log()->warn("Agent {} reply to {} not sent: the relay refused it {} times", aid, friend_id, tries);
        // Returns without an exception, so the message counts as decided and its record is
        // dropped.
        co_return;
      }
      co_await clock_->sleep_for(std::chrono::seconds(5));
    }
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception()))
      bridge_log()->warn("Agent {} reply to {} not sent before the service stopped; it is kept and sent at the next "
                         "start",
                         aid, friend_id);
    // Passed on so that process_private_message can tell a stop from a failure and keep the
    // record.
    throw;
  }
  bridge_log()->info("Agent {} replied to {} after its session came back ({} bytes)", aid, friend_id, bytes);
}

void OvixBridge::start_auto_connect() {
  if (auto_connect_ && !auto_connect_.done()) return;  // the running one connects the same agents
  auto_connect_ = tasks_.spawn("ovix-auto-connect", auto_connect_all());
}

// The connecting task is cancelled and awaited first; otherwise it could bring an agent online
// again after disconnect_all.
platform::Task<void> OvixBridge::take_all_offline() {
  if (auto_connect_) {
    auto running = auto_connect_;
    auto_connect_ = platform::TaskHandle();
    running.cancel();
    co_await running.join();
  }
  co_await service_.disconnect_all();
  bridge_log()->info("Ovix network switched off: every agent is offline");
}

// Connects the enabled agents that hold the remote_comm permission, one after another. An agent
// that fails is logged and passed over, so it does not keep the others offline; a cancellation
// ends the whole run.
platform::Task<void> OvixBridge::auto_connect_all() {
  try {
    auto agents = port_->list_enabled_agents();
    if (agents.empty()) {
      bridge_log()->info("Ovix auto-connect: no enabled agents");
      co_return;
    }
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& a : agents) {
      if (!port_->check_permission(a.first, "remote_comm")) {
        bridge_log()->info("Ovix auto-connect: agent {} lacks remote_comm", a.first);
        continue;
      }
      kept.push_back(a);
    }
    if (kept.empty()) {
      bridge_log()->info("Ovix auto-connect: no agent has remote_comm");
      co_return;
    }
    int online = 0;
    for (auto& [path, name] : kept) {
      try {
        // An agent without an account registers under the name the rule
        // takes; an account it has keeps its name.
        std::string register_as = name;
        if (!service_.load_identity(path)) register_as = port_->registration_name(path, name);
        Json id = co_await service_.get_or_create_identity(path, register_as);
        // An identity without an account id is let through when it is marked offline; any other
        // such identity is skipped.
        if (ovix_first_text(id, {"account_id"}).empty() && !id.value("offline", false)) {
          bridge_log()->warn("Ovix auto-connect: agent {} has no account id", path);
          continue;
        }
        if (co_await service_.connect_agent(path)) ++online;
        // Spaces out the connections by half a second. An agent that was skipped or failed causes
        // no pause.
        co_await clock_->sleep_for(std::chrono::milliseconds(500));
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(std::current_exception())) throw;
        bridge_log()->warn("Ovix auto-connect of agent {} failed: {}", path, e.what());
      }
    }
    bridge_log()->info("Ovix auto-connect: {} of {} agents online", online, kept.size());
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    bridge_log()->error("Ovix auto-connect failed: {}", e.what());
  }
}

}  // namespace corvane::ovix
