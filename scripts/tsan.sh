#!/usr/bin/env bash
# Builds the test programs of the concurrent modules (the async kit, the bus, the IPC stand-in,
# the daemon client and core, the bundle seal's parallel hashing, the agent with its areas, and
# the black-box tests that run the agent itself) under ThreadSanitizer in build/tsan and runs
# them; any data race or lock-order report fails the run. Known reports of the tool itself are suppressed in scripts/tsan.supp.
#
# Usage: scripts/tsan.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
programs=(MirvaloRuntimeTests MirvaloBusTests MirvaloPlatformTests MirvaloXPCTests MirvalodCoreTests MirvaloAgentTests MirvaloAgentSupervisionTests MirvaloAgentTrustTests
          MirvaloAgentConfigurationTests MirvaloAgentUpdatesTests MirvaloVendorTests
          MirvaloAgentControlCentreTests MirvaloAgentToolsTests MirvaloAgentDiagnosticsTests MirvaloctlTests
          MirvaloKitTests MirvaloIntegrationTests)
build=build/tsan
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVALO_TSAN=ON \
    -DMIRVALO_BENCH=OFF -DMIRVALO_SYSTEMD_RUN="$PWD/$build/tests/fixtures/mirvalo-test-systemd-run" >/dev/null
fi
cmake --build "$build" --target "${programs[@]}"
source scripts/spanish-locale.sh
spanish_locale "$build"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
failed=()
for program in "${programs[@]}"; do
  path=$(find "$build" -name "$program" -type f -executable | head -1)
  echo "== $program"
  "$path" --gtest_brief=1 ${1:+--gtest_filter="$1"} || failed+=("$program")
done
if ((${#failed[@]})); then
  echo "ThreadSanitizer: fallaron ${failed[*]}" >&2
  exit 1
fi
echo "ThreadSanitizer: sin informes."
