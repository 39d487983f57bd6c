# Installation: the shared library, the host-facing headers, a CMake package
# (find_package(tessera) gives tss::core and tss::web) and relocatable pkg-config files.
include(CMakePackageConfigHelpers)

# Two components, one Debian package each (cmake/package.cmake): "runtime" holds the program
# and the shared libraries, "dev" what a host builds with.
install(TARGETS tsscore tssweb EXPORT tesseraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# tss-serve beside tss: `tss serve` runs it from the folder tss is in.
install(TARGETS tss tss-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/tss.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# Only what a host includes: the engine, its components and libraries, functions and
# nodes, values, errors and the small platform layer they expose.
set(TSS_PUBLIC_HEADERS
  platform/tssExport.h platform/tssException.h platform/tssVariant.h platform/tssComponent.h
  platform/tssApplication.h platform/tssSysUtils.h
  diagnostics/tssErrors.h diagnostics/tssStrings.h
  runtime/tssValues.h runtime/tssTypes.h runtime/tssFunction.h runtime/tssExpr.h
  tokenizer/tssTokenizer.h
  engine/tssEngine.h engine/tssEngineLib.h engine/tssVersion.h engine/tssComp.h engine/tssCompLib.h
  builtins/tssFunctions.h utilslib/tssUtilsLib.h demolib/tssDemoLib.h shelllib/tssShellLib.h
  stdlib/tssStdLib.h
  tessera/tessera.h tessera/web.h)
# The web layer's headers: everything in src/web/ that does not end in Internal.h, less
# the request parsers, which only the server and the fuzzer use.
file(GLOB tss_web_headers RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/web/*.h)
list(FILTER tss_web_headers EXCLUDE REGEX "(Internal|tssHttpRequestParse)\\.h$")
list(APPEND TSS_PUBLIC_HEADERS ${tss_web_headers})
foreach(h IN LISTS TSS_PUBLIC_HEADERS)
  get_filename_component(dir ${h} DIRECTORY)
  # The umbrella headers sit at the top of include/tessera/, beside the folders they name.
  if(dir STREQUAL "tessera")
    set(dir "")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/src/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessera/${dir}
    COMPONENT dev)
endforeach()

install(EXPORT tesseraTargets NAMESPACE tss:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tessera COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tesseraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tesseraConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tessera)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tesseraConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tesseraConfig.cmake ${CMAKE_BINARY_DIR}/tesseraConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tessera COMPONENT dev)

include(${PROJECT_SOURCE_DIR}/cmake/tesseraPkgConfig.cmake)
foreach(pc IN ITEMS tessera tessera-web)
  tss_configure_pkgconfig(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc
    ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${PROJECT_VERSION})
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
