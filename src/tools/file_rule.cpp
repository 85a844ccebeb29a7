#include "tools/file_rule.hpp"

#include <array>
#include <vector>

#include "core/config.hpp"
#include "core/utils.hpp"
#include "data/permissions.hpp"
#include "data/upload_records.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/executor/sandbox_layout.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/starter_reach.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace {

namespace fs = std::filesystem;
namespace text = platform::text;

constexpr const char* kMainAgent = "1";
constexpr std::array<const char*, 6> kEveryRight = {"execution", "file_read",  "file_write",
                                                    "network",   "local_comm", "remote_comm"};

std::shared_ptr<spdlog::logger> file_rule_log() { return platform::get_logger("corvane.file_rule"); }

std::string agent_key(std::string_view raw) {
  std::string s = text::strip(raw);
  if (s == "main_agent" || s == "default") return kMainAgent;
  if (auto n = office::agent_number(s)) return std::to_string(*n);
  return s;
}

// Whether the call may use `capability`; a failing check refuses.
bool rule_holds(const SkillCall& call, const char* capability) {
  if (!call.check_permission) return true;
  try {
    return call.check_permission(capability);
  } catch (const std::exception& e) {
    file_rule_log()->warn("[Permission] Check of '{}' failed, refused: {}", capability, e.what());
    return false;
  }
}

struct RulePlaces {
  fs::path data;     // the data folder
  fs::path service;  // "~/.corvane"
  fs::path uploads;  // the uploads store
};

RulePlaces rule_places(const SkillCall& call) {
  RulePlaces p;
  fs::path data = call.data_dir;
  if (data.empty()) {
    try {
      data = office::workspace_data_dir();
    } catch (const std::exception&) {
      data = core::default_data_dir();  // a process without a configuration manager
    }
  }
  p.data = platform::fs::resolved_path(data);
  try {
    p.service = platform::fs::resolved_path(platform::fs::home_dir() / core::ConfigManager::kDirName);
  } catch (const std::exception&) {
    p.service = p.data.parent_path();
  }
  p.uploads = platform::fs::resolved_path(uploads_dir());
  return p;
}

// `knowledge_admins` of the live configuration; none readable: none named.
std::vector<std::string> knowledge_admins() {
  try {
    if (auto cfg = core::get_config()) return cfg->config().organization.knowledge_admins;
  } catch (const std::exception& e) {
    file_rule_log()->debug("No configuration for the knowledge administrators: {}", e.what());
  }
  return {};
}

// Whether `agent` is named in `admins`. The list holds agent paths (names
// are resolved when it is saved): an entry is never read as a name, which
// any agent could take. None named: the main agent alone.
bool knowledge_admin(const std::vector<std::string>& admins, std::string_view agent) {
  bool named = false;
  for (const auto& raw : admins) {
    const std::string entry = text::strip(raw);
    if (entry.empty()) continue;
    if (same_file_agent(entry, agent)) return true;
    named = true;
  }
  return !named && same_file_agent(agent, kMainAgent);
}

// Why `starter` keeps the turn of `agent` from its folders, and where the
// turn works instead.
std::string starter_reach_refusal(const RequestContext& request, const std::string& starter, const std::string& agent,
                                  bool writing, const std::optional<fs::path>& exchange) {
  std::string why = narrowing_named(request, {starter}) + " may not " + (writing ? "change" : "read") +
                    " the files of agent " + agent + ", so neither may this turn";
  if (exchange) why += " (it works in its exchange folder " + exchange->string() + ")";
  return why;
}

class FileRule {
 public:
  FileRule(const SkillCall& call, FileAccess need, const std::string& shown)
      : call_(call),
        shown_(shown),
        reading_(need != FileAccess::write),
        writing_(need != FileAccess::read),
        agent_(call.agent_path.empty() ? std::string(kMainAgent) : call.agent_path),
        starters_(starters_besides(call.request.started_by, agent_)),
        narrowing_(starters_narrowing(call.request.started_by, agent_)),
        exchange_(exchange_folder_name(call.request.started_by, agent_)) {}

