/*
 * Serves the organization's settings and profile, its shared knowledge folder, the agents' own
 * knowledge folders and their avatars over HTTP. A handler checks the request first and throws
 * ClientError to refuse it, then does its work through OrgServices and answers in JSON or with a
 * file. Registry lookups for saving admins, uploads, deletions and index work go to the worker
 * pool, through lambdas that refer to locals of the waiting coroutine. The knowledge handlers that
 * write to disk through a worker lambda share one lock, knowledge_writes(), and tell the search
 * index about the change after the files are in place.
 */
#include "org/http/organization_routes.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>

#include "data/agent_folders.hpp"
#include "data/knowledge_rag.hpp"
#include "data/permissions.hpp"
#include "org/avatar_image.hpp"
#include "org/knowledge_folder.hpp"
#include "org/organization_manager.hpp"
#include "org/organization_services.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/http_server_util.hpp"
#include "platform/logger.hpp"
#include "platform/mime.hpp"
#include "platform/multipart.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/file_service.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::org {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

using web::ClientError;
using web::Request;
using web::Response;

auto org_routes_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

// The `path` query value, trimmed, refused when empty or when it could leave
// the folder.
std::string org_routes_file_param(const Request& r) {
  // Stripping comes before the empty test, so a value of spaces counts as missing.
  std::string path = text::strip(r.query_param("path").value_or(""));
  if (path.empty()) throw ClientError::not_ok(400, "Missing path Parameter");
  if (!knowledge_path_allowed(path)) throw ClientError::not_ok(400, "Illegal path");
  return path;
}

// The response carries the file's path and not its bytes, so nothing is read here.
Response org_routes_download(const fs::path& file) {
  Response resp;
  resp.file = file;
  resp.set_header("Content-Type", platform::mime::type_for(file.string()));
  resp.set_header("Content-Disposition", "attachment; filename=\"" + file.filename().string() + "\"");
  return resp;
}

// The agent path of the `{name}` segment, or a 404.
std::string org_routes_agent(OrgServices& services, const Request& r) {
  auto path = services.agent_path(r.param("name"));
  if (!path) throw ClientError(404, "Agent does not exist");
  return *path;
}

