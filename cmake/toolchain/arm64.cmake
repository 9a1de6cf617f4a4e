# Cross build for 64-bit ARM (Debian arm64: Raspberry Pi 3, 4 and 5 with a
# 64-bit system, and other ARMv8 boards); tests run under
# qemu-aarch64-static. Packages: crossbuild-essential-arm64,
# qemu-user-static, libmodbus-dev:arm64 and the others of scripts/cross.sh.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUENTAR_CROSS_TRIPLET aarch64-linux-gnu)
set(QUENTAR_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
