#include "app/communication_service.hpp"

#include "communication/manager.hpp"
#include "core/config.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::app {

namespace {

class CommunicationAdapter final : public CommunicationService {
 public:
  explicit CommunicationAdapter(std::shared_ptr<communication::CommunicationManager> m) : m_(std::move(m)) {}
  void initialize() override { m_->initialize(); }
  std::string agent_id() const override { return m_->agent_id(); }
  void set_permission_checker(PermissionCheck checker) override { m_->set_permission_checker(std::move(checker)); }
  platform::Task<void> start() override { return m_->start(); }
  platform::Task<void> stop() override { return m_->stop(); }

 private:
  std::shared_ptr<communication::CommunicationManager> m_;
};

}  // namespace

std::shared_ptr<CommunicationService> make_communication_service(std::shared_ptr<core::AppConfig> config,
                                                                 const std::filesystem::path& data_dir,
                                                                 AppObjects& objects) {
  // A new identity is written to the configuration file at once, when the
  // section belongs to the process's configuration.
  // Only the two identity fields are patched into the file, so values derived
  // in memory at start-up do not end up stored.
  auto save = [weak = std::weak_ptr<core::AppConfig>(config)] {
    auto cfg = weak.lock();
    const std::shared_ptr<core::ConfigManager> held = core::get_config();
    core::ConfigManager& manager = *held;
    if (!cfg || manager.config_ptr() != cfg) return;
    auto path = manager.config_file();
    auto text = platform::fs::read_file(path);
    auto doc = text ? platform::json::parse(*text) : std::nullopt;
    if (!doc || !doc->is_object()) {
      manager.save();
      return;
    }
    Json& section = (*doc)["communication"];
    if (!section.is_object()) section = Json::object();
    section["agent_id"] = cfg->communication.agent_id;
    section["private_key"] = cfg->communication.private_key;
    platform::fs::write_private_file(path, platform::json::dumps(*doc, 2, false));
  };
  auto manager = std::make_shared<communication::CommunicationManager>(std::move(config), data_dir, std::move(save));
  objects.communication_manager = manager;
  return std::make_shared<CommunicationAdapter>(std::move(manager));
}

}  // namespace corvane::app
