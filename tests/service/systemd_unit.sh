#!/bin/sh
# The unit as installed must pass `systemd-analyze verify` and score 2.0 or
# lower in `systemd-analyze security --offline=yes`.
#   systemd_unit.sh UNIT QUENTARD
set -eu
unit=$1
quentard=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# An instance of the template, pointing at the program just built.
sed "s#/usr/bin/quentard#$quentard#g" "$unit" > "$dir/quentard@.service"
cp "$dir/quentard@.service" "$dir/quentard@garage.service"
cd "$dir"
# Its memory holds passwords: no core file.
grep -qx 'LimitCORE=0' "$unit" || { echo "no LimitCORE=0"; exit 1; }
out=$(systemd-analyze verify --man=no ./quentard@garage.service 2>&1) || { echo "$out"; exit 1; }
# verify prints warnings without failing; any line is a finding.
[ -z "$out" ] || { echo "verify: $out"; exit 1; }
score=$(systemd-analyze security --offline=yes ./quentard@garage.service 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
echo "exposure $score"
[ -n "$score" ] || exit 1
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'
