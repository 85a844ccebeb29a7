/*
 * Creates the organisation's managers and knowledge search indexes when they are first needed,
 * keeps them for later calls, and decides which agent may change the organisation knowledge. Three
 * locks split the shared state: one for the two managers, one for the organisation index, and one
 * for the agent indexes with their times of last use. Searches build a missing index, while the
 * change and rebuild functions touch just those already built, since a later build reads the
 * folder as it then is. Settings, registry, memory and clock come from the dependencies, several
 * of which may be absent.
 */
#include "org/organization_services.hpp"

#include <algorithm>
#include <charconv>

#include "core/utils.hpp"
#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "data/knowledge_rag.hpp"
#include "data/permissions.hpp"
#include "org/department_manager.hpp"
#include "org/organization_manager.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::org {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

auto org_services_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

// A whole number with optional blanks around and a leading sign.
std::optional<std::int64_t> org_whole_number(const std::string& value) {
  std::string s = text::strip(value);
  // from_chars accepts a minus but no plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Text left over after the digits, as in "12a", and a number too large for 64 bits both count as
  // no number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

OrgServices::OrgServices(OrgServiceDeps deps) : deps_(std::move(deps)) {}
// Defined here, where the manager and index headers are included, because destroying a unique_ptr
// needs the complete type.
OrgServices::~OrgServices() = default;

// Asked anew on each call, but a manager keeps the folder it was created with.
fs::path OrgServices::data_dir() const {
  fs::path d = deps_.data_dir ? deps_.data_dir() : fs::path();
  return d.empty() ? core::default_data_dir() : d;
}

// Returns a copy, so changing the result does not alter the live settings; change_config_and_save
// does that.
core::AppConfig OrgServices::config() const {
  if (deps_.config_mgr) return deps_.config_mgr->config();
  return core::AppConfig();
}

OrganizationManager& OrgServices::get_org_manager() {
  std::lock_guard lock(managers_mu_);
  if (!org_manager_) {
    auto mgr = std::make_unique<OrganizationManager>(data_dir());
    mgr->initialize();
    // Stored only once initialize() has succeeded. If it throws, the member stays empty and the
    // next call tries again.
    org_manager_ = std::move(mgr);
  }
  return *org_manager_;
}

DepartmentManager& OrgServices::get_dept_manager() {
  std::lock_guard lock(managers_mu_);
  if (!dept_manager_) {
    auto mgr = std::make_unique<DepartmentManager>(data_dir(), deps_.department_groups,
                                                   deps_.registry ? deps_.registry() : nullptr);
    mgr->initialize();
    dept_manager_ = std::move(mgr);
  }
  return *dept_manager_;
}

data::KnowledgeRAG& OrgServices::get_org_rag() {
  std::lock_guard lock(org_rag_mu_);
  if (!org_rag_) {
    // This takes the managers' lock while the index lock is held, so no code may take the two in
    // the opposite order.
    auto rag = std::make_unique<data::KnowledgeRAG>(get_org_manager().get_knowledge_dir());
    rag->build_index();
    org_rag_ = std::move(rag);
  }
  return *org_rag_;
}

void OrgServices::rebuild_org_rag_if_built() {
  std::lock_guard lock(org_rag_mu_);
  if (org_rag_) org_rag_->build_index();
}

platform::Task<Json> OrgServices::search_org_knowledge(std::string query, std::size_t top_k) {
  // The manager is made on the loop, as everywhere else.
  const fs::path dir = get_org_manager().get_knowledge_dir();
  // Runs through offload, as building and searching can take long. The captured references point
  // into the coroutine's frame, which lives until the awaited work is done. The index is built
  // here from the folder found above and not through get_org_rag(), which would ask for the
  // manager from inside the offloaded work.
  auto search = [this, &dir, &query, top_k] {
    std::lock_guard lock(org_rag_mu_);
    if (!org_rag_) {
      auto rag = std::make_unique<data::KnowledgeRAG>(dir);
      rag->build_index();
      org_rag_ = std::move(rag);
    }
    Json results = Json::array();
    for (const auto& chunk : org_rag_->search(query, top_k)) results.push_back(chunk.to_dict());
    return Json{{"total_chunks", org_rag_->total_chunks()}, {"results", std::move(results)}};
  };
  co_return co_await platform::offload(search);
}

platform::Task<void> OrgServices::org_knowledge_changed(std::vector<UploadedKnowledge> uploaded, bool removed) {
  auto update = [this, &uploaded, removed] {
    std::lock_guard lock(org_rag_mu_);
    if (!org_rag_) return;  // the first search reads the folder as it then is
    // A removal can cover a whole folder, so the index is rebuilt from disk and the uploaded list
    // is not needed; the rebuild reads those files too.
    if (removed) {
      org_rag_->build_index();
      return;
    }
    for (auto& file : uploaded)
      if (!org_rag_->add_document(file.path, std::move(file.text)))
        org_rag_->remove_document(file.path);  // now empty or unreadable
  };
  co_await platform::offload(update);
}

data::AgentFolders OrgServices::agent_folders() const {
  return data::AgentFolders(data_dir(), deps_.registry ? deps_.registry() : nullptr,
                            deps_.memory ? deps_.memory() : nullptr);
}

std::optional<std::string> OrgServices::agent_path(const std::string& reference) const {
  return agent_folders().agent_path(reference);
}

fs::path OrgServices::get_agent_knowledge_dir(const std::string& agent_path) const {
  return agent_folders().agent_dir(agent_path) / "knowledge";
}

double OrgServices::now_seconds() const {
  return platform::time::epoch_seconds(deps_.clock ? deps_.clock->now() : platform::time::now());
}

// The caller must hold agent_rags_mu_. A missing index is built completely before it enters the
// map, so a failed build leaves no entry, and each call renews the time of last use that
// prune_agent_rags() sorts by.
data::KnowledgeRAG& OrgServices::agent_rag_locked(const std::string& agent_path) {
  auto it = agent_rags_.find(agent_path);
  if (it == agent_rags_.end()) {
    const fs::path dir = get_agent_knowledge_dir(agent_path);
    fs::create_directories(dir);
    auto rag = std::make_unique<data::KnowledgeRAG>(dir);
    rag->build_index();
    it = agent_rags_.emplace(agent_path, std::move(rag)).first;
  }
  agent_rags_access_[agent_path] = now_seconds();
  return *it->second;
}

OrgServices::AgentKnowledgeHits OrgServices::search_agent_knowledge(const std::string& agent_path,
                                                                   const std::string& query, std::size_t top_k) {
  // Held until the hits are collected, because prune_agent_rags() destroys indexes under the same
  // lock and would otherwise pull this one away in the middle of a search.
  std::lock_guard lock(agent_rags_mu_);
  auto& rag = agent_rag_locked(agent_path);
  AgentKnowledgeHits hits;
  hits.total_chunks = rag.total_chunks();
  if (hits.total_chunks > 0) hits.chunks = rag.search(query, top_k);
  return hits;
}

// Does not count as a use, so a rebuild does not protect an index from being pruned. An agent
// without an index gets one at its next search.
void OrgServices::rebuild_agent_rag_if_cached(const std::string& agent_path) {
  std::lock_guard lock(agent_rags_mu_);
  if (auto it = agent_rags_.find(agent_path); it != agent_rags_.end()) it->second->build_index();
}

std::size_t OrgServices::cached_agent_rags() const {
  std::lock_guard lock(agent_rags_mu_);
  return agent_rags_.size();
}

void OrgServices::prune_agent_rags() {
  std::lock_guard lock(agent_rags_mu_);
  // Pruning starts above 10 indexes and goes down to 5, so it does not recur with each new agent:
  // with 11, the 5 most recently used stay and 6 go.
  if (agent_rags_.size() <= 10) return;
  std::vector<std::pair<double, std::string>> by_use;
  for (const auto& [path, _] : agent_rags_) {
    auto t = agent_rags_access_.find(path);
    // An index without a recorded time gets 0 and so sorts among the first to be dropped.
    by_use.emplace_back(t == agent_rags_access_.end() ? 0.0 : t->second, path);
  }
  std::sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 5; i < by_use.size(); ++i) {
    agent_rags_.erase(by_use[i].second);
    agent_rags_access_.erase(by_use[i].second);
  }
}

