#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build/fuzz and runs each for a bounded
# time, from its committed seed corpus. Fails on a crash, a leak, a time-out or any sanitizer
# report; the input that caused it is kept in build/fuzz/findings/<target>/.
#
# Usage: scripts/fuzz.sh [-t seconds per target] [-j parallel targets] [target...]
#   MIRVALO_FUZZ_SECONDS (default 20) and MIRVALO_FUZZ_JOBS (default: the number of cores) set
#   the same. Targets are named as their corpus folders (json, jsonrpc, ...); none: all.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${MIRVALO_FUZZ_SECONDS:-20}
jobs=${MIRVALO_FUZZ_JOBS:-$(nproc)}
while getopts "t:j:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "uso: scripts/fuzz.sh [-t segundos] [-j paralelos] [objetivo...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

scripts/setup.sh
build=build/fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMIRVALO_FUZZ=ON -DMIRVALO_TESTS=OFF -DMIRVALO_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target fuzzers

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One target: the committed seeds are read, new inputs go to a scratch corpus under build/.
run() {
  local name=$1
  local program=$build/fuzz/fuzz_$name
  local work=$build/corpus/$name findings=$build/findings/$name log=$build/logs/$name.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
                 -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "fuzz/dict/$name.dict" ] && options+=(-dict="fuzz/dict/$name.dict")
  if [ ! -x "$program" ]; then
    echo "FALLO $name: no existe $program" >"$log"
    return 1
  fi
  "$program" "${options[@]}" "$work" "fuzz/corpus/$name" >"$log" 2>&1
}

echo "Fuzzing: ${#targets[@]} objetivos, ${seconds} s cada uno, ${jobs} a la vez."
declare -A pids=()
failed=()
wait_one() {
  local finished="" status=0
  wait -n -p finished "${!pids[@]}" || status=$?
  [ -n "$finished" ] || { echo "fuzz.sh: se perdió un objetivo" >&2; exit 1; }
  local name=${pids[$finished]}
  unset "pids[$finished]"
  if ((status == 0)); then
    local stats
    stats=$(grep -E '^stat::(number_of_executed_units|new_units_added):' "$build/logs/$name.log" | awk '{printf "%s ", $2}')
    printf '  ok    %-18s ejecuciones, nuevas entradas: %s\n' "$name" "$stats"
  else
    printf '  FALLO %-18s (salida %d; ver %s)\n' "$name" "$status" "$build/logs/$name.log"
    failed+=("$name")
  fi
}
for name in "${targets[@]}"; do
  while ((${#pids[@]} >= jobs)); do wait_one; done
  run "$name" &
  pids[$!]=$name
done
while ((${#pids[@]} > 0)); do wait_one; done

if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    log=$build/logs/$name.log
    echo "==== $name: $log (entrada en $build/findings/$name/)"
    report=$(grep -E -A40 '==[0-9]+==ERROR|runtime error|invariante roto|ERROR: libFuzzer' "$log" | head -80 || true)
    if [ -n "$report" ]; then echo "$report"; else tail -20 "$log"; fi
  done
  echo "Fuzzing: fallaron ${#failed[@]} objetivos: ${failed[*]}" >&2
  exit 1
fi
echo "Fuzzing: todos los objetivos limpios."
