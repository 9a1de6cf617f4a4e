#!/usr/bin/env bash
# The Windows DLL's test: builds it (windows/build.sh, incremental), runs the
# Windows test host and the import-library check under wine64 against the
# simulator on loopback, and reads the DLL's export and import tables.
#
#   tests/windows/run.sh SOURCE_DIR WINDOWS_BUILD_DIR QUENTAR_SIM
#
# Exit 0 when every check passed, 77 when the toolchain or wine is missing,
# 1 otherwise. Ends with the line "N passed, M failed".
set -uo pipefail

src=$1
build=$2
sim=$3
skip=77

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }

sim_pid=
wineserver=
tmp=$(mktemp -d)
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  # The prefix's wineserver ends a few seconds after its last program.
  [ -z "$wineserver" ] || timeout 30 "$wineserver" -w 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# 1. Build (libmodbus for Windows only the first time).
mkdir -p "$build"
bash "$src/windows/build.sh" --no-install "$build" >"$tmp/build.log" 2>&1
rc=$?
if [ "$rc" -eq "$skip" ]; then
  cat "$tmp/build.log"
  echo "windows: skipped, the MinGW-w64 toolchain or wine64 is missing"
  exit "$skip"
fi
if [ "$rc" -ne 0 ]; then
  tail -n 60 "$tmp/build.log"
  echo "windows: build failed"
  echo "0 passed, 1 failed"
  exit 1
fi

wine64=$(command -v wine64 2>/dev/null || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver 2>/dev/null || echo /usr/lib/wine/wineserver)
export HOME="${HOME:-$build}"
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer

# 2. The export table: exactly the 17 names, undecorated.
objdump=x86_64-w64-mingw32-objdump
expected_exports="ConnectToQuentar
DisconnectQuentar
ForceEpromUpdateWrite
GetFormatedQuentarFldVal
GetIsQFieldWrite
GetLastQFieldName
GetLastQFieldNumber
GetLastQFieldSufx
GetLastQModbus
GetLastQProgramError
GetLastQrawDat
GetQFieldByBlock
GetQFieldModbusReg
SetWriteLockPassword
TestQuentarDll
writeQ16StringRegister
writeQLrFlag4354"
"$objdump" -p "$build/quentardll.dll" >"$tmp/dll.txt"
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$tmp/dll.txt" |
          sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+([^[:space:]]+)$/\1/p' | LC_ALL=C sort)
if [ "$exports" = "$(printf '%s\n' "$expected_exports" | LC_ALL=C sort)" ]; then
  ok "export table holds exactly the 17 names"
else
  fail "export table: $(echo "$exports" | tr '\n' ' ')"
fi
if grep -Eq '^Name[[:space:]].*[[:space:]]quentardll\.dll$' "$tmp/dll.txt"; then
  ok "export directory names quentardll.dll"
else
  fail "export directory name: $(grep -E '^Name[[:space:]]' "$tmp/dll.txt")"
fi
# One file for a host: beside Windows' own DLLs it needs nothing.
imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' "$tmp/dll.txt" | tr 'a-z' 'A-Z' | LC_ALL=C sort | tr '\n' ' ')
if [ "$imports" = "KERNEL32.DLL MSVCRT.DLL WS2_32.DLL " ]; then
  ok "imports only KERNEL32.dll, msvcrt.dll, WS2_32.dll"
else
  fail "imports: $imports"
fi
implib_symbols=$(x86_64-w64-mingw32-nm "$build/libquentardll.dll.a" 2>/dev/null)
if grep -q ' I __imp_TestQuentarDll$' <<<"$implib_symbols"; then
  ok "import library libquentardll.dll.a"
else
  fail "import library libquentardll.dll.a missing or without TestQuentarDll"
fi

# 3. A wine prefix of its own, made once (the first start takes a while).
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 "$wine64" wineboot --init >"$tmp/wineboot.log" 2>&1
  timeout 60 "$wineserver" -w
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    tail -n 20 "$tmp/wineboot.log"
    fail "wineboot could not make a prefix in $WINEPREFIX"
    echo "$passed passed, $failed failed"
    exit 1
  fi
fi

# Runs a program from the build folder, bounded; its output without the
# Windows line ends.
run_wine() {
  local out=$1
  shift
  (cd "$build" && timeout 300 "$wine64" "$@") >"$out.crlf" 2>"$out.err"
  local rc=$?
  tr -d '\r' <"$out.crlf" >"$out"
  return "$rc"
}

if run_wine "$tmp/implib.out" ./quentar-implib.exe; then
  ok "program linked through the import library runs"
else
  fail "program linked through the import library: $(cat "$tmp/implib.out" "$tmp/implib.out.err")"
fi

# 4. The simulator on loopback: strict bands and a write lock.
password=20250611
printf '%s\n' "$password" >"$tmp/password"
mkfifo "$tmp/sim.out"
"$sim" --port 0 --duration 240 --strict-bands --password-file "$tmp/password" >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
exec 3<"$tmp/sim.out"
port=
if read -r -t 20 line <&3 && [[ $line =~ ^port\ ([0-9]+)$ ]]; then
  port=${BASH_REMATCH[1]}
fi
if [ -z "$port" ]; then
  cat "$tmp/sim.err"
  fail "quentar-sim did not report its port"
  echo "$passed passed, $failed failed"
  exit 1
fi

# 5. The Windows host: loads the DLL by name and runs its checks.
run_wine "$tmp/host.out" ./quentar-wintest.exe "$port" "$password"
rc=$?
grep -v '^ok ' "$tmp/host.out" | grep -v -E '^[0-9]+ passed, [0-9]+ failed$'
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$tmp/host.out" | tail -n 1)
if [ -s "$tmp/host.out.err" ]; then
  echo "(stderr of the host under wine:)"
  cat "$tmp/host.out.err"
fi
if [ "$rc" -eq 0 ] && [[ $summary =~ ^([0-9]+)\ passed,\ 0\ failed$ ]]; then
  ok "Windows host under wine: $summary"
else
  fail "Windows host under wine (exit $rc): ${summary:-no summary}"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
