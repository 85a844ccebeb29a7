/*
 * Settles the name an agent's network account registers under: a name passed in wins over the
 * registry's, and the naming rule then weighs it against the names stored in the identity folder.
 */
#include "app/network_account_name.hpp"

#include <spdlog/logger.h>

#include "app/corvane_app.hpp"
#include "data/agent_names.hpp"
#include "data/agent_storage.hpp"
#include "ovix/network_names.hpp"

namespace corvane::app {

std::string network_account_name(CorvaneApp& app, const std::filesystem::path& ovix_dir, const std::string& aid,
                                 std::optional<std::string> kept) {
  data::AgentStorage* registry = app.objects.agent_storage.get();
  if (!kept && registry) {
    // A failed read is logged and not rethrown; `kept` stays unset, so the rule is asked with an
    // empty name.
    try {
      if (auto rec = registry->get(aid)) kept = rec->name;
    } catch (const std::exception& e) {
      if (app.logger) app.logger->warn("Agent {}'s name could not be read for its network account: {}", aid, e.what());
    }
  }
  std::string note;
  const std::string name = data::network_registration_name(registry, aid, kept.value_or(""),
                                                           ovix::stored_network_names(ovix_dir), &note);
  if (!note.empty() && app.logger)
    app.logger->warn("Agent {}'s network account registers as \"{}\": {}", aid, name, note);
  return name;
}

}  // namespace corvane::app