// `knowledge_admins` as it is saved: an entry the stored list holds stays as
// it is; any other becomes the path of the agent it names, since a name is
// something any agent can give itself, or the save is refused (400) naming
// it. Blocking: reads the registry.
std::vector<std::string> org_routes_admin_paths(OrgServices& services, const std::vector<std::string>& given,
                                                const std::vector<std::string>& stored) {
  // The registry getter itself may be unset; a null pointer then goes on to the lookup.
  auto* registry = services.deps().registry ? services.deps().registry() : nullptr;
  std::vector<std::string> out;
  for (const auto& raw : given) {
    const std::string entry = text::strip(raw);
    if (entry.empty()) continue;
    std::string path;
    // A stored entry is accepted without a lookup, so an old entry that no longer resolves cannot
    // block saving the others. With "p/bob" stored, a given " p/bob " is stripped and kept, while
    // "Bob" has to resolve through the registry.
    if (std::find(stored.begin(), stored.end(), entry) != stored.end()) {
      path = entry;
    } else {
      try {
        path = data::listed_agent_path(registry, entry);
      } catch (const std::invalid_argument& e) {
        // One unresolved entry refuses the whole list; since this happens before anything is
        // saved, the stored list stays as it was.
        throw ClientError::not_ok(400, std::string("knowledge_admins: ") + e.what());
      }
    }
    // Duplicates are looked for after resolving, so a name and a path of the same agent end up as
    // one entry. The order of first appearance is kept.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

// A query value as a decimal number cut toward zero; nothing when absent;
// a value that does not convert is refused (400).
std::optional<long> org_routes_pixels(const Request& r, std::string_view name) {
  // Examples: "12.9" gives 12, "-3.7" gives -3, and " 40 " gives 40.
  auto v = r.query_param(name);
  if (!v) return std::nullopt;
  std::string s = text::strip(*v);
  std::size_t used = 0;
  double d = 0.0;
  try {
    // stod stops at the first character it cannot use and reports how far it got in `used`; an
    // empty text throws invalid_argument.
    d = std::stod(s, &used);
  } catch (const std::out_of_range&) {
    throw ClientError(400, "number out of range");
  } catch (const std::invalid_argument&) {
    throw ClientError(400, "invalid number");
  }
  // "12px" converts to 12 with used = 2 of 4 characters, so comparing the lengths is what refuses
  // it. stod also accepts "nan" and "inf", hence the finite test. The limit of 1e9 keeps the cast
  // below within a 32-bit long, whose largest value is 2147483647.
  if (used != s.size() || !std::isfinite(d) || std::fabs(d) > 1e9) throw ClientError(400, "not a number");
  return static_cast<long>(std::trunc(d));
}

void install_org_settings(web::APIServer& server, OrgServices& services) {
  OrgServices* svc = &services;
  server.set_handler("handle_get_organization", [svc](Request&) -> platform::Task<Response> {
    // A copy is taken, so both settings in the answer come from the same reading of the
    // configuration.
    const auto cfg = svc->config();
    co_return web::json(Json{{"enabled", cfg.organization.enabled},
                             {"knowledge_admins", cfg.organization.knowledge_admins},
                             {"info", svc->get_org_manager().get_org_info()}});
  });

  server.set_handler("handle_update_organization", [svc](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> admins;
    // An optional left empty means the request did not mention the setting, and the save below
    // then leaves it alone.
    enabled = web::given_bool(body, "enabled");
    if (body.contains("knowledge_admins")) {
      // Agent paths: a list of them, one as a text, or null (none). A number
      // or another kind names no agent and changes nothing.
      const Json& v = body["knowledge_admins"];
      // The list starts empty, so null, an empty text and an empty list clear the admins, while
      // leaving the key out keeps them.
      std::vector<std::string> list;
      if (v.is_array()) {
        list = *web::given_text_list(body, "knowledge_admins");
      } else if (v.is_string()) {
        if (!v.get_ref<const std::string&>().empty()) list.push_back(v.get<std::string>());
      } else if (!v.is_null()) {
        throw ClientError::not_ok(400, "knowledge_admins must be a list of agent paths, not " + web::json_type_name(v));
      }
      // The stored list is read before the lookup because entries found in it skip the registry.
      const auto stored = svc->config().organization.knowledge_admins;
      auto resolve = [svc, &list, &stored] { return org_routes_admin_paths(*svc, list, stored); };
      // The lambda holds references to `list` and `stored`; both live in this coroutine's frame,
      // which waits here until the worker is done.
      admins = co_await platform::offload(resolve);
    }
    try {
      // Both settings change inside one callback, so they are saved together.
      svc->change_config_and_save([&](core::AppConfig& c) {
        if (enabled) c.organization.enabled = *enabled;
        if (admins) c.organization.knowledge_admins = *admins;
      });
    } catch (const std::exception& e) {
      throw ClientError::not_ok(500, std::string("Save failed: ") + e.what());
    }
    // Read again after the save, so the log shows the resulting settings and not just what the
    // request asked for.
    const auto cfg = svc->config();
    org_routes_log()->info("Organization settings updated: enabled={}, knowledge_admins={}", cfg.organization.enabled,
                           text::join(cfg.organization.knowledge_admins, ","));
    co_return web::ok();
  });

  server.set_handler("handle_org_admins", [svc](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string action = web::given_text(body, "action").value_or("add");
    const std::string agent = text::strip(web::given_text(body, "agent").value_or(""));
    if (agent.empty()) throw ClientError::not_ok(400, "Missing agent Parameter");
    // Checked before the registry is read; the code below treats anything other than "add" as a
    // removal, so no other word may get past this line.
    if (action != "add" && action != "remove") throw ClientError::not_ok(400, "Unsupported operation: " + action);
    // The list keeps agent paths: an agent added by its name is kept by its
    // path; a removal takes out the entry as written and the agent it names.
    const auto stored = svc->config().organization.knowledge_admins;
    auto resolve = [svc, &agent, &stored, &action]() -> std::vector<std::string> {
      if (action == "add") return org_routes_admin_paths(*svc, {agent}, stored);
      // Example: with "p/bob" stored, removing "Bob" gives the entries "Bob" and "p/bob", and the
      // second one matches. An entry whose agent can no longer be found is still removed when it
      // is sent exactly as stored.
      std::vector<std::string> named{agent};
      try {
        auto* registry = svc->deps().registry ? svc->deps().registry() : nullptr;
        named.push_back(data::listed_agent_path(registry, agent));
      } catch (const std::invalid_argument&) {
        // names no one agent: only the entry as written goes
      }
      return named;
    };
    const std::vector<std::string> entries = co_await platform::offload(resolve);
    try {
      svc->change_config_and_save([&](core::AppConfig& c) {
        auto& list = c.organization.knowledge_admins;
        for (const auto& entry : entries) {
          if (action == "add") {
            // Tested against the live list, not the earlier copy, because another request may have
            // added the entry while this one waited for the worker.
            if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
          } else {
            // Takes out repeated copies too. An entry that is not in the list changes nothing, and
            // the request still succeeds.
            list.erase(std::remove(list.begin(), list.end(), entry), list.end());
          }
        }
      });
    } catch (const std::exception& e) {
      throw ClientError::not_ok(500, std::string("Save failed: ") + e.what());
    }
    co_return web::ok(Json{{"knowledge_admins", svc->config().organization.knowledge_admins}});
  });

  server.set_handler("handle_get_org_info", [svc](Request&) -> platform::Task<Response> {
    auto f = svc->get_org_manager().get_org_info_structured();
    co_return web::json(Json{{"info", Json{{"name", f["name"]},
                                           {"description", f["description"]},
                                           {"contact", f["contact"]},
                                           {"website", f["website"]}}}});
  });

  server.set_handler("handle_update_org_info", [svc](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    auto& mgr = svc->get_org_manager();
    bool saved = false;
    // contains() is false for a body that is not a JSON object, so an array or a bare text falls
    // through to the refusal below.
    const bool fields = body.contains("name") || body.contains("description") || body.contains("contact") ||
                        body.contains("website");
    // Single fields win over `content`: when a body has both, `content` is ignored.
    if (fields) {
      // Only the given fields change; the rest of the user's text stays.
      std::map<std::string, std::string> given;
      // Presence of the key decides, not its value, so a field sent as an empty text is still
      // passed on as given.
      for (const char* key : {"name", "description", "contact", "website"})
        if (body.contains(key)) given[key] = platform::json::text_of(body, key);
      saved = mgr.update_org_info_fields(given);
    } else if (body.is_object() && body.contains("content")) {
      saved = mgr.update_org_info(platform::json::text_of(body, "content"));
    } else {
      // A body naming nothing to save must not wipe the whole profile.
      throw ClientError::not_ok(400, "Nothing to save: send content or one of name, description, contact, website");
    }
    if (!saved) throw ClientError::not_ok(500, "Update failed");
    co_return web::ok();
  });
}

void install_org_knowledge(web::APIServer& server, OrgServices& services) {
  OrgServices* svc = &services;
  server.set_handler("handle_list_org_knowledge", [svc](Request&) -> platform::Task<Response> {
    // A switched-off organization answers with an empty list and not an error, so a caller needs
    // no special case for it.
    if (!svc->config().organization.enabled) co_return web::json(Json::array());
    co_return web::json(svc->get_org_manager().list_knowledge_files());
  });

  server.set_handler("handle_read_org_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string path = org_routes_file_param(r);
    auto& mgr = svc->get_org_manager();
    const fs::path dir = mgr.get_knowledge_dir();
    const fs::path target = dir / path;
    std::error_code ec;
    // A missing file, a folder and a target outside the knowledge folder get the same 404, so the
    // answer does not tell them apart.
    if (!fs::is_regular_file(target, ec) || !platform::fs::is_within(dir, target))
      throw ClientError::not_ok(404, "File does not exist: " + path);
    // The download is answered before the content is read, so the file does not have to be loaded
    // as text first.
    if (r.query_param("download").value_or("") == "1") co_return org_routes_download(target);
    auto content = mgr.read_knowledge_file(path);
    // The file can disappear between the check above and this read, so an empty result gets the
    // same 404.
    if (!content) throw ClientError::not_ok(404, "File does not exist: " + path);
    co_return web::ok(Json{{"path", path}, {"content", *content}});
  });

  server.set_handler("handle_upload_org_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string acting = svc->acting_agent(r);
    // Permission is settled before the multipart body is parsed, so a refused caller causes no
    // writing.
    if (!svc->may_manage_org_knowledge(r))
      throw ClientError::not_ok(403, "Insufficient permissions: only knowledge base admins can upload");
    // Reading the body and writing each file and the index (each synced)
    // take long for a large upload: on the worker pool.
    // A file's text is not copied on the way: it goes from the request to the
    // file and then, when an index is built, into it.
    Json results = Json::array();
    std::vector<OrgServices::UploadedKnowledge> stored;
    std::vector<web::RefusedUpload> refused;  // files not taken (their kind, their name)
    auto store = [svc, &r, &acting, &results, &stored, &refused] {
      Json files = web::read_multipart_files(r, &refused);
      // Refused files come first in the results, then the others in the order they were read: one
      // refused and two taken files give three results. They are added even when nothing else is
      // left, because the refusal answer uses them.
      for (const auto& why : refused) results.push_back(web::refused_upload_result(why));
      if (files.empty()) return false;
      auto& mgr = svc->get_org_manager();
      // Taken inside the worker's function and released when it returns, so the lock is not held
      // while the coroutine is suspended. The agent upload and the deletion of shared files take
      // the same lock, so their writes do not overlap.
      std::lock_guard lock(svc->knowledge_writes());
      for (auto& f : files) {
        std::string content;
        // The text is moved out of the parsed body; `name` is a separate value and can still be
        // read afterwards.
        if (auto c = f.find("content"); c != f.end() && c->is_string())
          content = std::move(c->get_ref<std::string&>());
        else
          content = platform::json::text_of(f, "content");
        // A file that is turned down with an answer lacking "ok" does not stop the loop; its
        // answer goes into the results beside the others.
        Json answer = mgr.upload_file(platform::json::text_of(f, "name"), content, acting);
        if (platform::json::truthy(answer, "ok")) {
          // The index gets the path the manager answered with, not the name the client sent.
          std::string path = platform::json::text_of(answer, "path");
          // The index reads JSON files in its own form: those are read again.
          if (path.ends_with(".json")) content.clear();
          stored.push_back({std::move(path), std::move(content)});
        }
        results.push_back(std::move(answer));
      }
      return true;
    };
    const bool had_files = co_await platform::offload(store);
    // `results` already holds the refusals here, so the client learns why nothing was taken.
    if (!had_files) throw ClientError(400, web::nothing_taken_answer(refused, results));
    if (stored.empty()) throw ClientError(400, web::nothing_stored_answer(results));
    // Reached only when at least one file was stored, and after the write lock is released.
    // `stored` is given away here; the answer needs just `results`.
    co_await svc->org_knowledge_changed(std::move(stored), false);
    co_return web::ok(Json{{"results", results}});
  });

  server.set_handler("handle_delete_org_knowledge", [svc](Request& r) -> platform::Task<Response> {
    if (!svc->may_manage_org_knowledge(r))
      throw ClientError::not_ok(403, "Insufficient permissions: only knowledge base admins can delete");
    const std::string path = org_routes_file_param(r);
    auto remove = [svc, &path] {
      std::lock_guard lock(svc->knowledge_writes());
      // The return value is produced while the lock is still held, so the deletion is finished
      // before another upload can start writing.
      return svc->get_org_manager().delete_file(path);
    };
    Json answer = co_await platform::offload(remove);
    // The index is told only about a deletion that succeeded; a failed one is passed to the client
    // as the manager's own answer.
    if (platform::json::truthy(answer, "ok")) co_await svc->org_knowledge_changed({}, true);
    co_return web::json(answer);
  });

  server.set_handler("handle_knowledge_search", [svc](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string query = text::strip(platform::json::text_of(body, "query"));
    if (query.empty()) throw ClientError(400, "query cannot be empty");
    std::int64_t top_k = 5;
    // An explicit null counts like a missing key and keeps the default of 5.
    if (body.contains("top_k") && !body["top_k"].is_null()) {
      auto k = web::int_field(body, "top_k");
      if (!k) throw ClientError(400, "top_k must be a whole number");
      // Negative values become 0 before the later cast to size_t, where -1 would otherwise turn
      // into the largest possible count.
      top_k = std::max<std::int64_t>(0, *k);
    }
    // A scope that does not start with "agent:" searches the organization's knowledge, and the
    // answer repeats the scope as it was sent.
    const std::string scope = web::given_text(body, "scope").value_or("org");
    if (scope.starts_with("agent:")) {
      // The agent's name is resolved and its index built and searched on the
      // worker pool: both read the registry or files.
      const std::string reference = scope.substr(6);
      // "agent:bob" leaves "bob", since the prefix is 6 characters long. An empty optional means
      // that the agent is unknown, which differs from an agent whose search finds nothing.
      auto search = [svc, &reference, &query, top_k]() -> std::optional<OrgServices::AgentKnowledgeHits> {
        auto agent = svc->agent_path(reference);
        if (!agent) return std::nullopt;
        return svc->search_agent_knowledge(*agent, query, static_cast<std::size_t>(top_k));
      };
      std::optional<OrgServices::AgentKnowledgeHits> hits;
      try {
        hits = co_await platform::offload(search);
      } catch (const std::exception& e) {
        // A cancelled operation is passed on unchanged, so it is neither logged as a failed search
        // nor answered with a 500.
        if (platform::is_operation_aborted(e)) throw;
        org_routes_log()->error("Knowledge search failed: {}", e.what());
        throw ClientError(500, e.what());
      }
      // Thrown outside the try block; inside it, the handler above would turn this 400 into a 500.
      if (!hits) throw ClientError(400, "Invalid agent path");
      Json results = Json::array();
      for (const auto& chunk : hits->chunks) results.push_back(chunk.to_dict());
      co_return web::json(
          Json{{"query", query}, {"scope", scope}, {"total_chunks", hits->total_chunks}, {"results", results}});
    }
    try {
      Json found = co_await svc->search_org_knowledge(query, static_cast<std::size_t>(top_k));
      co_return web::json(Json{{"query", query},
                               {"scope", scope},
                               {"total_chunks", found["total_chunks"]},
                               {"results", found["results"]}});
    } catch (const ClientError&) {
      // A refusal keeps its own status instead of being logged and answered as a 500 by the next
      // clause.
      throw;
    } catch (const std::exception& e) {
      org_routes_log()->error("Knowledge search failed: {}", e.what());
      throw ClientError(500, e.what());
    }
  });
}

