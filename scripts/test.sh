#!/usr/bin/env bash
# Builds and runs every test: once as built (with the Windows DLL under wine,
# the Debian packages, the service against a real broker, Prometheus server
# and browser), once under AddressSanitizer and UndefinedBehaviorSanitizer,
# once under valgrind memcheck, the fuzz targets for a minute each, and once
# more cross-built for arm64 and armhf under qemu-user-static, with their
# outputs compared byte for byte. Fails on any compiler warning, formatting
# difference or clang-tidy finding, failing test, sanitizer finding, memory
# error or fuzz finding.
#
#   scripts/test.sh [--cross-packages]
#
# --cross-packages also cross-builds the Debian packages for arm64 and armhf
# and checks them (lintian, symbols, the same files as on x86-64): two more
# builds of the programs, some 7 minutes on 2 cores, so not in every run.
set -euo pipefail
cd "$(dirname "$0")/.."
cross_packages=0
case "${1:-}" in
  "") ;;
  --cross-packages) cross_packages=1 ;;
  *) echo "usage: scripts/test.sh [--cross-packages]" >&2; exit 2 ;;
esac

# Most cases wait on the network or on the controller's fixed pauses, not on
# the processor, so run many side by side even on two cores. Nothing is
# built beside a test run: a build's writes slow every fsync of the tests'
# files (the history's, the brokers') many times over, and with them the
# timed cases.
jobs=$(( $(nproc) * 4 ))
[ "$jobs" -ge 16 ] || jobs=16

# Line tables are all the sanitizers' and valgrind's reports need; full
# debug information would take a third of the build's time.
bash scripts/setup.sh build -DQUENTAR_WERROR=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# clang-tidy at the lowest priority beside everything that follows, taking
# the processor only while the test runs wait on pauses and the network; it
# reads the tree and writes only its log, so it slows no test's files.
nice -n 19 bash scripts/lint.sh --tidy-without tests build > build/lint.log 2>&1 &
lint=$!
bash windows/build.sh --packages
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300) | tee build/ctest.log
passed=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' build/ctest.log)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/setup.sh build-asan -DQUENTAR_SANITIZE=ON -DQUENTAR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DQUENTAR_WERROR=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
(cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 300 -LE no-sanitize)

bash scripts/valgrind.sh build
bash fuzz/run.sh --time 60 --build build-fuzz

# The ARM trees (tests/cross/run.sh); their output comparison and package
# check compare with what the native run wrote into build/.
bash scripts/cross.sh --install arm64 armhf
bash tests/cross/run.sh build arm64 armhf
bash tests/cross/run.sh test arm64 armhf
[ "$cross_packages" -eq 0 ] || bash tests/cross/run.sh packages arm64 armhf

lint_status=0
wait "$lint" || lint_status=$?
cat build/lint.log
[ "$lint_status" -eq 0 ] || { echo "lint status $lint_status" >&2; exit 1; }

echo "tests: ${passed:-0} passed, 0 failed"
