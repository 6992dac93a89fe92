# The sanitizers: one setting, VARNO_SANITIZE, which the presets set and the
# rest of the build asks (a sanitized build has no allocator test, no
# installed client and no Wine cluster tests); the flags follow from it.
set(VARNO_SANITIZE "" CACHE STRING
  "Sanitizers for everything built, comma-separated: address, undefined, thread, fuzzer (libFuzzer's coverage)")
string(REPLACE "," ";" VARNO_SANITIZERS "${VARNO_SANITIZE}")
foreach(sanitizer ${VARNO_SANITIZERS})
  if(NOT sanitizer MATCHES "^(address|undefined|thread|fuzzer)$")
    message(FATAL_ERROR "VARNO_SANITIZE: unknown sanitizer \"${sanitizer}\"")
  endif()
endforeach()
if(VARNO_SANITIZERS AND WIN32)
  message(FATAL_ERROR "VARNO_SANITIZE: MinGW builds have no sanitizers")
endif()
if(VARNO_BUILD_FUZZERS AND NOT "fuzzer" IN_LIST VARNO_SANITIZERS)
  message(FATAL_ERROR "VARNO_BUILD_FUZZERS needs fuzzer in VARNO_SANITIZE: without its coverage the fuzzer searches blind")
endif()

if(VARNO_SANITIZERS)
  # Everything gets libFuzzer's coverage; only the fuzz targets link its main.
  set(compile_sanitizers ${VARNO_SANITIZERS})
  list(TRANSFORM compile_sanitizers REPLACE "^fuzzer$" "fuzzer-no-link")
  list(JOIN compile_sanitizers "," compile_sanitizers)
  set(link_sanitizers ${VARNO_SANITIZERS})
  list(REMOVE_ITEM link_sanitizers fuzzer)
  list(JOIN link_sanitizers "," link_sanitizers)
  set(sanitizer_flags "-fsanitize=${compile_sanitizers}")
  if("undefined" IN_LIST VARNO_SANITIZERS)
    # A finding fails the test that made it, instead of being a line in its output.
    string(APPEND sanitizer_flags " -fno-sanitize-recover=all")
  endif()
  if(NOT "fuzzer" IN_LIST VARNO_SANITIZERS)
    # Whole stacks in the reports of the Debug builds; the fuzz build keeps
    # its optimised code as it is, for speed.
    string(APPEND sanitizer_flags " -fno-omit-frame-pointer")
  endif()
  string(APPEND CMAKE_C_FLAGS " ${sanitizer_flags}")
  string(APPEND CMAKE_CXX_FLAGS " ${sanitizer_flags}")
  if(link_sanitizers)
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=${link_sanitizers}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS " -fsanitize=${link_sanitizers}")
  endif()
endif()

# The core is compiled without RTTI, which UBSan's vptr check needs to tell
# the dynamic type of an object the core made (a shared_ptr's control block).
if("undefined" IN_LIST VARNO_SANITIZERS)
  add_compile_options(-fno-sanitize=vptr)
endif()
