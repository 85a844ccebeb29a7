#pragma once
// The agent-record port over the registry and the agent folders: every
// reader of an agent's record in the conversation runtime (and the routes
// and subsystems that take its reader) goes through data::AgentFolders'
// one reader.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "chat/model_chain.hpp"

namespace corvane::data {
class AgentStorage;
}

namespace corvane::chat {

class RegistryAgentRecords final : public AgentRecords {
 public:
  // Both are asked at every read, so a registry replaced on restart is seen.
  RegistryAgentRecords(std::function<std::filesystem::path()> data_dir,
                       std::function<data::AgentStorage*()> registry);
  // Without a registry no agent is known. Failures are logged and read as
  // an unknown agent.
  std::optional<Json> read(const std::string& agent_path) override;
  // data::resolve_agent over the registry; without one, agent 1 alone.
  std::optional<std::string> resolve(std::string_view reference) override;

 private:
  std::function<std::filesystem::path()> data_dir_;
  std::function<data::AgentStorage*()> registry_;
};

}  // namespace corvane::chat
