# Makes the run's own folders that a test program takes from its
# environment, 0700, for the example programs, which take the folders as
# they find them (the library refuses a namespace open to others).
#   cmake -P run_folders.cmake   (with the test environment)
foreach(variable HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR VARNO_NAMESPACE)
  if(NOT DEFINED ENV{${variable}})
    message(FATAL_ERROR "${variable} is not set: the examples would use the user's own folders")
  endif()
  file(MAKE_DIRECTORY $ENV{${variable}})
  file(CHMOD $ENV{${variable}} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
