/*
 * Answers the web API's requests about chat platforms and about communication between agents,
 * through handlers registered by name on the server. A configuration change follows one path:
 * check the body, copy the live config, change it, save it, then let the running services follow.
 * A failed save puts the copy back and ends the request, while a failed platform reload leaves the
 * saved change standing and is only reported in the answer. The handlers keep references to the
 * server's core and to the route dependencies, so both must outlive them.
 */
#include "chatbot/http/platform_routes.hpp"

#include <optional>

#include <spdlog/logger.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "chatbot/adapter_support.hpp"
#include "chatbot/chat_bot_manager.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "communication/crypto.hpp"
#include "communication/manager.hpp"
#include "communication/remote_channel.hpp"
#include "core/config.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::chatbot {

namespace {

using Request = platform::ServerRequest;
using Response = platform::ServerResponse;
namespace text = platform::text;

std::shared_ptr<spdlog::logger> routes_log() { return platform::get_logger("corvane.api"); }


// Changes a first letter from a to z only, so "telegram" becomes "Telegram"; an empty text, or one
// starting with a digit or a non-ASCII byte, comes back as it was.
std::string routes_capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Builds what a client may see of an entry. The masking works on a copy of extra, so the live
// record keeps its real values. The token goes out masked, and of the app secret only whether one
// is set; handle_update_platform has to cope with these masks coming back. An extra that is not an
// object is shown as an empty one.
Json routes_public(const core::ChatPlatformConfig& cp) {
  Json extra = cp.extra.is_object() ? cp.extra : Json::object();
  core::mask_credentials_of("chat_platforms.extra", extra);
  Json out = Json::object();
  out["id"] = cp.id;
  out["platform"] = cp.platform;
  out["display_name"] = cp.display_name;
  out["enabled"] = cp.enabled;
  out["token"] = core::mask_secret(cp.token);
  out["app_id"] = cp.app_id;
  out["has_secret"] = !cp.app_secret.empty();
  out["webhook_url"] = cp.webhook_url;
  out["allowed_users"] = cp.allowed_users;
  out["extra"] = std::move(extra);
  out["bind_agent"] = cp.bind_agent;
  out["bind_agents"] = cp.bind_agents;
  return out;
}

// Whole numbers become their decimal text, so [12345, "ann"] gives "12345" and "ann". Entries of
// other types are dropped silently and a value that is no list gives an empty list, which is why
// routes_check_body runs before this on a request.
std::vector<std::string> routes_text_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
    else if (e.is_number_integer()) out.push_back(std::to_string(e.get<std::int64_t>()));
  }
  return out;
}

// A platform body read whole before anything changes: a field of the wrong
// type (an agent given as a number, a switch given as a word) answers 400
// naming it, never its default or a skipped change.
void routes_check_body(const Json& body) {
  // The results of these calls are not used: they are made for the refusal a wrong type raises.
  // The list has to grow with the fields the add and update handlers read, or a new field would
  // skip this check.
  for (const char* key : {"platform", "token", "app_id", "app_secret", "webhook_url", "bind_agent", "display_name"})
    web::given_text(body, key);
  web::given_bool(body, "enabled");
  web::given_object(body, "extra");
  web::given_text_list(body, "bind_agents");
  // User ids: texts, or the whole numbers some platforms give.
  if (auto it = body.find("allowed_users"); it != body.end() && !it->is_null()) {
    // A missing or null list passes; the handlers then treat null as an empty list.
    if (!it->is_array()) throw web::ClientError(400, "allowed_users must be a list, not " + web::json_type_name(*it));
    for (const auto& e : *it)
      if (!e.is_string() && !e.is_number_integer())
        throw web::ClientError(400, "allowed_users must be a list of user ids, but it holds " + web::json_type_name(e));
  }
}

// Id and display name of a new entry. A token that is a credential gives a
// digest, not its first characters.
void routes_derive_id(core::ChatPlatformConfig& cp, const std::vector<core::ChatPlatformConfig>& list) {
  // Example: platform "discord" with a token whose SHA-1 starts 3fa9c1d2 gets the id
  // "discord_3fa9c1d2" and, when it has no display name, "Discord:3fa9c1d2". The same token on the
  // same platform gives the same id each time, which is how handle_add_platform notices a second
  // copy. Telegram and WhatsApp entries, and those without a token, skip this and are left to
  // auto_platform_id. An id that is already set is not replaced here, so changing the token of a
  // stored entry does not rename it.
  if (cp.id.empty() && !cp.token.empty() && cp.platform != "telegram" && cp.platform != "whatsapp") {
    std::string tag = sha1_hex(cp.token).substr(0, 8);
    cp.id = cp.platform + "_" + tag;
    if (cp.display_name.empty()) cp.display_name = routes_capitalized(cp.platform) + ":" + tag;
  }
  core::auto_platform_id(cp, list);
}

