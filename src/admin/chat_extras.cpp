/*
 * Installs the handlers for the global execution lock, the browser lock status, the text size
 * check and saving long text to an agent's knowledge folder. The lock handlers work on one shared
 * record, taken from the deps or kept privately when the deps have none. Saving validates the
 * request, finds the agent on the worker pool, creates a file under a free name and then asks for
 * an index rebuild. Refused requests leave the handlers as ClientError exceptions with an HTTP
 * status.
 */
#include "admin/chat_extras.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "chat/chat_locks.hpp"
#include "core/config.hpp"
#include "core/utils.hpp"
#include "data/agent_folders.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace fs = std::filesystem;

namespace {

using web::Request;
using web::Response;

// Counted in code points and compared with "greater than": 8000 characters are not large, 8001
// are.
constexpr std::size_t kLargeTextChars = 8000;
// Only reported to the caller by check_text_size; no text is cut to this length here.
constexpr std::size_t kMaxContextChars = 24000;

std::shared_ptr<spdlog::logger> extras_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

std::string extras_seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// Creates `path` only when no such file exists yet; false when one does.
bool extras_write_new_file(const fs::path& path, const std::string& data) {
  // The "x" mode makes fopen fail when the file exists, so testing and creating are one step and
  // two saves at once cannot both take a name. The unique_ptr closes the file on the throwing
  // paths too.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wbx"), &std::fclose);
  if (!f) {
    // A taken name is an expected result that lets the caller try another; other errors, such as a
    // missing folder, throw.
    if (errno == EEXIST) return false;
    throw std::runtime_error(std::strerror(errno));
  }
  // Flushed explicitly because the result of the closing fclose is dropped, so a full disk noticed
  // only at that point would go unreported.
  if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size() || std::fflush(f.get()) != 0)
    throw std::runtime_error(std::strerror(errno));
  return true;
}

}  // namespace

// Estimates tokens from two character classes and offers the recommendations for large text only.
// For shorter text they are an empty array, not null.
Json check_text_size(const std::string& text) {
  // Decoded first, so that a Chinese character counts as one and not as its three UTF-8 bytes.
  const std::u32string cps = platform::text::to_u32(text);
  std::size_t cjk = 0;
  for (char32_t c : cps)
    if (c >= 0x4E00 && c <= 0x9FFF) ++cjk;
  const std::size_t other = cps.size() - cjk;
  // Weighs 0.7 token per character in U+4E00 to U+9FFF and a quarter for others, rounded down. Ten
  // of each give 7 + 2.5 = 9.5, reported as 9.
  const auto tokens = static_cast<std::int64_t>(std::floor(cjk * 0.7 + other / 4.0));
  const bool large = cps.size() > kLargeTextChars;
  Json recs = Json::array();
  if (large) {
    recs.push_back(Json{{"id", "knowledge_base"},
                        {"label", "📥 Import to knowledge base"},
                        {"desc", "Import the text into the current agent's knowledge base; it is then searched with RAG "
                                 "and retrieved where it helps"}});
    recs.push_back(Json{{"id", "split_process"},
                        {"label", "✂️ Process in parts"},
                        {"desc", "Split the text into several parts, send them to the agent one by one, and sum up "
                                 "the results at the end"}});
  }
  return Json{{"char_count", cps.size()},
              {"is_large", large},
              {"estimated_tokens", tokens},
              {"max_context_chars", kMaxContextChars},
              {"recommendations", recs}};
}