// Extensions answered as text when the file is small enough.
bool org_routes_text_extension(const std::string& ext) {
  // Entries are lower case with the leading dot, so the caller has to lower the extension first:
  // "README.MD" is found as ".md". A file without an extension does not match.
  static const char* const kText[] = {".txt", ".md",   ".csv",  ".json", ".xml", ".html", ".htm", ".css", ".js",
                                      ".py",  ".java", ".c",    ".cpp",  ".h",   ".sh",   ".yaml", ".yml", ".toml",
                                      ".ini", ".cfg",  ".conf", ".log",  ".sql", ".go",   ".rs",  ".ts",  ".tsx",
                                      ".jsx", ".vue",  ".svelte", ".rb", ".php", ".r",    ".m",   ".mm"};
  return std::find(std::begin(kText), std::end(kText), ext) != std::end(kText);
}

void install_agent_knowledge(web::APIServer& server, OrgServices& services) {
  OrgServices* svc = &services;
  server.set_handler("handle_list_agent_knowledge", [svc](Request& r) -> platform::Task<Response> {
    Json out = Json::array();
    auto agent = svc->agent_path(r.param("name"));
    // An unknown agent gets an empty list here, whereas reading, uploading and deleting answer
    // 404.
    if (!agent) co_return web::json(out);
    const fs::path dir = svc->get_agent_knowledge_dir(*agent);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) co_return web::json(out);
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
    // directory_iterator promises no order, so the entries are sorted by name. The comparison is
    // by character code: "Z.txt" comes before "a.txt".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      std::error_code eec;
      // A link is listed as one, never followed out of the folder.
      if (e.is_symlink(eec)) {
        // The link test has to come first, because is_directory and file_size look through a link
        // at its target.
        out.push_back(Json{{"name", name}, {"path", name}, {"type", "link"}, {"size", 0}});
      } else if (e.is_directory(eec)) {
        // Counts direct entries that are files or links, without going deeper: two files, one link
        // and one subfolder give 3.
        std::size_t files = 0;
        for (const auto& inner : fs::directory_iterator(e.path(), eec))
          if (inner.is_symlink(eec) || inner.is_regular_file(eec)) ++files;
        out.push_back(Json{{"name", name}, {"path", name}, {"type", "dir"}, {"size", 0}, {"file_count", files}});
      } else {
        auto size = fs::file_size(e.path(), eec);
        // An entry whose size cannot be read, such as one deleted in the meantime, is left out and
        // the listing goes on.
        if (eec) continue;
        out.push_back(Json{{"name", name}, {"path", name}, {"type", "file"}, {"size", size}});
      }
    }
    co_return web::json(out);
  });

  server.set_handler("handle_read_agent_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string agent = org_routes_agent(*svc, r);
    const std::string path = org_routes_file_param(r);
    const fs::path dir = svc->get_agent_knowledge_dir(agent);
    const fs::path target = dir / path;
    std::error_code ec;
    if (!fs::is_regular_file(target, ec) || !platform::fs::is_within(dir, target))
      throw ClientError::not_ok(404, "File does not exist: " + path);
    const std::string ext = text::lower(target.extension().string());
    const auto size = fs::file_size(target, ec);
    // The limit is exclusive: 999,999 bytes are answered as text, 1,000,000 as a download. A
    // failed size query also leads to the download.
    if (org_routes_text_extension(ext) && !ec && size < 1'000'000) {
      auto raw = platform::fs::read_file(target);
      if (!raw) throw ClientError::not_ok(500, "Read failed: " + target.filename().string());
      // The JSON library refuses to write text that is not UTF-8, so the content is passed through
      // sanitize_utf8. `size` is the count of bytes on disk and may differ from the length of
      // `content`.
      co_return web::ok(Json{{"path", path},
                             {"name", target.filename().string()},
                             {"content", text::sanitize_utf8(*raw)},
                             {"size", size},
                             {"type", "text"}});
    }
    co_return org_routes_download(target);
  });

  server.set_handler("handle_upload_agent_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string agent = org_routes_agent(*svc, r);
    // The body is read and every file written (synced) on the worker pool.
    Json results = Json::array();
    std::vector<web::RefusedUpload> refused;  // files not taken (their kind, their name)
    bool any_stored = false;
    auto store = [svc, &r, &agent, &results, &refused, &any_stored] {
      Json files = web::read_multipart_files(r, &refused);
      for (const auto& why : refused) results.push_back(web::refused_upload_result(why));
      if (files.empty()) return false;
      const fs::path dir = svc->get_agent_knowledge_dir(agent);
      // Outside the per-file try block, so a failure here ends the whole request and not just one
      // file.
      fs::create_directories(dir);
      std::lock_guard lock(svc->knowledge_writes());
      for (const auto& f : files) {
        const std::string name = platform::json::text_of(f, "name");
        // Normalizing folds "." and ".." steps, so "x/./y.txt" becomes "x/y.txt" below the folder
        // before the checks look at it.
        const fs::path target = (dir / name).lexically_normal();
        // A name ending in a slash, such as "sub/", has an empty filename and is refused because
        // it names no file to write.
        if (!knowledge_path_allowed(name) || name.empty() || !platform::fs::is_within(dir, target) ||
            target.filename().empty()) {
          results.push_back(Json{{"ok", false}, {"message", "Illegal filename"}});
          continue;
        }
        try {
          fs::create_directories(target.parent_path());
          // Asked again because the parent folders may not have existed at the first check. The
          // throw lands in the catch below and refuses just this file.
          if (!platform::fs::is_within(dir, target)) throw std::runtime_error("Illegal filename");
          platform::fs::atomic_write(target, platform::json::text_of(f, "content"));
          results.push_back(Json{{"ok", true}, {"path", name}});
          any_stored = true;
        } catch (const std::exception& e) {
          results.push_back(Json{{"ok", false}, {"message", e.what()}});
        }
      }
      // One rebuild after the loop covers the whole upload, and it runs with the write lock still
      // held.
      svc->rebuild_agent_rag_if_cached(agent);
      return true;
    };
    const bool had_files = co_await platform::offload(store);
    if (!had_files) throw ClientError(400, web::nothing_taken_answer(refused, results));
    if (!any_stored) throw ClientError(400, web::nothing_stored_answer(results));
    co_return web::ok(Json{{"results", results}});
  });

  server.set_handler("handle_delete_agent_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string agent = org_routes_agent(*svc, r);
    const std::string path = org_routes_file_param(r);
    const fs::path dir = svc->get_agent_knowledge_dir(agent);
    const fs::path target = (dir / path).lexically_normal();
    std::error_code ec;
    // A path such as "." or "a/.." normalizes to the knowledge folder itself, which remove_all
    // below would wipe out. equivalent() follows links, so a link pointing back at the folder is
    // refused as well.
    if (target.lexically_relative(dir.lexically_normal()).generic_string() == "." ||
        (fs::exists(target, ec) && fs::equivalent(target, dir, ec)))
      throw ClientError::not_ok(400, "Illegal path");
    // symlink_status looks at the link and not its target, so a dangling link is found here and
    // can be deleted.
    if (!fs::exists(fs::symlink_status(target, ec))) throw ClientError::not_ok(404, "File does not exist");
    if (!platform::fs::is_within(dir, target)) throw ClientError::not_ok(400, "Illegal path");
    try {
      // A link to a folder is not a directory by this test, so remove() takes away the link and
      // the target stays.
      if (fs::is_directory(fs::symlink_status(target)))
        fs::remove_all(target);
      else
        fs::remove(target);
    } catch (const std::exception& e) {
      // Leaves before the rebuild, so the index is not refreshed after a failed deletion.
      co_return web::json(Json{{"ok", false}, {"message", e.what()}});
    }
    auto rebuild = [svc, &agent] { svc->rebuild_agent_rag_if_cached(agent); };
    co_await platform::offload(rebuild);
    co_return web::ok(Json{{"message", "Deleted"}});
  });
}