  std::optional<std::string> judge(const fs::path& place) {
    const bool checked = static_cast<bool>(call_.check_permission);
    if (checked) {
      if (reading_ && !rule_holds(call_, "file_read"))
        return std::string("[Permission] Current Agent has no file read permission");
      if (writing_ && !rule_holds(call_, "file_write"))
        return std::string("[Permission] Current Agent has no file write permission");
      if (place.empty()) return "[Permission] The file has no name left to judge: " + shown_;
    }
    if (place.empty()) return std::nullopt;
    const RulePlaces places = rule_places(call_);
    if (auto rest = platform::fs::components_below(places.uploads, place))
      return uploads(places, *rest, place, checked);
    if (auto rest = platform::fs::components_below(places.data, place)) return data_folder(places, *rest, checked);
    if (platform::fs::components_below(places.service, place)) return service_folder(checked);
    if (!checked) return std::nullopt;
    return outside(places, place);
  }

 private:
  std::optional<std::string> refuse(const std::string& why) const { return "[Permission] " + why + ": " + shown_; }

  // A call without a rights check writes in the service's folders only into
  // the agent's own.
  std::optional<std::string> unchecked_write(const std::vector<std::string>& rest) const {
    if (!writing_) return std::nullopt;
    if (rest.size() >= 2 && rest[0] == "workspace" &&
        ((rest[1] == "userfiles" && !office::agent_number(call_.agent_path)) || rest[1] == "shared"))
      return std::nullopt;
    if (rest.size() >= 3 && rest[0] == "agents" && same_file_agent(rest[1], agent_) && rest[2] == "workspace")
      return std::nullopt;
    return never_replaced();
  }

  // A stored file is named in a refusal by its id alone: the place the store
  // keeps it at is not shown to a caller that may not read it.
  std::optional<std::string> uploads(const RulePlaces& places, const std::vector<std::string>& rest,
                                     const fs::path& place, bool checked) {
    if (!checked) return writing_ ? never_replaced() : std::nullopt;
    if (writing_) return refuse("The uploads store is written only by the service");
    std::string id;
    if (rest.size() == 2) id = upload_file_id_of(rest[1]);
    if (id.empty()) return refuse("Agent " + agent_ + " may not read this place of the uploads store");
    const fs::path records_path = data::UploadRecords::beside(places.uploads);
    // Inside a sandbox the records are out of sight, and the files the service
    // handed the run are shown alone, read-only: it judged each by the records
    // before it bound it, so what is bound is what may be read. A process that
    // sees the records (any outside a sandbox) judges by them.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(records_path, ec)) && shown_alone_read_only(place)) return std::nullopt;
    std::optional<data::UploadRecord> record;
    try {
      record = data::UploadRecords(records_path).find(id);
    } catch (const std::exception& e) {
      file_rule_log()->warn("Uploads records unreadable, file {} refused: {}", id, e.what());
      return "[Permission] The uploads records cannot be read, so stored file " + id + " is not handed out";
    }
    const auto withheld = upload_withheld_from(record, agent_, starters_);
    if (!withheld) return std::nullopt;
    if (same_file_agent(*withheld, agent_))
      return "[Permission] Stored file " + id + " was not shared with agent " + agent_;
    return "[Permission] " + narrowing_named(call_.request, {*withheld}) + " may not read stored file " + id +
           ", which was not shared with it, so neither may this turn";
  }

