#!/usr/bin/env bash
# Builds and runs every test: once as built, once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Fails on any failing test or sanitizer finding.
set -euo pipefail
cd "$(dirname "$0")/.."

# Most cases wait on the network or on the controller's fixed pauses, not on
# the processor, so run many side by side even on two cores.
jobs=$(( $(nproc) * 4 ))
[ "$jobs" -ge 16 ] || jobs=16

bash scripts/setup.sh build
# The Windows DLL is built and run under wine as one of the tests.
bash windows/build.sh --packages
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/setup.sh build-asan -DQUENTAR_SANITIZE=ON -DQUENTAR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 300 -LE no-sanitize)
