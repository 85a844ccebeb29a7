// The admin web server as the application runs it: the web library's
// APIServer over this application object.
#pragma once

#include <memory>

#include "app/services.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::app {

// `clock`: the server's waits and periodic passes (null: the system clock).
std::shared_ptr<WebServerService> make_api_web_server(CorvaneApp& app, platform::Clock* clock = nullptr);

// Where no web server runs (the console), the tool actions that do a route's
// work are still decided by that route's rule (app/tool_route_rule.hpp): a
// server object that never listens judges them, as long as the handle lives.
std::shared_ptr<void> install_offline_route_rule(CorvaneApp& app);

}  // namespace corvane::app
