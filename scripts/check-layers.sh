#!/usr/bin/env bash
# Fails when a source file includes a folder of a higher layer than its own,
# or names the namespace of a higher layer's folder (a forward declaration of
# web::APIServer in chat/ is as much a dependency as an include).
# Layers, lowest first (folders on one line share a layer):
#   platform
#   core
#   data llm speech ops
#   tools agents
#   chat
#   web
#   chat/http admin org chatbot desktop browser workflow ovix communication
#   app companion
#   media (the imaging and PDF module: it includes the headers of the code it
#   serves and is included by nothing)
set -euo pipefail
cd "$(dirname "$0")/../src"

rank() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    data|llm|speech|ops) echo 2 ;;
    tools|agents) echo 3 ;;
    chat) echo 4 ;;
    web) echo 5 ;;
    */http|admin|org|chatbot|desktop|browser|workflow|ovix|communication) echo 6 ;;
    app|companion|media) echo 7 ;;
    *) echo -1 ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  own=${file#./}
  case "$own" in
    */http/*) own=${own%%/*}/http ;;
    *) own=${own%%/*} ;;
  esac
  own_rank=$(rank "$own")
  # A lower folder's http/ sub-folder holds its route family, which plugs into
  # the web server: it sits at the web layer.
  case "${file#./}" in
    */http/*) [ "$own_rank" -ge 0 ] && [ "$own_rank" -lt 5 ] && own_rank=5 ;;
  esac
  if [ "$own_rank" -lt 0 ]; then
    echo "check-layers: $file: folder '$own' has no layer (add it to scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS= read -r inc; do
    case "$inc" in
      */http/*) target=${inc%%/*}/http ;;
      *) target=${inc%%/*} ;;
    esac
    target_rank=$(rank "$target")
    [ "$target_rank" -lt 0 ] && continue
    if [ "$target_rank" -gt "$own_rank" ]; then
      echo "check-layers: ${file#./} includes \"$inc\" ($target is above $own)"
      status=1
    fi
    # The HTTP plumbing knows nothing of the conversation runtime: chat's
    # route families sit on top of both.
    if [ "$own" = "web" ] && [ "$target" = "chat" ]; then
      echo "check-layers: ${file#./} includes \"$inc\" (web/ is plumbing and never includes chat/)"
      status=1
    fi
    # app/ is the top: its neighbours on the same layer do not include it.
    if [ "$target" = "app" ] && [ "$own" != "app" ]; then
      echo "check-layers: ${file#./} includes \"$inc\" (nothing outside app/ includes app/)"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' -o -name '*.h' \) -print0)

# Namespaces follow the folders: `web::` (or `corvane::web::`, or a
# `namespace corvane::web {` block) in a lower folder names something above
# it. Comments are left out; an http/ folder is named by its parent's
# namespace and counts at its own rank here.
while read -r file ns; do
  own=${file#./}
  case "$own" in
    */http/*) own=${own%%/*}/http ;;
    *) own=${own%%/*} ;;
  esac
  own_rank=$(rank "$own")
  ns_rank=$(rank "$ns")
  [ "$own_rank" -lt 0 ] || [ "$ns_rank" -lt 0 ] && continue
  if [ "$ns_rank" -gt "$own_rank" ]; then
    echo "check-layers: ${file#./} names namespace $ns:: ($ns is above $own)"
    status=1
  fi
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' -o -name '*.h' \) -print0 |
           xargs -0 perl -ne 's{//.*}{};
             while (/(?:^|[^A-Za-z0-9_:])(?:corvane::)?([a-z]+)::/g) { print "$ARGV $1\n" }
             while (/namespace corvane::([a-z]+)/g) { print "$ARGV $1\n" }' | sort -u)

if [ "$status" -eq 0 ]; then
  echo "check-layers: every include and namespace stays in its layer or below"
fi
exit "$status"
