# Shared part of the cross toolchain files beside it: a Debian cross build
# with the cross compilers of crossbuild-essential-<arch> and the multiarch
# development packages of the target (libmodbus-dev:<arch>, ...), which put
# their headers in /usr/include and their libraries in /usr/lib/<triplet>.
# The including file sets QUENTAR_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and
# QUENTAR_CROSS_QEMU (the name of the qemu-user-static emulator).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUENTAR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUENTAR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUENTAR_CROSS_TRIPLET})
set(PKG_CONFIG_EXECUTABLE /usr/bin/${QUENTAR_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "")

# Libraries, headers and CMake packages of the target only (the multiarch
# folders under /); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (the tests, the test discovery, the manual pages) run
# under user-mode emulation. "-L /" makes the emulator load the target's
# dynamic loader and libraries from the multiarch libc6:<arch> under /, the
# one libmodbus5:<arch> and the others were built against; the cross
# compiler's own copy in /usr/<triplet> is of another version, and mixing
# the two hangs in the first thread's creation.
find_program(QUENTAR_CROSS_EMULATOR ${QUENTAR_CROSS_QEMU} PATHS /usr/bin NO_CACHE)
if(QUENTAR_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENTAR_CROSS_EMULATOR} -L /)
endif()
