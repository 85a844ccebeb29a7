#!/usr/bin/env bash
# Fails when code outside platform/ starts a bare platform::spawn task: every
# background task belongs to a platform::TaskGroup that its owner stops and
# joins. The few tasks that genuinely have no owner are listed below as
# "file|task name", each with the reason in a comment at its call.
set -euo pipefail
cd "$(dirname "$0")/../src"

allowed=(
  # The shutdown request stops the server that runs it, so it cannot be one of its tasks.
  "web/status_handlers.cpp|app_shutdown"
)

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  name=$(printf '%s' "$text" | sed -n 's/.*platform::spawn[[:space:]]*([[:space:]]*"\([^"]*\)".*/\1/p')
  ok=0
  for entry in "${allowed[@]}"; do
    [ "$entry" = "$file|$name" ] && ok=1
  done
  if [ "$ok" -eq 0 ]; then
    echo "check-owned-tasks: $file:$line starts an unowned task; spawn it in the owner's platform::TaskGroup"
    status=1
  fi
done < <(grep -rnE --include='*.cpp' --include='*.hpp' 'platform::spawn[[:space:]]*\(|using[[:space:]]+platform::spawn' . |
           sed 's|^\./||' | grep -v '^platform/' || true)

if [ "$status" -eq 0 ]; then
  echo "check-owned-tasks: every background task outside platform/ has an owner"
fi
exit "$status"
