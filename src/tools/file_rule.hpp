#pragma once
// The one rule for every path a tool or a workflow step reads, writes or
// sends for an agent, asked by the document tools (office_common.hpp), so by
// file-send, attachments and the workflow engine's file registration. Who may
// use a place:
//
// - its own folders ("agents/<its path>" in the data folder, written only in
//   its "workspace"; for an agent path that names no number, the global
//   output folder too): the agent;
// - another agent's folders: the main agent reads them; no tool writes them;
// - the organisation knowledge: every agent reads it, the agents named in
//   `knowledge_admins` by path (none named: the main agent) change it; a
//   department's knowledge: every agent reads it, an agent holding every
//   right whose commands run on this machine changes it;
// - the uploads store: a file goes to the agents its record hands it to
//   (upload_open_to); nothing is written there. Inside a sandbox, which shows
//   neither the records nor the store but the files the service handed the
//   run, each bound alone and read-only, a file so shown may be read: the
//   service judged it by the records when it bound it;
// - any other place in the data folder or the service's folder ("~/.corvane":
//   logs, the shared workspace, the organisation profile, desktop and browser
//   state, backups): no agent;
// - outside those: the request's working folder is the agent's own; anything
//   else needs both file rights, and an agent whose commands run in a sandbox
//   reaches only what its sandbox shows.
// Reading needs "file_read", writing "file_write". In a turn another agent
// started, reading another agent's folder or changing the organisation
// knowledge needs that agent's standing too, and the calling agent's own
// folders (and a working folder of its own outside them) are reached only as
// far as each agent that started the turn reaches them itself
// (starter_reach.hpp): of them only the exchange folder of those agents,
// unless each is the main agent; outside the data folder such a turn reaches
// what its commands' light sandbox shows, whatever the modes. A call without a rights check
// (the service on its own authority) reads anything and writes only outside
// the service's folders or in the agent's own. The service's secret files
// are judged apart, for every caller (secret_files.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/skill.hpp"

namespace corvane::data {
struct UploadRecord;
}

namespace corvane::tools {

enum class FileAccess { read, write, read_write };

// The refusal when the call's agent may not use `place` this way; nothing
// when it may. `place` is absolute with its links resolved (for a file that
// is open, the path the kernel names it by; empty: a file with no name left,
// refused to an agent). `shown` names it as the model gave it. Blocking: reads
// the file system and the uploads records.
std::optional<std::string> file_rule_refusal(const SkillCall& call, const std::filesystem::path& place,
                                             FileAccess need, const std::string& shown);

// The part of the rule a tool that needs no file right still keeps (the
// knowledge tools, for their folder): in a turn other agents started, the
// refusal when `place` lies in the calling agent's own folders and one of
// them, other than the main agent, may not use those; nothing otherwise.
// Blocking: resolves the data folder.
std::optional<std::string> starters_folder_refusal(const SkillCall& call, const std::filesystem::path& place,
                                                   FileAccess need, const std::string& shown);

// In a turn other agents started (not the main agent), the refusal of
// sending out the file opened at `real` (the path the kernel names it by):
// such a turn sends, attaches and offers only files of its exchange folder,
// so nothing the agent kept before leaves through it. Nothing otherwise.
// Blocking: resolves the data folder.
std::optional<std::string> exchange_send_refusal(const SkillCall& call, const std::filesystem::path& real,
                                                 const std::string& shown);

// Whether two spellings name one agent: a number in any padding or as the
// last segment of a path, "main_agent" and "default" for agent 1, else the
// same text.
bool same_file_agent(std::string_view a, std::string_view b);

// Whether the uploads store hands the file with this record (nothing: a file
// stored before records were kept) to `agent` in a turn `started_by` started
// (empty: a person's turn, or the agent's own): the agent that stored it, the
// agents it was handed to and the main agent; a file without a record goes
// to the main agent alone. In a turn other agents started, each of them must
// be handed the file too.
bool upload_open_to(const std::optional<data::UploadRecord>& record, std::string_view agent,
                    const TurnStarters& started_by);
// Who of them the file is not handed to: `agent` when it is not, else the
// first starter it is not; nothing when upload_open_to holds.
std::optional<std::string> upload_withheld_from(const std::optional<data::UploadRecord>& record,
                                                std::string_view agent, const TurnStarters& started_by);

}  // namespace corvane::tools
