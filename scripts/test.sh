#!/usr/bin/env bash
# The test command: installs what the project needs, builds the test suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The tree's programs read a trust file of anchors of the tree's own, which the black-box tests of signed
# programs write (as root); never the shipped default. They start detached programs under systemd through the
# tree's stand-in for systemd-run.
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVALO_SANITIZE=ON -DMIRVALO_BENCH=OFF \
  -DMIRVALO_CODESIGN_ANCHORS_FILE="$PWD/build/test/codesign-trust/anchors.json" \
  -DMIRVALO_SYSTEMD_RUN="$PWD/build/test/tests/fixtures/mirvalo-test-systemd-run"

source scripts/spanish-locale.sh
spanish_locale build/test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd build/test
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
