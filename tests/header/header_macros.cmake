# With VARNO_NO_SHORT_NAMES, every macro varno.h defines begins with VARNO_:
# the macros of a C file including it, less those of one including only
# what the header includes itself.
#   cmake -DCOMPILER=... -DINCLUDE=... -DWORK=... -P header_macros.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(system "#include <stddef.h>\n#include <stdint.h>\n")
file(WRITE ${WORK}/base.c "${system}")
file(WRITE ${WORK}/short.c "${system}#include \"varno.h\"\n")
file(WRITE ${WORK}/prefixed.c "#define VARNO_NO_SHORT_NAMES\n${system}#include \"varno.h\"\n")
function(macros file out)
  execute_process(COMMAND ${COMPILER} -std=c11 -I${INCLUDE} -dM -E ${WORK}/${file}
    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${COMPILER} -dM -E ${file}: ${error}")
  endif()
  string(REGEX MATCHALL "#define [A-Za-z_][A-Za-z0-9_]*" names "${text}")
  list(TRANSFORM names REPLACE "#define " "")
  set(${out} ${names} PARENT_SCOPE)
endfunction()
macros(base.c base)
foreach(kind short prefixed)
  macros(${kind}.c ${kind})
  list(REMOVE_ITEM ${kind} ${base} VARNO_NO_SHORT_NAMES)
  set(${kind}_outside ${${kind}})
  list(FILTER ${kind}_outside EXCLUDE REGEX "^VARNO_")
endforeach()
if(prefixed_outside)
  message(FATAL_ERROR "with VARNO_NO_SHORT_NAMES, varno.h still defines: ${prefixed_outside}")
endif()
# Without it, the short names are all it adds.
set(short_names LockTaken LockHeldElsewhere Unlocked LockHeld ErrorNoCaller ErrorCreateFailed ErrorStillHeld ErrorAbandoned
    ErrorNotHeld ErrorLockLost ErrorNoToken ErrorNotKnown
    MaxHolderNameUnits)
list(SORT short_outside)
list(SORT short_names)
if(NOT short_outside STREQUAL short_names)
  message(FATAL_ERROR "without VARNO_NO_SHORT_NAMES, varno.h defines outside its prefix: ${short_outside}")
endif()
message(STATUS "varno.h: ${prefixed}")
