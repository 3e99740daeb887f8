# Writes the installed platform library's version script: the build tree's one, with every test
# driver the build tree's library exports named local (an exact name wins over the global pattern).
# Usage: cmake -DNORVIA_NM=<nm> -DNORVIA_LIBRARY=<libNorviaPlatform.so> -DNORVIA_BASE_MAP=<map>
#              -DNORVIA_OUT=<map> -P this file
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${NORVIA_NM} -DC --defined-only ${NORVIA_LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NORVIA_NM} could not read ${NORVIA_LIBRARY}")
endif()
string(REPLACE ";" "\\;" symbols "${symbols}")
string(REPLACE "\n" ";" lines "${symbols}")
set(local "")
foreach(line IN LISTS lines)
  # "<address> T <demangled name>@@<version>"
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.*(ForTesting|::test[A-Z][A-Za-z]*)\\(.*)@@[A-Z_0-9.]+$")
    string(APPEND local "      \"${CMAKE_MATCH_1}\";\n")
  endif()
endforeach()
if(local STREQUAL "")
  message(FATAL_ERROR "${NORVIA_LIBRARY} exports no test driver: is NORVIA_TEST_DRIVERS still defined for it?")
endif()
file(READ ${NORVIA_BASE_MAP} map)
string(FIND "${map}" "  local: *;" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${NORVIA_BASE_MAP} has no \"  local: *;\" line")
endif()
string(REPLACE "  local: *;" "  local:\n    extern \"C++\" {\n${local}    };\n    *;" map "${map}")
file(WRITE ${NORVIA_OUT} "${map}")
