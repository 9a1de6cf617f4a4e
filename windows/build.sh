#!/usr/bin/env bash
# Cross-builds quentardll.dll for 64-bit Windows with Debian's MinGW-w64.
#
#   windows/build.sh --packages         install what is missing (MinGW-w64, wine64,
#                                       the tools to build libmodbus from its Debian
#                                       source package, deb-src entries), then stop
#   windows/build.sh DIR                install what is missing, then build into DIR
#   windows/build.sh --no-install DIR   build into DIR; never calls apt-get and
#                                       exits 77 when something is missing
#
# DIR receives libmodbus for Windows (DIR/libmodbus-win, built once from
# `apt-get source libmodbus` of the version installed on this machine and then
# kept), and the DLL, its import library and the Windows test host:
# DIR/quentardll.dll, DIR/libquentardll.dll.a, DIR/quentar-wintest.exe.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skip=77

mode=all
case "${1:-}" in
  --packages) mode=packages; shift ;;
  --no-install) mode=no-install; shift ;;
esac
if [ "$mode" != packages ]; then
  [ $# -eq 1 ] || { echo "usage: $0 [--packages | [--no-install] DIR]" >&2; exit 2; }
  mkdir -p "$1"
  build=$(cd "$1" && pwd)
fi

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine64 autoconf automake libtool dpkg-dev cmake ninja-build libmodbus-dev)
tools=(x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump
       autoreconf automake libtoolize dpkg-source cmake ninja)

# With other architectures added (the ARM cross builds), dpkg-query lists a
# line for each architecture's copy: one installed copy is enough here.
installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -qx "install ok installed"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# True when apt has at least one deb-src entry.
have_deb_src() {
  grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

# Adds deb-src entries beside the machine's existing Debian sources (deb822
# files and one-line lists alike), in a file of its own.
add_deb_src() {
  local out=${1:-/etc/apt/sources.list.d/quentar-deb-src}
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    # Every stanza whose Types has "deb" and whose URIs are Debian's, copied
    # with Types: deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ && /(^|\n)URIs:[^\n]*debian/ {
           gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done >"$out.sources.tmp"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?([[:space:]]+[^[:space:]]*debian[^[:space:]]*[[:space:]].*)$/deb-src\1\2/p' "$f"
  done >"$out.list.tmp"
  local any=0
  if [ -s "$out.sources.tmp" ]; then mv "$out.sources.tmp" "$out.sources"; any=1; else rm -f "$out.sources.tmp"; fi
  if [ -s "$out.list.tmp" ]; then mv "$out.list.tmp" "$out.list"; any=1; else rm -f "$out.list.tmp"; fi
  [ "$any" -eq 1 ] || { echo "windows/build.sh: found no Debian sources to add deb-src entries for" >&2; exit 1; }
}

ensure_packages() {
  local missing=() p
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  local need_src=0
  have_deb_src || need_src=1
  if [ ${#missing[@]} -eq 0 ] && [ "$need_src" -eq 0 ]; then
    return
  fi
  if [ "$need_src" -eq 1 ]; then
    echo "windows/build.sh: adding deb-src entries for the Debian sources"
    as_root bash -c "$(declare -f add_deb_src); add_deb_src"
  fi
  as_root apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    echo "windows/build.sh: installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

check_tools() {
  local t
  for t in "${tools[@]}"; do
    command -v "$t" >/dev/null 2>&1 || {
      echo "windows/build.sh: $t is missing (run: bash windows/build.sh --packages)" >&2
      exit "$skip"
    }
  done
  [ -n "$(wine64_path)" ] || {
    echo "windows/build.sh: wine64 is missing (run: bash windows/build.sh --packages)" >&2
    exit "$skip"
  }
}

# Debian's wine64 package puts its loader in /usr/lib/wine; the `wine` package
# would add a wrapper on PATH.
wine64_path() {
  command -v wine64 2>/dev/null || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true
}

# libmodbus as a static MinGW library, from Debian's source package of the
# version installed here. Kept in $build/libmodbus-win once built.
build_libmodbus() {
  local prefix=$build/libmodbus-win
  if [ -f "$prefix/lib/libmodbus.a" ] && [ -f "$prefix/include/modbus/modbus.h" ]; then
    return
  fi
  if ! have_deb_src; then
    echo "windows/build.sh: apt has no deb-src entries (run: bash windows/build.sh --packages)" >&2
    exit "$skip"
  fi
  local version
  version=$(dpkg-query -W -f='${Version}' "libmodbus-dev:$(dpkg --print-architecture)")
  local src=$build/libmodbus-src
  rm -rf "$src" "$prefix"
  mkdir -p "$src"
  echo "windows/build.sh: building libmodbus $version for Windows (once)"
  (cd "$src" && apt-get source -qq "libmodbus=$version" >apt-source.log 2>&1) || {
    cat "$src/apt-source.log" >&2
    echo "windows/build.sh: apt-get source libmodbus=$version failed" >&2
    exit 1
  }
  local tree
  tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'libmodbus-*' | head -n 1)
  [ -n "$tree" ] || { echo "windows/build.sh: no libmodbus source tree in $src" >&2; exit 1; }
  (
    cd "$tree"
    ./autogen.sh >"$src/autogen.log" 2>&1
    ./configure --host=x86_64-w64-mingw32 --enable-static --disable-shared \
      --prefix="$prefix" --without-documentation --disable-tests \
      CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" >"$src/configure.log" 2>&1
    # Only the library, its headers and its pkg-config file.
    make -C src -j "$(nproc)" install >"$src/make.log" 2>&1
    make install-pkgconfigDATA >>"$src/make.log" 2>&1
  ) || {
    tail -n 40 "$src"/*.log >&2
    echo "windows/build.sh: building libmodbus for Windows failed (logs in $src)" >&2
    rm -rf "$prefix"
    exit 1
  }
}

build_dll() {
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64-x86_64.cmake" \
    -DQUENTAR_LIBMODBUS_WIN="$build/libmodbus-win" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    exit 1
  }
  cmake --build "$build"
  echo "windows/build.sh: $build/quentardll.dll, import library $build/libquentardll.dll.a"
}

case "$mode" in
  packages) ensure_packages; check_tools ;;
  all) ensure_packages; check_tools; build_libmodbus; build_dll ;;
  no-install) check_tools; build_libmodbus; build_dll ;;
esac
