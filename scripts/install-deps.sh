#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libsqlite3-dev sqlite3
  libssl-dev
  libargon2-dev
  libhnswlib-dev
  zlib1g-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libcli11-dev
  libpcre2-dev
  libutf8proc-dev
  libeigen3-dev libopenblas-dev libopenblas-pthread-dev libgfortran-12-dev
  libboost-dev
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libcpp-httplib-dev
  libsecret-1-dev gnome-keyring dbus-daemon
  libigraph-dev
  libarchive-dev
  libyaml-cpp-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
