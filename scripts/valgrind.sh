#!/usr/bin/env bash
# Runs the test suite of a build under valgrind memcheck: every test fails
# on any memory error or definitely lost block.
#
#   scripts/valgrind.sh BUILD_DIR [-j N] [extra ctest selection arguments...]
#
# Left out: the packaging checks and the benchmark smoke run (Python and
# child processes), the long resource runs (label no-sanitize: they measure
# the process's resident memory, which valgrind's own bookkeeping grows),
# the allocation-counting tests, whose allocator valgrind replaces with
# its own, and the MQTT suites (label mqtt), which time a child quentard
# and a broker against the in-process simulator that memcheck slows down
# many times over, and the HTTP crowds (label attack), which bound the
# latency of the test's own client, the page in the browser (label
# browser), whose harness memcheck slows while Chromium and the shards
# beside it share the cores (a page did not load in 10 s on two), and the
# two history cases that count
# compressed days (the kill loop and the restarts across the reset), whose
# seconds-long days on the in-process simulator's clock memcheck stretches
# past what the service sleeps through; they run under ASan and UBSan
# instead (the full and read-only disks, the damaged file and the gathered
# sweeps do not count days and run here). Most tests wait
# on the network or on the controller's fixed pauses, so many run side by
# side even on two cores.
set -euo pipefail
if [ $# -lt 1 ] || [ ! -f "$1/CTestTestfile.cmake" ]; then
  echo "usage: $0 BUILD_DIR [-j N] [ctest arguments...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
jobs=$(( $(nproc) * 4 ))
[ "$jobs" -ge 8 ] || jobs=8
if [ "${1:-}" = "-j" ]; then
  jobs=$2
  shift 2
fi

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
options=(
  --tool=memcheck
  --error-exitcode=99
  --leak-check=full
  --show-leak-kinds=definite
  --errors-for-leak-kinds=definite
  --track-origins=no
  --num-callers=30
)
# No suppressions: libc, libmodbus and GoogleTest report nothing here. Add a
# --suppressions file only for noise that is understood and outside the
# project.

cd "$build"
# Several cases to a valgrind process (scripts/valgrind_shards.py): its start
# costs nearly a second of processor time, once per case under ctest.
python3 "$here/valgrind_shards.py" "$build" "$jobs" "$(command -v valgrind)" "${options[@]}" -- \
  -LE 'packaging|bench|no-sanitize|mqtt|attack|browser' -E '^CountingAllocator|^Recorded\.(KilledMidWrite|RestartedMidDay)' "$@"
