#pragma once
// What the organisation, knowledge, avatar and department routes and the
// agent chat context share on one server: the organisation manager, the
// department tree, the organisation search index and the cache of per-agent
// search indexes, agent number resolution and the knowledge-admin check.
// Everything is built on first use and used from the event loop's thread,
// except the organisation and department managers, which the worker pool may
// also use.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "data/knowledge_rag.hpp"
#include "org/department_group_sync.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::data {
class AgentStorage;
class MemoryManager;
class AgentFolders;
class KnowledgeRAG;
}  // namespace corvane::data
namespace corvane::platform {
class Clock;
struct ServerRequest;
}  // namespace corvane::platform

namespace corvane::org {

class OrganizationManager;
class DepartmentManager;

struct OrgServiceDeps {
  // The data folder ("~/.corvane/data" by default).
  std::function<std::filesystem::path()> data_dir;
  // The live configuration and its manager (for saving).
  core::ConfigManager* config_mgr = nullptr;
  // Each may answer null.
  std::function<data::AgentStorage*()> registry;
  std::function<data::MemoryManager*()> memory;
  // The group store behind the department chats; null: departments get none.
  std::shared_ptr<DepartmentGroupSync> department_groups;
  // Index use times; the system clock when null.
  platform::Clock* clock = nullptr;
  // The agent on whose behalf an authenticated request acts (a request an
  // agent's tool makes); empty or unset: the person at the admin API, who is
  // recorded as the main agent "1".
  std::function<std::string(const platform::ServerRequest&)> acting_agent;
};

class OrgServices {
 public:
  explicit OrgServices(OrgServiceDeps deps);
  ~OrgServices();

  OrgServiceDeps& deps() { return deps_; }
  std::filesystem::path data_dir() const;
  core::AppConfig config() const;

  OrganizationManager& get_org_manager();
  DepartmentManager& get_dept_manager();
  // The organisation knowledge index. Every use runs on the worker pool
  // and holds org_rag_mu_: the index is built there on the first search and
  // then follows each upload file by file.
  data::KnowledgeRAG& get_org_rag();
  bool org_rag_built() const { return org_rag_ != nullptr; }
  void rebuild_org_rag_if_built();
  // {"total_chunks", "results"} of a search of the organisation knowledge.
  platform::Task<Json> search_org_knowledge(std::string query, std::size_t top_k);
  // A file uploaded: its path relative to the knowledge folder and, when the
  // caller still holds it, the text just written (empty: read from the file).
  struct UploadedKnowledge {
    std::string path;
    std::string text;
  };
  // Files uploaded join a built index; after a deletion (`removed`) a built
  // index is read again.
  platform::Task<void> org_knowledge_changed(std::vector<UploadedKnowledge> uploaded, bool removed);

  data::AgentFolders agent_folders() const;
  // The agent path a reference names (digits, or an alias of the memory
  // store); nothing for anything but one plain segment.
  std::optional<std::string> agent_path(const std::string& reference) const;
  std::filesystem::path get_agent_knowledge_dir(const std::string& agent_path) const;
  // Up to top_k chunks of the agent's knowledge for `query`, best first, and
  // how many chunks its index holds. The index is built on first use (its
  // knowledge folder is created). These read files: call them off the event
  // loop; any thread may.
  struct AgentKnowledgeHits {
    std::vector<data::KnowledgeChunk> chunks;
    std::size_t total_chunks = 0;
  };
  AgentKnowledgeHits search_agent_knowledge(const std::string& agent_path, const std::string& query,
                                            std::size_t top_k);
  void rebuild_agent_rag_if_cached(const std::string& agent_path);
  // Keeps the 5 most recently used indexes once more than 10 are cached.
  void prune_agent_rags();
  std::size_t cached_agent_rags() const;

  // Whether `knowledge_admins` lists the agent (by path; none listed: the
  // main agent alone).
  bool check_org_admin(const std::string& acting_agent) const;
  std::string acting_agent(const platform::ServerRequest& request) const;
  // Whether a request may change the organisation knowledge: the person at
  // the authenticated admin API always may; for an agent acting through its
  // tools the `knowledge_admins` list decides (check_org_admin).
  bool may_manage_org_knowledge(const platform::ServerRequest& request) const;

  // Knowledge uploads and deletions read, change and write a folder's index
  // on the worker pool: they hold this while they do, one at a time.
  std::mutex& knowledge_writes() { return knowledge_writes_mu_; }

  // Department names of an agent (the path where a department is unknown).
  std::vector<std::string> get_agent_dept_names(const std::string& agent_path);

  // Applies `change` to the live configuration and saves; on a failed save
  // the live record is put back and the failure passes on.
  void change_config_and_save(const std::function<void(core::AppConfig&)>& change);

 private:
  double now_seconds() const;

  OrgServiceDeps deps_;
  // The two managers keep no state of their own; their first use may come
  // from the worker pool (a group member's prompt), so making them is locked.
  std::mutex managers_mu_;
  std::unique_ptr<OrganizationManager> org_manager_;
  std::unique_ptr<DepartmentManager> dept_manager_;
  std::mutex knowledge_writes_mu_;
  std::mutex org_rag_mu_;
  std::unique_ptr<data::KnowledgeRAG> org_rag_;
  // The agents' indexes, used from the worker pool.
  mutable std::mutex agent_rags_mu_;
  std::map<std::string, std::unique_ptr<data::KnowledgeRAG>> agent_rags_;
  std::map<std::string, double> agent_rags_access_;
  data::KnowledgeRAG& agent_rag_locked(const std::string& agent_path);
};

}  // namespace corvane::org
