#!/usr/bin/env bash
# Instructions a field read costs beyond its floor (the bare libmodbus read
# of the same registers plus one snprintf of the same text), counted by
# callgrind in field_instructions against a quentar-sim process.
#   bench/field_instructions.sh [--build DIR] [--calls N] [--quick]
# --quick: a few calls per batch, no targets checked (what ctest runs).
# Prints, per case, the instructions per call of each side and the
# difference; ends with status 1 when a case is over its limit (fields
# +300, block items +450).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
calls=200
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --build=*) build=${1#--build=} ;;
    --calls) calls=$2; shift ;;
    --calls=*) calls=${1#--calls=} ;;
    --quick) quick=1; calls=5 ;;
    *) echo "field_instructions.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
program="$build/bench/field_instructions"
sim="$build/sim/quentar-sim"
for f in "$program" "$sim"; do
  [ -x "$f" ] || { echo "field_instructions.sh: $f is not built" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "field_instructions.sh: valgrind is missing" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --port 0 --duration 300 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/sim.out")
  [ -z "$port" ] || break
  sleep 0.05
done
[ -n "$port" ] || { echo "field_instructions.sh: the simulator gave no port" >&2; exit 1; }

valgrind --tool=callgrind --dump-instr=no \
  --callgrind-out-file="$work/out.%p" -q "$program" 127.0.0.1 "$port" "$calls"

# Each dump file names its batch in its trigger line and holds its total.
for f in $(ls -v "$work"/out.*); do
  trigger=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  [ -n "$trigger" ] || continue
  total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$f")
  printf '%s\t%s\n' "$trigger" "$total"
done | awk -F'\t' -v quick="$quick" '
  {
    split($1, w, " "); side = w[1]; n = w[2]
    name = $1; sub(/^[a-z]+ [0-9]+ /, "", name)
    if (!(name in seen)) { seen[name] = 1; order[++cases] = name }
    sum[side, name] += $2; calls[side, name] += n
  }
  END {
    printf "%-32s %12s %12s %8s %6s\n", "case", "library/call", "floor/call", "beyond", "limit"
    bad = 0
    for (i = 1; i <= cases; ++i) {
      name = order[i]
      lib = sum["library", name] / calls["library", name]
      flo = sum["floor", name] / calls["floor", name]
      limit = name ~ /^block/ ? 450 : 300
      over = lib - flo > limit
      if (over && !quick) bad = 1
      printf "%-32s %12.1f %12.1f %+8.1f %6d%s\n", name, lib, flo, lib - flo, limit,
             over ? "  over" : ""
    }
    exit bad
  }'
