# Debian packages through CPack (`cpack -G DEB` in a build folder, or scripts/package.sh):
#   tessera        the tss program, the shared libraries and the man page
#   tessera-dev    headers, the CMake package and the pkg-config files
# Both are stripped; the libraries' and the program's debug information goes into
# -dbgsym packages beside them, as Debian's own packages do.
set(CPACK_PACKAGE_NAME tessera)
set(CPACK_PACKAGE_VENDOR "Tessera")
set(CPACK_PACKAGE_CONTACT "Tessera developers <tessera@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "embeddable script and template engine, with a page server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CPack strips the binaries itself when it splits their debug information out; stripping
# them first (CPACK_STRIP_FILES) would leave nothing to split.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tessera)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME tessera-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "tessera (= ${PROJECT_VERSION}), libstdc++-12-dev")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Tessera script engine: the tss program (run, check, serve) and the shared libraries")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Tessera script engine: headers, CMake package and pkg-config files for hosts")
include(CPack)
