#pragma once
// The tools the dispatcher handles itself (offered to models as fixed table
// entries), the internal-service and companion-command tables used by
// listings, and the schema builder for table entries.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::tools {

struct ToolParam {
  std::string name;
  std::string type = "string";
  std::string description;
  bool required = false;
  std::optional<std::vector<std::string>> enum_values;

  ToolParam(std::string name_, std::string type_, std::string description_, bool required_,
            std::optional<std::vector<std::string>> enum_ = std::nullopt)
      : name(std::move(name_)),
        type(std::move(type_)),
        description(std::move(description_)),
        required(required_),
        enum_values(std::move(enum_)) {}

  Json to_dict() const;
};

struct ToolTableEntry {
  std::string name;
  std::string description;
  std::string category;  // BUILTIN_TOOLS only
  std::string handler;   // BUILTIN_TOOLS only
  std::vector<ToolParam> parameters;

  Json parameters_json() const;
};

struct InternalService {
  std::string name;
  std::string description;
  std::string category;
  std::string handler;
  std::string note;
};

struct CliCommand {
  std::string name;
  std::string category;
  std::string cli;
  std::string description;
  std::vector<std::string> aliases;  // no row has any; readers accept them

  CliCommand(std::string name_, std::string category_, std::string cli_, std::string description_,
             std::vector<std::string> aliases_ = {})
      : name(std::move(name_)),
        category(std::move(category_)),
        cli(std::move(cli_)),
        description(std::move(description_)),
        aliases(std::move(aliases_)) {}
};

// In offer order.
const std::vector<ToolTableEntry>& builtin_tools();
const std::vector<ToolTableEntry>& agent_tools();
const std::vector<InternalService>& internal_services();
const std::vector<CliCommand>& cli_commands();

// Category -> display label / icon of the companion command categories.
const std::vector<std::pair<std::string, std::string>>& cli_category_labels();
const std::vector<std::pair<std::string, std::string>>& cli_category_icons();

const ToolTableEntry* find_builtin_tool(const std::string& name);
const ToolTableEntry* find_agent_tool(const std::string& name);
// By name or alias.
const CliCommand* find_cli_command(const std::string& name);

// Companion subcommands the command tool refuses before running anything when
// the calling agent lacks the capability (the companion checks every right
// again itself).
struct CompanionRightRule {
  std::string capability;
  std::vector<std::string> subcommands;
};
const std::vector<CompanionRightRule>& command_tool_companion_rules();

// Whether the dispatcher has a working handler for a table tool. Tools
// without one are neither offered to models nor named in prompts.
bool tool_is_built(const std::string& name);

// Tools offered only to agents whose tool list names them (the
// configuration assistant's "admin-api"); everyone else is never offered them.
bool tool_offered_only_when_listed(const std::string& name);

// The tools an agent's stored `enabled_tools` allows, or nothing when every
// tool is allowed (empty text, empty list, a JSON value that is not a list).
// A JSON list gives its texts; a text that is not JSON is read as names
// separated by commas, so a list written by hand still restricts.
std::optional<std::vector<std::string>> enabled_tool_names(const std::string& stored);

// Function-calling schema of one table entry; never writes "default".
Json build_tool_schema(const ToolTableEntry& entry);

}  // namespace corvane::tools
