#!/usr/bin/env bash
# Fetches the noVNC browser client (its CommonJS build) that the remote-desktop
# page loads from data/novnc/lib. The archive comes from the npm registry (the
# one npm is set to, npm_config_registry) and is checked against a pinned
# SHA-256 before anything is unpacked; a copy that is already in place is kept.
# Never committed: data/novnc/ is ignored by git. Without a network it fails at
# once: each download is tried once, never retried after a wait.
set -euo pipefail

VERSION="1.4.0"
SHA256="005d4676126a252fcdf6e4851433dc7913947542b7f8f8b941af594c9dcd94cc"
REGISTRY="${npm_config_registry:-https://registry.npmjs.org/}"
TARBALL_URL="${REGISTRY%/}/@novnc/novnc/-/novnc-${VERSION}.tgz"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="${1:-$root/data/novnc}"

if [ -f "$dest/lib/rfb.js" ] && [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$VERSION" ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
archive="$work/novnc.tgz"

# npm's own retries wait more than a minute before it gives up on a registry it
# cannot reach; its cache is used first, so an offline machine that fetched
# the package before still gets it.
if command -v npm >/dev/null 2>&1 &&
  (cd "$work" && npm pack "@novnc/novnc@${VERSION}" --silent --prefer-offline --fetch-retries=0 \
    --fetch-timeout=30000 --no-update-notifier >/dev/null 2>&1); then
  mv "$work/novnc-novnc-${VERSION}.tgz" "$archive"
elif command -v curl >/dev/null 2>&1; then
  if ! curl -fsSL --connect-timeout 15 --max-time 120 -o "$archive" "$TARBALL_URL"; then
    echo "fetch-novnc: cannot download noVNC ${VERSION} from ${REGISTRY} (no network?)" >&2
    exit 1
  fi
else
  echo "fetch-novnc: neither npm nor curl is available" >&2
  exit 1
fi

actual="$(sha256sum "$archive" | cut -d' ' -f1)"
if [ "$actual" != "$SHA256" ]; then
  echo "fetch-novnc: checksum mismatch for noVNC ${VERSION} (got $actual)" >&2
  exit 1
fi

# Only regular files under package/lib/ are taken; tar refuses absolute names
# and the listing is checked for '..' parts first.
if tar tzf "$archive" | grep -qE '(^|/)\.\.(/|$)'; then
  echo "fetch-novnc: archive holds parent-folder entries" >&2
  exit 1
fi
tar xzf "$archive" -C "$work" --no-same-owner --no-same-permissions package/lib package/LICENSE.txt

mkdir -p "$dest"
staged="$dest/.lib.new"
rm -rf "$staged"
cp -R "$work/package/lib" "$staged"
cp "$work/package/LICENSE.txt" "$dest/LICENSE.txt"
find "$staged" -type f -exec chmod 0644 {} +
rm -rf "$dest/lib"
mv "$staged" "$dest/lib"
echo "$VERSION" > "$dest/VERSION"
echo "fetch-novnc: noVNC ${VERSION} installed in $dest/lib"
