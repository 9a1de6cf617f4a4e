#!/usr/bin/env bash
# Installs what the build needs (only what is missing), then configures and
# builds the project into the folder given (default: build).
#
#   scripts/setup.sh [BUILD [CMAKE-ARGS...]]             everything: the programs,
#       tests, benchmarks and fuzz targets, with the test stack installed
#       (scripts/install.sh tests: no recommends, no services left running)
#   scripts/setup.sh --programs [BUILD [CMAKE-ARGS...]]  only the programs and
#       only what building and running them needs (the main job)
# --configure-only after either stops after cmake's configure step.
# What is built is set each time, since both may share one build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

what=tests
parts=(-DQUENTAR_PROGRAMS=ON -DQUENTAR_TESTS=ON -DQUENTAR_BENCH=ON -DQUENTAR_FUZZ_TARGETS=ON)
if [ "${1:-}" = --programs ]; then
  shift
  what=build
  parts=(-DQUENTAR_PROGRAMS=ON -DQUENTAR_TESTS=OFF -DQUENTAR_BENCH=OFF -DQUENTAR_FUZZ_TARGETS=OFF)
fi
configure_only=0
if [ "${1:-}" = --configure-only ]; then
  shift
  configure_only=1
fi
bash scripts/install.sh "$what"

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "${parts[@]}" "$@" >/dev/null
[ "$configure_only" -eq 1 ] || cmake --build "$build"
