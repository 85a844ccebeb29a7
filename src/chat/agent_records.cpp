/*
 * Looks agents up by asking the registry callback, and for records the data folder callback too,
 * then leaves the work to the data layer. Both methods turn a std::exception into a logged warning
 * and nullopt, so a caller sees an unreadable record just as it sees an absent one.
 */
#include "chat/agent_records.hpp"

#include <spdlog/spdlog.h>

#include "data/agent_folders.hpp"
#include "data/permissions.hpp"
#include "platform/logger.hpp"

namespace corvane::chat {

RegistryAgentRecords::RegistryAgentRecords(std::function<std::filesystem::path()> data_dir,
                                           std::function<data::AgentStorage*()> registry)
    : data_dir_(std::move(data_dir)), registry_(std::move(registry)) {}

std::optional<Json> RegistryAgentRecords::read(const std::string& agent_path) {
  // The callback itself may be empty; calling it then would throw outside the try below, so an
  // empty one counts as no registry.
  data::AgentStorage* registry = registry_ ? registry_() : nullptr;
  if (!registry) return std::nullopt;
  try {
    data::AgentFolders folders(data_dir_(), registry, nullptr);
    auto record = folders.read_agent_config(agent_path);
    if (!record) return std::nullopt;
    return record->to_dict();
  } catch (const std::exception& e) {
    platform::get_logger("corvane.chat")->warn("Agent {} record unreadable: {}", agent_path, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> RegistryAgentRecords::resolve(std::string_view reference) {
  data::AgentStorage* registry = registry_ ? registry_() : nullptr;
  // The base class answers here, so a reference can still resolve before a registry exists.
  if (!registry) return AgentRecords::resolve(reference);
  try {
    return data::resolve_agent(registry, reference);
  } catch (const std::exception& e) {
    platform::get_logger("corvane.chat")->warn("Agent {} not resolved: {}", std::string(reference), e.what());
    return std::nullopt;
  }
}

}  // namespace corvane::chat
