#!/usr/bin/env bash
# Runs the benchmarks and prints the ratio table.
#   bench/run.sh [--quick] [--bin-dir DIR] [--cpus LIST | --no-pin] [round_trip_bench options]
# --quick   a few short batches only: CI checks that everything still runs,
#           in a few seconds; its timings mean nothing.
# --bin-dir where round_trip_bench and pure_bench are (default: build/bench).
# --cpus    processors for the round trips (default in a full run: the last
#           one the process may use); --no-pin leaves the scheduler free.
# A full run then runs, where they are built, tool_bench and
# service_sweep_bench pinned to one processor (the first of --cpus, else the
# last one the process may use; not pinned with --no-pin) and
# web_events_bench unpinned, each at its own full length.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin_dir="$here/../build/bench"
quick=0
cpus=auto
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --bin-dir) bin_dir=$2; shift ;;
    --bin-dir=*) bin_dir=${1#--bin-dir=} ;;
    --cpus) cpus=$2; shift ;;
    --cpus=*) cpus=${1#--cpus=} ;;
    --no-pin) cpus= ;;
    *) extra+=("$1") ;;
  esac
  shift
done
for b in pure_bench round_trip_bench; do
  [ -x "$bin_dir/$b" ] || { echo "run.sh: $bin_dir/$b is not built" >&2; exit 1; }
done

model=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo 2>/dev/null | head -1)
echo "machine: ${model:-unknown processor}, $(nproc) processors, $(uname -sr)"
if [ "$quick" -eq 1 ]; then
  "$bin_dir/pure_bench" --benchmark_min_time=0.002
  "$bin_dir/round_trip_bench" --quick ${extra[@]+"${extra[@]}"}
else
  "$bin_dir/pure_bench" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
  pin=()
  [ -z "$cpus" ] || pin=("--cpus=$cpus")
  "$bin_dir/round_trip_bench" ${pin[@]+"${pin[@]}"} ${extra[@]+"${extra[@]}"}

  # The benchmarks of the tool and the service, where they are built.
  one=()
  if [ -n "$cpus" ]; then
    cpu=$cpus
    [ "$cpu" != auto ] || cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
    [ "$cpus" != auto ] || cpu=${cpu##*[,-]}
    cpu=${cpu%%[,-]*}
    one=(taskset -c "$cpu")
  fi
  for b in tool_bench service_sweep_bench web_events_bench; do
    if [ ! -x "$bin_dir/$b" ]; then
      echo "run.sh: $b is not built, left out"
      continue
    fi
    echo
    echo "== $b"
    case "$b" in
      web_events_bench) "$bin_dir/$b" ;;
      *) ${one[@]+"${one[@]}"} "$bin_dir/$b" ;;
    esac
  done
fi
