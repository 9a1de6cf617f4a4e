#!/usr/bin/env bash
# Cross build for a Debian ARM target from this (x86-64) machine, with the
# tests run under qemu-user-static: installs what is missing (the target's
# architecture for dpkg, its cross compilers, its multiarch development
# packages, the emulator), then configures and builds.
#   bash scripts/cross.sh ARCH [BUILD_DIR [CMAKE_ARGS...]]
#   bash scripts/cross.sh --install ARCH...    only the packages
# ARCH: arm64 or armhf (cmake/toolchain/ARCH.cmake); BUILD_DIR defaults
# to build-ARCH.
set -euo pipefail
cd "$(dirname "$0")/.."

# The target's side of scripts/setup.sh's list, and what a cross package
# build (dpkg-buildpackage -a ARCH) needs beyond it.
target_packages=(libmodbus-dev libgtest-dev libgmock-dev libmicrohttpd-dev libtomlplusplus-dev
                 libmosquitto-dev libsystemd-dev pkgconf)

install_packages() {
  local wanted=(qemu-user-static) arch p
  for arch in "$@"; do
    [ -f "cmake/toolchain/$arch.cmake" ] || { echo "cross.sh: no target $arch" >&2; exit 2; }
    wanted+=("crossbuild-essential-$arch")
    for p in "${target_packages[@]}"; do wanted+=("$p:$arch"); done
  done
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  local added=0 foreign
  foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for arch in "$@"; do
    if [[ "$foreign" != *" $arch "* ]]; then
      "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
      added=1
    fi
  done
  local missing=()
  for p in "${wanted[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ] || [ "$added" -eq 1 ]; then
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install \
      -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

if [ "${1:-}" = "--install" ]; then
  shift
  install_packages "$@"
  exit 0
fi
arch=${1:?usage: cross.sh ARCH [BUILD_DIR [CMAKE_ARGS...]]}
shift
build=${1:-build-$arch}
shift || true
install_packages "$arch"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain/$arch.cmake" \
  -DQUENTAR_BENCH=OFF -DQUENTAR_FUZZ_TARGETS=OFF "$@" >/dev/null
cmake --build "$build"
