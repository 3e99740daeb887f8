# Fails when a header or source under src/ includes a file with a "../" path: every include names its
# layer ("core/X.h") or a public header, so that the layer roots decide what a file can see.
# Usage: cmake -DNORVIA_SOURCE_DIR=<repository> -P cmake/CheckIncludes.cmake
file(GLOB_RECURSE files ${NORVIA_SOURCE_DIR}/src/*.h ${NORVIA_SOURCE_DIR}/src/*.cpp)
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel ${NORVIA_SOURCE_DIR} ${f})
    string(APPEND bad "  ${rel}: ${line}\n")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Includes with a ../ path under src/:\n${bad}")
endif()
