# What `cmake --install` puts where, the CMake package through which host programs find the
# device update library's SDK, version resources of the deliverables, the CPack archives, and the
# tests of all of that. Included once, at the end of the top-level CMakeLists.txt.
#
# Install components:
#   Runtime                 LegacyUpgrade, the station tool quorvane, QuorvaneDeviceUpdate and the
#                           text on how to run them
#   Development             the public headers, the interface framework's static library and the
#                           CMake package QuorvaneDeviceUpdate (target QuorvaneDeviceUpdate::Host)
#   DeviceNetworkSimulator  the simulator's stand-in QuorvaneDeviceNetwork, for testing hosts only;
#                           it must never sit beside a program that talks to real devices
#   DeviceNetworkRecorder   QuorvaneDeviceNetworkRecorder, which records a field run's device
#                           exchanges in front of the maker's library
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Public headers go below <prefix>/include/quorvane; the include root is <prefix>/include, so that
# hosts write <quorvane/device_update/interfaces.h> as this project does.
set(QV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quorvane)
set(QV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvaneDeviceUpdate)
# Libraries loaded by name: Windows searches only the program's own folder and the system folders
# (framework/platform_library.cpp), so they sit beside the programs there; elsewhere they go with
# the other libraries, where the programs' run path and the system's loader find them.
if(WIN32)
  set(QV_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(QV_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR})
endif()

# --- Version resources --------------------------------------------------------------------------

