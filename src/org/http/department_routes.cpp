#include "org/http/department_routes.hpp"

#include <algorithm>

#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "org/department_manager.hpp"
#include "org/knowledge_folder.hpp"
#include "org/organization_services.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/file_service.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::org {

namespace text = platform::text;

namespace {

using web::ClientError;
using web::Request;
using web::Response;

// The manager's answer: 200 when ok, else 400.
Response dept_routes_answer(const Json& answer) {
  return web::json(answer, platform::json::truthy(answer, "ok") ? 200 : 400);
}

std::string dept_routes_file_param(const Request& r) {
  std::string path = text::strip(r.query_param("path").value_or(""));
  if (path.empty()) throw ClientError::not_ok(400, "Missing path Parameter");
  if (!knowledge_path_allowed(path)) throw ClientError::not_ok(400, "Illegal path");
  return path;
}

// A present, non-null key, which must be text (400 naming it otherwise).
std::optional<std::string> dept_routes_given(const Json& body, const char* key) { return web::given_text(body, key); }

// A member or head entry as a department keeps it: the agent's registry path,
// found without names (a path, an id the registry holds, or one of agent 1's
// spellings), the same reading the access rule made. A name, which any agent
// can give itself, or anything else that is no agent on record is refused
// (400) naming it. An empty head clears the head. Blocking: reads the registry.
std::string dept_routes_agent(OrgServices& services, const std::string& entry, const char* what) {
  const std::string given = text::strip(entry);
  auto* registry = services.deps().registry ? services.deps().registry() : nullptr;
  if (auto agent = data::resolve_agent(registry, given)) return *agent;
  throw ClientError::not_ok(400, std::string(what) + " \"" + given +
                                     "\" is no agent on record: name agents by their path");
}

}  // namespace

