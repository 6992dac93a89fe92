# The packages scripts/package makes with CPack: on Linux three Debian
# packages, one per install component, with their debug information in
# -dbgsym packages apart; for Windows one zip of everything. Divisions:
# the licence each package carries, what all packages share, Debian, Windows.

# --- The licence: LICENSE in the zip; in each Debian package, as Debian
# wants it, a copyright file in the machine-readable format around its text.
if(WIN32)
  install(FILES LICENSE DESTINATION . COMPONENT runtime)
else()
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE VARNO_LICENCE)
  string(REGEX REPLACE "\n+$" "" VARNO_LICENCE "${VARNO_LICENCE}")
  # The format indents the text by one space and marks an empty line by " .".
  string(REGEX REPLACE "\n\n" "\n.\n" VARNO_LICENCE "${VARNO_LICENCE}")
  string(REPLACE "\n" "\n" VARNO_LICENCE " ${VARNO_LICENCE}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: varno\n\n"
    "Files: *\nCopyright: 2026 the VARNO developers\nLicense: MIT\n${VARNO_LICENCE}\n")
endif()

# --- What every package shares
set(VARNO_PACKAGE_CONTACT "the VARNO developers <varno@invalid>"
  CACHE STRING "The packages' maintainer, as Name <address>")
set(CPACK_PACKAGE_NAME varno)
set(CPACK_PACKAGE_VENDOR "the VARNO developers")
set(CPACK_PACKAGE_CONTACT "${VARNO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

if(NOT WIN32)
  # --- Debian: libvarnoN follows the soname, so that two majors install side by side.
  set(VARNO_RUNTIME_PACKAGE libvarno${PROJECT_VERSION_MAJOR})
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libvarno-dev on the very libvarno1 of its release.
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # CPack strips the binaries itself, keeping what it takes off for the
  # -dbgsym packages: they must reach it unstripped.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VARNO_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # A shlibs file, so that programs built against it depend on it, and the
  # ldconfig trigger that makes the soname's link when it is installed.
  # Only libvarno1 holds a shared object, the only package given one.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The shared library, libvarno.so.1.\nLock and Unlock take and give up a named lock shared by the programs of\none user; a contender is handed the recorded holder's name.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvarno-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "The files for building against libvarno.so.1.\nThe header varno.h, the link to the shared library, a CMake package\n(find_package(varno)) and a pkg-config file (varno).")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME varno)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "The command-line tool.\nvarno runs a command while holding a named lock, and tells who holds\none, with a man page and bash completion.")
  # Each package's own copyright file; a plain install has LICENSE once,
  # in a part of its own that no package takes.
  foreach(component runtime development tool)
    string(TOUPPER ${component} upper)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
else()
  # --- Windows: one zip of everything, stripped; scripts/package keeps the
  # debug information in a zip of its own.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME varno-${PROJECT_VERSION}-win32)
endif()

include(CPack)
