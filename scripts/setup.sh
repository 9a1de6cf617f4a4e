#!/usr/bin/env bash
# Installs what the build needs (only what is missing), then configures and
# builds the project into the folder given (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config libmodbus-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev python3 valgrind
          file dpkg-dev binutils clang-format clang-tidy
          libmicrohttpd-dev libtomlplusplus-dev libmosquitto-dev libsystemd-dev libcurl4-openssl-dev libsqlite3-dev
          mosquitto mosquitto-clients prometheus wrk chromium openssl curl
          python3-paho-mqtt python3-jsonschema debhelper lintian help2man fakeroot man-db systemd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The InfluxDB server the [influx] tests start on loopback, without the
# recommended extras. Its package starts and enables the system's server;
# the tests run their own, so a server that this step installed is kept
# from starting (policy-rc.d while installing) and left disabled.
if ! dpkg-query -W -f='${Status}' influxdb 2>/dev/null | grep -q "install ok installed"; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=true
  fi
  echo "Installing: influxdb"
  "${sudo_cmd[@]}" apt-get update -qq
  install_status=0
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    influxdb >/dev/null || install_status=$?
  [ "$own_policy" = false ] || "${sudo_cmd[@]}" rm -f "$policy"
  [ "$install_status" -eq 0 ] || exit "$install_status"
  "${sudo_cmd[@]}" systemctl disable influxdb >/dev/null 2>&1 || true
  if command -v systemctl >/dev/null && systemctl is-active --quiet influxdb 2>/dev/null; then
    "${sudo_cmd[@]}" systemctl stop influxdb || true
  fi
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build"
