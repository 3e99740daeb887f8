# Installation: the two libraries, their public headers, the SDK bundle beside the libraries, a CMake
# package (find_package(NorviaVaask)) and a pkg-config file. Only what is named here is installed: the
# test programs, benchmarks, the demo and the fuzz targets have no install rules, and no header under
# src/ leaves the tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NORVIA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/NorviaVaask)
set(NORVIA_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The SDK finds its own bundle beside the library it lives in (platform::Bundle::withIdentifier), so the
# bundle goes where the libraries go.
set(NORVIA_INSTALL_BUNDLEDIR ${CMAKE_INSTALL_LIBDIR}/NorviaVaask.bundle)

# libNorviaVaask finds libNorviaPlatform beside itself, wherever the prefix lies or is moved to; a host
# then needs a search path (its own RUNPATH, or a system library folder) for libNorviaVaask only.
set_target_properties(NorviaVaask NorviaPlatform PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS NorviaPlatform NorviaVaask EXPORT NorviaVaaskTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The platform library and the headers as installed are those without test drivers
# (cmake/InstalledApi.cmake): the library replaces the build tree's one of the same name. The build
# tree's copy is removed first: install() passes over a file whose time stamp equals its source's, and
# the two libraries are often linked within the same tick.
install(CODE "file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:NorviaPlatform>\")")
install(FILES $<TARGET_FILE:norvia_installed_platform> DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${NORVIA_INSTALLED_INCLUDE_DIR}/NorviaVaask ${NORVIA_INSTALLED_INCLUDE_DIR}/NorviaPlatform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
# The bundle as the build lays it out in bin/ (Info.plist with the settings of this build, resources).
install(DIRECTORY ${NORVIA_BUNDLE_DIR} DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(EXPORT NorviaVaaskTargets
  NAMESPACE NorviaVaask::
  FILE NorviaVaaskTargets.cmake
  DESTINATION ${NORVIA_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NorviaVaaskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/NorviaVaaskConfig.cmake
  INSTALL_DESTINATION ${NORVIA_INSTALL_CMAKEDIR}
  PATH_VARS NORVIA_INSTALL_BUNDLEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/NorviaVaaskConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/NorviaVaaskConfig.cmake
              ${PROJECT_BINARY_DIR}/package/NorviaVaaskConfigVersion.cmake
  DESTINATION ${NORVIA_INSTALL_CMAKEDIR})

# The pkg-config file names its prefix relative to its own folder (${pcfiledir}), so it stays right for
# whatever prefix `cmake --install --prefix` chooses after configuration, and after the prefix moves.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(NORVIA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH NORVIA_PC_UP "/root/${NORVIA_INSTALL_PKGCONFIGDIR}" "/root")
  string(REGEX REPLACE "/$" "" NORVIA_PC_UP "${NORVIA_PC_UP}")
  set(NORVIA_PC_PREFIX "\${pcfiledir}/${NORVIA_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(NORVIA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(NORVIA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/NorviaVaask.pc.in ${PROJECT_BINARY_DIR}/package/NorviaVaask.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/NorviaVaask.pc DESTINATION ${NORVIA_INSTALL_PKGCONFIGDIR})
