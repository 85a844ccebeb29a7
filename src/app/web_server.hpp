// The admin web server as the application runs it: the web library's
// APIServer over this application object.
#pragma once

#include <memory>

#include "app/services.hpp"

namespace corvane::app {

std::shared_ptr<WebServerService> make_api_web_server(CorvaneApp& app);

}  // namespace corvane::app
