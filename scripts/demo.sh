#!/usr/bin/env bash
# The main job. For now it installs what the project needs and builds every program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
echo "Compilado en build/release."
