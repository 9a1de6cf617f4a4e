#!/usr/bin/env bash
# The ARM targets of scripts/test.sh, cross-built from this machine and
# tested under qemu-user-static (cmake/toolchain/).
#   tests/cross/run.sh build ARCH...     configure and build build-ARCH
#   tests/cross/run.sh packages ARCH...  cross-build, lint and compare the Debian packages
#   tests/cross/run.sh test ARCH...      the emulated suite (no sanitizers, no valgrind)
# arm64 runs the whole suite; armhf, to keep the test command within its
# time, the library's and the field model's suites (label library) and the
# byte-for-byte output comparison (label outputs), and builds only those.
# The byte-for-byte output comparison and the package comparison need the
# native tree's run first (build/outputs, build/package-contents).
set -euo pipefail
cd "$(dirname "$0")/../.."
step=${1:?usage: run.sh build|packages|test ARCH...}
shift
jobs=$(( $(nproc) * 4 ))
[ "$jobs" -ge 16 ] || jobs=16

# Only the build machine can run these: the Windows DLL under wine (an
# x86-64 Windows program), the build machine's Python loading the target's
# library, the consumer check, which builds a host against the installed
# tree and runs it, and the unit and the install script under systemd as
# PID 1 in a container, where no emulator is at hand; the main job's check
# runs only the build machine's apt and cmake. The Debian packages run as
# their own step.
native_only='^(packaging\.(python_host|consumer)|service\.unit_under_systemd|scripts\.(quiet_install|main_job))$'
# What times the service against bounds it holds on a board but not under
# the emulator on two shared cores, where every process of the target runs
# several times slower: the MQTT suites (answers and states within seconds,
# with a broker and a peer beside), the page in the browser, and the history's
# compressed days of a few seconds (the kill loop, the restarts across the
# reset). They run in the native and sanitizer runs.
too_slow_emulated='^Recorded\.(KilledMidWrite|RestartedMidDay)'

for arch in "$@"; do
  case $step in
    build)
      # No debug information: nothing reads it there, and it costs build time.
      targets=()
      [ "$arch" = arm64 ] || targets=(--target quentar-library-suite quentar quentar-sim quentard)
      bash scripts/cross.sh "$arch" "build-$arch" -DQUENTAR_WERROR=ON \
        -DQUENTAR_OUTPUTS="$PWD/build/outputs" -DQUENTAR_PACKAGE_CONTENTS="$PWD/build/package-contents" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
        -- "${targets[@]}"
      ;;
    packages)
      (cd "build-$arch" && ctest --output-on-failure --timeout 1200 -L debian)
      ;;
    test)
      selection=(-LE 'windows|debian|mqtt|browser' -E "$native_only|$too_slow_emulated")
      [ "$arch" = arm64 ] || selection=(-L 'library|outputs' -LE slow)
      (cd "build-$arch" && ctest -j "$jobs" --output-on-failure --timeout 300 "${selection[@]}") \
        | tee "build-$arch/ctest.log"
      ;;
    *)
      echo "run.sh: no step $step" >&2
      exit 2
      ;;
  esac
done
