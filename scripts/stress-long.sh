#!/usr/bin/env bash
# The stress tests with long counts, run by hand (CI runs the same tests with their bounded counts through
# scripts/test.sh). Builds the AddressSanitizer tree's stress tests and runs them `rounds` times, each with a
# new seed for the hostile peer; the seed of a failing round is printed, and MIRVALO_STRESS_SEED repeats it.
# Any count below may be set beforehand to change it.
# Usage: scripts/stress-long.sh [rounds] [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
filter=${2:-*}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVALO_SANITIZE=ON -DMIRVALO_BENCH=OFF \
  --target MirvaloStressTests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export MIRVALO_STRESS_CLIENTS=${MIRVALO_STRESS_CLIENTS:-2000}
export MIRVALO_STRESS_REQUESTS=${MIRVALO_STRESS_REQUESTS:-50}
export MIRVALO_STRESS_ROUNDS=${MIRVALO_STRESS_ROUNDS:-4}
export MIRVALO_STRESS_STEADY_CLIENTS=${MIRVALO_STRESS_STEADY_CLIENTS:-32}
export MIRVALO_STRESS_STEADY_REQUESTS=${MIRVALO_STRESS_STEADY_REQUESTS:-1000}
export MIRVALO_STRESS_HOSTILE_FRAMES=${MIRVALO_STRESS_HOSTILE_FRAMES:-200000}
export MIRVALO_STRESS_HOSTILE_SERVICE_REQUESTS=${MIRVALO_STRESS_HOSTILE_SERVICE_REQUESTS:-5000}
export MIRVALO_STRESS_KILL_RUNS=${MIRVALO_STRESS_KILL_RUNS:-60}
export MIRVALO_STRESS_KILL_REQUESTS=${MIRVALO_STRESS_KILL_REQUESTS:-200}
export MIRVALO_STRESS_OUTBOX_RUNS=${MIRVALO_STRESS_OUTBOX_RUNS:-20}
for ((round = 1; round <= rounds; round++)); do
  echo "== ronda $round de $rounds"
  build/test/tests/stress/MirvaloStressTests --gtest_filter="$filter"
done
