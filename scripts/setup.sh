#!/usr/bin/env bash
# Installs what the build needs (only what is missing), then configures and
# builds the project into the folder given (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config libmodbus-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev python3 valgrind
          file dpkg-dev binutils clang-format clang-tidy
          libmicrohttpd-dev libtomlplusplus-dev libmosquitto-dev libsystemd-dev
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

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build"
