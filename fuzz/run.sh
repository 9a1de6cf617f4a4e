#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time on a copy of
# its seed corpus. Fails when a target finds anything.
#
#   fuzz/run.sh [--time SECONDS] [--build DIR] [--jobs N]
#
# Defaults: 60 s per target, build folder build-fuzz in the project, and
# both targets side by side. Each target's log ends up in DIR/fuzz-logs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/.." && pwd)

seconds=60
build="$project/build-fuzz"
parallel=2
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --jobs) parallel=$2; shift 2 ;;
    *) echo "usage: $0 [--time SECONDS] [--build DIR] [--jobs N]" >&2; exit 2 ;;
  esac
done

# Coverage instrumentation and the sanitizers for every object, the
# library's included; libFuzzer's main only in the targets.
CC=clang CXX=clang++ cmake -S "$project" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTAR_FUZZ=ON -DQUENTAR_SANITIZE=ON \
  -DQUENTAR_TESTS=OFF -DQUENTAR_BENCH=OFF -DQUENTAR_PROGRAMS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target render_fuzz sequence_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs="$build/fuzz-logs"
rm -rf "$logs" && mkdir -p "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
  local name=$1 extra=()
  mkdir -p "$work/$name"
  cp "$here/corpus/$name"/* "$work/$name/"
  # The simulator's thread allocates while an input runs, which would make
  # libFuzzer run the leak checker after nearly every input (five times
  # slower); leaks are still looked for when the run ends, and valgrind
  # checks the test suite for them.
  [ "$name" = sequence ] && extra=(-detect_leaks=0)
  # Findings (crash-*, leak-*, timeout-*) are written to the log folder.
  # No input waits out a timeout of the library, so 10 s is a hang.
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$logs/$name-" "${extra[@]}" "$work/$name" \
    >"$logs/$name.log" 2>&1
}

status=0
pids=()
names=()
for name in render sequence; do
  if [ "$parallel" -gt 1 ]; then
    run_target "$name" & pids+=($!); names+=("$name")
  else
    run_target "$name" || { echo "$name: FINDING, see $logs"; status=1; }
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "${names[$i]}: FINDING, see $logs"; status=1; }
done

for name in render sequence; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -oE 'cov: [0-9]+' "$logs/$name.log" | tail -1 | grep -oE '[0-9]+' || echo 0)
  corpus=$(ls "$work/$name" | wc -l)
  echo "$name: $runs inputs in ${seconds} s, coverage $cov edges, corpus $corpus inputs"
done
ls "$logs" | grep -E -- '-(crash|leak|timeout|oom)-' && status=1
exit $status
