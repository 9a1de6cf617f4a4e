# A host program that starts quickly and stays small in memory: the C++
# runtime linked in (the loader maps and relocates a library fewer; only the
# parts in use come along), with STATIC_LIBM libm too (only for a program
# that takes plain functions from it: the static archive's variants chosen
# by processor need the loader's internals), unused code and data left out,
# relative relocations packed. Sanitizer builds keep the runtime shared,
# where their interceptors expect it.
# A linker that cannot pack them for the target (binutils 2.40 for arm64 and
# armhf) says "warning: -z pack-relative-relocs ignored" and links anyway, so
# the check links with warnings fatal (named first: ld warns as it reads the
# option).
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs" QUENTAR_LINKER_PACKS_RELOCS)
find_file(QUENTAR_STATIC_LIBM libm.a PATHS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} NO_DEFAULT_PATH)
mark_as_advanced(QUENTAR_STATIC_LIBM)

function(quentar_lean_program target)
  cmake_parse_arguments(LEAN "STATIC_LIBM" "" "" ${ARGN})
  if(NOT QUENTAR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
    # The static libm comes after the C++ runtime, whose references would
    # otherwise keep libm.so listed as needed.
    if(LEAN_STATIC_LIBM AND QUENTAR_STATIC_LIBM)
      target_link_libraries(${target} PRIVATE "-Wl,--push-state,-Bstatic" stdc++
                            "-Wl,--pop-state" "${QUENTAR_STATIC_LIBM}")
    endif()
  endif()
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-O1)
  if(QUENTAR_LINKER_PACKS_RELOCS)
    target_link_options(${target} PRIVATE "-Wl,-z,pack-relative-relocs")
  endif()
endfunction()