void install_avatars(web::APIServer& server, OrgServices& services) {
  OrgServices* svc = &services;
  server.set_handler("handle_upload_agent_avatar", [svc](Request& r) -> platform::Task<Response> {
    // The agent is looked up in the registry, the picture made and stored on
    // the worker pool.
    const std::string reference = r.param("name");
    const auto folders = svc->agent_folders();
    // The agent needs both a registry entry and its folder; lacking either, it counts as missing,
    // since the picture is stored in that folder.
    auto find = [svc, &folders, &reference]() -> std::optional<std::string> {
      auto agent = svc->agent_path(reference);
      if (!agent || !folders.agent_exists(*agent)) return std::nullopt;
      return agent;
    };
    const std::optional<std::string> agent = co_await platform::offload(find);
    if (!agent) throw ClientError(404, "Agent does not exist");

    std::vector<platform::FormPart> parts;
    try {
      parts = platform::parse_multipart(r);
    } catch (const std::exception&) {
      // A body that cannot be parsed is treated like one without parts, so both end in the same
      // 400.
      parts.clear();
    }
    // Only the first part is looked at: it must be named "file", and later parts are ignored.
    if (parts.empty() || parts.front().name != "file") throw ClientError(400, "Missing file Field");

    AvatarCrop crop;
    try {
      crop.x = org_routes_pixels(r, "crop_x").value_or(0);
      crop.y = org_routes_pixels(r, "crop_y").value_or(0);
      crop.w = org_routes_pixels(r, "crop_w").value_or(0);
      crop.h = org_routes_pixels(r, "crop_h").value_or(0);
    } catch (const std::exception&) {
      // One bad value drops the whole crop: with crop_x=10 and crop_w=abc, the 10 is discarded
      // too, so no half-filled crop is used.
      crop = AvatarCrop{};
    }
    std::int64_t size_wanted = kAvatarDefaultSize;
    try {
      size_wanted = web::query_int(r, "size", kAvatarDefaultSize);
    } catch (const ClientError& e) {
      // Unlike a bad crop, a size that cannot be read refuses the upload.
      throw ClientError(400, std::string("Avatar upload failed: ") + e.what());
    }
    // Clamped while still 64 bits wide, so the cast to int cannot cut off a huge value. Sizes of 0
    // or -5 become 1.
    const int size = static_cast<int>(std::clamp<std::int64_t>(size_wanted, 1, kAvatarMaxSize));

    // Built from the resolved agent path, so the address is the same whichever reference the
    // client used.
    const std::string url = "/api/agents/" + *agent + "/avatar.png";
    auto store = [&folders, &agent, &parts, &crop, size, &url] {
      std::string png;
      try {
        // AvatarError is answered as a 400 and logged as a warning; any other exception counts as
        // a server failure, with a 500.
        png = make_avatar_png(parts.front().data, crop, size);
      } catch (const AvatarError& e) {
        org_routes_log()->warn("Avatar of agent {} refused: {}", *agent, e.what());
        throw ClientError(400, std::string("Avatar upload failed: ") + e.what());
      } catch (const std::exception& e) {
        org_routes_log()->error("Avatar of agent {} failed: {}", *agent, e.what());
        throw ClientError(500, std::string("Avatar upload failed: ") + e.what());
      }
      try {
        // The picture is written before the record that points to it, so a failed write leaves the
        // record unchanged. Without a readable record the picture is still stored and the upload
        // succeeds.
        platform::fs::atomic_write(folders.agent_dir(*agent) / "avatar.png", png);
        if (auto record = folders.read_agent_config(*agent)) {
          record->avatar_image = url;
          folders.write_agent_config(*agent, *record);
        }
      } catch (const std::exception& e) {
        org_routes_log()->error("Avatar of agent {} failed: {}", *agent, e.what());
        throw ClientError(500, std::string("Avatar upload failed: ") + e.what());
      }
    };
    co_await platform::offload(store);
    // The size reported is the clamped one, which may differ from the size requested.
    co_return web::ok(Json{{"url", url}, {"size", size}});
  });

  server.set_handler("handle_get_agent_avatar", [svc](Request& r) -> platform::Task<Response> {
    const std::string reference = r.param("name");
    auto find = [svc, &reference] { return svc->agent_path(reference); };
    const auto agent = co_await platform::offload(find);
    if (!agent) throw ClientError(404, "Avatar does not exist");
    const fs::path file = svc->agent_folders().agent_dir(*agent) / "avatar.png";
    std::error_code ec;
    // An agent without a picture gets the same 404 as an unknown agent.
    if (!fs::is_regular_file(file, ec)) throw ClientError(404, "Avatar does not exist");
    Response resp;
    resp.file = file;
    resp.set_header("Content-Type", "image/png");
    // no-cache lets a browser keep its copy but makes it ask again before use. The address stays
    // the same after a new upload, so the old picture could otherwise go on being shown.
    resp.set_header("Cache-Control", "no-cache");
    co_return resp;
  });
}

}  // namespace

// The handlers keep a pointer to `services`, which therefore has to outlive the server's use of
// them.
void install_organization_routes(web::APIServer& server, OrgServices& services) {
  install_org_settings(server, services);
  install_org_knowledge(server, services);
  install_agent_knowledge(server, services);
  install_avatars(server, services);
}

}  // namespace corvane::org