  std::optional<std::string> data_folder(const RulePlaces& places, const std::vector<std::string>& rest,
                                         bool checked) {
    if (!checked) return unchecked_write(rest);
    const std::string area = rest.empty() ? std::string() : rest[0];
    if (area == "agents" && rest.size() >= 2) {
      const std::string& owner = rest[1];
      if (same_file_agent(owner, agent_)) {
        // Its persona, knowledge and settings are changed through their own
        // routes and tools: a tool writes only in its workspace.
        if (writing_ && !(rest.size() >= 3 && rest[2] == "workspace"))
          return refuse("Agent " + agent_ + " writes files only in its workspace");
        return own_folder_for_starters(places, rest);
      }
      if (writing_) return refuse("Agent " + agent_ + " may not change the files of agent " + owner);
      if (!same_file_agent(agent_, kMainAgent))
        return refuse("Agent " + agent_ + " reads only its own folders, and this is agent " + owner + "'s");
      for (const auto& starter : starters_)
        if (!same_file_agent(starter, kMainAgent) && !same_file_agent(starter, owner))
          return refuse(narrowing_named(call_.request, {starter}) + " may not read the files of agent " + owner);
      return std::nullopt;
    }
    // The global output folder is the output folder of a call whose agent
    // path names no number.
    if (area == "workspace" && rest.size() >= 2 && rest[1] == "userfiles" && !office::agent_number(call_.agent_path))
      return std::nullopt;
    if (area == "organization" && rest.size() >= 2 && rest[1] == "knowledge") {
      if (!writing_) return std::nullopt;
      const auto admins = knowledge_admins();
      if (!knowledge_admin(admins, agent_))
        return refuse("Agent " + agent_ +
                      " is not a knowledge administrator, so it may not change the organisation knowledge");
      for (const auto& starter : starters_)
        if (!knowledge_admin(admins, starter))
          return refuse(narrowing_named(call_.request, {starter}) + " is not a knowledge administrator");
      return std::nullopt;
    }
    if (area == "departments" && rest.size() >= 3) {
      bool knowledge = false;
      for (std::size_t i = 2; i < rest.size(); ++i)
        if (rest[i] == "knowledge") knowledge = true;
      if (knowledge) {
        if (!writing_) return std::nullopt;
        bool every = true;
        for (const char* right : kEveryRight) every = every && rule_holds(call_, right);
        if (every && call_.request.execution_mode == "local") return std::nullopt;
        return refuse("A department's knowledge is changed only by an agent holding every right whose commands run "
                      "on this machine");
      }
    }
    return refuse("This place in the service's data folder is not open to agents");
  }

  // The agent's own folders in a turn other agents started: the exchange
  // folder of those agents is the turn's to read and write; of the rest, what
  // they may not read or change themselves stays out of their turn. `rest`
  // names the place as reached, links resolved: a link in the exchange
  // folder is judged by where it leads.
  std::optional<std::string> own_folder_for_starters(const RulePlaces& places,
                                                     const std::vector<std::string>& rest) const {
    const auto withheld = reach_withheld_by(call_.request.started_by, agent_, OwnData::files);
    if (!withheld) return std::nullopt;
    if (rest.size() >= 5 && rest[2] == "workspace" && rest[3] == kExchangeFolders && rest[4] == exchange_)
      return std::nullopt;
    return refuse(starter_reach_refusal(call_.request, *withheld, agent_, writing_, exchange_folder_path(places.data, agent_, call_.request.started_by)));
  }

  std::optional<std::string> never_replaced() const {
    return std::string("[Permission] The service's own files are never replaced: ") + shown_;
  }

  std::optional<std::string> service_folder(bool checked) const {
    if (!checked) return writing_ ? never_replaced() : std::nullopt;
    return refuse("The service's own folder is not open to agents");
  }

  std::optional<std::string> outside(const RulePlaces& places, const fs::path& place) const {
    const std::string& work = call_.request.work_dir;
    // A working folder of the agent's own is its own data: in a turn other
    // agents started, it is reached only as they reach it.
    if (!work.empty() && narrowing_.empty()) {
      const fs::path root = platform::fs::resolved_path(work);
      const bool service_place = platform::fs::components_below(places.data, root) || platform::fs::components_below(places.service, root) ||
                                 platform::fs::components_below(root, places.service) || platform::fs::components_below(root, places.data);
      if (!service_place && root != root.root_path() && platform::fs::components_below(root, place)) return std::nullopt;
    }
    if (!(rule_holds(call_, "file_read") && rule_holds(call_, "file_write")))
      return refuse("A path outside the agent's folders needs both file read and file write permission");
    // A turn other agents started sees what its commands see: the light
    // sandbox with its exchange folder as the only folder of the agent's.
    if (call_.request.execution_mode == "sandbox" || !narrowing_.empty()) {
      LightSandboxLayout layout;
      try {
        layout.home = platform::fs::home_dir();
      } catch (const std::exception&) {
      }
      if (auto exchange = exchange_folder_path(places.data, agent_, call_.request.started_by))
        layout.work_dir = *exchange;
      if (!light_sandbox_shows(layout, place, writing_)) {
        if (!narrowing_.empty())
          return refuse(narrowing_named(call_.request, {narrowing_.front()}) +
                        " runs this turn's commands in a sandbox with only the exchange folder of the agent's own, "
                        "which does not show this path");
        return refuse("The commands of agent " + agent_ + " run in a sandbox, which does not show this path");
      }
    }
    return std::nullopt;
  }

