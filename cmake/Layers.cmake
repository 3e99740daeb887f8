# The SDK's layers and what each one may see.
#
# Bottom to top: platform (libNorviaPlatform.so); util (pure helpers: colours, dates, escaped text,
# Base64, dictionary merging) on the platform only; settings and model on those two; core on model and
# settings; push and ads side by side on core (not on each other); crash on the platform, util and
# settings only; facade (the public facade class, start-up and the wiring across subsystems) on
# everything. Each layer compiles against an include root of its own, made here at configure time:
#
#   ${PROJECT_BINARY_DIR}/layers/<layer>/NorviaPlatform -> include/NorviaPlatform
#   ${PROJECT_BINARY_DIR}/layers/<layer>/<lower>        -> src/<lower>, for the layer and each one below it
#   ${PROJECT_BINARY_DIR}/layers/<layer>/NorviaVaask/   links to the public headers of those layers only
#
# so an include of a higher layer's header ("push/...", "facade/...", or a public header that belongs
# above) does not compile. Calls are checked too: outside the sanitizer builds each layer's objects,
# with those of the layers below, are linked into a shared library with --no-undefined, so a call
# into a higher layer fails to link even when it comes without an include.

set(NORVIA_LAYERS platform util settings model core push ads crash facade)

# The layers below each layer.
set(NORVIA_LAYER_BELOW_platform "")
set(NORVIA_LAYER_BELOW_util platform)
set(NORVIA_LAYER_BELOW_settings platform util)
set(NORVIA_LAYER_BELOW_model platform util)
set(NORVIA_LAYER_BELOW_core platform util settings model)
set(NORVIA_LAYER_BELOW_push platform util settings model core)
set(NORVIA_LAYER_BELOW_ads platform util settings model core)
set(NORVIA_LAYER_BELOW_crash platform util settings)
set(NORVIA_LAYER_BELOW_facade platform util settings model core push ads crash)

# What a program that uses a layer links, derived from the table: the layer's object library, those
# of the layers below it, top down, and the platform library (NORVIA_LAYER_LIBS_<layer>).
foreach(layer IN LISTS NORVIA_LAYERS)
  set(visible ${NORVIA_LAYER_BELOW_${layer}} ${layer})
  list(REVERSE visible)
  set(NORVIA_LAYER_LIBS_${layer} "")
  foreach(l IN LISTS visible)
    if(l STREQUAL "platform")
      list(APPEND NORVIA_LAYER_LIBS_${layer} NorviaPlatform)
    else()
      list(APPEND NORVIA_LAYER_LIBS_${layer} norvia_${l})
    endif()
  endforeach()
endforeach()

# Every public header of include/NorviaVaask belongs to one layer: the lowest one whose code defines
# what the header declares. Patterns are file-name globs, matched in this order; configuring fails for
# a public header that none of them matches.
set(NORVIA_PUBLIC_HEADER_LAYERS
  "Export.h=platform"
  "Version.h=settings"
  "BannerView.h=ads"
  "CustomNotificationView.h=push"
  "RecordsAds.h=model"
  "RecordsHost.h=model"
  "RecordsPush.h=model"
  "RecordsRegion.h=model"
  "Device.h=core"
  "NorviaBuilder.h=core"
  "NorviaVaaskDelegate.h=core"
  "TrackCompletion.h=core"
  "NativeAd.h=ads"
  "AppOpenAd.h=ads"
  "VideoAd.h=ads"
  "NorviaNotificationView.h=push"
  "InterstitialAd.h=ads"
  "HtmlAd.h=ads"
  "Zq*.h=crash"
  "NorviaVaaskFacade.h=facade"
  "NorviaVaask.h=facade")

