#!/usr/bin/env bash
# Cross build for a Debian ARM target from this (x86-64) machine, with the
# tests run under qemu-user-static: installs what is missing (the target's
# architecture for dpkg, its cross compilers, the emulator, and the
# multiarch development packages of the Debian package's build
# dependencies and of the tests), then configures and builds.
#   bash scripts/cross.sh ARCH [BUILD_DIR [CMAKE_ARGS...] [-- BUILD_ARGS...]]
#   bash scripts/cross.sh --install ARCH...    only the packages
# ARCH: arm64 or armhf (cmake/toolchain/ARCH.cmake); BUILD_DIR defaults
# to build-ARCH.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the target's tests need beyond the package's build dependencies
# (debian/control, installed with apt-get build-dep -a ARCH).
test_packages=(libgtest-dev libgmock-dev)

install_packages() {
  local arch p missing=() foreign added=0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for arch in "$@"; do
    [ -f "cmake/toolchain/$arch.cmake" ] || { echo "cross.sh: no target $arch" >&2; exit 2; }
    if [[ "$foreign" != *" $arch "* ]]; then
      "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
      added=1
    fi
  done
  [ "$added" -eq 0 ] || "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  for arch in "$@"; do
    missing=()
    for p in qemu-user-static "crossbuild-essential-$arch" "${test_packages[@]/%/:$arch}"; do
      [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ] && dpkg-checkbuilddeps -a "$arch" -P cross >/dev/null 2>&1; then
      continue
    fi
    echo "Installing for $arch: ${missing[*]} and the build dependencies"
    [ "$added" -eq 1 ] || "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
    added=1
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install \
      -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 build-dep \
      -y -qq --no-install-recommends -a "$arch" -P cross ./ >/dev/null
  done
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
configure=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  configure+=("$1")
  shift
done
[ $# -eq 0 ] || shift  # what follows -- goes to cmake --build (e.g. --target)
install_packages "$arch"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain/$arch.cmake" \
  -DQUENTAR_BENCH=OFF -DQUENTAR_FUZZ_TARGETS=OFF "${configure[@]}" >/dev/null
cmake --build "$build" "$@"
