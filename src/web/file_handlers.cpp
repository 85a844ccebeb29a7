// The file routes of the uploads store and the static interface folder.
#include <spdlog/logger.h>

#include <system_error>

#include "data/upload_records.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/http_server_util.hpp"
#include "platform/logger.hpp"
#include "platform/mime.hpp"
#include "platform/text.hpp"
#include "tools/file_rule.hpp"
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"
#include "web/file_service.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::web {

namespace fs = std::filesystem;
using platform::Task;

namespace {

Response not_found_text() { return Response::text("File not found", 404); }

// Types a browser runs as active content when shown inline (markup and
// script): an uploaded page must not run with the admin origin's rights.
bool is_active_type(std::string_view type) {
  std::string t = platform::text::lower(std::string(type.substr(0, type.find(';'))));
  t = platform::text::strip(t);
  return t == "text/html" || t == "application/xhtml+xml" || t == "image/svg+xml" || t == "text/xml" ||
         t == "application/xml" || t.ends_with("+xml") || t == "text/javascript" ||
         t == "application/javascript" || t == "application/x-javascript" || t == "text/xsl";
}

// First regular file below `root` whose name starts with `prefix`; empty when
// none (or the walk fails).
fs::path find_in_tree(const fs::path& root, const std::string& prefix) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  try {
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (it->path().filename().string().starts_with(prefix) && it->is_regular_file(fec)) return it->path();
    }
  } catch (const std::exception& e) {
    platform::get_logger("corvane.api")->debug("Search under {} ended early: {}", root.string(), e.what());
  }
  return {};
}

}  // namespace

std::string APIServer::save_upload(const std::string& filename, const std::string& mime_type,
                                         std::string_view data, const data::UploadRecord* owner) {
  std::string id = save_upload_file(uploads_dir_, filename, mime_type, data);
  if (owner) {
    data::UploadRecord record = *owner;
    record.file_id = id;
    try {
      data::UploadRecords(data::UploadRecords::beside(uploads_dir_)).add(record);
    } catch (...) {
      // A file whose owner is not recorded would reach the wrong readers.
      if (auto [path, type] = find_upload_file(uploads_dir_, id); !path.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
      }
      throw;
    }
  }
  return id;
}

std::pair<fs::path, std::string> APIServer::find_upload(const std::string& file_id) const {
  return find_upload_file(uploads_dir_, file_id);
}

Json APIServer::read_multipart(const Request& request) const { return read_multipart_files(request); }

Task<Response> APIServer::serve_file(Request& req, const char* disposition) {
  const std::string id = req.param("file_id");
  if (platform::text::length(id) < 8) co_return not_found_text();

  // An agent gets a stored file only when its record hands it to the agent;
  // the workspace is not searched for one.
  const platform::RequestPrincipal* agent = acting_agent(req);
  if (agent) {
    const std::string who = agent->id;
    const std::vector<std::string> starter = agent->started_by;
    auto judge = [this, &id, &who, &starter] {
      return tools::upload_withheld_from(data::UploadRecords(data::UploadRecords::beside(uploads_dir_)).find(id),
                                         who, starter);
    };
    std::optional<std::string> withheld = who;
    try {
      withheld = co_await platform::offload(judge);
    } catch (const std::exception& e) {
      platform::get_logger("corvane.api")->warn("Uploads records unreadable, file {} refused: {}", id, e.what());
    }
    // The refusal names whom the file was not shared with: the agent, or the
    // agent that started its turn.
    if (withheld && tools::same_file_agent(*withheld, who))
      throw ClientError(403, "[Permission] Stored file " + id + " was not shared with agent " + who);
    if (withheld)
      throw ClientError(403, "[Permission] Agent " + *withheld + ", who started this turn, may not read stored file " +
                                 id + ", which was not shared with it, so neither may this turn");
  }

  auto [path, type] = find_upload(id);
  std::error_code ec;
  // Only files whose real path stays inside their root are served.
  if (!path.empty() && (!fs::exists(path, ec) || !platform::fs::is_within(uploads_dir_, path))) path.clear();
  if (path.empty() && agent) co_return not_found_text();
  if (path.empty()) {
    const fs::path workspace = data_dir() / "workspace";
    path = find_in_tree(workspace, id + "_");
    if (!path.empty() && !platform::fs::is_within(workspace, path)) path.clear();
    type = path.empty() ? std::string() : platform::mime::type_for(path.string());
  }
  if (path.empty()) co_return not_found_text();

  Response r;
  r.file = path;
  r.set_header("Content-Type", type);
  r.set_header("X-Content-Type-Options", "nosniff");
  if (is_active_type(type) || is_active_type(platform::mime::type_for(path.string()))) {
    disposition = "attachment";
    r.set_header("Content-Security-Policy", "sandbox");
  }
  r.set_header("Content-Disposition", platform::http::content_disposition(disposition, path.filename().string()));
  co_return r;
}

Task<Response> APIServer::handle_get_file(Request& req) { return serve_file(req, "inline"); }

Task<Response> APIServer::handle_download_file(Request& req) { return serve_file(req, "attachment"); }

Task<Response> APIServer::handle_static(Request& req) {
  const std::string rel = req.param("filename");
  // Folders are never listed; the bare prefix is the folder itself.
  if (rel.empty()) throw platform::http_error(403);
  fs::path relp(rel);
  if (relp.is_absolute() || rel.find('\0') != std::string::npos) throw platform::http_error(403);
  std::error_code ec;
  const fs::path root = fs::canonical(ui_dir_, ec);
  if (ec) throw platform::http_error(404);
  const fs::path real = fs::canonical(root / relp, ec);
  if (ec || !platform::fs::is_within(root, real)) throw platform::http_error(404);
  if (fs::is_directory(real, ec)) throw platform::http_error(403);
  if (!fs::is_regular_file(real, ec)) throw platform::http_error(404);
  Response r;
  r.file = real;
  r.set_header("Content-Type", platform::mime::type_for(real.string()));
  r.set_header("X-Content-Type-Options", "nosniff");
  co_return r;
}

}  // namespace corvane::web