set(NORVIA_LAYER_ROOT ${PROJECT_BINARY_DIR}/layers)
# Generated headers (the settings table), seen by the layers that see settings.
set(NORVIA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# The layer a public header belongs to, in out_var; empty when the table has no pattern for it.
function(norvia_public_header_layer header out_var)
  set(found "")
  foreach(entry IN LISTS NORVIA_PUBLIC_HEADER_LAYERS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 pattern)
    list(GET pair 1 layer)
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    if(header MATCHES "^${regex}$")
      set(found ${layer})
      break()
    endif()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB NORVIA_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include/NorviaVaask
     ${PROJECT_SOURCE_DIR}/include/NorviaVaask/*.h)
foreach(header IN LISTS NORVIA_PUBLIC_HEADERS)
  norvia_public_header_layer(${header} layer)
  if(NOT layer)
    message(FATAL_ERROR "include/NorviaVaask/${header} belongs to no layer: add it to NORVIA_PUBLIC_HEADER_LAYERS "
                        "in cmake/Layers.cmake")
  endif()
  if(NOT layer IN_LIST NORVIA_LAYERS)
    message(FATAL_ERROR "include/NorviaVaask/${header} is assigned to the unknown layer '${layer}'")
  endif()
  set(NORVIA_HEADER_LAYER_${header} ${layer})
endforeach()

# Lays out the include root of one layer (made afresh at each configure).
function(norvia_make_layer_root layer)
  set(root ${NORVIA_LAYER_ROOT}/${layer})
  file(REMOVE_RECURSE ${root})  # removes the links, never what they point to
  file(MAKE_DIRECTORY ${root}/NorviaVaask)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/NorviaPlatform ${root}/NorviaPlatform SYMBOLIC)
  set(visible ${NORVIA_LAYER_BELOW_${layer}} ${layer})
  foreach(l IN LISTS visible)
    if(NOT l STREQUAL "platform" AND IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${l})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${l} ${root}/${l} SYMBOLIC)
    endif()
  endforeach()
  foreach(header IN LISTS NORVIA_PUBLIC_HEADERS)
    if(NORVIA_HEADER_LAYER_${header} IN_LIST visible)
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/NorviaVaask/${header} ${root}/NorviaVaask/${header} SYMBOLIC)
    endif()
  endforeach()
endfunction()

foreach(layer IN LISTS NORVIA_LAYERS)
  norvia_make_layer_root(${layer})
endforeach()
file(REMOVE_RECURSE ${NORVIA_LAYER_ROOT}/platform-private)  # the platform's single root of before

# ---- the platform's parts ----------------------------------------------------------------------
#
# The platform library is made of parts, src/platform/<part>, stacked like the layers: dispatch
# (queues, clock, threads) at the bottom; foundation on it; location, and ui, on those two;
# notifications, media, web and browser side by side on ui. Each part compiles against an include
# root of its own,
#
#   ${PROJECT_BINARY_DIR}/layers/platform-parts/<part>/NorviaPlatform/  links to the public headers of
#                                                                       the part and the parts below
#   ${PROJECT_BINARY_DIR}/layers/platform-parts/<part>/platform/<p>     -> src/platform/<p>, for the
#                                                                       part and each one below it
#
# so a lower part including a higher one's header does not compile; and outside the sanitizer builds
# each part's objects, with those below, are linked into a shared library with --no-undefined, so a
# call into a higher part fails to link.
set(NORVIA_PLATFORM_PARTS dispatch foundation location ui notifications media web browser)

set(NORVIA_PLATFORM_PART_BELOW_dispatch "")
set(NORVIA_PLATFORM_PART_BELOW_foundation dispatch)
set(NORVIA_PLATFORM_PART_BELOW_location dispatch foundation)
set(NORVIA_PLATFORM_PART_BELOW_ui dispatch foundation)
set(NORVIA_PLATFORM_PART_BELOW_notifications dispatch foundation ui)
set(NORVIA_PLATFORM_PART_BELOW_media dispatch foundation ui)
set(NORVIA_PLATFORM_PART_BELOW_web dispatch foundation ui)
set(NORVIA_PLATFORM_PART_BELOW_browser dispatch foundation ui)

# A public header of include/NorviaPlatform belongs to the part whose folder holds the source of its
# name (Dispatch.h: src/platform/dispatch/Dispatch.cpp); a header without a source of its name is
# given its part here. Configuring fails for a header that has neither.
set(NORVIA_PLATFORM_HEADER_PARTS
  "Export.h=dispatch"
  "UI.h=ui"
  "UIGeometry.h=ui")

set(NORVIA_PLATFORM_PARTS_ROOT ${NORVIA_LAYER_ROOT}/platform-parts)
file(GLOB NORVIA_PLATFORM_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include/NorviaPlatform
     ${PROJECT_SOURCE_DIR}/include/NorviaPlatform/*.h)
foreach(header IN LISTS NORVIA_PLATFORM_PUBLIC_HEADERS)
  set(part "")
  foreach(entry IN LISTS NORVIA_PLATFORM_HEADER_PARTS)
    if(entry MATCHES "^${header}=(.*)$")
      set(part ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT part)
    get_filename_component(stem ${header} NAME_WE)
    foreach(p IN LISTS NORVIA_PLATFORM_PARTS)
      if(EXISTS ${PROJECT_SOURCE_DIR}/src/platform/${p}/${stem}.cpp)
        set(part ${p})
      endif()
    endforeach()
  endif()
  if(NOT part)
    message(FATAL_ERROR "include/NorviaPlatform/${header} belongs to no part of the platform: give it a source of "
                        "its name under src/platform/<part>, or a line in NORVIA_PLATFORM_HEADER_PARTS in cmake/Layers.cmake")
  endif()
  if(NOT part IN_LIST NORVIA_PLATFORM_PARTS)
    message(FATAL_ERROR "include/NorviaPlatform/${header} is assigned to the unknown platform part '${part}'")
  endif()
  set(NORVIA_PLATFORM_HEADER_PART_${header} ${part})
endforeach()
file(GLOB NORVIA_PLATFORM_PART_DIRS LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src/platform
     ${PROJECT_SOURCE_DIR}/src/platform/*)
foreach(dir IN LISTS NORVIA_PLATFORM_PART_DIRS)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform/${dir} AND NOT dir IN_LIST NORVIA_PLATFORM_PARTS)
    message(FATAL_ERROR "src/platform/${dir} is no part of the platform: add it to NORVIA_PLATFORM_PARTS in cmake/Layers.cmake")
  endif()
endforeach()

file(REMOVE_RECURSE ${NORVIA_PLATFORM_PARTS_ROOT})  # removes the links, never what they point to
foreach(part IN LISTS NORVIA_PLATFORM_PARTS)
  set(root ${NORVIA_PLATFORM_PARTS_ROOT}/${part})
  file(MAKE_DIRECTORY ${root}/NorviaPlatform ${root}/platform)
  set(visible ${NORVIA_PLATFORM_PART_BELOW_${part}} ${part})
  foreach(p IN LISTS visible)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/platform/${p} ${root}/platform/${p} SYMBOLIC)
  endforeach()
  foreach(header IN LISTS NORVIA_PLATFORM_PUBLIC_HEADERS)
    if(NORVIA_PLATFORM_HEADER_PART_${header} IN_LIST visible)
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/NorviaPlatform/${header} ${root}/NorviaPlatform/${header} SYMBOLIC)
    endif()
  endforeach()
endforeach()

# One OBJECT library per part (norvia_platform_<part>), compiled against its part's root; their
# objects together, in NORVIA_PLATFORM_OBJECTS, make the platform library. Hidden visibility: the
# library exports what its public headers mark with NORVIA_PLATFORM_API.
function(norvia_platform_parts)
  set(objects "")
  foreach(part IN LISTS NORVIA_PLATFORM_PARTS)
    set(name norvia_platform_${part})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/${part}/*.cpp)
    if(NOT srcs)
      message(FATAL_ERROR "The platform part '${part}' has no source under src/platform/${part}")
    endif()
    add_library(${name} OBJECT ${srcs})
    target_include_directories(${name} PRIVATE ${NORVIA_PLATFORM_PARTS_ROOT}/${part})
    target_compile_definitions(${name} PRIVATE NORVIA_TEST_DRIVERS)
    target_compile_features(${name} PRIVATE cxx_std_20)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${name} PRIVATE Threads::Threads nlohmann_json::nlohmann_json ${NORVIA_PLATFORM_PRIVATE_LIBS})
    list(APPEND objects $<TARGET_OBJECTS:${name}>)
  endforeach()
  set(NORVIA_PLATFORM_OBJECTS ${objects} PARENT_SCOPE)
endfunction()

# The object files of a platform part and of every part below it, in out_var.
function(norvia_platform_part_objects part out_var)
  set(objects "")
  foreach(p IN LISTS NORVIA_PLATFORM_PART_BELOW_${part} part)
    list(APPEND objects $<TARGET_OBJECTS:norvia_platform_${p}>)
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# One OBJECT library per subsystem (norvia_<layer>), compiled against its layer's include root, with
# the SDK's symbols hidden unless exported by NORVIA_API.
function(norvia_subsystem layer)
  set(name norvia_${layer})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "The layer '${layer}' has no source under src/${layer}")
  endif()
  set(visible ${NORVIA_LAYER_BELOW_${layer}} ${layer})
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PRIVATE ${NORVIA_LAYER_ROOT}/${layer})
  if("settings" IN_LIST visible)
    target_include_directories(${name} PRIVATE ${NORVIA_GENERATED_DIR})
  endif()
  target_link_libraries(${name} PUBLIC NorviaPlatform nlohmann_json::nlohmann_json
                                 PRIVATE CURL::libcurl ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE ${NORVIA_SETTINGS_DEFINITIONS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# The object files of a layer and of every layer below it (the platform's are in its own library),
# in out_var.
function(norvia_layer_objects layer out_var)
  set(objects "")
  foreach(l IN LISTS NORVIA_LAYER_BELOW_${layer} layer)
    if(NOT l STREQUAL "platform")
      list(APPEND objects $<TARGET_OBJECTS:norvia_${l}>)
    endif()
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# The link checks: one shared library per layer above the platform, made of its objects and those below,
# linked with --no-undefined, and one per part of the platform likewise. Sanitizer builds leave their runtimes' symbols to the executable, so
# the checks run in the plain build only. Like the other checks of this file, they are the SDK's own:
# a host that adds it as a subdirectory builds the libraries only.
function(norvia_link_checks)
  if(NOT NORVIA_SANITIZE STREQUAL "" OR NOT NORVIA_TOP_LEVEL)
    return()
  endif()
  foreach(layer IN LISTS NORVIA_LAYERS)
    if(layer STREQUAL "platform")
      continue()
    endif()
    norvia_layer_objects(${layer} objects)
    add_library(norvia_linkcheck_${layer} SHARED ${objects})
    # Against the platform library as installed, so that a call into a test driver fails to link too.
    target_link_libraries(norvia_linkcheck_${layer} PRIVATE norvia_installed_platform nlohmann_json::nlohmann_json
                                                            CURL::libcurl ${CMAKE_DL_LIBS})
    target_link_options(norvia_linkcheck_${layer} PRIVATE -Wl,--no-undefined)
    set_target_properties(norvia_linkcheck_${layer} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/linkcheck)
  endforeach()
  # The platform's parts, each with the parts below it.
  foreach(part IN LISTS NORVIA_PLATFORM_PARTS)
    norvia_platform_part_objects(${part} objects)
    add_library(norvia_linkcheck_platform_${part} SHARED ${objects})
    target_link_libraries(norvia_linkcheck_platform_${part} PRIVATE Threads::Threads nlohmann_json::nlohmann_json
                                                                    ${NORVIA_PLATFORM_PRIVATE_LIBS})
    target_link_options(norvia_linkcheck_platform_${part} PRIVATE -Wl,--no-undefined)
    set_target_properties(norvia_linkcheck_platform_${part} PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                                                                       ${PROJECT_BINARY_DIR}/linkcheck)
  endforeach()
endfunction()

# The source and header checks below are the SDK's own too: not made for a host that adds it as a
# subdirectory.
if(NORVIA_TOP_LEVEL)
  # No source includes with a "../" path: a relative climb would step around the layer roots. Checked
  # at every build, for every header and source under src/.
  file(GLOB_RECURSE NORVIA_ALL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/norvia_include_check.stamp
    COMMAND ${CMAKE_COMMAND} -DNORVIA_SOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/norvia_include_check.stamp
    DEPENDS ${NORVIA_ALL_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking that no source under src/ includes with a ../ path")
  add_custom_target(norvia_include_check ALL DEPENDS ${PROJECT_BINARY_DIR}/norvia_include_check.stamp)

  # The public headers as a host sees them: the umbrella includes every one, and each compiles alone
  # with nothing but the installed include folder on the path (so none leans on an internal header or
  # on a test driver).
  file(READ ${PROJECT_SOURCE_DIR}/include/NorviaVaask/NorviaVaask.h NORVIA_UMBRELLA_TEXT)
  set(NORVIA_PUBLIC_HEADER_SOURCES "")
  foreach(header IN LISTS NORVIA_PUBLIC_HEADERS)
    if(NOT header STREQUAL "NorviaVaask.h")
      string(FIND "${NORVIA_UMBRELLA_TEXT}" "#include \"NorviaVaask/${header}\"" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "The umbrella include/NorviaVaask/NorviaVaask.h does not include NorviaVaask/${header}")
      endif()
    endif()
    string(REPLACE "." "_" stem "${header}")
    set(tu ${PROJECT_BINARY_DIR}/public_headers/${stem}.cpp)
    file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"NorviaVaask/${header}\"\n#include \"NorviaVaask/${header}\"\n")
    list(APPEND NORVIA_PUBLIC_HEADER_SOURCES ${tu})
  endforeach()
  add_library(norvia_public_headers OBJECT ${NORVIA_PUBLIC_HEADER_SOURCES})
  # The headers as installed (cmake/InstalledApi.cmake writes them), nothing else on the path.
  target_include_directories(norvia_public_headers PRIVATE ${PROJECT_BINARY_DIR}/installed/include)
  target_link_libraries(norvia_public_headers PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
endif()
