# The configure-time check of host settings: which values pass, and that configuring the project with
# one that does not stops with a message naming it.
# Usage: cmake -DNORVIA_SOURCE_DIR=<repository> -DNORVIA_SCRATCH_DIR=<empty folder> -P cmake/BaseUrlTest.cmake
cmake_minimum_required(VERSION 3.20)
set(cases
  "https://tr.norvia.io|ok" "http://127.0.0.1:8080|ok" "HTTPS://cdn.example/tag/|ok" "http://[::1]:9|ok"
  "not a url|refused" "127.0.0.1:8080|refused" "ftp://files.example|refused" "http://|refused"
  "https://a b.example|refused" "|refused")
set(failures "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 value)
  list(GET fields 1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DNORVIA_CHECK_NAME=NORVIA_TRACKING_HOST "-DNORVIA_CHECK_VALUE=${value}"
                          -P ${NORVIA_SOURCE_DIR}/cmake/BaseUrl.cmake
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(got ok)
  else()
    set(got refused)
  endif()
  if(NOT got STREQUAL expected)
    string(APPEND failures "  \"${value}\": ${got}, expected ${expected}\n")
  endif()
endforeach()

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