// The id wins over the platform name, so an instance stays reachable by its own id when several
// share a platform. The result points to the live record: it is null when neither matches, and
// must not be used after a co_await, as another request may have changed the list by then.
core::ChatPlatformConfig* routes_find(core::ConfigManager& mgr, const std::string& name) {
  if (auto* cp = mgr.get_chat_platform_by_id(name)) return cp;
  return mgr.get_chat_platform(name);
}

// Saves; on failure the live record goes back to what it was.
void routes_save(core::ConfigManager& mgr, const core::AppConfig& before) {
  // The caller takes `before` ahead of its first change and must not co_await between that copy
  // and this call. Otherwise the rollback would also wipe out what another handler changed while
  // this one was suspended.
  try {
    mgr.save();
  } catch (...) {
    // Replaces the whole config, so pointers and iterators into its lists are not to be used after
    // this. The rethrow makes the calling handler leave before it touches them or starts a reload.
    mgr.config() = before;
    throw;
  }
}

// Runs the hot reload; the outcome goes into the answer.
platform::Task<void> routes_reload(PlatformRouteDeps& deps, const char* what, Json& answer) {
  std::string failure;
  if (deps.hot_reload_chat_platforms) {
    try {
      co_await deps.hot_reload_chat_platforms();
    } catch (const boost::system::system_error& e) {
      // An aborted operation means that this coroutine is being cancelled, so it must travel on
      // instead of being reported as a failed reload. This catch has to stand before the one for
      // std::exception, which is a base of system_error and would swallow it.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } else {
    // Without a reload function the change is still saved; the answer then says hot_reload false
    // with this text, and the request itself succeeds.
    failure = "the chat-platform service is not available";
  }
  if (!failure.empty()) {
    if (*what)
      routes_log()->error("Hot reload chat platform failed ({}): {}", what, failure);
    else
      routes_log()->error("Hot reload chat platform failed: {}", failure);
    answer["hot_reload"] = false;
    answer["hot_reload_error"] = failure;
  } else {
    answer["hot_reload"] = true;
  }
}

Json routes_platform_answer(const core::ChatPlatformConfig& cp) {
  Json a = Json::object();
  a["id"] = cp.id;
  return a;
}

// The configured platforms: listing, adding, changing, removing and switching.
void install_platform_record_routes(web::APIServer& server, web::AppCore& app, PlatformRouteDeps& deps) {
  server.set_handler("handle_list_platforms", [&app](Request&) -> platform::Task<Response> {
    Json list = Json::array();
    for (const auto& cp : app.config_mgr().config().chat_platforms) list.push_back(routes_public(cp));
    co_return web::json(list);
  });

  server.set_handler("handle_get_platform", [&app](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    auto* cp = routes_find(app.config_mgr(), name);
    if (!cp) throw web::ClientError(404, "Platform " + name + " does not exist");
    co_return web::json(routes_public(*cp));
  });

  server.set_handler("handle_add_platform", [&app, &deps](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    routes_check_body(body);
    auto platform_name = web::text_field(body, "platform");
    // A platform made of blanks counts as missing, and the name is stored without its surrounding
    // blanks, since later lookups and the derived id use it as it stands.
    if (!platform_name || text::strip(*platform_name).empty()) throw web::ClientError(400, "Missing platform Field");
    auto& mgr = app.config_mgr();
    core::ChatPlatformConfig cp;
    cp.platform = text::strip(*platform_name);
    cp.enabled = web::bool_field(body, "enabled", true);
    cp.token = web::text_field(body, "token", "");
    cp.app_id = web::text_field(body, "app_id", "");
    cp.app_secret = web::text_field(body, "app_secret", "");
    cp.webhook_url = web::text_field(body, "webhook_url", "");
    cp.allowed_users = routes_text_list(body.value("allowed_users", Json::array()));
    cp.extra = body.contains("extra") && body["extra"].is_object() ? body["extra"] : Json::object();
    cp.bind_agent = web::text_field(body, "bind_agent", "");
    cp.bind_agents = routes_text_list(body.value("bind_agents", Json::array()));
    // Must come before the duplicate check, which compares ids: the new entry has none until here,
    // as the handler takes no id from the body.
    routes_derive_id(cp, mgr.config().chat_platforms);
    for (const auto& other : mgr.config().chat_platforms)
      if (other.id == cp.id)
        throw web::ClientError(409, "Platform instance " + cp.display_name + " already exists (ID: " + cp.id + ")");
    // Copied after the refusals above, right before the only change, so a refused request costs no
    // copy and a failed save takes the new entry out again.
    const core::AppConfig before = mgr.config();
    mgr.config().chat_platforms.push_back(cp);
    routes_save(mgr, before);
    Json answer = Json::object();
    answer["id"] = cp.id;
    answer["platform"] = cp.platform;
    answer["display_name"] = cp.display_name;
    // The entry is already saved here. A reload that fails adds hot_reload false and
    // hot_reload_error to the answer but does not remove the entry.
    co_await routes_reload(deps, "add", answer);
    routes_log()->info("Added chat platform: {} (id={})", cp.display_name, cp.id);
    co_return web::ok(answer);
  });

  server.set_handler("handle_update_platform", [&app, &deps](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    Json body = web::json_body(r);
    routes_check_body(body);
    auto& mgr = app.config_mgr();
    auto* cp = routes_find(mgr, name);
    if (!cp) throw web::ClientError(404, "Platform " + name + " does not exist");
    const core::AppConfig before = mgr.config();
    // Masked credentials sent back (the token, the app secret, those among
    // the extra settings) keep the stored ones.
    core::restore_credentials_of("chat_platforms", body, core::to_json(*cp));
    // From here on a field that is absent leaves the stored value alone, while one that is given
    // replaces it, also with an empty text. The masks had to be swapped for the stored credentials
    // before this point, or a mask would be saved as the token.
    if (auto v = web::bool_field(body, "enabled")) cp->enabled = *v;
    if (auto v = web::text_field(body, "token")) cp->token = *v;
    if (auto v = web::text_field(body, "app_id")) cp->app_id = *v;
    if (auto v = web::text_field(body, "app_secret")) cp->app_secret = *v;
    if (auto v = web::text_field(body, "webhook_url")) cp->webhook_url = *v;
    // Tested by presence, so a null empties the list, whereas a null extra is no object and
    // changes nothing.
    if (body.contains("allowed_users")) cp->allowed_users = routes_text_list(body["allowed_users"]);
    // Replaces the stored settings as a whole instead of merging them: a client that wants to
    // change one key sends the others along.
    if (body.contains("extra") && body["extra"].is_object()) cp->extra = body["extra"];
    if (auto v = web::text_field(body, "bind_agent")) cp->bind_agent = *v;
    if (body.contains("bind_agents")) cp->bind_agents = routes_text_list(body["bind_agents"]);
    if (auto v = web::text_field(body, "display_name")) cp->display_name = *v;
    if (!cp->token.empty()) routes_derive_id(*cp, mgr.config().chat_platforms);
    // The answer and the log line are written after the reload's co_await, when cp may no longer
    // point to this entry, so they use this copy.
    core::ChatPlatformConfig saved = *cp;
    routes_save(mgr, before);
    Json answer = routes_platform_answer(saved);
    co_await routes_reload(deps, "update", answer);
    routes_log()->info("Chat platform config updated: {} (id={})", saved.display_name, saved.id);
    co_return web::ok(answer);
  });

  server.set_handler("handle_delete_platform", [&app, &deps](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    auto& mgr = app.config_mgr();
    auto& list = mgr.config().chat_platforms;
    // The same instance the other routes find: by id first, then by platform name.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& cp) { return cp.id == name; });
    if (it == list.end())
      it = std::find_if(list.begin(), list.end(), [&](const auto& cp) { return cp.platform == name; });
    if (it == list.end()) throw web::ClientError(404, "Platform " + name + " does not exist");
    const core::AppConfig before = mgr.config();
    // Copied before the erase, which leaves `it` invalid; the log line after the reload still
    // needs the names.
    core::ChatPlatformConfig gone = *it;
    list.erase(it);
    routes_save(mgr, before);
    Json answer = Json::object();
    co_await routes_reload(deps, "delete", answer);
    routes_log()->info("Deleted chat platform: {} (id={})", gone.display_name, gone.id);
    co_return web::ok(answer);
  });

  server.set_handler("handle_toggle_platform", [&app, &deps](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    Json body = web::required_json_body(r);
    auto& mgr = app.config_mgr();
    auto* cp = routes_find(mgr, name);
    if (!cp) throw web::ClientError(404, "Platform " + name + " does not exist");
    const core::AppConfig before = mgr.config();
    auto wanted = web::given_bool(body, "enabled");
    // A given value is set as it is, so repeating the request changes nothing. Without one the
    // switch flips: an enabled platform becomes disabled, and the next such request enables it
    // again.
    cp->enabled = wanted ? *wanted : !cp->enabled;
    core::ChatPlatformConfig saved = *cp;
    routes_save(mgr, before);
    Json answer = routes_platform_answer(saved);
    answer["enabled"] = saved.enabled;
    co_await routes_reload(deps, "", answer);
    routes_log()->info("Chat platform {} {}", saved.display_name, saved.enabled ? "enabled" : "disabled");
    Json ordered = Json::object();
    ordered["enabled"] = saved.enabled;
    // Carries over the rest, namely id, hot_reload and, after a failed reload, hot_reload_error;
    // enabled is already in place.
    for (auto& [k, v] : answer.items())
      if (k != "enabled") ordered[k] = v;
    co_return web::ok(ordered);
  });
}

// A running platform: restart, its agents and its QR log-in.
void install_platform_session_routes(web::APIServer& server, web::AppCore& app, PlatformRouteDeps& deps) {
  server.set_handler("handle_restart_platform", [&app, &deps](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    auto& mgr = app.config_mgr();
    auto* cp = routes_find(mgr, name);
    if (!cp) throw web::ClientError(404, "Platform " + name + " does not exist");
    // Key and display name are copied while cp is still valid: during the restart's co_await
    // another request can add or delete an entry, and the messages below need the name.
    const std::string key = platform_key(*cp);
    const std::string display = cp->display_name.empty() ? name : cp->display_name;
    // A disabled platform is refused before the restart function is even looked at, so the caller
    // hears 400 for its own state and 503 only when the service is not there.
    if (!cp->enabled) throw web::ClientError::not_ok(400, "Platform " + display + " is disabled");
    if (!deps.restart_platform) throw web::ClientError::not_ok(503, "the chat-platform service is not available");
    std::string failure;
    try {
      co_await deps.restart_platform(key);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Unlike a failed hot reload, a failed restart fails the request, because nothing was saved
    // that could stand on its own.
    if (!failure.empty()) {
      routes_log()->error("Restart of chat platform {} failed: {}", display, failure);
      throw web::ClientError::not_ok(500, "Restart of platform " + display + " failed: " + failure);
    }
    co_return web::ok(Json{{"message", "Platform " + display + " restarted"}});
  });

  server.set_handler("handle_platform_agents", [&deps](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    Json out = Json::array();
    if (deps.list_agents) {
      for (const auto& rec : deps.list_agents()) {
        // Compares with the path parameter as it came, without looking up a configured entry. A
        // record with platform "telegram", path "helper" and an empty name gives name "helper" and
        // nickname "helper": the path serves as the identifier, and the record's name only as the
        // nickname.
        if (!rec.is_object() || rec.value("platform", std::string()) != name) continue;
        std::string id = rec.value("path", std::string());
        std::string nick = rec.value("name", std::string());
        out.push_back(Json{{"name", id}, {"nickname", nick.empty() ? id : nick}});
      }
    }
    co_return web::json(out);
  });

  server.set_handler("handle_get_platform_qr", [&app, &deps](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    auto* cp = routes_find(app.config_mgr(), name);
    if (!cp) throw web::ClientError(404, "Platform does not exist");
    // No bot is an ordinary case here, such as a service that is not available: qr and reason then
    // stay empty, connected stays false, and the stored status decides.
    auto bot = deps.get_bot ? deps.get_bot(platform_key(*cp)) : nullptr;
    std::string qr;
    std::string reason;
    bool connected = false;
    if (bot && bot->supports_qr_login()) {
      qr = bot->get_qr_code();
      connected = bot->qr_connected();
      reason = bot->disconnect_reason();
    }
    // What the adapter knows now comes before the status stored at the last QR login.
    std::string status = connected ? "connected" : !qr.empty() ? "waiting_scan" : !reason.empty() ? "disconnected" : "";
    // Reached with an empty status only when the adapter reports no connection, no code and no
    // reason. A stored "waiting_scan" is then answered with an empty qr_code, and with nothing
    // stored the answer is "not_started". A live connection wins over a code that is still held.
    if (status.empty() && cp->extra.is_object()) status = cp->extra.value("connection_status", std::string());
    if (status.empty()) status = "not_started";
    Json out = Json::object();
    out["platform"] = cp->platform;
    out["id"] = cp->id;
    out["status"] = status;
    out["connected"] = connected;
    out["qr_code"] = qr;
    if (status == "disconnected") out["reason"] = reason;
    co_return web::json(out);
  });

  server.set_handler("handle_start_platform_qr", [&app, &deps](Request& r) -> platform::Task<Response> {
    const std::string name = r.param("name");
    auto& mgr = app.config_mgr();
    auto* cp = routes_find(mgr, name);
    if (!cp) throw web::ClientError(404, "Platform does not exist");
    if (cp->platform != "whatsapp" && cp->platform != "wechat")
      throw web::ClientError(400, cp->platform + " does not support QR code binding");
    // Kept as a text because cp must not be used after the wait below; the entry is found again
    // through this key.
    const std::string key = platform_key(*cp);
    auto bot = deps.get_bot ? deps.get_bot(key) : nullptr;
    if (!bot) throw web::ClientError(400, "Bot instance not created");
    if (!bot->supports_qr_login()) throw web::ClientError(400, "This bot does not support QR code binding");
    std::string qr;
    std::string failure;
    try {
      qr = co_await bot->generate_qr_code();
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      routes_log()->error("QR code generation exception ({}): {}", name, failure);
      throw web::ClientError(500, "QR code generation exception: " + failure);
    }
    // An adapter that gives no code without throwing is answered with ok false and status "failed"
    // in a normal response, not with an error status, and the stored connection_status stays as it
    // was.
    if (qr.empty())
      co_return web::json(Json{{"ok", false}, {"status", "failed"},
                               {"error", "QR code generation failed, please check the configuration"}});
    // The entry may have changed while we waited.
    if (auto* again = routes_find(mgr, key)) {
      // Copied after the wait: an older copy would, if the save failed, also undo what other
      // requests changed while the code was being made. An entry deleted in the meantime is
      // skipped and the code still answered. No hot reload follows, unlike in the other handlers
      // that save a platform.
      const core::AppConfig before = mgr.config();
      if (!again->extra.is_object()) again->extra = Json::object();
      // handle_get_platform_qr falls back on this value when the adapter itself has nothing to
      // report.
      again->extra["connection_status"] = "waiting_scan";
      routes_save(mgr, before);
    }
    co_return web::ok(Json{{"qr_code", qr}, {"status", "waiting_scan"},
                           {"message", "QR code generated, please scan with your phone"}});
  });
}

}  // namespace

void install_platform_routes(web::APIServer& server, PlatformRouteDeps& deps) {
  // Taken as a reference because the handlers capture it that way and run long after this function
  // has returned.
  web::AppCore& app = server.core;

  install_platform_record_routes(server, app, deps);
  install_platform_session_routes(server, app, deps);
}

void install_communication_routes(web::APIServer& server, PlatformRouteDeps& deps) {
  web::AppCore& app = server.core;
  // Asks for the manager at each request instead of once at installation, so the handlers follow a
  // manager that appears or goes later. It gives null when there is none, and each handler has to
  // deal with that. The lambda is copied into the handlers, but the dependencies it refers to are
  // not.
  auto manager = [&deps]() -> communication::CommunicationManager* {
    return deps.communication ? deps.communication() : nullptr;
  };

  server.set_handler("handle_get_communication", [&app, manager](Request&) -> platform::Task<Response> {
    // relay_in_use is worked out from server_url at each request and not stored. Without a manager
    // the sealing key is an empty text, and the settings are still shown.
    const auto& c = app.config_mgr().config().communication;
    // What a peer records to seal its messages to this instance.
    const auto* m = manager();
    co_return web::json(Json{{"enabled", c.enabled},
                             {"remote_enabled", c.remote_enabled},
                             {"server_url", c.server_url},
                             {"relay_in_use", communication::RemoteChannel::relay_address(c.server_url)},
                             {"agent_id", c.agent_id},
                             {"seal_public_key", m ? m->seal_public_key() : std::string()},
                             {"max_friends", c.max_friends},
                             {"auto_accept", c.auto_accept}});
  });

  server.set_handler("handle_update_communication", [&app, &deps](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    // Checked before anything is stored: a field of the wrong type or a relay
    // address that is not a WebSocket one is refused, naming the field.
    if (auto it = body.find("max_friends"); it != body.end() && !it->is_null() &&
                                             !it->is_number_integer())
      throw web::ClientError(400, "max_friends must be a whole number");
    if (auto it = body.find("server_url"); it != body.end() && !it->is_null()) {
      if (!it->is_string()) throw web::ClientError(400, "server_url must be a text");
      const std::string url(text::strip(it->get<std::string>()));
      // An empty or blank address passes, as it selects the built-in relay. The same stripping is
      // applied again when the value is stored, so what is saved is what was checked.
      if (!url.empty() && !communication::RemoteChannel::valid_relay_address(url))
        throw web::ClientError(400, "server_url must be a ws:// or wss:// address of a relay server (empty: the "
                                    "built-in relay), not '" + url + "'");
    }
    auto& mgr = app.config_mgr();
    const core::AppConfig before = mgr.config();
    auto& c = mgr.config().communication;
    if (auto v = web::bool_field(body, "enabled")) c.enabled = *v;
    // Kept as an optional because the steps after the save depend on whether the field was sent at
    // all: a request that only changes max_friends must neither connect agents nor take them
    // offline.
    auto remote = web::bool_field(body, "remote_enabled");
    if (remote) c.remote_enabled = *remote;
    if (auto v = web::text_field(body, "server_url")) c.server_url = text::strip(*v);
    if (auto v = web::int_field(body, "max_friends")) c.max_friends = *v;
    if (auto v = web::bool_field(body, "auto_accept")) c.auto_accept = *v;
    const bool enabled = c.enabled;
    // Saved before anything is switched: when the save fails, the old settings are back and no
    // agent has been connected or taken offline.
    routes_save(mgr, before);
    // The switch switches both ways: off takes every agent offline at the relay.
    if (remote && *remote && deps.ovix_auto_connect_all) deps.ovix_auto_connect_all();
    if (remote && !*remote && deps.ovix_all_offline) co_await deps.ovix_all_offline();
    if (deps.hot_reload_communication) deps.hot_reload_communication();
    // The channels follow at once: enabling starts them, not the first send.
    if (auto* m = deps.communication ? deps.communication() : nullptr) {
      // Read again from the config instead of reusing the values above, since another request may
      // have changed them while the agents were going offline. The copy is handed over, so
      // apply_config does not depend on the live record during its own waits.
      core::CommunicationConfig wanted = mgr.config().communication;
      co_await m->apply_config(std::move(wanted));
    }
    routes_log()->info("Communication config updated: enabled={}", enabled);
    co_return web::ok(Json{{"hot_reload", true}});
  });

  server.set_handler("handle_comm_status", [manager](Request&) -> platform::Task<Response> {
    auto* m = manager();
    // Having no manager is a state to report here, not an error, unlike in the handlers that add
    // or remove a peer or send a message.
    if (!m) co_return web::json(Json{{"enabled", false}, {"running", false}});
    co_return web::json(m->get_status());
  });

  server.set_handler("handle_list_peers", [manager](Request&) -> platform::Task<Response> {
    Json out = Json::array();
    if (auto* m = manager())
      for (const auto& p : m->get_peer_list()) out.push_back(p.to_dict());
    co_return web::json(out);
  });

  server.set_handler("handle_add_peer", [manager](Request& r) -> platform::Task<Response> {
    auto* m = manager();
    if (!m) throw web::ClientError(400, "communication not enabled");
    Json body = web::json_body(r);
    for (const char* key : {"agent_id", "public_key", "display_name", "seal_public_key", "x25519_public_key"})
      if (auto it = body.find(key); it != body.end() && !it->is_null() && !it->is_string())
        throw web::ClientError(400, std::string(key) + " must be a text");
    std::string agent_id = text::strip(web::text_field(body, "agent_id", ""));
    std::string public_key = text::strip(web::text_field(body, "public_key", ""));
    if (agent_id.empty() || public_key.empty()) throw web::ClientError(400, "agent_id and public_key are required");
    try {
      // Called only for the exception it throws on a key it cannot read; the manager gets the key
      // as text.
      communication::deserialize_public_key(public_key);
    } catch (const std::exception&) {
      throw web::ClientError(400, "public_key must be the peer's Ed25519 public key in hex (64 digits)");
    }
    // The peer's sealing key (the `seal_public_key` its GET /api/communication
    // shows): messages to and from it are sealed. The status's name for it
    // is taken too.
    const std::string seal = text::strip(web::text_field(body, "seal_public_key", ""));
    const std::string x25519 = text::strip(web::text_field(body, "x25519_public_key", ""));
    // Both names may be given when they hold the same key. The comparison ignores case because hex
    // digits can be written either way: "AB12" and "ab12" count as equal, and only a real
    // difference is refused.
    if (!seal.empty() && !x25519.empty() && text::ascii_lower(seal) != text::ascii_lower(x25519))
      throw web::ClientError(400, "seal_public_key and x25519_public_key name two different keys");
    // seal_public_key comes first, the other name fills in when it is empty, and with neither the
    // manager gets an empty text. Lower case gives one spelling per key.
    const std::string seal_key = text::ascii_lower(seal.empty() ? x25519 : seal);
    bool added = false;
    try {
      // The public key was already checked above, so an invalid_argument from here is answered as
      // a bad sealing key. A false result is no bad input but a peer that is already there, hence
      // 409 instead of 400.
      added = m->add_peer(agent_id, public_key, web::text_field(body, "display_name", ""), seal_key);
    } catch (const std::invalid_argument&) {
      throw web::ClientError(400, "seal_public_key must be the peer's sealing key in hex (64 digits)");
    }
    if (!added) throw web::ClientError(409, "peer already exists");
    co_return web::ok(Json{{"agent_id", agent_id}});
  });

  server.set_handler("handle_remove_peer", [manager](Request& r) -> platform::Task<Response> {
    auto* m = manager();
    if (!m) throw web::ClientError(400, "communication not enabled");
    if (!m->remove_peer(r.param("agent_id"))) throw web::ClientError(404, "peer not found");
    co_return web::ok();
  });

  server.set_handler("handle_comm_messages", [manager](Request& r) -> platform::Task<Response> {
    const long long limit = web::query_int(r, "limit", 200, 0);
    auto* m = manager();
    if (!m) co_return web::json(Json::array());
    // A filter missing from the query is passed on as an empty text.
    co_return web::json(m->get_messages(limit, r.query_param("from_agent").value_or(""),
                                        r.query_param("to_agent").value_or("")));
  });

  server.set_handler("handle_send_message", [manager](Request& r) -> platform::Task<Response> {
    auto* m = manager();
    if (!m) throw web::ClientError(400, "communication not enabled");
    Json body = web::json_body(r);
    std::string to = text::strip(web::text_field(body, "to_agent", ""));
    std::string content = text::strip(web::text_field(body, "content", ""));
    if (to.empty() || content.empty()) throw web::ClientError(400, "to_agent and content are required");
    std::string type = web::text_field(body, "msg_type", "text");
    // An optional, so that the message can be filled inside the try and read after it. Each catch
    // throws, so the dereference below is reached only with a value.
    std::optional<communication::Message> sent;
    try {
      // The three refusals become 404 for an unknown peer, 400 for communication switched off and
      // 403 for a missing permission, each with the exception's own text. Other exceptions leave
      // the handler as they are.
      sent = co_await m->send_message(std::move(to), std::move(content), std::move(type));
    } catch (const communication::PeerNotFound& e) {
      throw web::ClientError(404, e.what());
    } catch (const communication::CommunicationDisabled& e) {
      throw web::ClientError(400, e.what());
    } catch (const communication::PermissionRefused& e) {
      throw web::ClientError(403, e.what());
    }
    co_return web::ok(Json{{"message", sent->to_dict()}});
  });

  server.set_handler("handle_ack_message", [](Request& r) -> platform::Task<Response> {
    co_return web::ok(Json{{"msg_id", r.param("msg_id")}});
  });
}

}  // namespace corvane::chatbot
