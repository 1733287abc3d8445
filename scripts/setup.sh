#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent: when
# everything is already there it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev openssl libicu-dev libsqlite3-dev sqlite3 libcli11-dev libfmt-dev uuid-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zip unzip
  locales
  clang libclang-rt-14-dev
  qt6-base-dev fonts-dejavu-core xvfb xauth x11-utils x11-apps xdotool trayer
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Instalando: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
