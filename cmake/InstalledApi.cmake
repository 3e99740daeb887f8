# What an installed prefix holds of the API: the public headers without their test drivers, and a
# platform library that does not export them.
#
# Test drivers (resetting a service between tests, driving the media player by hand, the records a
# service keeps of what it was asked) and the test seams of the public ad classes are declared inside
# "#ifdef NORVIA_TEST_DRIVERS" ... "#endif  // NORVIA_TEST_DRIVERS" blocks. The build tree defines
# NORVIA_TEST_DRIVERS for everything that links NorviaPlatform, so the tests, benchmarks and the demo
# see them; the installed copies of the headers are the same files with those blocks cut out, and the
# installed libNorviaPlatform.so (the same objects, linked again) keeps every driver local. Only
# declarations sit in the blocks, so the classes' layouts are the same either way. Drivers that stand
# in for the user or the system (a permission answer, a device token, a tap, a beacon event) are the
# host's API and stay outside the blocks.

# ---- the headers as installed ------------------------------------------------------------------
set(NORVIA_INSTALLED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/installed/include)
file(GLOB_RECURSE NORVIA_API_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include
     ${PROJECT_SOURCE_DIR}/include/NorviaVaask/*.h ${PROJECT_SOURCE_DIR}/include/NorviaPlatform/*.h)
set(NORVIA_INSTALLED_HEADERS "")
set(NORVIA_SOURCE_HEADERS "")
foreach(header IN LISTS NORVIA_API_HEADERS)
  list(APPEND NORVIA_INSTALLED_HEADERS ${NORVIA_INSTALLED_INCLUDE_DIR}/${header})
  list(APPEND NORVIA_SOURCE_HEADERS ${PROJECT_SOURCE_DIR}/include/${header})
endforeach()
add_custom_command(
  OUTPUT ${NORVIA_INSTALLED_INCLUDE_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -DNORVIA_IN=${PROJECT_SOURCE_DIR}/include -DNORVIA_OUT=${NORVIA_INSTALLED_INCLUDE_DIR}
          "-DNORVIA_HEADERS=${NORVIA_API_HEADERS}" -P ${PROJECT_SOURCE_DIR}/cmake/StripTestDrivers.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${NORVIA_INSTALLED_INCLUDE_DIR}/.stamp
  DEPENDS ${NORVIA_SOURCE_HEADERS} ${PROJECT_SOURCE_DIR}/cmake/StripTestDrivers.cmake
  BYPRODUCTS ${NORVIA_INSTALLED_HEADERS}
  COMMENT "Writing the public headers as installed (without test drivers)"
  VERBATIM)
add_custom_target(norvia_installed_headers ALL DEPENDS ${NORVIA_INSTALLED_INCLUDE_DIR}/.stamp)
# The public-header check (cmake/Layers.cmake, top-level builds only) compiles the installed copies.
if(TARGET norvia_public_headers)
  add_dependencies(norvia_public_headers norvia_installed_headers)
endif()

# ---- the platform library as installed ---------------------------------------------------------
# Its version script is cmake/NorviaPlatform.map with every test driver of the build tree's library
# named local: a driver is a function that a NORVIA_TEST_DRIVERS block of a platform header declares.
# (The headers are read for the drivers' names, the build tree's library for their exact symbols.)
set(NORVIA_INSTALLED_PLATFORM_MAP ${PROJECT_BINARY_DIR}/installed/NorviaPlatform.map)
file(GLOB NORVIA_PLATFORM_API_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/NorviaPlatform/*.h)
add_custom_command(
  OUTPUT ${NORVIA_INSTALLED_PLATFORM_MAP}
  COMMAND ${CMAKE_COMMAND} -DNORVIA_NM=${CMAKE_NM} -DNORVIA_LIBRARY=$<TARGET_FILE:NorviaPlatform>
          -DNORVIA_BASE_MAP=${PROJECT_SOURCE_DIR}/cmake/NorviaPlatform.map "-DNORVIA_HEADERS=${NORVIA_PLATFORM_API_HEADERS}"
          -DNORVIA_OUT=${NORVIA_INSTALLED_PLATFORM_MAP} -P ${PROJECT_SOURCE_DIR}/cmake/InstalledPlatformMap.cmake
  DEPENDS NorviaPlatform ${PROJECT_SOURCE_DIR}/cmake/NorviaPlatform.map ${PROJECT_SOURCE_DIR}/cmake/InstalledPlatformMap.cmake
          ${NORVIA_PLATFORM_API_HEADERS}
  COMMENT "Writing the installed platform library's version script (test drivers local)"
  VERBATIM)
add_custom_target(norvia_installed_platform_map DEPENDS ${NORVIA_INSTALLED_PLATFORM_MAP})

# Nothing in the build tree loads it (the link checks of cmake/Layers.cmake link against it, so that
# a call of the SDK into a test driver fails to link); cmake/Install.cmake installs it over the build
# tree's library, under the same name and soname, already carrying its installed search path.
add_library(norvia_installed_platform SHARED ${NORVIA_PLATFORM_OBJECTS})
add_dependencies(norvia_installed_platform norvia_installed_platform_map)
target_link_libraries(norvia_installed_platform PUBLIC Threads::Threads nlohmann_json::nlohmann_json
                                                PRIVATE ${NORVIA_PLATFORM_PRIVATE_LIBS})
target_compile_features(norvia_installed_platform PUBLIC cxx_std_20)
target_link_options(norvia_installed_platform PRIVATE -Wl,--version-script=${NORVIA_INSTALLED_PLATFORM_MAP})
set_target_properties(norvia_installed_platform PROPERTIES
  OUTPUT_NAME NorviaPlatform
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN"
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/installed/lib
  LINK_DEPENDS ${NORVIA_INSTALLED_PLATFORM_MAP})
