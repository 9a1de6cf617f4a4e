# CPack: one Debian package, `quentardll`, of everything `cmake --install`
# puts in place (library, header, CMake and pkg-config files, the simulator
# and the quentar tool). Build it with `cpack -G DEB` in the build tree.
set(CPACK_PACKAGE_NAME quentardll)
set(CPACK_PACKAGE_VENDOR "quentardll developers")
set(CPACK_PACKAGE_CONTACT "quentardll developers <dev@quentardll.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Talk to a Quentar solar charge controller over Modbus/TCP")
set(CPACK_PACKAGE_DESCRIPTION
    "A shared library with 17 C functions through which a host application connects to one\
 Quentar charge controller, reads its fields and block views as text, and writes its settings.\
 The package also holds the C header, CMake and pkg-config files for building hosts,\
 the controller simulator quentar-sim and the quentar command-line tool.")
set(CPACK_GENERATOR DEB)
# Installed below /usr through DESTDIR, so that CMAKE_INSTALL_PREFIX is /usr
# while installing and quentardll.pc names the prefix the package uses.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quentardll_1.0.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# SONAME in DEBIAN/shlibs; CPack adds the ldconfig calls to postinst/postrm.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Hosts build against the header (which includes only <stdint.h>) and the
# shared library; no static library is shipped, so nothing of libmodbus is
# needed to build one: pkg-config only, recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkg-config")
# The packages built from debian/ hold the same programs and header: one or
# the other.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "libquentardll1, libquentardll-dev, quentar")

find_program(QUENTARDLL_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QUENTARDLL_DPKG_SHLIBDEPS)
if(QUENTARDLL_DPKG_SHLIBDEPS)
  # Depends from the binaries' NEEDED entries (libmodbus5, libc6, ...);
  # dpkg-shlibdeps finds libquentardll.so.1, which programs in the package
  # may need, in the staged package tree itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian's symbols file dates the timeout setters by their names (3.0.2),
  # but the library needs their 3.1 signatures: CPack adds the discovered
  # dependencies to this one.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmodbus5 (>= 3.1.6)")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmodbus5 (>= 3.1.6), libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
