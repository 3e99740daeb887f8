# The configure-time check of host settings: the table of cases the run-time check is tested with
# too (tests/settings/BaseUrlCases.txt), and that configuring the project with a value it refuses
# stops with a message naming it.
# Usage: cmake -DNORVIA_SOURCE_DIR=<repository> -DNORVIA_SCRATCH_DIR=<empty folder> -P cmake/BaseUrlTest.cmake
cmake_minimum_required(VERSION 3.20)
include(${NORVIA_SOURCE_DIR}/cmake/BaseUrl.cmake)

# Line by line without CMake lists: a value may hold ';' or an unmatched '[', which a list would
# split or join.
file(READ ${NORVIA_SOURCE_DIR}/tests/settings/BaseUrlCases.txt table)
set(failures "")
set(count 0)
while(NOT table STREQUAL "")
  string(FIND "${table}" "\n" end)
  if(end EQUAL -1)
    set(line "${table}")
    set(table "")
  else()
    string(SUBSTRING "${table}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${table}" ${next} -1 table)
  endif()
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line MATCHES "^(ok|refused)( |$)")
    set(expected ${CMAKE_MATCH_1})
    string(LENGTH "${CMAKE_MATCH_0}" skip)
    string(SUBSTRING "${line}" ${skip} -1 value)
  else()
    string(APPEND failures "  a line of the table is neither \"ok ...\" nor \"refused ...\": ${line}\n")
    continue()
  endif()
  norvia_is_base_url("${value}" accepted)
  if(accepted)
    set(got ok)
  else()
    set(got refused)
  endif()
  if(NOT got STREQUAL expected)
    string(APPEND failures "  \"${value}\": ${got}, expected ${expected}\n")
  endif()
  math(EXPR count "${count} + 1")
endwhile()
if(count LESS 10)
  string(APPEND failures "  the table holds only ${count} cases\n")
endif()

# The script form names the setting it refuses.
execute_process(COMMAND ${CMAKE_COMMAND} -DNORVIA_CHECK_NAME=NORVIA_TRACKING_HOST "-DNORVIA_CHECK_VALUE=http://h?x=1"
                        -P ${NORVIA_SOURCE_DIR}/cmake/BaseUrl.cmake
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "NORVIA_TRACKING_HOST is \"http://h\\?x=1\": it must be an http or https URL")
  string(APPEND failures "  the script form did not refuse NORVIA_TRACKING_HOST=\"http://h?x=1\" by name:\n${err}\n")
endif()

file(REMOVE_RECURSE ${NORVIA_SCRATCH_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${NORVIA_SOURCE_DIR} -B ${NORVIA_SCRATCH_DIR} "-DNORVIA_AD_FEED_BASE=not a url"
                        -DNORVIA_BUILD_TESTS=OFF -DNORVIA_BUILD_BENCH=OFF -DNORVIA_BUILD_DEMO=OFF
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
file(REMOVE_RECURSE ${NORVIA_SCRATCH_DIR})
if(rc EQUAL 0)
  string(APPEND failures "  configuring with NORVIA_AD_FEED_BASE=\"not a url\" succeeded\n")
elseif(NOT err MATCHES "NORVIA_AD_FEED_BASE is \"not a url\": it must be an http or https URL")
  string(APPEND failures "  configuring with NORVIA_AD_FEED_BASE=\"not a url\" failed without naming it:\n${err}\n")
endif()

if(failures)
  message(FATAL_ERROR "Host settings:\n${failures}")
endif()
message(STATUS "${count} cases of the table as expected")
