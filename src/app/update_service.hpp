// The update manager as the application object runs it.
#pragma once

#include <memory>

#include "app/services.hpp"

namespace corvane::app {

class CorvaneApp;

// An ops::UpdateManager over the application's reload broadcaster, task queue,
// data folder and program folder; configuration updates reload the
// application's configuration and model client.
std::shared_ptr<UpdateService> make_update_service(CorvaneApp& app);

}  // namespace corvane::app
