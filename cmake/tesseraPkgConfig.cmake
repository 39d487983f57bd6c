# tesseraPkgConfig.cmake - writes a pkg-config file whose prefix is found from the
# file's own place (${pcfiledir}), so an install moved or made with --prefix still
# resolves. The way up from <libdir>/pkgconfig to the prefix depends on the libdir
# (lib/ or lib/x86_64-linux-gnu/), so it is computed here, not written in the template.
#
# Also runs as a script, for tests: cmake -DTEMPLATE=in -DOUT=out -DLIBDIR=dir
#   -DINCLUDEDIR=dir -DVERSION=v -P tesseraPkgConfig.cmake

# The template sees @TSS_PC_PREFIX@, @TSS_PC_LIBDIR@, @TSS_PC_INCLUDEDIR@, @PROJECT_VERSION@.
function(tss_configure_pkgconfig template out libdir includedir version)
  if(IS_ABSOLUTE "${libdir}")
    # A libdir outside the prefix cannot be found from the file's place: keep it as set.
    set(TSS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(TSS_PC_LIBDIR "${libdir}")
  else()
    file(RELATIVE_PATH up "/prefix/${libdir}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(TSS_PC_PREFIX "\${pcfiledir}/${up}")
    set(TSS_PC_LIBDIR "\${prefix}/${libdir}")
  endif()
  if(IS_ABSOLUTE "${includedir}")
    set(TSS_PC_INCLUDEDIR "${includedir}")
  else()
    set(TSS_PC_INCLUDEDIR "\${prefix}/${includedir}")
  endif()
  set(PROJECT_VERSION "${version}")
  configure_file("${template}" "${out}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tss_configure_pkgconfig("${TEMPLATE}" "${OUT}" "${LIBDIR}" "${INCLUDEDIR}" "${VERSION}")
endif()
