# The rule for the base URL of a host setting, the same at configure time (here) and at run time
# (settings::isBaseUrl, src/settings/Settings.cpp); tests/settings/BaseUrlCases.txt is the one table
# of cases both are tested with:
#
#   http or https (any case) "://", a host, perhaps ":" and a port 1-65535 (no leading zero), perhaps a
#   path: "/" and what follows, made of letters, digits, "-._~!$&'()*+,;=:@/" and %XX escapes.
#   The host is a name of letters, digits and "-._~", or an IPv6 address in brackets written with hex
#   groups (one "::" at most; no dotted tail, no zone). No user info, query or fragment.
#
# The IPv6 address inside brackets is checked apart from the pattern (norvia_is_ipv6_text here,
# inet_pton at run time).
#
# norvia_require_base_url(<variable name> <value>) stops configuring unless the value follows the rule.
# Also a script: cmake -DNORVIA_CHECK_NAME=<name> -DNORVIA_CHECK_VALUE=<value> -P cmake/BaseUrl.cmake
set(NORVIA_BASE_URL_PORT
    "6553[0-5]|655[0-2][0-9]|65[0-4][0-9][0-9]|6[0-4][0-9][0-9][0-9]|[1-5][0-9][0-9][0-9][0-9]|[1-9][0-9]?[0-9]?[0-9]?")
set(NORVIA_BASE_URL_PATTERN
    "^[Hh][Tt][Tt][Pp][Ss]?://([-A-Za-z0-9._~]+|\\[[0-9A-Fa-f:]+\\])(:(${NORVIA_BASE_URL_PORT}))?(/([-A-Za-z0-9._~!$&'()*+,;=:@/]|%[0-9A-Fa-f][0-9A-Fa-f])*)?$")

# Whether text (hex digits and colons only) is an IPv6 address: eight groups of 1-4 hex digits, or
# fewer around one "::" that stands for at least one zero group.
function(norvia_is_ipv6_text text out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  string(FIND "${text}" "::" gap)
  if(NOT gap EQUAL -1)
    string(SUBSTRING "${text}" ${gap} -1 rest)
    string(SUBSTRING "${rest}" 2 -1 rest)
    string(FIND "${rest}" "::" second)
    if(NOT second EQUAL -1)
      return()
    endif()
    string(SUBSTRING "${text}" 0 ${gap} sides)
    list(APPEND sides "${rest}")
    set(most 7)
  else()
    set(sides "${text}")
    set(most 8)
  endif()
  set(groups 0)
  foreach(side IN LISTS sides)
    if(side STREQUAL "")
      continue()
    endif()
    string(REPLACE ":" ";" parts "${side}")
    # An empty part is a lone ":" at an end or doubled inside; a part longer than four digits is too.
    foreach(part IN LISTS parts)
      if(NOT part MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
        return()
      endif()
      math(EXPR groups "${groups} + 1")
    endforeach()
    # A list drops a trailing empty element only when ';' ends the text: check the ends directly.
    if(side MATCHES "^:" OR side MATCHES ":$")
      return()
    endif()
  endforeach()
  if((most EQUAL 8 AND groups EQUAL 8) OR (most EQUAL 7 AND groups LESS_EQUAL 7))
    set(${out_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Whether value follows the rule, in out_var.
function(norvia_is_base_url value out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  if(NOT "${value}" MATCHES "${NORVIA_BASE_URL_PATTERN}")
    return()
  endif()
  if("${CMAKE_MATCH_1}" MATCHES "^\\[(.*)\\]$")
    norvia_is_ipv6_text("${CMAKE_MATCH_1}" ipv6)
    if(NOT ipv6)
      return()
    endif()
  endif()
  set(${out_var} TRUE PARENT_SCOPE)
endfunction()

function(norvia_require_base_url name value)
  norvia_is_base_url("${value}" ok)
  if(NOT ok)
    message(FATAL_ERROR "${name} is \"${value}\": it must be an http or https URL "
                        "such as https://tr.example.com or http://127.0.0.1:8080 (a port 1-65535 and a path "
                        "allowed; no user, query or fragment)")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  norvia_require_base_url("${NORVIA_CHECK_NAME}" "${NORVIA_CHECK_VALUE}")
endif()
