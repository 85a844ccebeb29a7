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

}  // namespace corvane::app
