#!/usr/bin/env bash
# Installs Debian packages the project needs, only those missing.
#
#   scripts/install.sh build        what building and running the programs needs
#   scripts/install.sh tests        that, and what the tests, benchmarks and fuzz
#                                   targets need
#   scripts/install.sh --quietly PACKAGE...
#                                   the packages given
#   scripts/install.sh --list build|tests
#                                   print the list, one package a line
#
# The test stack (and --quietly) is installed with --no-install-recommends and
# leaves no service running or enabled that was not before: servers such as
# mosquitto or prometheus start and enable themselves when installed, while
# the tests start their own instances on loopback. A policy-rc.d keeps the
# install scripts from starting them; what they enabled (or started anyway)
# is disabled and stopped, and the script fails if any is left.
set -euo pipefail

build_packages=(build-essential cmake ninja-build pkg-config libmodbus-dev libcli11-dev
                nlohmann-json3-dev libmicrohttpd-dev libtomlplusplus-dev libmosquitto-dev
                libcurl4-openssl-dev libsqlite3-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3 valgrind
               file dpkg-dev binutils clang-format clang-tidy
               mosquitto mosquitto-clients prometheus wrk chromium openssl curl
               python3-paho-mqtt python3-jsonschema debhelper lintian help2man fakeroot man-db systemd
               systemd-container debootstrap influxdb)

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_install() {
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    "$@" >/dev/null
}

# Units enabled on this system, and services running under systemd (when it
# is the init system).
enabled_units() {
  systemctl --root=/ list-unit-files --state=enabled --no-legend 2>/dev/null | awk '{print $1}' | sort
}
running_services() {
  [ -d /run/systemd/system ] || return 0
  systemctl list-units --type=service --state=active --no-legend --plain 2>/dev/null |
    awk '{print $1}' | sort
}

install_quietly() {
  [ $# -gt 0 ] || return 0
  local enabled_before running_before policy=/usr/sbin/policy-rc.d own_policy=0
  enabled_before=$(enabled_units)
  running_before=$(running_services)
  if [ ! -e "$policy" ]; then
    # 101: "action forbidden by policy"; invoke-rc.d and deb-systemd-invoke
    # then start nothing.
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    own_policy=1
    trap '"${as_root[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  echo "Installing (no recommends, no services): $*"
  apt_install --no-install-recommends "$@"
  if [ "$own_policy" -eq 1 ]; then
    "${as_root[@]}" rm -f "$policy"
    trap - EXIT
  fi
  local unit
  for unit in $(comm -13 <(echo "$enabled_before") <(enabled_units)); do
    "${as_root[@]}" systemctl --root=/ --quiet disable "$unit" 2>/dev/null || true
  done
  for unit in $(comm -13 <(echo "$running_before") <(running_services)); do
    "${as_root[@]}" systemctl stop "$unit" || true
  done
  local left
  left=$(comm -13 <(echo "$enabled_before") <(enabled_units))
  left+=$(comm -13 <(echo "$running_before") <(running_services))
  if [ -n "$left" ]; then
    echo "scripts/install.sh: left enabled or running after the install:" $left >&2
    return 1
  fi
}

case "${1:-build}" in
  build)
    mapfile -t missing < <(missing_of "${build_packages[@]}")
    if [ ${#missing[@]} -gt 0 ]; then
      echo "Installing: ${missing[*]}"
      apt_install "${missing[@]}"
    fi
    ;;
  tests)
    mapfile -t missing < <(missing_of "${build_packages[@]}")
    mapfile -t missing_tests < <(missing_of "${test_packages[@]}")
    install_quietly "${missing[@]}" "${missing_tests[@]}"
    ;;
  --list)
    if [ "${2:-}" = build ]; then printf '%s\n' "${build_packages[@]}"
    else printf '%s\n' "${build_packages[@]}" "${test_packages[@]}"; fi
    ;;
  --quietly)
    shift
    mapfile -t missing < <(missing_of "$@")
    install_quietly "${missing[@]}"
    ;;
  *)
    echo "usage: scripts/install.sh build | tests | --quietly PACKAGE..." >&2
    exit 2
    ;;
esac
