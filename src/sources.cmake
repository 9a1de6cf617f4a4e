# The library's source list, the one place that names its files. Every build
# of the library takes it from here: the shared library (src/CMakeLists.txt),
# the Windows DLL (windows/CMakeLists.txt), and the static builds of bench/
# and fuzz/ through the object libraries of src/CMakeLists.txt.
#
#   QUENTARDLL_SOURCES           everything but the two seams below
#   QUENTARDLL_LINK_SOURCES      the Modbus transactions; bench/ and fuzz/ put
#                                an in-memory controller in their place
#   QUENTARDLL_PLATFORM_POSIX    the platform layer of Linux and POSIX systems
#   QUENTARDLL_PLATFORM_WINDOWS  the platform layer of 64-bit Windows
#
# Folders build on each other in this order, and a file includes headers only
# from its own folder and the folders before it (tests/layers checks it):
set(QUENTARDLL_LAYERS core platform catalogue connection reader blocks writes api)

set(QUENTARDLL_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUENTARDLL_SOURCES
  core/state.cpp
  core/text.cpp
  catalogue/catalogue.cpp
  connection/connection.cpp
  reader/labels.cpp
  reader/render.cpp
  reader/reader.cpp
  blocks/blocks.cpp
  writes/writes.cpp
  writes/decimal.cpp
  api/exports.cpp)
set(QUENTARDLL_LINK_SOURCES connection/link.cpp)
set(QUENTARDLL_PLATFORM_POSIX platform/platform.cpp)
set(QUENTARDLL_PLATFORM_WINDOWS platform/platform_win.cpp)
foreach(list QUENTARDLL_SOURCES QUENTARDLL_LINK_SOURCES QUENTARDLL_PLATFORM_POSIX
             QUENTARDLL_PLATFORM_WINDOWS)
  list(TRANSFORM ${list} PREPEND ${QUENTARDLL_SOURCE_DIR}/)
endforeach()

# How every target that compiles the library's sources compiles them: the
# public header and src/ on the include path, the exports marked for export,
# no exceptions or run-time type information, and nothing else visible.
function(quentardll_compile_settings target)
  target_include_directories(${target} PRIVATE
    ${QUENTARDLL_SOURCE_DIR}/../include ${QUENTARDLL_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE QUENTARDLL_BUILD)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