void install_chat_extras_routes(web::APIServer& server, ChatExtrasDeps& deps) {
  // The handlers keep these raw pointers, so the server and the deps must outlive the installed
  // routes.
  web::APIServer* srv = &server;
  ChatExtrasDeps* d = &deps;
  // Without a shared record the routes keep one of their own.
  auto own_record = std::make_shared<chat::ExecutionLockRecord>();
  // Looked up on each call, so a record put into the deps after installation is used. The explicit
  // reference return type matters: without it the lambda would return a copy and acquire would
  // change nothing.
  auto record = [d, own_record]() -> chat::ExecutionLockRecord& {
    return d->execution_lock ? *d->execution_lock : *own_record;
  };
  auto zone = [] { return core::get_config_tz(); };

  server.set_handler("handle_get_execution_lock", [srv, d, record, zone](Request&) -> platform::Task<Response> {
    const auto& rec = record();
    std::string message = "No lock, all agents can run freely";
    if (rec.locked) {
      const auto now = srv->clock().now();
      // Stays 0 when the record has no usable time, which the message shows as "0.0s".
      double held = 0;
      // The numeric time is preferred; the ISO text is parsed only for a record without it. A lock
      // taken at 988.0 and read at 1000.5 is reported as held for 12.5s.
      if (rec.locked_at_ts) {
        held = std::chrono::duration<double>(now.time_since_epoch()).count() - *rec.locked_at_ts;
      } else if (rec.locked_at) {
        if (auto at = platform::time::parse_iso(*rec.locked_at, zone()))
          held = std::chrono::duration<double>(now - *at).count();
      }
      message = "Lock held by " + rec.locked_by.value_or("") + " (held for " + extras_seconds_text(held) + "s)";
    }
    Json out = {{"locked", rec.locked},
                {"locked_by", rec.locked_by ? Json(*rec.locked_by) : Json(nullptr)},
                {"locked_at", rec.locked_at ? Json(*rec.locked_at) : Json(nullptr)}};
    out["message"] = message;
    out["waiters"] = d->execution_lock_waiters ? d->execution_lock_waiters() : std::size_t{0};
    co_return web::json(out);
  });

  server.set_handler("handle_execution_lock", [srv, record, zone](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string action = web::given_text(body, "action").value_or("");
    // Stripped, so a path of blanks counts as missing and gets the 400 below.
    const std::string agent = platform::text::strip(web::given_text(body, "agent_path").value_or(""));
    auto& rec = record();
    if (action == "acquire") {
      if (agent.empty()) throw web::ClientError(400, "agent_path is required");
      // The holder itself passes and merely renews the time. Holds are not counted, so one release
      // frees a lock acquired twice.
      if (rec.locked && rec.locked_by && *rec.locked_by != agent)
        throw web::ClientError(409, Json{{"error", "Global execution lock held by " + *rec.locked_by + ", cannot acquire"},
                                         {"locked", true},
                                         {"locked_by", *rec.locked_by},
                                         {"locked_at", rec.locked_at ? Json(*rec.locked_at) : Json(nullptr)}});
      // There is no co_await between the check above and these writes, so another coroutine on the
      // same thread cannot take the lock in between. Both time fields come from this one reading
      // and so agree.
      const auto now = srv->clock().now();
      rec.locked = true;
      rec.locked_by = agent;
      rec.locked_at = platform::time::iso_in_zone(now, zone());
      rec.locked_at_ts = std::chrono::duration<double>(now.time_since_epoch()).count();
      extras_log()->info("Global execution lock acquired: {}", agent);
      co_return web::json(
          Json{{"locked", true}, {"locked_by", agent}, {"locked_at", *rec.locked_at}, {"message", "Lock granted to " + agent}});
    }
    if (action == "release") {
      if (agent.empty()) throw web::ClientError(400, "agent_path is required");
      if (rec.locked && rec.locked_by && *rec.locked_by != agent)
        throw web::ClientError(403, Json{{"error", "Lock held by " + *rec.locked_by + ", you are not authorized to release"},
                                         {"locked", true},
                                         {"locked_by", *rec.locked_by}});
      // Read before clear(), for the log line. Releasing a lock that nobody holds also gets here
      // and is answered as a success.
      const std::string previous = rec.locked_by.value_or("None");
      rec.clear();
      extras_log()->info("Global execution lock released: {} -> free", previous);
      co_return web::json(Json{{"locked", false}, {"locked_by", nullptr}, {"locked_at", nullptr}, {"message", "Lock released"}});
    }
    throw web::ClientError(400, "action must be 'acquire' or 'release'");
  });

  server.set_handler("handle_get_browser_lock_status", [d](Request&) -> platform::Task<Response> {
    Json browsers = Json::array();
    // The status is a courtesy: a missing callback, an exception or a result that is not an array
    // gives an empty list instead of an error.
    try {
      if (d->get_all_browser_lock_status) {
        Json got = d->get_all_browser_lock_status();
        if (got.is_array()) browsers = std::move(got);
      }
    } catch (const std::exception& e) {
      extras_log()->warn("Browser lock status unavailable: {}", e.what());
      browsers = Json::array();
    }
    // Taken before the array is moved into the answer, since its size cannot be relied on
    // afterwards.
    const auto total = browsers.size();
    co_return web::json(Json{{"browsers", std::move(browsers)}, {"total", total}});
  });

  server.set_handler("handle_check_text_size", [](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    co_return web::json(check_text_size(web::text_field(body, "text", "")));
  });

  server.set_handler("handle_save_to_knowledge", [srv, d](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string text = web::given_text(body, "text").value_or("");
    // Only empty text is refused; the text is not stripped, so blanks alone are accepted and saved
    // as given.
    if (text.empty()) throw web::ClientError(400, "text is required");
    // Another kind of value names no agent: refused, never read as agent 1.
    std::string agent = web::given_text(body, "agent_path").value_or("");
    if (agent.empty()) agent = "1";
    // Read once, so a generated name and the retry names of this request carry the same stamp.
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(srv->clock().now().time_since_epoch()).count();
    std::string requested = platform::text::strip(web::given_text(body, "filename").value_or(""));
    // A name made here already holds the time stamp: a taken one only gets a counter.
    const bool stamped = requested.empty();
    if (stamped) requested = "large_text_" + std::to_string(epoch) + ".txt";
    // Refuses ".." anywhere, so even "a..b.txt" is turned down. Inner folders are allowed here and
    // dropped in the next step.
    if (requested.find("..") != std::string::npos || requested.starts_with("/")) throw web::ClientError(400, "Illegal filename");
    // Keeps what follows the last slash or backslash: "notes/a.txt" becomes "a.txt". "notes/"
    // leaves an empty name, which the next check refuses.
    std::string name = requested.substr(requested.find_last_of("/\\") == std::string::npos ? 0 : requested.find_last_of("/\\") + 1);
    // A zero byte would end the path early inside fopen, so the file created would not have the
    // name that was checked.
    if (name.empty() || name == "." || name.find('\0') != std::string::npos) throw web::ClientError(400, "Illegal filename");

    // The agent lookup reads the registry: keep it off the loop thread.
    struct AgentKnowledge {
      std::string path;
      fs::path folder;
    };
    // Captures agent by reference, which holds because the handler awaits the offload before going
    // on.
    auto find_knowledge = [srv, d, &agent]() -> std::optional<AgentKnowledge> {
      data::AgentFolders folders(srv->data_dir(), d->registry ? d->registry() : nullptr, d->memory ? d->memory() : nullptr);
      auto path = folders.agent_path(agent);
      std::error_code ec;
      // An agent is accepted when its folder is there or agent_exists confirms it; a folder not
      // yet made is created further down. The error code keeps a failed folder test from throwing.
      if (!path || (!fs::is_directory(folders.agent_dir(*path), ec) && !folders.agent_exists(*path))) return std::nullopt;
      return AgentKnowledge{*path, folders.agent_dir(*path) / "knowledge"};
    };
    const std::optional<AgentKnowledge> found = co_await platform::offload(find_knowledge);
    if (!found) throw web::ClientError(404, "Agent '" + agent + "' does not exist");
    const std::string* path = &found->path;
    const fs::path kb = found->folder;
    fs::create_directories(kb);

    // Never overwrite: a taken name gets the time stamp, then a counter.
    const auto dot = name.rfind('.');
    // Splits at the last dot: "a.tar.gz" gives "a.tar" and ".gz". A name without a dot is first
    // tried unchanged, and ".txt" is added only to its retry names.
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? ".txt" : name.substr(dot);
    std::string written = name;
    try {
      // With stamp 1700000000, "a.txt" is tried as a.txt, a_1700000000.txt, a_1700000000_1.txt and
      // so on. A generated name goes from large_text_1700000000.txt straight to
      // large_text_1700000000_1.txt.
      for (int attempt = 0;; ++attempt) {
        if (attempt > 0 && stamped) {
          written = stem + "_" + std::to_string(attempt) + ext;
        } else if (attempt == 1) {
          written = stem + "_" + std::to_string(epoch) + ext;
        } else if (attempt > 1) {
          written = stem + "_" + std::to_string(epoch) + "_" + std::to_string(attempt - 1) + ext;
        }
        if (extras_write_new_file(kb / written, text)) break;
        // Bounds the loop: it gives up once attempt 1001 is taken too, and the handler answers
        // 500.
        if (attempt > 1000) throw std::runtime_error("no free file name");
      }
    } catch (const std::exception& e) {
      throw web::ClientError(500, std::string("Write failed: ") + e.what());
    }
    if (d->rebuild_agent_knowledge) {
      // The file is already stored at this point, so a failed rebuild is only logged. An error
      // answer would invite the caller to save the text a second time.
      try {
        d->rebuild_agent_knowledge(*path);
      } catch (const std::exception& e) {
        extras_log()->warn("RAG index refresh failed: {}", e.what());
      }
    }
    const auto chars = platform::text::length(text);
    extras_log()->info("Large text saved to knowledge base: {}/{} ({} chars)", *path, written, chars);
    // The answer names the file as written: folder parts of the request were
    // dropped and a taken name was changed, and the caller finds the file by it.
    co_return web::ok(Json{{"filename", written}, {"path", (kb / written).string()}, {"char_count", chars}});
  });
}

}  // namespace corvane::admin