bool OrgServices::check_org_admin(const std::string& acting) const {
  // The list holds agent paths (names are resolved when it is saved): an
  // entry is never read as a name, which any agent could take. None named:
  // only the main agent changes the organisation knowledge.
  auto same = [](const std::string& a, const std::string& b) {
    if (data::same_agent(a, b)) return true;
    // Lets different spellings of one number match, so "01" and " +1" are both the agent "1". Text
    // that is not a number matches through same_agent or not at all.
    auto x = org_whole_number(a), y = org_whole_number(b);
    return x && y && *x == *y;
  };
  bool any = false;
  for (const auto& raw : config().organization.knowledge_admins) {
    const std::string entry = text::strip(raw);
    if (entry.empty()) continue;
    any = true;
    if (same(entry, acting)) return true;
  }
  // Blank entries do not count as naming somebody. Once a real entry exists, the main agent loses
  // its default right and must be listed like the others.
  return !any && same(acting, data::kMainAgentPath);
}

bool OrgServices::may_manage_org_knowledge(const platform::ServerRequest& request) const {
  const std::string agent = deps_.acting_agent ? deps_.acting_agent(request) : std::string();
  // A request without an acting agent is allowed outright. acting_agent() below is no substitute
  // here: it would answer "1" and send such a request through the admin check.
  if (agent.empty()) return true;
  return check_org_admin(agent);
}

std::string OrgServices::acting_agent(const platform::ServerRequest& request) const {
  if (deps_.acting_agent) {
    std::string a = deps_.acting_agent(request);
    if (!a.empty()) return a;
  }
  return "1";
}

std::vector<std::string> OrgServices::get_agent_dept_names(const std::string& agent_path) {
  std::vector<std::string> names;
  auto* registry = deps_.registry ? deps_.registry() : nullptr;
  if (!registry) return names;
  try {
    for (const auto& dept : registry->get_agent_departments(agent_path)) {
      auto rec = get_dept_manager().get_dept(dept);
      std::string name = rec ? platform::json::text_of(*rec, "name") : std::string();
      // A department without a record or a name is shown by its identifier, so the list keeps one
      // entry per department. If a lookup throws, the names found so far are returned.
      names.push_back(name.empty() ? dept : name);
    }
  } catch (const std::exception& e) {
    org_services_log()->debug("Department names of agent {} failed: {}", agent_path, e.what());
  }
  return names;
}

void OrgServices::change_config_and_save(const std::function<void(core::AppConfig&)>& change) {
  if (!deps_.config_mgr) throw std::runtime_error("no configuration manager");
  core::AppConfig& live = deps_.config_mgr->config();
  // The change is made on the live settings, so a copy is kept to restore them when either the
  // change or the save throws. Memory then still matches what was last saved, and the caller gets
  // the original exception.
  core::AppConfig before = live;
  try {
    change(live);
    deps_.config_mgr->save();
  } catch (...) {
    live = std::move(before);
    throw;
  }
}

}  // namespace corvane::org
