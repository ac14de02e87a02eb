#!/usr/bin/env bash
# Installs every Debian package Passepartout needs to build, run, test and benchmark.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  clang-format clang-tidy clang-14 libclang-rt-14-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libsoup-3.0-dev glib-networking
  libboost-dev nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3 zlib1g-dev libminizip-dev libdeflate-dev
  libvips-dev libvips-tools libxml2-dev libpango1.0-dev libcairo2-dev libfontconfig-dev libharfbuzz-dev
  libsodium-dev libpng-dev libjpeg62-turbo-dev libexif-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus dbus-x11 at-spi2-core xdotool x11-utils openbox imagemagick
  fonts-dejavu-core fonts-liberation
  python3 python3-cryptography python3-gi gir1.2-glib-2.0 openssl curl wrk nginx-light poppler-utils
  file librsvg2-bin lintian desktop-file-utils appstream
  shotwell
  libtracker-sparql-3.0-dev tracker tracker-miner-fs tracker-extract
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
