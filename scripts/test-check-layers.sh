#!/usr/bin/env bash
# Plants one fault of each kind that scripts/check-layers.sh catches in a small
# source tree and checks that the script fails on it, naming it; the same tree
# without the fault, and this checkout's own src/, must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "test-check-layers: $*"; failures=$((failures + 1)); }

# A tree that keeps every rule, with the shapes that must not be mistaken for
# faults: a lower folder named in a comment, an http/ folder including web/,
# app/ including everything, a namespace of the same layer.
clean_tree() {
  local root=$1
  mkdir -p "$root"/{platform,core,data,chat/http,web,app,companion,org}
  printf '#pragma once\nnamespace corvane::platform { int base(); }\n' >"$root/platform/base.hpp"
  printf '#include "platform/base.hpp"\nnamespace corvane::core { int f() { return platform::base(); } }\n' >"$root/core/a.cpp"
  printf '#include "core/a.hpp"\n// a comment about web:: and chat::ChatStream\nnamespace corvane::data { int g(); }\n' >"$root/data/store.cpp"
  printf '#include "data/store.hpp"\nnamespace corvane::chat { int h(); }\n' >"$root/chat/turn.cpp"
  printf '#include "web/server.hpp"\n#include "chat/turn.hpp"\nnamespace corvane::chat { int r(); }\n' >"$root/chat/http/routes.cpp"
  printf '#include "platform/base.hpp"\nnamespace corvane::web { int s(); }\n' >"$root/web/server.cpp"
  printf '#include "org/org.hpp"\n#include "chat/http/routes.hpp"\nnamespace corvane::app { int m() { return web::s(); } }\n' >"$root/app/main.cpp"
  printf '#include <vector>\n#include "companion/x.hpp"\nnamespace corvane::companion { int c(); }\n' >"$root/companion/c.cpp"
  printf '#include "chatbot/bot.hpp"\nnamespace corvane::org { int o() { return chatbot::b(); } }\n' >"$root/org/org.cpp"
}

# name | file to write | its contents | what the failure must say
cases=(
  "no layer|newfolder/thing.cpp|int x();|folder 'newfolder' has no layer"
  "include from above|core/up.cpp|#include \"chat/turn.hpp\"|core/up.cpp includes \"chat/turn.hpp\" (chat is above core)"
  "http folder from above|data/routes.cpp|#include \"chat/http/routes.hpp\"|(chat/http is above data)"
  "web includes chat|web/bad.cpp|#include \"chat/turn.hpp\"|web/bad.cpp includes \"chat/turn.hpp\" (web/ is plumbing and never includes chat/)"
  "neighbour includes app|companion/bad.cpp|#include \"app/main.hpp\"|companion/bad.cpp includes \"app/main.hpp\" (nothing outside app/ includes app/)"
  "namespace from above|data/fwd.hpp|namespace corvane { namespace x {} } int y = web::s();|data/fwd.hpp names namespace web:: (web is above data)"
  "qualified namespace from above|platform/q.cpp|int z = corvane::core::f();|platform/q.cpp names namespace core:: (core is above platform)"
  "namespace block from above|tools/blk.cpp|namespace corvane::chat { int q(); }|tools/blk.cpp names namespace chat:: (chat is above tools)"
)

clean="$work/clean"
clean_tree "$clean"
if ! out=$(CHECK_LAYERS_ROOT="$clean" bash "$check" 2>&1); then
  fail "the clean tree failed: $out"
fi

for c in "${cases[@]}"; do
  IFS='|' read -r name file text expect <<<"$c"
  root="$work/$(echo "$name" | tr ' ' '_')"
  clean_tree "$root"
  mkdir -p "$root/$(dirname "$file")"
  printf '%s\n' "$text" >"$root/$file"
  if out=$(CHECK_LAYERS_ROOT="$root" bash "$check" 2>&1); then
    fail "$name: passed a tree with the fault"
  elif ! grep -qF -- "$expect" <<<"$out"; then
    fail "$name: the failure does not say '$expect': $out"
  elif [ "$(grep -c '^check-layers: ' <<<"$out")" -ne 1 ]; then
    fail "$name: reported more than the one planted fault: $out"
  fi
done

# Every fault at once: each is reported, none hides another.
all="$work/all"
clean_tree "$all"
for c in "${cases[@]}"; do
  IFS='|' read -r name file text expect <<<"$c"
  mkdir -p "$all/$(dirname "$file")"
  printf '%s\n' "$text" >>"$all/$file"
done
out=$(CHECK_LAYERS_ROOT="$all" bash "$check" 2>&1) && fail "the tree with every fault passed"
for c in "${cases[@]}"; do
  IFS='|' read -r name file text expect <<<"$c"
  grep -qF -- "$expect" <<<"$out" || fail "$name: not reported among all faults"
done

if ! out=$(bash "$check" 2>&1); then
  fail "this checkout's src/ fails: $out"
fi

total=$(( ${#cases[@]} + 3 ))
echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