  const SkillCall& call_;
  const std::string& shown_;
  bool reading_;
  bool writing_;
  std::string agent_;
  TurnStarters starters_;   // the other agents whose input the turn took
  TurnStarters narrowing_;  // those of them that read less of the agent's own than it does
  std::string exchange_;    // the name of the exchange folder of those; empty: none
};

}  // namespace

bool same_file_agent(std::string_view a, std::string_view b) {
  const std::string ka = agent_key(a);
  return !ka.empty() && ka == agent_key(b);
}

std::optional<std::string> upload_withheld_from(const std::optional<data::UploadRecord>& record,
                                                std::string_view agent, const TurnStarters& started_by) {
  auto handed = [&record](std::string_view who) {
    if (same_file_agent(who, kMainAgent)) return true;
    if (!record) return false;
    if (!record->stored_by.empty() && same_file_agent(who, record->stored_by)) return true;
    for (const auto& reader : record->readers)
      if (same_file_agent(who, reader)) return true;
    return false;
  };
  if (!handed(agent)) return std::string(agent);
  for (const auto& starter : started_by)
    if (!same_file_agent(starter, agent) && !handed(starter)) return starter;
  return std::nullopt;
}

bool upload_open_to(const std::optional<data::UploadRecord>& record, std::string_view agent,
                    const TurnStarters& started_by) {
  return !upload_withheld_from(record, agent, started_by);
}

std::optional<std::string> starters_folder_refusal(const SkillCall& call, const fs::path& place, FileAccess need,
                                                   const std::string& shown) {
  try {
    const std::string agent = call.agent_path.empty() ? std::string(kMainAgent) : call.agent_path;
    const auto withheld = reach_withheld_by(call.request.started_by, agent, OwnData::knowledge);
    if (!withheld || place.empty()) return std::nullopt;
    const RulePlaces places = rule_places(call);
    const auto rest = platform::fs::components_below(places.data, place.lexically_normal());
    if (!rest || rest->size() < 2 || (*rest)[0] != "agents" || !same_file_agent((*rest)[1], agent)) return std::nullopt;
    return "[Permission] " + starter_reach_refusal(call.request, *withheld, agent, need != FileAccess::read, std::nullopt) + ": " + shown;
  } catch (const std::exception& e) {
    return std::string("[Permission] Permission check failed: ") + e.what();
  }
}

std::optional<std::string> exchange_send_refusal(const SkillCall& call, const fs::path& real, const std::string& shown) {
  try {
    const std::string agent = call.agent_path.empty() ? std::string(kMainAgent) : call.agent_path;
    const auto withheld = reach_withheld_by(call.request.started_by, agent, OwnData::files);
    if (!withheld) return std::nullopt;
    const auto exchange = exchange_folder_path(rule_places(call).data, agent, call.request.started_by);
    if (exchange && !real.empty() && platform::fs::components_below(*exchange, real.lexically_normal()))
      return std::nullopt;
    return "[Permission] " + narrowing_named(call.request, {*withheld}) + " keeps this turn to sending only files of its exchange folder" +
           (exchange ? " " + exchange->string() : std::string()) + ": " + shown;
  } catch (const std::exception& e) {
    return std::string("[Permission] Permission check failed: ") + e.what();
  }
}

std::optional<std::string> file_rule_refusal(const SkillCall& call, const fs::path& place, FileAccess need,
                                             const std::string& shown) {
  try {
    FileRule rule(call, need, shown);
    return rule.judge(place.empty() ? place : place.lexically_normal());
  } catch (const std::exception& e) {
    return std::string("[Permission] Permission check failed: ") + e.what();
  }
}

}  // namespace corvane::tools
