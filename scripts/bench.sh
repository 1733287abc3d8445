#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Usage: scripts/bench.sh [benchmark name...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The bus benchmark's D-Bus anchor (a call through a private dbus-daemon) needs the daemon and
# the D-Bus client library; the tests do not, so they are installed here only.
missing=()
for package in libdbus-1-dev dbus-daemon; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
    echo "bench.sh: no se pudo instalar ${missing[*]}; la referencia de D-Bus se omite" >&2
fi
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
names=("$@")
if ((${#names[@]} == 0)); then
  mapfile -t names < <(find build/release/bench -maxdepth 1 -type f -executable -name '*_bench' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  echo "== $name"
  "build/release/bench/$name"
done
