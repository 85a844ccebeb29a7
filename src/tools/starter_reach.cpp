/*
 * Decides what a turn may reach of an agent's own data when other agents started it, and builds
 * the exchange folder such a turn works in. The decisions start from the narrowing starters; with
 * none, nothing is withheld and there is no exchange folder. The folder's name is derived from
 * those starters, its expected path from the name, and the opened folder is accepted only if its
 * real path equals that expectation. Name and path are pure computation, while opening touches the
 * disk and can throw.
 */
#include "tools/starter_reach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "data/agent_folders.hpp"
#include "data/permissions.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::tools {

namespace {

namespace fs = std::filesystem;

// A starter as the exchange folder's name spells it: its number, else its
// path with "/" as "-".
std::string exchange_spelling(const std::string& starter) {
  if (auto n = office::agent_number(starter)) return std::to_string(*n);
  // A path holds "/", which would split the name into several folders.
  return platform::text::replace_all(starter, "/", "-");
}

// The agent's folder path below "agents", as its workspace names it.
std::string exchange_agent_folder(std::string_view agent) {
  std::string a = platform::text::strip(agent);
  // These spellings all mean the main agent, so they share one folder.
  if (a.empty() || a == "main_agent" || a == "default") return data::kMainAgentPath;
  return a;
}

// Closes a descriptor however the walk ends.
struct ExchangeFd {
  // -1 means nothing to close; handing the descriptor on resets it to this.
  int fd = -1;
  ~ExchangeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Returns the starter that blocks the read, so a caller can name it. An empty agent stands for the
// main agent.
std::optional<std::string> reach_withheld_by(const TurnStarters& started_by, std::string_view agent, OwnData what,
                                             std::string_view partner) {
  const TurnStarters narrowing =
      starters_narrowing(started_by, agent.empty() ? std::string_view(data::kMainAgentPath) : agent);
  if (narrowing.empty() || what == OwnData::persona) return std::nullopt;
  if (what == OwnData::inbox && !platform::text::strip(partner).empty()) {
    // The exchange with the agent that started the turn is that agent's own too.
    for (const auto& starter : narrowing)
      if (!data::same_agent(starter, partner)) return starter;
    return std::nullopt;
  }
  return narrowing.front();
}

std::string exchange_folder_name(const TurnStarters& started_by, std::string_view agent) {
  std::vector<std::string> names;
  for (const auto& starter :
       starters_narrowing(started_by, agent.empty() ? std::string_view(data::kMainAgentPath) : agent)) {
    std::string name = exchange_spelling(starter);
    // Starters with the same spelling count once, so they cannot give "3+3".
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // A fixed order gives the same starters the same folder whichever comes first; by number, 10 and
  // 3 give "3+10", where text order would give "10+3".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Numbers in their order, before any other path.
    const auto na = office::agent_number(a), nb = office::agent_number(b);
    if (na && nb) return *na < *nb;
    if (na || nb) return na.has_value();
    return a < b;
  });
  return platform::text::join(names, "+");
}

std::optional<fs::path> exchange_folder_path(const fs::path& data_dir, std::string_view agent,
                                             const TurnStarters& started_by) {
  const std::string name = exchange_folder_name(started_by, agent);
  if (name.empty() || data_dir.empty()) return std::nullopt;
  const std::string folder = exchange_agent_folder(agent);
  // The agent's path becomes part of a file path, so one that is no valid record path is turned
  // away before joining.
  if (!data::is_agent_record_path(folder)) return std::nullopt;
  return data_dir / "agents" / folder / "workspace" / kExchangeFolders / name;
}

OpenedFolderPtr make_exchange_folder(const fs::path& data_dir, std::string_view agent,
                                     const TurnStarters& started_by) {
  const std::string name = exchange_folder_name(started_by, agent);
  if (name.empty()) return nullptr;
  const auto workspace = office::agent_workspace(data_dir, exchange_agent_folder(agent));
  if (!workspace) return nullptr;
  // The opened folder reports its real path, so the expected one must start from the resolved data
  // folder; otherwise a link above the data folder would look like a mismatch.
  const fs::path real_data = platform::fs::resolved_path(data_dir);
  const auto expected = exchange_folder_path(real_data, agent, started_by);
  if (!expected) return nullptr;
  ExchangeFd at;
  // O_NOFOLLOW refuses only a link in the last component; links higher up are caught by the path
  // comparison at the end.
  at.fd = ::open(workspace->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + workspace->string());
  for (const std::string& step : {std::string(kExchangeFolders), name}) {
    // An existing entry is accepted here whatever it is; the open below then insists on a real
    // folder.
    if (::mkdirat(at.fd, step.c_str(), 0777) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create the exchange folder " + step);
    ExchangeFd next;
    // Opened relative to the held parent, so renaming a folder above cannot redirect this step.
    next.fd = ::openat(at.fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next.fd < 0)
      throw std::system_error(errno, std::generic_category(),
                              "the exchange folder's place " + step + " is not a plain folder");
    // next now owns the parent's descriptor and closes it at the end of this round.
    std::swap(at.fd, next.fd);
  }
  // Every step of the way is the one named: no link higher up moved it.
  auto folder = std::make_shared<const OpenedFolder>(std::exchange(at.fd, -1));
  if (folder->real() != *expected)
    throw std::runtime_error("the exchange folder " + expected->string() + " is reached through a link");
  return folder;
}

}  // namespace corvane::tools
