# One version and one licence for everything shipped: the VERSION file that
# CMake's project() reads is the number of the Python package, of its
# __version__, of the changelog's latest release, of the header's version
# macros and of the built tool; the
# Python package's licence file is the top-level one.
#   cmake -DSOURCE=... [-DTOOL=...] -P version.cmake
cmake_minimum_required(VERSION 3.25)
set(failures "")
function(expect_same what found wanted)
  if(NOT "${found}" STREQUAL "${wanted}")
    set(failures "${failures}${what}: '${found}', expected '${wanted}'\n" PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS ${SOURCE}/VERSION lines)
list(GET lines 0 version)
if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION is not MAJOR.MINOR.PATCH: '${version}'")
endif()

file(READ ${SOURCE}/python/pyproject.toml pyproject)
string(REGEX MATCH "\n\\[project\\][^[]*\nversion = \"([^\"]*)\"" found "${pyproject}")
expect_same("python/pyproject.toml's version" "${CMAKE_MATCH_1}" "${version}")
string(REGEX MATCH "\nlicense = \"([^\"]*)\"" found "${pyproject}")
expect_same("python/pyproject.toml's licence" "${CMAKE_MATCH_1}" "MIT")

# The package may also read its number from its installed metadata; a
# number written into it must be the same.
file(READ ${SOURCE}/python/src/varno/__init__.py init)
if(init MATCHES "\n__version__ = \"([^\"]*)\"")
  expect_same("python's __version__" "${CMAKE_MATCH_1}" "${version}")
endif()

# The header's version macros.
file(READ ${SOURCE}/include/varno.h header)
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "\n#define VARNO_VERSION_${part} ([0-9]+)\n" found "${header}")
  set(header_${part} "${CMAKE_MATCH_1}")
endforeach()
expect_same("include/varno.h's VARNO_VERSION_MAJOR.MINOR.PATCH" "${header_MAJOR}.${header_MINOR}.${header_PATCH}" "${version}")

file(READ ${SOURCE}/LICENSE licence)
file(READ ${SOURCE}/python/LICENSE python_licence)
string(SUBSTRING "${licence}" 0 53 opening)
expect_same("LICENSE's opening" "${opening}" "MIT License\n\nCopyright (c) 2026 the VARNO developers\n")
if(NOT licence STREQUAL python_licence)
  set(failures "${failures}python/LICENSE differs from LICENSE\n")
endif()

file(READ ${SOURCE}/CHANGELOG.md changelog)
string(REGEX MATCH "\n## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\]" found "${changelog}")
expect_same("CHANGELOG.md's latest release" "${CMAKE_MATCH_1}" "${version}")

if(TOOL)
  execute_process(COMMAND ${TOOL} --version OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect_same("varno --version" "${said}" "varno ${version}")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "version ${version} everywhere, MIT licence")
