#!/usr/bin/env bash
# Fails on a formatting difference (clang-format 14, .clang-format) or a
# clang-tidy finding (.clang-tidy) in the project's C and C++ files.
#   scripts/lint.sh [--tidy-without FOLDER] [BUILD_DIR] [FOLDER...]
# BUILD_DIR holds compile_commands.json (default: build); FOLDERs limit both
# checks to those top-level folders (default: all of them). --tidy-without
# leaves a folder out of clang-tidy only (the test command leaves out the
# tests, half of clang-tidy's time; they are still formatted and built with
# every warning as an error).
set -euo pipefail
cd "$(dirname "$0")/.."
tidy_without=
if [ "${1:-}" = --tidy-without ]; then
  tidy_without=$2
  shift 2
fi
build=${1:-build}
shift || true
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(include src sim tools model service tests bench fuzz examples windows)

mapfile -t files < <(git ls-files -co --exclude-standard -- "${folders[@]/%//}" | grep -E '\.(c|cpp|h)$' || true)
status=0
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
        echo "lint: $f differs from .clang-format (clang-format -i $f)"
        status=1
    fi
done

if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: no $build/compile_commands.json; configure the build first" >&2
    exit 2
fi
tidy_folders=()
for f in "${folders[@]}"; do
  [ "$f" = "$tidy_without" ] || tidy_folders+=("$f")
done
regex="^$(pwd)/($(IFS='|'; echo "${tidy_folders[*]}"))/"
if ! run-clang-tidy -p "$build" -j "$(nproc)" -quiet "$regex" >"$build/clang-tidy.log" 2>&1; then
    grep -E '(warning|error): ' "$build/clang-tidy.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u
    echo "lint: clang-tidy findings (full output in $build/clang-tidy.log)"
    status=1
fi
[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
