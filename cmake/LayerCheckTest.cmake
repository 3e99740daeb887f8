# The include roots of cmake/Layers.cmake at work: a header of the layer or platform part itself, or
# of one below it, compiles from that root; one of a higher layer or part is not found there.
# Usage: cmake -DNORVIA_CXX=<compiler> -DNORVIA_BINARY_DIR=<build folder> -P cmake/LayerCheckTest.cmake
cmake_minimum_required(VERSION 3.20)

# root (under layers/) | ok or refused | the include
set(cases
  "platform-parts/dispatch|ok|NorviaPlatform/Dispatch.h"
  "platform-parts/dispatch|refused|NorviaPlatform/URLSession.h"
  "platform-parts/foundation|ok|platform/foundation/NetTransfer.h"
  "platform-parts/foundation|refused|NorviaPlatform/UIView.h"
  "platform-parts/location|refused|NorviaPlatform/UIApplication.h"
  "platform-parts/ui|ok|NorviaPlatform/UIView.h"
  "platform-parts/ui|refused|NorviaPlatform/WebView.h"
  "platform-parts/ui|refused|platform/notifications/UserNotificationsStore.h"
  "platform-parts/notifications|ok|platform/foundation/GroupDatabase.h"
  "platform-parts/media|refused|NorviaPlatform/UserNotifications.h"
  "platform-parts/web|refused|NorviaPlatform/SafariViewController.h"
  "core|ok|model/Codec.h"
  "core|refused|push/PushState.h"
  "push|ok|push/PushState.h"
  "push|refused|ads/AdFeedItems.h"
  "crash|refused|core/NorviaState.h")

set(scratch ${NORVIA_BINARY_DIR}/scratch/layer-check-test)
file(MAKE_DIRECTORY ${scratch})
set(failures "")
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 root)
  list(GET fields 1 expected)
  list(GET fields 2 header)
  set(tu ${scratch}/case${n}.cpp)
  math(EXPR n "${n} + 1")
  file(WRITE ${tu} "#include \"${header}\"\n")
  execute_process(COMMAND ${NORVIA_CXX} -std=c++20 -fsyntax-only -I${NORVIA_BINARY_DIR}/layers/${root}
                          -I${NORVIA_BINARY_DIR}/generated ${tu}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok" AND NOT rc EQUAL 0)
    string(APPEND failures "  ${root}: \"${header}\" should compile:\n${out}\n")
  elseif(expected STREQUAL "refused")
    if(rc EQUAL 0)
      string(APPEND failures "  ${root}: \"${header}\" compiled, and should not be found\n")
    else()
      # The include itself is not found (not one of the files it includes in turn).
      string(FIND "${out}" "${header}: No such file or directory" at)
      if(at EQUAL -1)
        string(APPEND failures "  ${root}: \"${header}\" failed for another reason than not being found:\n${out}\n")
      endif()
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "The layer roots do not hold as they should:\n${failures}")
endif()
message(STATUS "${n} includes checked against the layer and platform-part roots")
