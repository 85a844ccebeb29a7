#!/usr/bin/env bash
# Fails when source code reads JSON text past the depth-limited reader.
# platform/json.cpp holds the one reader (platform::json::parse and
# parse_leading); everything else calls it. A direct nlohmann parse has no
# depth limit, so a few kilobytes of brackets from outside could exhaust the
# stack of any code recursing over the value.
# Usage: check-json-reader.sh [source folder] (default: src/ of this checkout)
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}
cd "$root"

# Json::parse, nlohmann::json::parse, ordered_json::sax_parse, basic_json<...>::accept,
# the "..."_json literal and reading a value from a stream (`in >> json_value`
# is not matched: that form is not used and hard to tell from other `>>`).
pattern='((\b(Json|json|ordered_json|basic_json(<[^>]*>)?)::(parse|sax_parse|accept|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata))\s*\(|"[^"]*"_json\b|\b_json_pointer\b)'
status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  case "$file" in
    ./platform/json.cpp) continue ;;
  esac
  # platform::json::parse is the reader itself.
  line=${hit#*:*:}
  stripped=$(sed -E 's/platform::json::(parse|parse_leading)\s*\(//g' <<<"$line")
  if grep -qP "$pattern" <<<"$stripped"; then
    echo "check-json-reader: ${hit#./}"
    status=1
  fi
done < <(grep -rnP --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' "$pattern" . || true)

if [ "$status" -eq 0 ]; then
  echo "check-json-reader: JSON text is read only through platform::json::parse"
else
  echo "check-json-reader: read JSON with platform::json::parse (platform/json.hpp), which refuses deep nesting"
fi
exit "$status"
