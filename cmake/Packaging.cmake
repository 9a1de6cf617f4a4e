# Install-side integration: the CMake package (find_package(quentardll)
# gives quentardll::quentardll), the pkg-config file quentardll.pc, and the
# Debian package through CPack (packaging/deb.cmake).
#
# The CMake package files find the prefix relative to their own location;
# quentardll.pc is written while installing, with the prefix installed to.
# Both are right for `cmake --install --prefix <dir>`, for DESTDIR installs
# and for /usr in the Debian package.
include(CMakePackageConfigHelpers)

set(QUENTARDLL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quentardll
    CACHE STRING "Install directory of the CMake package files, relative to the prefix")
set(QUENTARDLL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    CACHE STRING "Install directory of quentardll.pc, relative to the prefix")
mark_as_advanced(QUENTARDLL_CMAKE_DIR QUENTARDLL_PKGCONFIG_DIR)

# The library links libmodbus privately and its header does not include it,
# so the exported target carries no dependency a consumer has to find.
install(EXPORT quentardll-targets
  NAMESPACE quentardll::
  FILE quentardll-targets.cmake
  DESTINATION ${QUENTARDLL_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/quentardll-config.cmake.in
  ${PROJECT_BINARY_DIR}/quentardll-config.cmake
  INSTALL_DESTINATION ${QUENTARDLL_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# The ABI follows the SONAME: any 1.x satisfies a request for 1.y with y <= x.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quentardll-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quentardll-config.cmake
  ${PROJECT_BINARY_DIR}/quentardll-config-version.cmake
  DESTINATION ${QUENTARDLL_CMAKE_DIR})

# pkg-config: the prefix is the one the files are installed to, known only
# at install time (`cmake --install --prefix <dir>`, DESTDIR, or /usr from
# CPack, which installs with DESTDIR). The other directories follow it as
# ${prefix}/..., unless they were given as absolute paths.
function(quentardll_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
quentardll_pc_dir(QUENTARDLL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
quentardll_pc_dir(QUENTARDLL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(QUENTARDLL_PC_PREFIX "@QUENTARDLL_PC_PREFIX@")  # kept for the install step
configure_file(${CMAKE_CURRENT_LIST_DIR}/quentardll.pc.in ${PROJECT_BINARY_DIR}/quentardll.pc.in @ONLY)
set(QUENTARDLL_PC_STAGE ${PROJECT_BINARY_DIR}/pkgconfig-install)
set(QUENTARDLL_PC_DEST ${QUENTARDLL_PKGCONFIG_DIR})
if(NOT IS_ABSOLUTE "${QUENTARDLL_PC_DEST}")
  set(QUENTARDLL_PC_DEST "\${CMAKE_INSTALL_PREFIX}/${QUENTARDLL_PC_DEST}")
endif()
# One staging file per destination, so installs into different prefixes may
# run side by side from the same build tree.
string(CONFIGURE [[
  get_filename_component(QUENTARDLL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  string(MD5 _quentardll_pc_tag "$ENV{DESTDIR}|${QUENTARDLL_PC_PREFIX}")
  configure_file("@PROJECT_BINARY_DIR@/quentardll.pc.in"
    "@QUENTARDLL_PC_STAGE@/${_quentardll_pc_tag}/quentardll.pc" @ONLY)
  file(INSTALL DESTINATION "@QUENTARDLL_PC_DEST@" TYPE FILE
    FILES "@QUENTARDLL_PC_STAGE@/${_quentardll_pc_tag}/quentardll.pc")
]] QUENTARDLL_PC_INSTALL @ONLY)
install(CODE "${QUENTARDLL_PC_INSTALL}")

include(${CMAKE_CURRENT_LIST_DIR}/Manpages.cmake)
include(${PROJECT_SOURCE_DIR}/packaging/deb.cmake)
