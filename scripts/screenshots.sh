#!/usr/bin/env bash
# Makes the README's screenshot of the tray application's drop-down: builds the agent, the
# example service and the tray application's test program, runs the real agent in development
# mode on a temporary root with the example service, and has the drop-down drawn as the tray
# application shows it, written to docs/tray-drop-down.png.
#
# Usage: scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVALO_SANITIZE=ON -DMIRVALO_BENCH=OFF \
  --target MirvaloAppTests mirvalo-agentd mirvalo-saludo
source scripts/spanish-locale.sh
spanish_locale build/test
mkdir -p docs
MIRVALO_SCREENSHOT="$PWD/docs/tray-drop-down.png" \
  MIRVALO_EXAMPLE_BUNDLE="$PWD/build/test/examples/services/net.kelvandor.mirvalo.saludo.mirvaloservice" \
  Mirvalo/tests/with-display.sh build/test/Mirvalo/MirvaloAppTests --gtest_brief=1 \
  --gtest_filter='Screenshot.*' --gtest_also_run_disabled_tests
echo "Escrita docs/tray-drop-down.png" >&2