void install_department_routes(web::APIServer& server, OrgServices& services) {
  OrgServices* svc = &services;

  server.set_handler("handle_dept_tree", [svc](Request&) -> platform::Task<Response> {
    co_return web::json(svc->get_dept_manager().get_dept_tree());
  });

  // Creating, changing membership of, renaming and deleting a department also
  // write its group chat and the registry's links: on the worker pool, one
  // change at a time, as the department files are read and rewritten whole.
  auto changes = std::make_shared<platform::AsyncMutex>();

  server.set_handler("handle_create_dept", [svc, changes](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string name = text::strip(dept_routes_given(body, "name").value_or(""));
    if (name.empty()) throw ClientError(400, "name is required");
    const std::string emoji = dept_routes_given(body, "emoji").value_or("");
    const std::string description = dept_routes_given(body, "description").value_or("");
    // Empty: a top-level department.
    const std::string parent = text::strip(dept_routes_given(body, "parent").value_or(""));
    auto create = [svc, &name, &emoji, &description, &parent] {
      return svc->get_dept_manager().create_dept(name, emoji, description, parent);
    };
    auto guard = co_await changes->scoped_lock();
    Json answer = co_await platform::offload(create);
    co_return dept_routes_answer(answer);
  });

  server.set_handler("handle_get_dept_info", [svc](Request& r) -> platform::Task<Response> {
    const std::string path = r.param("path");
    auto content = svc->get_dept_manager().get_dept_info(path);
    if (!content) throw ClientError::not_ok(404, "Department does not exist or has no introduction: " + path);
    co_return web::ok(Json{{"path", path}, {"content", *content}});
  });

  server.set_handler("handle_update_dept_info", [svc, changes](Request& r) -> platform::Task<Response> {
    const std::string path = r.param("path");
    Json body = web::json_body(r);
    // Every field is read before anything is saved: one of the wrong type changes nothing.
    const auto given_content = dept_routes_given(body, "content");
    const auto given_description = dept_routes_given(body, "description");
    const auto given_head = dept_routes_given(body, "head_name");
    // A refusal, or nothing when everything given was saved.
    auto save = [svc, &path, &given_content, &given_description, &given_head]() -> std::optional<Json> {
      auto& mgr = svc->get_dept_manager();
      // "Saved" for a department that does not exist would claim a save
      // that never happened.
      if (path.empty() || !mgr.get_dept(path))
        return Json{{"ok", false}, {"message", "Department does not exist: " + path}};
      // The head is read before anything is saved: a refused one changes nothing.
      auto head = given_head;
      if (head && !text::strip(*head).empty()) head = dept_routes_agent(*svc, *head, "head_name");
      if (given_content) {
        Json answer = mgr.update_dept_info(path, *given_content);
        if (!platform::json::truthy(answer, "ok")) return answer;
      }
      const auto& description = given_description;
      if (description || head) {
        Json answer = mgr.update_dept_meta(path, description, head);
        if (!platform::json::truthy(answer, "ok")) return answer;
      }
      return std::nullopt;
    };
    auto guard = co_await changes->scoped_lock();
    auto refused = co_await platform::offload(save);
    if (refused) co_return web::json(*refused, 400);
    co_return web::ok(Json{{"message", "Saved"}});
  });

  server.set_handler("handle_list_dept_knowledge", [svc](Request& r) -> platform::Task<Response> {
    co_return web::json(svc->get_dept_manager().list_knowledge(r.param("path")));
  });

  server.set_handler("handle_upload_dept_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string path = r.param("path");
    // The body is read and every file and index written (synced) on the worker pool.
    Json results = Json::array();
    bool all_ok = true;
    std::vector<web::RefusedUpload> refused;  // files not taken (their kind, their name)
    auto store = [svc, &r, &path, &results, &all_ok, &refused] {
      Json files = web::read_multipart_files(r, &refused);
      for (const auto& why : refused) {
        results.push_back(web::refused_upload_result(why));
        all_ok = false;
      }
      if (files.empty()) return false;
      std::lock_guard lock(svc->knowledge_writes());
      for (const auto& f : files) {
        Json answer = svc->get_dept_manager().upload_knowledge(path, platform::json::text_of(f, "name"),
                                                               platform::json::text_of(f, "content"));
        all_ok = all_ok && platform::json::truthy(answer, "ok");
        results.push_back(std::move(answer));
      }
      return true;
    };
    const bool had_files = co_await platform::offload(store);
    if (!had_files) throw ClientError(400, web::nothing_taken_answer(refused, results));
    // None stored: the upload failed, each file saying why.
    const bool any_stored = std::any_of(results.begin(), results.end(),
                                        [](const Json& one) { return platform::json::truthy(one, "ok"); });
    if (!any_stored) throw ClientError(400, web::nothing_stored_answer(results));
    co_return web::json(Json{{"ok", all_ok}, {"results", results}});
  });

  server.set_handler("handle_read_dept_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string path = r.param("path");
    const std::string file = dept_routes_file_param(r);
    auto content = svc->get_dept_manager().read_knowledge(path, file);
    if (!content) throw ClientError::not_ok(404, "File does not exist: " + file);
    co_return web::ok(Json{{"path", file}, {"content", *content}});
  });

  server.set_handler("handle_delete_dept_knowledge", [svc](Request& r) -> platform::Task<Response> {
    const std::string path = r.param("path");
    const std::string file = dept_routes_file_param(r);
    auto remove = [svc, &path, &file] {
      std::lock_guard lock(svc->knowledge_writes());
      return svc->get_dept_manager().delete_knowledge(path, file);
    };
    co_return web::json(co_await platform::offload(remove));
  });

  server.set_handler("handle_dept_agents", [svc, changes](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    Json agents = body.contains("agents") ? body["agents"] : Json::array();
    if (!agents.is_array()) throw ClientError(400, "agents must be a list");
    std::vector<std::string> list;
    for (const auto& a : agents) {
      // An entry is an agent path: a number or another kind names no agent.
      if (!a.is_string())
        throw ClientError(400, "agents must be a list of agent paths (texts such as \"3\"), but it holds " +
                                   web::json_type_name(a));
      list.push_back(a.get<std::string>());
    }
    const std::string action = dept_routes_given(body, "action").value_or("add");
    const std::string path = r.param("path");
    auto assign = [svc, &path, &list, &action] {
      auto& mgr = svc->get_dept_manager();
      // A member on the list as it is stored (an agent since deleted among
      // them) is removed by that entry.
      std::vector<std::string> members;
      if (auto dept = mgr.get_dept(path); dept && dept->contains("agents") && (*dept)["agents"].is_array())
        for (const auto& m : (*dept)["agents"])
          if (m.is_string()) members.push_back(m.get<std::string>());
      std::vector<std::string> agents;
      for (const auto& entry : list) {
        const bool member = std::find(members.begin(), members.end(), entry) != members.end();
        agents.push_back(action == "remove" && member ? entry : dept_routes_agent(*svc, entry, "agents entry"));
      }
      return mgr.assign_agent(path, agents, action);
    };
    auto guard = co_await changes->scoped_lock();
    Json answer = co_await platform::offload(assign);
    co_return dept_routes_answer(answer);
  });

  server.set_handler("handle_dept_head", [svc, changes](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    // The head is replaced: a body that misses the key (a misspelt one)
    // would clear it. An explicit "" still clears it.
    const auto given = body.find("head");
    if (given == body.end() || given->is_null())
      throw ClientError::not_ok(400, "head is required: the agent path of the department's head (an empty text "
                                     "clears it)");
    if (!given->is_string())
      throw ClientError::not_ok(400, "head must be the agent path of the department's head (a text such as \"3\"; an "
                                     "empty text clears it), not " + web::json_type_name(*given));
    const std::string path = r.param("path"), head = given->get<std::string>();
    auto set = [svc, &path, &head] {
      const std::string agent = text::strip(head).empty() ? std::string() : dept_routes_agent(*svc, head, "head");
      return svc->get_dept_manager().set_head(path, agent);
    };
    auto guard = co_await changes->scoped_lock();
    Json answer = co_await platform::offload(set);
    co_return dept_routes_answer(answer);
  });

  server.set_handler("handle_get_dept", [svc](Request& r) -> platform::Task<Response> {
    const std::string path = r.param("path");
    auto dept = svc->get_dept_manager().get_dept(path);
    if (!dept) throw ClientError(404, "Department does not exist: " + path);
    co_return web::json(*dept);
  });

  server.set_handler("handle_update_dept", [svc, changes](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string path = r.param("path"), name = dept_routes_given(body, "name").value_or("");
    const auto emoji = dept_routes_given(body, "emoji");
    const auto description = dept_routes_given(body, "description");
    auto update = [svc, &path, &name, &emoji, &description] {
      return svc->get_dept_manager().update_dept(path, name, emoji, description);
    };
    auto guard = co_await changes->scoped_lock();
    Json answer = co_await platform::offload(update);
    co_return dept_routes_answer(answer);
  });

  server.set_handler("handle_delete_dept", [svc, changes](Request& r) -> platform::Task<Response> {
    const std::string path = r.param("path");
    auto remove = [svc, &path] { return svc->get_dept_manager().delete_dept(path); };
    auto guard = co_await changes->scoped_lock();
    Json answer = co_await platform::offload(remove);
    co_return dept_routes_answer(answer);
  });
}

}  // namespace corvane::org
