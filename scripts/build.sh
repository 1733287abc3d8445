#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh <build dir> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?build dir}; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir"
