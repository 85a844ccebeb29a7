#!/usr/bin/env bash
# Fails when a file outside the list below reads a process-wide view. An object
# reaches a component through its constructor (or a required field of its
# dependencies), filled by whoever builds the component: the application in
# app/, a program's entry point, a test. A process-wide view is read only by
# what no owner builds and hands objects to. Looked for:
#   - platform::ProcessView<...>::get() and ::required();
#   - the process-wide accessors: core::get_config(), get_vnc_manager(), tool_display_env(),
#     get_browser_pool(), get_site_registry(), get_ovix_service(),
#     get_browser_profile_manager(), get_message_queue_manager(), and the
#     classes' get_instance().
# Calls on an object (`x.get_config()`, `x->get_config()`) are not views.
set -euo pipefail
cd "$(dirname "$0")/../src"

allowed=(
  # The accessors themselves: where each view is declared and read on behalf of
  # its callers.
  core/config.hpp
  core/config.cpp
  agents/base_agent.cpp
  agents/message_queue.hpp
  agents/message_queue.cpp
  desktop/display_manager.cpp
  desktop/vnc_manager.hpp
  desktop/vnc_manager.cpp
  browser/login_browser.cpp
  browser/search/engine_health.cpp
  browser/stealth/browser_pool.hpp
  browser/stealth/browser_pool.cpp
  browser/sites/site_registry.hpp
  browser/sites/site_registry.cpp
  browser/profiles/browser_profile.hpp
  browser/profiles/browser_profile.cpp
  ovix/ovix_service.hpp
  ovix/ovix_service.cpp
  speech/speech_settings.cpp
  workflow/alarm_scheduler.cpp
  workflow/workflow_timer.cpp

  # The browser objects among themselves: a controlled browser and the pool
  # reach the display provider and the profiles that the browser owner
  # installed beside them when their host names none.
  browser/stealth/stealth_browser.cpp
  browser/stealth/stealth_host.cpp
  # The search tools' engine health and settings when a caller gives none (the
  # companion's commands without browser objects, the built-in search kinds).
  browser/search/search_env.cpp

  # The configuration read where the start-up file is the only source: the
  # model client's settings, the outbound policy's defaults, and the tools the
  # skill registry makes by name (files, e-mail, uploads' public address, the
  # knowledge administrators the file rule asks about).
  core/outbound_policy.cpp
  llm/llm_client.cpp
  tools/file_rule.cpp
  tools/uploads_store.cpp
  tools/office/agent_workspace.cpp
  tools/office/pdf_skills.cpp
  tools/email/email_skill.cpp
  # Workflow steps: the model-chain settings from the configuration, the
  # browser opener the service installs, for an engine whose environment
  # names none, and the remote desktop's display for the keyboard step.
  workflow/workflow_steps.cpp
  # The desktop tools the skill registry makes by name: the remote desktop's
  # display, wherever it was started from, when their environment names none.
  desktop/gui_skills.cpp

  # The application, which owns the objects and reads the named accessors for
  # what it hands on (the configuration of the communication channels, the
  # remote desktop and the pooled browsers of the web server's neighbours).
  app/communication_service.cpp
  app/web_server.cpp
)

pattern='(^|[^.>A-Za-z0-9_])((core|desktop|browser|ovix|agents)::)?(get_config|get_vnc_manager|tool_display_env|get_browser_pool|get_site_registry|get_ovix_service|get_browser_profile_manager|get_message_queue_manager)\(\)|ProcessView<[^;]*>::(get|required)\(|::get_instance\(\)'

status=0
declare -A ok=()
for f in "${allowed[@]}"; do ok[$f]=1; done

# One pass over the sources; what stands in a line's comment does not count.
while IFS= read -r hit; do
  file=${hit%%:*}
  file=${file#./}
  [ -n "${ok[$file]:-}" ] && continue
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  code=${text%%//*}
  [[ "$code" =~ $pattern ]] || continue
  echo "check-views: $file:$line reads a process-wide view; take the object as a constructor argument"
  status=1
done < <(grep -rnE "$pattern" --include='*.cpp' --include='*.hpp' --include='*.h' --exclude-dir=platform . || true)

if [ "$status" -eq 0 ]; then
  echo "check-views: only the listed files read a process-wide view"
fi
exit "$status"
