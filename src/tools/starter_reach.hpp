#pragma once
// What of an agent's own a turn reaches when other agents started it: the one
// answer every tool, the file rule and the prompt builders ask, so a turn's
// prompt never holds what the same turn's tools are refused.
//
// A turn the agent itself, a person or agent 1 started reaches all of the
// agent's own. A turn other agents started (its narrowing starters,
// starters_narrowing) reaches of it only what each of them may read: its
// persona, and the private exchange with the one agent that started it. Its
// files are reached only inside the exchange folder of those starters
// ("workspace/exchange/<starters>"), which is that turn's working folder:
// what the turn makes there goes back to them, and nothing the agent kept
// before is in it unless the agent put it there itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/opened_file.hpp"
#include "tools/request_context.hpp"

namespace corvane::tools {

enum class OwnData {
  files,      // its folders and workspace, the exchange folders aside
  memories,   // its saved memories and the memory index
  history,    // its conversations with people
  inbox,      // its private messages with other agents
  knowledge,  // its knowledge folder
  persona,    // its prompt, soul and description
};

// The first starter of a turn of `agent` that may not read `what` of the
// agent's own; nothing when every one may. For the inbox, `partner` names the
// one exchange read (empty: the whole inbox): a turn one agent started reads
// its exchange with that agent.
std::optional<std::string> reach_withheld_by(const TurnStarters& started_by, std::string_view agent, OwnData what,
                                             std::string_view partner = {});

inline bool starters_may_read(const TurnStarters& started_by, std::string_view agent, OwnData what,
                              std::string_view partner = {}) {
  return !reach_withheld_by(started_by, agent, what, partner);
}

// The folder of the workspace that holds the exchange folders.
inline constexpr const char* kExchangeFolders = "exchange";

// The name of the exchange folder of a turn of `agent`: its narrowing
// starters by number, sorted and joined by "+" ("3", "3+4"); empty when none
// narrow it.
std::string exchange_folder_name(const TurnStarters& started_by, std::string_view agent);

// "<data>/agents/<agent>/workspace/exchange/<name>", not created; nothing when
// no starter narrows the turn or the agent path names no folder.
std::optional<std::filesystem::path> exchange_folder_path(const std::filesystem::path& data_dir,
                                                          std::string_view agent, const TurnStarters& started_by);

// The exchange folder, made when missing and opened: each step below the
// agent's workspace is created and opened without following a link, and the
// opened folder's real path must be the one named (exchange_folder_path of
// the resolved data folder), so a link an earlier turn left there leads
// nowhere. The answering agent's own sandboxed commands can write its
// "exchange" folder and may swap a link in at any moment, so whatever then
// uses the folder (a sandbox's bind, a child's working folder, a file made
// there) is handed this descriptor, never the path again (its real() is the
// path as checked). Nothing when no starter narrows the turn; throws when it
// cannot be made so. Blocking.
OpenedFolderPtr make_exchange_folder(const std::filesystem::path& data_dir, std::string_view agent,
                                     const TurnStarters& started_by);

}  // namespace corvane::tools
