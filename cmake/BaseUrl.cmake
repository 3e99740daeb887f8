# norvia_require_base_url(<variable name> <value>): stops configuring unless the value is a base URL
# of a host setting: http or https, a host (a port allowed) and perhaps a path, without spaces.
# Also a script: cmake -DNORVIA_CHECK_NAME=<name> -DNORVIA_CHECK_VALUE=<value> -P cmake/BaseUrl.cmake
function(norvia_require_base_url name value)
  if(NOT "${value}" MATCHES "^[Hh][Tt][Tt][Pp][Ss]?://[^/?#@ \t]+(/[^ \t]*)?$")
    message(FATAL_ERROR "${name} is \"${value}\": it must be an http or https URL "
                        "such as https://tr.example.com or http://127.0.0.1:8080")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  norvia_require_base_url("${NORVIA_CHECK_NAME}" "${NORVIA_CHECK_VALUE}")
endif()