# quorvane_add_version_resource(<target> DESCRIPTION <text>)
# Gives a Windows program or library a version resource with the project's version (Explorer's
# Details tab, GetFileVersionInfo). Does nothing on other platforms.
function(quorvane_add_version_resource target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QV_RC_FILE_TYPE VFT_APP)
    set(QV_RC_FILE_NAME ${target}${CMAKE_EXECUTABLE_SUFFIX})
  else()
    set(QV_RC_FILE_TYPE VFT_DLL)
    set(QV_RC_FILE_NAME ${target}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(QV_RC_FILE_FLAGS VS_FF_DEBUG)
  else()
    set(QV_RC_FILE_FLAGS 0)
  endif()
  # Four numbers, the missing ones 0: "1.0" is 1.0.0.0.
  set(numbers "")
  foreach(part IN ITEMS MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
      set(number 0)
    endif()
    list(APPEND numbers ${number})
  endforeach()
  list(JOIN numbers "," QV_RC_VERSION_COMMAS)
  list(JOIN numbers "." QV_RC_VERSION_DOTS)
  set(QV_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(QV_RC_INTERNAL_NAME ${target})
  set(rc ${PROJECT_BINARY_DIR}/version_resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

quorvane_add_version_resource(LegacyUpgrade DESCRIPTION "Quorvane legacy device firmware upgrade")
quorvane_add_version_resource(quorvane DESCRIPTION "Quorvane upgrade station")
quorvane_add_version_resource(QuorvaneDeviceUpdate DESCRIPTION "Quorvane device update library")
quorvane_add_version_resource(QuorvaneDeviceNetwork
                              DESCRIPTION "Simulated Quorvane device network (test stand-in)")
quorvane_add_version_resource(QuorvaneDeviceNetworkRecorder DESCRIPTION "Quorvane device network recorder")

# --- Install ------------------------------------------------------------------------------------

# The programs load their libraries from their own folder or through their run path.
file(RELATIVE_PATH _qv_bin_to_modules /qv/${CMAKE_INSTALL_BINDIR} /qv/${QV_INSTALL_MODULEDIR})
if(NOT WIN32 AND NOT _qv_bin_to_modules STREQUAL "")
  # In the build tree the libraries sit beside the programs; installed, they are in the module folder.
  set_property(TARGET LegacyUpgrade quorvane PROPERTY INSTALL_RPATH "\$ORIGIN:\$ORIGIN/${_qv_bin_to_modules}")
endif()
install(TARGETS LegacyUpgrade quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
if(QV_BUILD_TESTS)
  quorvane_add_run_path_test(LegacyUpgrade)
  quorvane_add_run_path_test(quorvane)
endif()

# The libraries are loaded, never linked: MinGW's import libraries are left out of every install.
install(TARGETS QuorvaneDeviceUpdate
  RUNTIME DESTINATION ${QV_INSTALL_MODULEDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${QV_INSTALL_MODULEDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ImportLibraries EXCLUDE_FROM_ALL)
install(TARGETS QuorvaneDeviceNetwork
  RUNTIME DESTINATION ${QV_INSTALL_MODULEDIR} COMPONENT DeviceNetworkSimulator
  LIBRARY DESTINATION ${QV_INSTALL_MODULEDIR} COMPONENT DeviceNetworkSimulator
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ImportLibraries EXCLUDE_FROM_ALL)
install(TARGETS QuorvaneDeviceNetworkRecorder
  RUNTIME DESTINATION ${QV_INSTALL_MODULEDIR} COMPONENT DeviceNetworkRecorder
  LIBRARY DESTINATION ${QV_INSTALL_MODULEDIR} COMPONENT DeviceNetworkRecorder
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ImportLibraries EXCLUDE_FROM_ALL)

set(QV_DOC_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(QV_DOC_PROGRAM "${CMAKE_INSTALL_BINDIR}\\LegacyUpgrade.exe")
  set(QV_DOC_STATION "${CMAKE_INSTALL_BINDIR}\\quorvane.exe")
  set(QV_DOC_UPDATE_LIBRARY "${QV_INSTALL_MODULEDIR}\\QuorvaneDeviceUpdate.dll")
  set(QV_DOC_NETWORK_LIBRARY "QuorvaneDeviceNetwork.dll")
  set(QV_DOC_MODULE_FOLDER "${QV_INSTALL_MODULEDIR}")
  set(QV_DOC_SEARCH "from its own folder")
  set(QV_DOC_KEY_WAIT "waits for a key (\"Press any key to continue . . .\")")
  set(_qv_doc_destination .)
  set(_qv_doc_newlines CRLF)
else()
  set(QV_DOC_PROGRAM "${CMAKE_INSTALL_BINDIR}/LegacyUpgrade")
  set(QV_DOC_STATION "${CMAKE_INSTALL_BINDIR}/quorvane")
  set(QV_DOC_UPDATE_LIBRARY "${QV_INSTALL_MODULEDIR}/QuorvaneDeviceUpdate.so")
  set(QV_DOC_NETWORK_LIBRARY "QuorvaneDeviceNetwork.so")
  set(QV_DOC_MODULE_FOLDER "${QV_INSTALL_MODULEDIR}")
  set(QV_DOC_SEARCH "from its own folder or from ${QV_INSTALL_MODULEDIR} (its run path)")
  set(QV_DOC_KEY_WAIT "waits for a key when it runs at a terminal")
  set(_qv_doc_destination ${CMAKE_INSTALL_DOCDIR})
  set(_qv_doc_newlines UNIX)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/README.txt.in ${PROJECT_BINARY_DIR}/package/README.txt @ONLY
               NEWLINE_STYLE ${_qv_doc_newlines})
install(FILES ${PROJECT_BINARY_DIR}/package/README.txt DESTINATION ${_qv_doc_destination} COMPONENT Runtime)

# The licence beside the README.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${_qv_doc_destination} COMPONENT Runtime)

# Manual pages of both programs, written from their own --help when they are built
# (cmake/ManualPage.cmake, templates in docs/man/), and the bash completion of quorvane, which
# reads the program's --help as it completes. Linux only: Windows has neither.
if(NOT WIN32)
  string(REPLACE ";" "|" _qv_man_launcher "${QV_TEST_LAUNCHER}")
  set(QV_MANUAL_PAGES "")
  foreach(program LegacyUpgrade quorvane)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> "-DLAUNCHER=${_qv_man_launcher}"
              -DTEMPLATE=${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in -DOUTPUT=${page}
              -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
      COMMENT "Writing the manual page of ${program}" VERBATIM)
    list(APPEND QV_MANUAL_PAGES ${page})
  endforeach()
  add_custom_target(quorvane_manual_pages ALL DEPENDS ${QV_MANUAL_PAGES})
  install(FILES ${QV_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/station/quorvane.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME quorvane COMPONENT Runtime)
  if(QV_BUILD_TESTS)
    string(REPLACE ";" "|" _qv_pages "${QV_MANUAL_PAGES}")
    add_test(NAME manual_pages.render
             COMMAND ${CMAKE_COMMAND} "-DPAGES=${_qv_pages}" -DPROGRAM=$<TARGET_FILE:quorvane>
                     "-DLAUNCHER=${_qv_man_launcher}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckManualPages.cmake)
    # Through the test launcher, whose settings (address randomisation off) the programs that
    # bash starts inherit.
    add_test(NAME bash_completion.quorvane
             COMMAND ${QV_TEST_LAUNCHER} bash ${PROJECT_SOURCE_DIR}/station/tests/completion_test.sh
                     ${PROJECT_SOURCE_DIR}/station/quorvane.bash-completion $<TARGET_FILE_DIR:quorvane>)
  endif()
endif()

# The SDK: what a host needs to bind QuorvaneDeviceUpdate and nothing more. The device network's
# remaps and task ids, the library's internals and every other helper stay inside.
set(QV_PUBLIC_HEADERS
  framework/abi.h
  framework/arrays.h
  framework/exception.h
  framework/hex.h
  framework/interface_id.h
  framework/interface_ptr.h
  framework/interfaced_object.h
  framework/interfaces.h
  framework/library.h
  framework/remap.h
  device_network/interop.h
  device_network/network.h
  device_network/usb_ids.h
  device_update/interfaces.h)
foreach(header IN LISTS QV_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  set(file ${PROJECT_SOURCE_DIR}/${header})
  if(NOT EXISTS ${file})
    set(file ${QV_GENERATED_INCLUDE_DIR}/quorvane/${header}) # written when the project is configured
  endif()
  install(FILES ${file} DESTINATION ${QV_INSTALL_INCLUDEDIR}/${folder} COMPONENT Development)
endforeach()

# The interface framework's code (library binding, errors across modules, the object model's
# counters) as QuorvaneDeviceUpdate::Host, carrying the include root and C++20.
set_property(TARGET quorvane_framework PROPERTY EXPORT_NAME Host)
install(TARGETS quorvane_framework EXPORT QuorvaneDeviceUpdateTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QuorvaneDeviceUpdateTargets NAMESPACE QuorvaneDeviceUpdate::
        DESTINATION ${QV_INSTALL_CMAKEDIR} COMPONENT Development)

set(QV_MODULE_FILE_DEVICE_UPDATE QuorvaneDeviceUpdate${CMAKE_SHARED_LIBRARY_SUFFIX})
set(QV_MODULE_FILE_DEVICE_NETWORK QuorvaneDeviceNetwork${CMAKE_SHARED_LIBRARY_SUFFIX})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvaneDeviceUpdateConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/QuorvaneDeviceUpdateConfig.cmake
  INSTALL_DESTINATION ${QV_INSTALL_CMAKEDIR}
  PATH_VARS QV_INSTALL_MODULEDIR)
# The framework's library is built for one processor width, hence no ARCH_INDEPENDENT.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QuorvaneDeviceUpdateConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QuorvaneDeviceUpdateConfig.cmake
              ${PROJECT_BINARY_DIR}/package/QuorvaneDeviceUpdateConfigVersion.cmake
        DESTINATION ${QV_INSTALL_CMAKEDIR} COMPONENT Development)

# --- Archives -----------------------------------------------------------------------------------

# One archive per component, named after the project's version and the platform. Every archive
# has the same top folder, so unpacking them side by side gives one install tree. Linux hosts
# also get Debian packages, one per component, installed below /usr.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(_qv_archive_extension zip)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  set(_qv_archive_extension tar.gz)
endif()
set(CPACK_PACKAGE_NAME Quorvane)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvane firmware upgrade toolchain: LegacyUpgrade and QuorvaneDeviceUpdate")
set(QV_PACKAGE_FILE_NAME Quorvane-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_FILE_NAME ${QV_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL Runtime Development DeviceNetworkSimulator DeviceNetworkRecorder)
set(CPACK_ARCHIVE_RUNTIME_FILE_NAME ${QV_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_DEVELOPMENT_FILE_NAME ${QV_PACKAGE_FILE_NAME}-SDK)
set(CPACK_ARCHIVE_DEVICENETWORKSIMULATOR_FILE_NAME ${QV_PACKAGE_FILE_NAME}-DeviceNetworkSimulator)
set(CPACK_ARCHIVE_DEVICENETWORKRECORDER_FILE_NAME ${QV_PACKAGE_FILE_NAME}-DeviceNetworkRecorder)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/QuorvaneCPackOptions.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvane")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quorvane)
# The station's digests come from the system's libgcrypt (its live page's HTTP server is compiled
# in); everything else is the C++ runtime.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libgcrypt20")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME quorvane-dev)
set(CPACK_DEBIAN_DEVICENETWORKSIMULATOR_PACKAGE_NAME quorvane-device-network-simulator)
set(CPACK_DEBIAN_DEVICENETWORKRECORDER_PACKAGE_NAME quorvane-device-network-recorder)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

# --- Tests --------------------------------------------------------------------------------------

if(QV_BUILD_TESTS AND WIN32)
  foreach(target LegacyUpgrade quorvane QuorvaneDeviceUpdate QuorvaneDeviceNetwork QuorvaneDeviceNetworkRecorder)
    add_test(NAME ${target}.version_resource
             COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DVERSION=${PROJECT_VERSION}
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckVersionResource.cmake)
  endforeach()
endif()

# Install into a scratch prefix, build the host example and a compile check of every installed
# header against it, run the example and the installed LegacyUpgrade against the simulator, and
# make the archives (cmake/PackageTest.cmake).
if(QV_BUILD_TESTS AND QV_TEST_PACKAGE)
  set(_qv_package_test_settings ${PROJECT_BINARY_DIR}/package_test/settings.cmake)
  string(REPLACE ";" "|" _qv_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  file(CONFIGURE OUTPUT ${_qv_package_test_settings} @ONLY CONTENT [[
set(SOURCE_DIR "@PROJECT_SOURCE_DIR@")
set(BUILD_DIR "@PROJECT_BINARY_DIR@")
set(SCRATCH "@PROJECT_BINARY_DIR@/package_test")
set(WINDOWS "@WIN32@")
set(VERSION "@PROJECT_VERSION@")
set(BUILD_TYPE "@CMAKE_BUILD_TYPE@")
set(GENERATOR "@CMAKE_GENERATOR@")
set(MAKE_PROGRAM "@CMAKE_MAKE_PROGRAM@")
set(CXX_COMPILER "@CMAKE_CXX_COMPILER@")
set(TOOLCHAIN_FILE "@CMAKE_TOOLCHAIN_FILE@")
set(EMULATOR "@_qv_emulator@")
set(CPACK_COMMAND "@CMAKE_CPACK_COMMAND@")
set(BINDIR "@CMAKE_INSTALL_BINDIR@")
set(LIBDIR "@CMAKE_INSTALL_LIBDIR@")
set(MODULEDIR "@QV_INSTALL_MODULEDIR@")
set(INCLUDEDIR "@QV_INSTALL_INCLUDEDIR@")
set(CMAKEDIR "@QV_INSTALL_CMAKEDIR@")
set(DOCDIR "@_qv_doc_destination@")
set(MANDIR "@CMAKE_INSTALL_MANDIR@")
set(DATAROOTDIR "@CMAKE_INSTALL_DATAROOTDIR@")
set(PUBLIC_HEADERS "@QV_PUBLIC_HEADERS@")
set(PACKAGE_FILE_NAME "@QV_PACKAGE_FILE_NAME@")
set(ARCHIVE_EXTENSION "@_qv_archive_extension@")
set(VENDOR_IDS "@QV_VENDOR_ID_1@|@QV_VENDOR_ID_2@")
]])
  foreach(step install installed_headers host_example installed_legacy_upgrade installed_station archives)
    add_test(NAME package.${step}
             COMMAND ${CMAKE_COMMAND} -DSETTINGS=${_qv_package_test_settings} -DSTEP=${step}
                     -P ${PROJECT_SOURCE_DIR}/cmake/PackageTest.cmake)
  endforeach()
  set_tests_properties(package.install PROPERTIES FIXTURES_SETUP qv_installed)
  # Builds and device runs keep the machine to themselves: other suites wait for devices within
  # fixed limits.
  set_tests_properties(package.installed_headers package.host_example package.installed_legacy_upgrade
                       package.installed_station PROPERTIES FIXTURES_REQUIRED qv_installed RUN_SERIAL ON TIMEOUT 600)
  set_tests_properties(package.archives PROPERTIES TIMEOUT 600)
endif()
