// File-send and media handlers: files reach the user through the uploads
// store and a "v2_file" event (and, in a turn that answers a chat platform's
// message, through that chat), players through a "v2_media" event; the
// turn's sent-file list records both, and one file is sent at most once per
// turn.

#include <filesystem>

#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/file_rule.hpp"
#include "tools/office/office_common.hpp"
#include "tools/skill.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::Regex;

namespace {

// Brings files and playable links to the user and reports each outcome as a tool result.
// exec_file_send judges the model's path and hands the opened file to offer_file, where file
// sending from the other routes ends as well: exchange check, duplicate check, copy into the
// store, chat delivery, event and list entry, in that order. exec_media turns a link into a player
// through resolve_media, or passes a local file to exec_file_send. auto_send_skill_files offers a
// batch of produced files and collects what failed. The turn's sent_files list is shared by these
// methods and may be null, so it is tested before use.
std::shared_ptr<spdlog::logger> tool_dispatcher_files_log() { return platform::get_logger("corvane.tool_dispatcher"); }

// What resolve_media makes of a link: embed is an address to load in a player frame, plain a link
// that can only be shown. For a non-empty link exactly one of the two is filled, and exec_media
// chooses its answer by which one it is.
struct MediaLink {
  std::string embed;
  std::string plain;
  std::string title;
};

// The host names are searched for in the lower-cased link, so they have to stay in lower case
// themselves. Some of them are also building blocks of the player addresses below.
constexpr const char* kYoutubeHost = "youtube.com";
constexpr const char* kYoutubeShortHost = "youtu.be";
constexpr const char* kYoutubeMusicHost = "music.youtube.com";
constexpr const char* kBilibiliHost = "bilibili.com";
constexpr const char* kBilibiliShortHost = "b23.tv";
constexpr const char* kBilibiliPlayerHost = "player.bilibili.com";
constexpr const char* kQQMusicHost = "y.qq.com";
constexpr const char* kNeteaseHost = "music.163.com";
constexpr const char* kDouyinHost = "douyin.com";

// Whether a player link is a web address: "http://" or "https://" in any case.
bool media_web_link(const std::string& url) {
  // Only the start of the text is compared, so a leading blank would make a good link fail;
  // exec_media strips the link before it asks.
  const std::string lower = text::ascii_lower(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Tries the known hosts from top to bottom and returns at the first that fits, so the order of the
// branches decides. Hosts are looked up in the lower-cased copy, while ids are cut from the link
// as given, because video ids such as YouTube's differ by case.
MediaLink resolve_media(const std::string& url, bool audio) {
  const std::string lower = text::lower(url);
  auto has = [&](const char* host) { return lower.find(host) != std::string::npos; };
  static const Regex youtube(R"((?:youtube\.com/(?:watch\?v=|embed/)|youtu\.be/)([\w-]+))");
  static const Regex list_id(R"(list=([\w-]+))");
  static const Regex watch_id(R"(watch\?v=([\w-]+))");
  static const Regex bv_id(R"(bilibili\.com/video/(BV\w+))");
  static const Regex qq_id(R"(songDetail/(\w+))");
  static const Regex netease_id(R"(music\.163\.com.*[?&]id=(\d+))");
  (void)kYoutubeHost;
  (void)kYoutubeShortHost;

  // The pattern may match anywhere in the link, so youtu.be/abc and youtube.com/watch?v=abc&t=5
  // both give /embed/abc; the id ends at the first character that is not a word character or "-".
  // A music.youtube.com/watch?v= link fits as well and is answered here, before the music branch.
  if (auto m = youtube.search(url)) return {"https://www.youtube.com/embed/" + m->str(1), "", "YouTube Video"};
  if (has(kYoutubeMusicHost)) {
    if (auto m = list_id.search(url))
      return {std::string("https://") + kYoutubeMusicHost + "/embed?list=" + m->str(1) + "&layout=full", "",
              "YouTube Music"};
    if (auto m = watch_id.search(url))
      return {std::string("https://") + kYoutubeMusicHost + "/embed/" + m->str(1), "", "YouTube Music"};
    // The one result with plain filled and embed empty: without a list or video id there is no
    // player address to build, so exec_media can only offer the link itself.
    return {"", url, "YouTube Music"};
  }
  if (has(kBilibiliHost) || has(kBilibiliShortHost)) {
    // A link ending in /video/BV1ab?p=2 gives bvid=BV1ab, since the id stops at "?". A short link
    // carries no such id and goes into the frame as it is.
    if (auto m = bv_id.search(url))
      return {std::string("https://") + kBilibiliPlayerHost + "/player.html?bvid=" + m->str(1) + "&autoplay=0", "",
              "Bilibili Video"};
    return {url, "", "Bilibili Video"};
  }
  if (has(kQQMusicHost)) {
    if (auto m = qq_id.search(url))
      return {std::string("https://") + kQQMusicHost + "/n/ryqq/songDetail/" + m->str(1), "", "QQ Music"};
    return {url, "", "QQ Music"};
  }
  if (has(kNeteaseHost)) {
    // The id must follow "?" or "&", so a parameter whose name merely ends in "id" is not taken
    // for it. A link with /song?id=123 gives id=123 in the player address.
    if (auto m = netease_id.search(url))
      return {std::string("https://") + kNeteaseHost + "/outchain/player?type=2&id=" + m->str(1) + "&auto=0&height=66",
              "", "NetEase Cloud Music"};
    return {url, "", "NetEase Cloud Music"};
  }
  if (has(kDouyinHost)) return {url, "", "Douyin Video"};
  // An unknown host is still embedded by its own address; the audio flag does nothing but choose
  // the title.
  return {url, "", audio ? "Online Music" : "Online Video"};
}

}  // namespace

platform::Task<Json> ToolDispatcher::exec_file_send(const Json& params, const ToolCall& call) {
  if (!permitted(call, "file_read"))
    co_return tool_failure("[Permission] Current Agent has no file read permission, cannot send files");
  const std::string file_path = platform::json::text_of(params, "file_path");
  if (file_path.empty()) {
    tool_dispatcher_files_log()->warn("[{}] file-send called without file_path", call.task_id);
    co_return tool_failure("Missing file_path parameter, please provide file path to send");
  }
  // The model's path is read as the document tools read one: from the
  // agent's folder when relative, links resolved, a path outside the agent's
  // folders only with both file rights, the service's secrets never.
  const SkillCall files_call = skill_call(call);
  // The lambda holds its own copies of the call data and the path, because it touches the disk on
  // a worker thread and not on the loop.
  auto check = [files_call, file_path] { return office::checked_model_file(file_path, files_call); };
  const office::ModelFile checked = co_await platform::offload(check);
  // A refusal is a decision of the rules and is logged; an error, tested next, goes back to the
  // model without a log line.
  if (checked.refusal) {
    tool_dispatcher_files_log()->warn("[{}] file-send refused: {}", call.task_id, *checked.refusal);
    co_return tool_failure(*checked.refusal);
  }
  if (checked.error) co_return tool_failure(*checked.error);
  // The file that was judged is the one sent: its descriptor goes to the store.
  Json send = params;
  // From here on the checked path replaces the text the model wrote, so the log, the exchange
  // check and the store all name the same file.
  send["file_path"] = checked.path.string();
  Json r = co_await offer_file(send, call, checked.file);
  co_return r;
}

// The last stretch for a file, whoever asked for it. A caller that has already judged the file
// passes it in opened; without it the same path check as in exec_file_send runs here first. The
// file_read permission is not tested here, so callers that act on the model's wish test it
// themselves.
platform::Task<Json> ToolDispatcher::offer_file(const Json& params, const ToolCall& call, OpenedFilePtr opened) {
  const std::string& task_id = call.task_id;
  const std::string file_path = platform::json::text_of(params, "file_path");
  const std::string description = platform::json::text_of(params, "description");
  // A file a tool or a command produced is offered only when the file rule
  // lets the calling agent read it, and is sent from the descriptor judged.
  if (!opened) {
    const SkillCall files_call = skill_call(call);
    auto check = [files_call, file_path] { return office::checked_model_file(file_path, files_call); };
    const office::ModelFile checked = co_await platform::offload(check);
    if (checked.failure()) {
      tool_dispatcher_files_log()->warn("[{}] File not offered: {}", task_id, *checked.failure());
      co_return tool_failure(*checked.failure());
    }
    opened = checked.file;
  }
  // A turn other agents started offers only files of its exchange folder,
  // judged on the file opened.
  if (opened) {
    if (auto refusal = exchange_send_refusal(skill_call(call), opened->real(), file_path)) {
      tool_dispatcher_files_log()->warn("[{}] File not offered: {}", task_id, *refusal);
      co_return tool_failure(*refusal);
    }
  }
  // The checks above stand outside this try, so an exception from them reaches the caller;
  // auto_send_skill_files catches it per file.
  try {
    tool_dispatcher_files_log()->info("[{}] Sending file: {}", task_id, file_path);
    // The resolved location is the key of the duplicate check, so a file named once directly and
    // once through a link counts as one file.
    const fs::path normalized =
        opened && !opened->real().empty() ? opened->real() : normalize_source_path(file_path);
    if (call.sent_files) {
      for (const auto& entry : *call.sent_files) {
        // The list also holds the media entries of exec_media, which have no _source_path; they
        // give an empty text here and are passed over.
        const std::string src = entry.is_object() ? platform::json::text_of(entry, "_source_path") : "";
        if (src.empty() || normalize_source_path(src) != normalized) continue;
        std::string shown = platform::json::text_of(entry, "name");
        if (shown.empty()) shown = file_path;
        tool_dispatcher_files_log()->info("[{}] Skipped duplicate file: {}", task_id, shown);
        // A repeat counts as success, so the model has no reason to try again. The data is the
        // earlier list entry, which lacks stored_path, and skipped tells this answer from a first
        // sending.
        Json r = tool_success("File already sent, skipping duplicate: " + shown);
        r["data"] = entry;
        r["skipped"] = true;
        co_return r;
      }
    }
    // The copy can be large: it runs on the worker pool, not on the loop.
    const UploadsStore* store = &uploads();
    // The copy is the calling agent's, stored for this conversation.
    data::UploadRecord owner;
    owner.stored_by = calling_agent(call);
    owner.session_id = call.request.session_id;
    // The copy reads from the file opened earlier and does not open the path anew, so replacing
    // the path in the meantime does not change what is sent.
    auto copy_into_store = [store, file_path, description, opened, owner] {
      return store->store_opened(*opened, file_path, description, owner);
    };
    Json stored = co_await platform::offload(copy_into_store);
    // The store's own failure is passed on before the chat, the event or the list has heard of the
    // file.
    if (!stored.value("success", false)) co_return stored;

    const std::string file_id = stored.value("file_id", "");
    const std::string name = stored.value("name", "");
    // A turn that answers a chat platform's message: the file goes to that
    // chat, or the model hears that it did not.
    if (call.request.send_file_to_chat) {
      ChatFile file;
      file.path = platform::json::text_of(stored, "stored_path");
      file.name = name;
      platform::Task<std::optional<std::string>> sending = call.request.send_file_to_chat(std::move(file));
      const std::optional<std::string> missed = co_await std::move(sending);
      // A value here is the reason the chat did not get the file. Returning now leaves out the
      // event and the list entry, so a later call for the same file is not skipped as a duplicate;
      // the stored copy stays.
      if (missed) {
        tool_dispatcher_files_log()->warn("[{}] File {} did not reach the chat: {}", task_id, name, *missed);
        co_return tool_failure("File not sent: " + name + " did not reach the chat (" + *missed + ")");
      }
      tool_dispatcher_files_log()->info("[{}] File {} sent to the chat", task_id, name);
    }
    Json record = Json::object();
    record["id"] = file_id;
    record["file_id"] = file_id;
    record["name"] = name;
    record["type"] = stored["type"];
    record["size"] = stored["size"];
    record["description"] = stored["description"];
    record["url"] = "/api/file/" + file_id + "?name=" + name;
    record["download_url"] = "/api/file/" + file_id + "/download?name=" + name;
    record["stored_path"] = stored["stored_path"];
    emit_sse("v2_file", record, call.stream_callback);
    tool_dispatcher_files_log()->info("[{}] File event pushed: {} ({})", task_id, file_id, name);
    if (call.sent_files) {
      // The list entry differs from the event record in two fields: the place in the store is
      // taken out, and _source_path is added because the duplicate check above compares by it.
      Json entry = record;
      entry.erase("stored_path");
      entry["_source_path"] = stored["_source_path"];
      call.sent_files->push_back(std::move(entry));
    }
    Json r = tool_success("File sent: " + name + " (ID: " + file_id + ", Size: " +
                          std::to_string(stored.value("size", std::int64_t{0})) + " bytes)");
    r["data"] = record;
    co_return r;
  } catch (const std::exception& e) {
    tool_dispatcher_files_log()->error("[{}] File send failed: {}", task_id, e.what());
    co_return tool_failure(std::string("File send failed: ") + e.what());
  }
}

platform::Task<Json> ToolDispatcher::exec_media(const std::string& tool_name, const Json& params, const ToolCall& call) {
  const std::string url = text::strip(platform::json::text_of(params, "url"));
  const std::string file_path = text::strip(platform::json::text_of(params, "file_path"));
  const std::string title_param = platform::json::text_of(params, "title");
  // Any name other than "playaudio" is treated as video.
  const std::string media_type = tool_name == "playaudio" ? "audio" : "video";

  if (!url.empty() && !permitted(call, "network"))
    co_return tool_failure("[Permission] Current Agent has no network permission, cannot play online media");
  // The link becomes a player frame and a link in the user's page: a script
  // or data link would run there.
  if (!url.empty() && !media_web_link(url))
    co_return tool_failure("Only http:// and https:// links can be played: " + url);
  if (url.empty() && file_path.empty()) {
    tool_dispatcher_files_log()->warn("[{}] {} called without url or file_path", call.task_id, tool_name);
    co_return tool_failure("Please provide online link (url) or local file path (file_path)");
  }

  MediaLink link;
  if (!url.empty()) {
    // A link takes precedence: when both url and file_path are given, the player branches below
    // answer first. A title from the model replaces the one derived from the host.
    link = resolve_media(url, media_type == "audio");
    if (!title_param.empty()) link.title = title_param;
  }
  Json entry = Json::object();
  entry["_type"] = "media";
  entry["media_type"] = media_type;
  entry["embed_url"] = link.embed;
  entry["title"] = link.title;
  entry["original_url"] = !url.empty() ? url : link.plain;
  // Recorded before it is known which branch answers. The entry has no _source_path, so it never
  // takes part in the duplicate check of offer_file.
  if (call.sent_files) call.sent_files->push_back(entry);

  if (!link.embed.empty() && call.stream_callback) {
    Json data = Json::object();
    data["media_type"] = media_type;
    data["embed_url"] = link.embed;
    data["title"] = link.title;
    data["original_url"] = url;
    emit_sse("v2_media", data, call.stream_callback);
    tool_dispatcher_files_log()->info("[{}] Embedded player {}: {}", call.task_id, link.title, text::truncate(link.embed, 80));
    co_return tool_success("Embedded " + link.title + " player: " + url);
  }
  // Without an event sink nothing can be displayed, so the player address goes into the answer
  // text, still as a success.
  if (!link.embed.empty()) {
    tool_dispatcher_files_log()->warn("[{}] No event sink: player link returned as text", call.task_id);
    co_return tool_success("Generated " + link.title + " player (cannot display in non-Web environment): " + link.embed);
  }
  if (!link.plain.empty() && call.stream_callback) {
    Json data = Json::object();
    data["media_type"] = media_type;
    data["embed_url"] = "";
    data["title"] = link.title;
    data["original_url"] = link.plain;
    emit_sse("v2_media", data, call.stream_callback);
    co_return tool_success("Provided " + link.title + " link (embedded playback not supported): " + link.plain);
  }
  if (!file_path.empty()) {
    const SkillCall files_call = skill_call(call);
    auto locate = [files_call, file_path] {
      const fs::path p = office::expand_path(clean_path_text(file_path), files_call);
      std::error_code ec;
      // An empty path stands for "not found"; a failing existence test ends the same way, because
      // the error code form does not throw.
      return fs::exists(p, ec) ? p : fs::path();
    };
    const fs::path resolved = co_await platform::offload(locate);
    if (resolved.empty()) co_return tool_failure("File not found: " + file_path);
    const std::string fname = resolved.filename().string();
    Json fs_params = Json::object();
    fs_params["file_path"] = resolved.string();
    fs_params["description"] = std::string(media_type == "audio" ? "Audio" : "Video") + " playback: " + fname;
    // Goes through exec_file_send and not straight to offer_file, so the file_read permission and
    // the path rules apply. The network permission is not needed for a local file.
    Json sent = co_await exec_file_send(fs_params, call);
    if (sent.value("success", false)) {
      Json r = tool_success("Sent " + media_type + " file: " + fname);
      r["data"] = sent.contains("data") ? sent["data"] : Json();
      co_return r;
    }
    std::string err = sent.value("error", "");
    co_return tool_failure(err.empty() ? "File send failed" : err);
  }
  co_return tool_failure("Please provide url (online link) or file_path (local file path) parameter");
}

// Returns one message for each file that could not be sent; an empty result means nothing failed.
// A failure does not stop the loop, so the remaining files are still offered.
platform::Task<std::vector<std::string>> ToolDispatcher::auto_send_skill_files(const std::vector<std::string>& files,
                                                                               const ToolCall& call) {
  std::vector<std::string> failures;
  for (const auto& fpath : files) {
    try {
      std::error_code ec;
      const fs::path p(clean_path_text(fpath));
      // A listed file that does not exist is passed over without a message. The cleaned text
      // serves this test and the description, while offer_file receives the path as listed.
      if (!fs::exists(p, ec)) continue;
      Json params = Json::object();
      params["file_path"] = fpath;
      params["description"] = "Generated file: " + p.filename().string();
      Json r = co_await offer_file(params, call);
      // A duplicate comes back as success, so a file that was already sent in this turn adds no
      // failure.
      if (!r.value("success", false)) {
        tool_dispatcher_files_log()->warn("[{}] Auto file send failed ({}): {}", call.task_id, fpath, r.value("error", ""));
        failures.push_back(r.value("error", ""));
      }
    } catch (const std::exception& e) {
      tool_dispatcher_files_log()->warn("[{}] Auto file send failed ({}): {}", call.task_id, fpath, e.what());
      failures.push_back(std::string("File not sent: ") + e.what());
    }
  }
  co_return failures;
}

}  // namespace corvane::tools
