# Installs the build, builds a client against the installed package, and
# runs it; on Linux also a client built with pkg-config alone.
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... [-DTOOLCHAIN=... -DEMULATOR=...] -P check.cmake
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

# Natively the clients' locks and holder names go to private folders of this
# test's own, whatever the caller gave; under Wine the prefix is the user.
if(NOT TOOLCHAIN)
  set(run ${WORK}/run)
  file(MAKE_DIRECTORY ${run}/home/.config ${run}/runtime)
  file(CHMOD ${run} ${run}/home ${run}/home/.config ${run}/runtime
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{VARNO_TEST_ROOT} ${run})
  set(ENV{HOME} ${run}/home)
  set(ENV{XDG_CONFIG_HOME} ${run}/home/.config)
  set(ENV{XDG_RUNTIME_DIR} ${run}/runtime)
  set(ENV{VARNO_NAMESPACE} ${run}/runtime/varno)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: ${result}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/client -G Ninja -DCMAKE_PREFIX_PATH=${prefix})
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${WORK}/client)
file(GLOB client ${WORK}/client/client ${WORK}/client/client.exe)
run(${EMULATOR} ${client} package-client-cmake)
message(STATUS "CMake client: ${output}")

if(NOT TOOLCHAIN)
  set(ENV{PKG_CONFIG_PATH} "")
  file(GLOB_RECURSE pc ${prefix}/varno.pc)
  get_filename_component(pcdir ${pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pcdir})
  run(pkg-config --cflags --libs varno)
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(cc ${SOURCE}/client.c ${flags} -o ${WORK}/pkg-client)
  get_filename_component(libdir ${pcdir} DIRECTORY)
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  run(${WORK}/pkg-client package-client-pkgconfig)
  message(STATUS "pkg-config client: ${output}")
  file(REMOVE_RECURSE ${run})
endif()
