# Writes the installed platform library's version script: the build tree's one, with every test
# driver the build tree's library exports named local (an exact name wins over the global pattern).
# A test driver is a function that a "#ifdef NORVIA_TEST_DRIVERS" block of a public header declares,
# whatever its name: the functions named in those blocks are read from the headers, and every
# exported symbol of that name ("...::<name>(") is made local. (The consumer check of scripts/test
# compares what is left with the list of the installed API, so a public function that happens to
# share a driver's name would show there.)
# Usage: cmake -DNORVIA_NM=<nm> -DNORVIA_LIBRARY=<libNorviaPlatform.so> -DNORVIA_BASE_MAP=<map>
#              -DNORVIA_HEADERS=<public headers> -DNORVIA_OUT=<map> -P this file
cmake_minimum_required(VERSION 3.20)

# The names of the functions declared in the headers' driver blocks.
set(drivers "")
foreach(header IN LISTS NORVIA_HEADERS)
  file(READ ${header} text)
  while(TRUE)
    string(FIND "${text}" "#ifdef NORVIA_TEST_DRIVERS\n" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "// NORVIA_TEST_DRIVERS\n" stop)
    if(stop EQUAL -1)
      message(FATAL_ERROR "${header}: \"#ifdef NORVIA_TEST_DRIVERS\" without its end")
    endif()
    string(SUBSTRING "${text}" 0 ${stop} block)
    string(SUBSTRING "${text}" ${stop} -1 text)
    # Comments name no function; what is left of each declaration is "<...> name(".
    string(REGEX REPLACE "//[^\n]*" "" block "${block}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t]*\\(" calls "${block}")
    foreach(call IN LISTS calls)
      string(REGEX REPLACE "[ \t]*\\($" "" name "${call}")
      if(NOT name MATCHES "^(void|bool|int|long|double|float|char|unsigned|const|return|sizeof|decltype|noexcept|operator)$")
        list(APPEND drivers ${name})
      endif()
    endforeach()
  endwhile()
endforeach()
list(REMOVE_DUPLICATES drivers)
if(NOT drivers)
  message(FATAL_ERROR "the public headers declare no test driver: are their NORVIA_TEST_DRIVERS blocks still there?")
endif()
string(REPLACE ";" "|" driver_names "${drivers}")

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
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.*::(${driver_names})(\\[abi:cxx11\\])?\\(.*)@@[A-Z_0-9.]+$")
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
