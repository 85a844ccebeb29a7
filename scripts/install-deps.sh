#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Corvane needs.
# Idempotent: asks apt only for what is missing, so a second run takes a second.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libssl-dev libsodium-dev
  libjemalloc-dev libjemalloc2
  libspdlog-dev libfmt-dev
  libpcre2-dev libicu-dev
  libhowardhinnant-date-dev tzdata
  libyaml-cpp-dev
  libxml2-dev libpugixml-dev libzip-dev
  libcairo2-dev libpango1.0-dev libfontconfig-dev fonts-noto-cjk
  libpoppler-cpp-dev poppler-utils
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libvips-dev zlib1g-dev liblz4-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-docx python3-openpyxl
  python3 procps wrk bubblewrap openssh-client nginx-light
  strace stress-ng valgrind
  slirp4netns
  xvfb x11-utils x11-xserver-utils xdotool wmctrl imagemagick x11vnc websockify icewm
  chromium firefox-esr curl
  espeak-ng ffmpeg
  tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim libtesseract-dev libleptonica-dev
  nodejs
  libglib2.0-dev dbus-daemon
)

echo "install-deps: checking that the ${#PACKAGES[@]} Debian packages Corvane needs are installed" \
  "(compiler and build tools, libraries, the remote desktop and browsers, speech, OCR and test tools)"
# One query for every package: asked one by one, they take most of a minute.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qx -- "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages are installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
