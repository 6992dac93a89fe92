# What the packages scripts/package makes take from the install: on Linux
# three Debian packages, one per install component (scripts/package makes
# them, and their -dbgsym packages); for Windows one zip of everything
# (CPack). Divisions: the licence each package carries, Debian, Windows.

# --- The licence: LICENSE in the zip; in each Debian package, as Debian
# wants it, a copyright file in the machine-readable format around its text.
if(WIN32)
  install(FILES LICENSE DESTINATION . COMPONENT runtime)
else()
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE VARNO_LICENCE)
  string(REGEX REPLACE "\n+$" "" VARNO_LICENCE "${VARNO_LICENCE}")
  # The format indents the text by one space and marks an empty line by " .".
  string(REGEX REPLACE "\n\n" "\n.\n" VARNO_LICENCE "${VARNO_LICENCE}")
  string(REPLACE "\n" "\n " VARNO_LICENCE " ${VARNO_LICENCE}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: varno\n\n"
    "Files: *\nCopyright: 2026 the VARNO developers\nLicense: MIT\n${VARNO_LICENCE}\n")
endif()

# --- Debian: libvarnoN follows the soname, so that two majors install side
# by side. scripts/package builds the packages from the install components
# (runtime, development, tool); each package's documents folder has the
# copyright file (and the changelog, which scripts/package writes). A plain
# install has LICENSE once, in a part of its own that no package takes.
if(NOT WIN32)
  set(VARNO_DEBIAN_PACKAGES runtime libvarno${PROJECT_VERSION_MAJOR} development libvarno-dev tool varno)
  while(VARNO_DEBIAN_PACKAGES)
    list(POP_FRONT VARNO_DEBIAN_PACKAGES component package)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endwhile()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)

  # The runtime package's symbols file, from the export list: each export
  # at its version node, needed from the release that made the node
  # (VARNO_1: 1.0.0, VARNO_1.1: 1.1.0), so that a program built against this
  # release depends on the oldest libvarno1 that has what it calls.
  file(READ ${PROJECT_SOURCE_DIR}/res/varno.map VARNO_MAP)
  # Without its comments, and with commas for the semicolons, which a
  # CMake string cannot keep inside a list.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" VARNO_MAP "${VARNO_MAP}")
  string(REPLACE ";" "," VARNO_MAP "${VARNO_MAP}")
  string(REGEX MATCHALL "VARNO_[0-9.]+[ \t\n]*{[^}]*}" VARNO_NODES "${VARNO_MAP}")
  set(VARNO_SYMBOLS "")
  foreach(node IN LISTS VARNO_NODES)
    string(REGEX MATCH "^VARNO_([0-9.]+)" name "${node}")
    set(node_name "VARNO_${CMAKE_MATCH_1}")
    string(REPLACE "." ";" since "${CMAKE_MATCH_1}")
    list(APPEND since 0 0)
    list(SUBLIST since 0 3 since)
    list(JOIN since "." since)
    list(APPEND VARNO_SYMBOLS "${node_name}@${node_name} ${since}")
    string(REGEX MATCH "global:[^:]*" exports "${node}")
    string(REGEX REPLACE "^global:|[ \t\n]*local[ \t\n]*$" "" exports "${exports}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" exports "${exports}")
    foreach(export IN LISTS exports)
      list(APPEND VARNO_SYMBOLS "${export}@${node_name} ${since}")
    endforeach()
  endforeach()
  list(SORT VARNO_SYMBOLS)
  list(JOIN VARNO_SYMBOLS "\n " VARNO_SYMBOLS)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/symbols
    "libvarno.so.${PROJECT_VERSION_MAJOR} libvarno${PROJECT_VERSION_MAJOR} #MINVER#\n"
    "* Build-Depends-Package: libvarno-dev\n ${VARNO_SYMBOLS}\n")
else()
  # --- Windows: one zip of everything, stripped, made by CPack;
  # scripts/package keeps the debug information in a zip of its own.
  set(CPACK_PACKAGE_NAME varno)
  set(CPACK_PACKAGE_VENDOR "the VARNO developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_COMPONENTS_ALL runtime development tool)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME varno-${PROJECT_VERSION}-win32)
  include(CPack)
endif()
