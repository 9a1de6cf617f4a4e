# Cross build for 32-bit ARM with hardware floating point (Debian armhf,
# ARMv7: Raspberry Pi 2 and later with a 32-bit system, BeagleBone, many
# others); tests run under qemu-arm-static. Packages:
# crossbuild-essential-armhf, qemu-user-static, libmodbus-dev:armhf and the
# others of scripts/cross.sh.
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUENTAR_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUENTAR_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
