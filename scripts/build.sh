#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh <build dir> [cmake -D options...] [--target <target>...]
# The options are applied to the tree every time, also to one configured before; without
# --target everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?build dir}; shift
options=() targets=()
while (($#)); do
  case $1 in
    --target)
      shift
      while (($#)) && [[ $1 != -* ]]; do targets+=("$1"); shift; done
      ((${#targets[@]})) || { echo "build.sh: --target necesita un nombre" >&2; exit 2; } ;;
    *) options+=("$1"); shift ;;
  esac
done
if [ ! -f "$dir/build.ninja" ] || ((${#options[@]})); then
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
fi
if ((${#targets[@]})); then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
