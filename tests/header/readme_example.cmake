# The C block under "## Using it" in the README is, to the byte, the example
# file that the tests build.
#   cmake -DREADME=... -DEXAMPLE=... -P readme_example.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${README}" readme)
set(opening "## Using it\n\n```c\n")
string(FIND "${readme}" "${opening}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no C block right under \"## Using it\"")
endif()
string(LENGTH "${opening}" length)
math(EXPR start "${start} + ${length}")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```\n" end)
string(SUBSTRING "${rest}" 0 ${end} block)
file(READ "${EXAMPLE}" example)
if(NOT "${block}" STREQUAL "${example}")
  message(FATAL_ERROR "The README's example differs from ${EXAMPLE}.\nREADME:\n${block}\nfile:\n${example}")
endif()
