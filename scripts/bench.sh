#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Usage: scripts/bench.sh [benchmark name...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
names=("$@")
if ((${#names[@]} == 0)); then
  mapfile -t names < <(find build/release/bench -maxdepth 1 -type f -executable -name '*_bench' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  echo "== $name"
  "build/release/bench/$name"
done
