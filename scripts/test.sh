#!/usr/bin/env bash
# Builds and runs every test: once as built (with the Windows DLL under wine,
# the Debian packages, the service against a real broker, Prometheus server
# and browser), once under AddressSanitizer and UndefinedBehaviorSanitizer,
# once under valgrind memcheck, the fuzz targets for a minute each, and once
# more cross-built for arm64 and armhf under qemu-user-static, with their
# Debian packages and their outputs compared byte for byte. Fails
# on any compiler warning, formatting difference or clang-tidy finding, failing
# test, sanitizer finding, memory error or fuzz finding.
set -euo pipefail
cd "$(dirname "$0")/.."

# Most cases wait on the network or on the controller's fixed pauses, not on
# the processor, so run many side by side even on two cores.
jobs=$(( $(nproc) * 4 ))
[ "$jobs" -ge 16 ] || jobs=16

# Line tables are all the sanitizers' and valgrind's reports need; full
# debug information would take a third of the build's time.
bash scripts/setup.sh build -DQUENTAR_WERROR=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
bash scripts/lint.sh build
# The ARM trees (tests/cross/run.sh) build at the lowest priority beside the
# steps that mostly wait on the controller's pauses and the network, so that
# they take the processor only when nothing else wants it; their packages
# likewise once the native run has written the lists they are compared with.
bash scripts/cross.sh --install arm64 armhf
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) nice -n 19 bash tests/cross/run.sh build arm64 armhf \
  > build-cross.log 2>&1 &
cross=$!
bash windows/build.sh --packages
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300) | tee build/ctest.log
passed=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' build/ctest.log)
cross_status=0
wait "$cross" || cross_status=$?
cat build-cross.log
if [ "$cross_status" -ne 0 ]; then
  echo "cross build status $cross_status" >&2
  exit 1
fi
nice -n 19 bash tests/cross/run.sh packages arm64 armhf > build-cross-packages.log 2>&1 &
cross=$!

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/setup.sh build-asan -DQUENTAR_SANITIZE=ON -DQUENTAR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DQUENTAR_WERROR=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
(cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 300 -LE no-sanitize)

# The fuzz runs (clang, libFuzzer) beside the valgrind run.
bash fuzz/run.sh --time 60 --build build-fuzz > build-fuzz.log 2>&1 &
fuzz=$!
valgrind_status=0
bash scripts/valgrind.sh build || valgrind_status=$?
fuzz_status=0
wait "$fuzz" || fuzz_status=$?
cat build-fuzz.log
# An && list does not stop a script under set -e: test each status itself.
if [ "$valgrind_status" -ne 0 ] || [ "$fuzz_status" -ne 0 ]; then
  echo "valgrind status $valgrind_status, fuzz status $fuzz_status" >&2
  exit 1
fi

cross_status=0
wait "$cross" || cross_status=$?
cat build-cross-packages.log
if [ "$cross_status" -ne 0 ]; then
  echo "cross packages status $cross_status" >&2
  exit 1
fi
bash tests/cross/run.sh test arm64 armhf

echo "tests: ${passed:-0} passed, 0 failed"
