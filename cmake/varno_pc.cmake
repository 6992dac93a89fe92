# Writes varno.pc for the prefix being installed to, when installing: run
# from the install script, with CMAKE_INSTALL_PREFIX the install's own.
#   VARNO_PC_IN, VARNO_PC_OUT, VARNO_PC_LIBDIR, VARNO_PC_INCLUDEDIR,
#   PROJECT_DESCRIPTION, PROJECT_VERSION
set(VARNO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  # Below the prefix as ${prefix}/..., so that --define-variable=prefix=
  # moves the whole install (as a test does with unpacked packages).
  if(NOT IS_ABSOLUTE "${VARNO_PC_${kind}}")
    set(VARNO_PC_${kind} "\${prefix}/${VARNO_PC_${kind}}")
  endif()
endforeach()
configure_file("${VARNO_PC_IN}" "${VARNO_PC_OUT}" @ONLY)
