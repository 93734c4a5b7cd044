# What `cmake --install` puts under a prefix, the CMake package and the
# pkg-config files that find it there, and the packages CPack makes of it:
# Debian packages on Linux (cpack -G DEB), a zip for Windows (cpack -G ZIP).
#
# Components: runtime (the two libraries), dev (headers, import libraries,
# the CMake package, the .pc files), tools (quorctl and its man page).

set(QUOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quor)
set(QUOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- the libraries ---------------------------------------------------------

# Applications include quordll.h (and quorsim.h), which include the others.
file(GLOB QUOR_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/*.h)
foreach(library quor quorsim_shared)
  target_include_directories(${library} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(quorsim_shared PROPERTIES EXPORT_NAME quorsim)

install(TARGETS quor quorsim_shared EXPORT quorTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${QUOR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
if(WIN32)
  # The export list, for linkers that make their own import library from it.
  install(FILES ${QUOR_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . COMPONENT dev)
endif()

# ---- find_package(quor): quor::quor and quor::quorsim ------------------------

include(CMakePackageConfigHelpers)
install(EXPORT quorTargets NAMESPACE quor:: DESTINATION ${QUOR_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/quorConfig.cmake INSTALL_DESTINATION ${QUOR_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/quorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/quorConfig.cmake ${PROJECT_BINARY_DIR}/package/quorConfigVersion.cmake
  DESTINATION ${QUOR_CMAKE_PACKAGE_DIR} COMPONENT dev)

# ---- pkg-config: quor.pc and quorsim.pc ---------------------------------------

# The prefix is found from the .pc file's own place, so that the installed
# tree can be moved as a whole.
file(RELATIVE_PATH QUOR_PC_PREFIX /${QUOR_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" QUOR_PC_PREFIX "${QUOR_PC_PREFIX}")
foreach(pc quor quorsim)
  if(pc STREQUAL "quor")
    set(QUOR_PC_DESCRIPTION "Driver library for the multichannel pulse-height analyser")
    get_target_property(QUOR_PC_LINK_NAME quor OUTPUT_NAME)
  else()
    set(QUOR_PC_DESCRIPTION "The driver library with a simulated analyser behind chosen port numbers")
    get_target_property(QUOR_PC_LINK_NAME quorsim_shared OUTPUT_NAME)
  endif()
  if(NOT QUOR_PC_LINK_NAME)
    set(QUOR_PC_LINK_NAME ${pc})
  endif()
  set(QUOR_PC_NAME ${pc})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quor.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc DESTINATION ${QUOR_PKGCONFIG_DIR} COMPONENT dev)
endforeach()

# ---- quorctl and its man page -------------------------------------------------

if(TARGET quorctl)
  if(NOT WIN32)
    # The libraries from the same prefix, wherever it was installed.
    file(RELATIVE_PATH quorctl_to_libraries /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(quorctl PROPERTIES INSTALL_RPATH "$ORIGIN/${quorctl_to_libraries}")
  endif()
  install(TARGETS quorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(TARGET quortools_serve)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/serve/prometheus/quor-alerts.yml
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus COMPONENT tools)
  endif()

  install(FILES ${PROJECT_SOURCE_DIR}/tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/tools COMPONENT tools)
  # Made from the options quorctl parses, by builds that run what they make.
  if(NOT CMAKE_CROSSCOMPILING AND NOT QUOR_SANITIZE)
    set(quorctl_man ${PROJECT_BINARY_DIR}/man/quorctl.1)
    add_custom_command(OUTPUT ${quorctl_man}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND quorctl_manual > ${quorctl_man}
      DEPENDS quorctl_manual
      COMMENT "Man page quorctl.1")
    add_custom_target(quorctl_man ALL DEPENDS ${quorctl_man})
    install(FILES ${quorctl_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

# ---- packages -----------------------------------------------------------------

set(CPACK_PACKAGE_NAME quor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library for the multichannel pulse-height analyser")
set(QUOR_PACKAGE_CONTACT "quor maintainers <quor@localhost>" CACHE STRING
    "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT ${QUOR_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)  # debugging information stays in the build
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The driver library libquor.so and the simulator library libquorsim.so, which puts a simulated analyser behind chosen port numbers.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Headers, the CMake package (find_package(quor)) and the pkg-config files (quor, quorsim).")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "quorctl: controls an analyser on a serial port or a simulated one, acquires and writes spectrum files.")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win${QUOR_WIN_BITS})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)  # one zip with everything
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)  # dev and tools depend on runtime of this version
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # quorctl's libquorsim.so.1 is this build's, not yet any installed package's.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquor${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquor-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quor-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
endif()
include(CPack)
