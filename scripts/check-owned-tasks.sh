#!/usr/bin/env bash
# Fails when code starts background work without an owner. Every background
# task belongs to a platform::TaskGroup that its owner stops and joins, and
# every thread to a platform::ThreadGroup (or a std::thread member) that its
# owner joins. Three ways past an owner are looked for:
#   - a bare platform::spawn outside platform/;
#   - a raw co_spawn outside platform/ (the runtime's own home);
#   - a detached std::thread anywhere, platform/ included.
# The few that genuinely have no owner are listed below with their reason.
set -euo pipefail
cd "$(dirname "$0")/../src"

# "file|task name" of platform::spawn calls without an owner.
spawn_allowed=(
  # The shutdown request stops the server that runs it, so it cannot be one of its tasks.
  "web/status_handlers.cpp|app_shutdown"
)

# "file|what" of detached threads, one entry per detach in that file.
detach_allowed=(
  # A blocking read of standard input cannot be interrupted; the reader shares
  # only its line queue and ends with the process.
  "app/console.cpp|standard input reader"
  "ovix/cli/cli.cpp|standard input reader"
  # The blocking-call pool is leaked on purpose: exit never waits for a job
  # that is still blocked.
  "platform/async.cpp|blocking-call pool worker"
  # Reads a child's output pipe to its end; a grandchild may hold the pipe
  # open long after the child, so nothing waiting for the child may wait for it.
  "platform/process.cpp|child output reader"
  # Joined from its own thread (an owner dropped by its own work): the only
  # way out that neither deadlocks nor terminates.
  "platform/thread_group.cpp|self-join fallback"
)

status=0

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  name=$(printf '%s' "$text" | sed -n 's/.*platform::spawn[[:space:]]*([[:space:]]*"\([^"]*\)".*/\1/p')
  ok=0
  for entry in "${spawn_allowed[@]}"; do
    [ "$entry" = "$file|$name" ] && ok=1
  done
  if [ "$ok" -eq 0 ]; then
    echo "check-owned-tasks: $file:$line starts an unowned task; spawn it in the owner's platform::TaskGroup"
    status=1
  fi
done < <(grep -rnE --include='*.cpp' --include='*.hpp' 'platform::spawn[[:space:]]*\(|using[[:space:]]+platform::spawn' . |
           sed 's|^\./||' | grep -v '^platform/' || true)

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  echo "check-owned-tasks: $file:$line starts a raw co_spawn; spawn it in the owner's platform::TaskGroup"
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.hpp' '(^|[^[:alnum:]_])co_spawn[[:space:]]*\(' . |
           sed 's|^\./||' | grep -v '^platform/' || true)

# Detaches per file against the entries listed for it.
while IFS= read -r counted; do
  file=${counted%|*}
  found=${counted##*|}
  listed=0
  for entry in "${detach_allowed[@]}"; do
    [ "${entry%%|*}" = "$file" ] && listed=$((listed + 1))
  done
  if [ "$found" -gt "$listed" ]; then
    grep -nE '\.detach[[:space:]]*\([[:space:]]*\)' "$file" | while IFS= read -r h; do
      echo "check-owned-tasks: $file:${h%%:*} detaches a thread; keep it in the owner's platform::ThreadGroup"
    done
    status=1
  fi
done < <(grep -rcE --include='*.cpp' --include='*.hpp' '\.detach[[:space:]]*\([[:space:]]*\)' . |
           sed 's|^\./||' | awk -F: '$2 > 0 { print $1 "|" $2 }' || true)

if [ "$status" -eq 0 ]; then
  echo "check-owned-tasks: every background task and thread has an owner"
fi
exit "$status"
