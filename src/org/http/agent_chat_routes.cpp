#include "org/http/agent_chat_routes.hpp"

#include "org/agent_chats.hpp"
#include "data/permissions.hpp"
#include "org/group_manager.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::org {

namespace {

using web::Request;
using web::Response;

}  // namespace

void install_agent_chat_routes(web::APIServer& server, AgentChats& chats,
                               std::function<std::shared_ptr<GroupManager>()> groups) {
  AgentChats* c = &chats;

  server.set_handler("handle_get_private_chat_sessions", [c](Request& r) -> platform::Task<Response> {
    // The filter is an agent number: anything else would match nothing and
    // read as "no private chats".
    std::string agent(platform::text::strip(r.query_param("agent").value_or("")));
    if (data::is_main_agent_alias(agent)) agent = "1";  // "main_agent", "default"
    if (!agent.empty() &&
        (agent.find_first_not_of("0123456789") != std::string::npos || agent.find_first_not_of('0') == std::string::npos))
      throw web::ClientError(400, "agent must be an agent number (for example 3), not '" +
                                      platform::text::slice(agent, 0, 100) + "'");
    // The group and memory stores are read on the worker pool. Built as a
    // named local: g++ 12 miscompiles a capturing lambda made inside a co_await.
    auto list = [c, agent] { return c->private_chat_sessions(agent); };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });

  // The group store is read and written on the worker pool.
  server.set_handler("handle_get_agent_chat_pairs", [groups](Request&) -> platform::Task<Response> {
    auto list = [&groups] {
      Json out = Json::array();
      if (auto g = groups ? groups() : nullptr)
        for (const auto& p : g->get_agent_chat_pairs()) out.push_back(p.to_json());
      return out;
    };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });

  server.set_handler("handle_get_agent_chat_messages", [groups](Request& r) -> platform::Task<Response> {
    const std::int64_t limit = std::min<std::int64_t>(web::query_int(r, "limit", 200, 0), 500);
    const std::string from = r.query_param("from_agent").value_or("");
    const std::string to = r.query_param("to_agent").value_or("");
    auto list = [&groups, &from, &to, limit] {
      Json out = Json::array();
      if (auto g = groups ? groups() : nullptr)
        for (const auto& m : g->get_agent_chats(from, to, limit)) out.push_back(m.to_json());
      return out;
    };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });

  server.set_handler("handle_clear_agent_chat_messages", [groups](Request&) -> platform::Task<Response> {
    auto clear = [&groups]() -> std::int64_t {
      auto g = groups ? groups() : nullptr;
      return g ? g->clear_agent_chats() : 0;
    };
    const std::int64_t deleted = co_await platform::offload(clear);
    co_return web::ok(Json{{"deleted", deleted}});
  });
}

}  // namespace corvane::org
