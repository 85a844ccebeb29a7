#pragma once
// The application's communication port backed by the agent-to-agent manager.
#include <filesystem>
#include <memory>

#include "app/services.hpp"

namespace corvane::communication {
class CommunicationManager;
}

namespace corvane::app {


// The manager is recorded in `objects`.
std::shared_ptr<CommunicationService> make_communication_service(std::shared_ptr<core::AppConfig> config,
                                                                 const std::filesystem::path& data_dir,
                                                                 AppObjects& objects);

}  // namespace corvane::app
