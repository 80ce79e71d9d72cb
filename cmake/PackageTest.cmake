# The install as someone outside this project meets it, one step per test:
#   install                   cmake --install into a scratch prefix; the installed files are
#                             exactly the expected ones
#   installed_headers         every installed header compiles on its own against the install
#   host_example              examples/host builds against the install with find_package, upgrades
#                             the simulator's default device, and reports a broken image clearly
#   installed_legacy_upgrade  the installed LegacyUpgrade finds its installed libraries and
#                             upgrades the simulator's default device
#   installed_station         the installed quorvane finds its installed libraries, lists and
#                             upgrades the simulator's default device
#   archives                  cpack makes the archives, which hold exactly the expected files;
#                             on Linux also the Debian packages, checked the same way
#   cmake -DSETTINGS=<build>/package_test/settings.cmake -DSTEP=<step> -P PackageTest.cmake
include(${SETTINGS})

set(PREFIX ${SCRATCH}/prefix)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
string(REPLACE "|" ";" VENDOR_IDS "${VENDOR_IDS}")
string(TOLOWER "${BUILD_TYPE}" build_type_lower)
if(WINDOWS)
  set(exe .exe)
  set(module .dll)
else()
  set(exe "")
  set(module .so)
endif()

# --- Expected contents --------------------------------------------------------------------------

set(runtime_files ${BINDIR}/LegacyUpgrade${exe} ${BINDIR}/quorvane${exe} ${MODULEDIR}/QuorvaneDeviceUpdate${module}
                  ${DOCDIR}/README.txt ${DOCDIR}/LICENSE)
if(NOT WINDOWS)
  list(APPEND runtime_files ${MANDIR}/man1/LegacyUpgrade.1 ${MANDIR}/man1/quorvane.1
                            ${DATAROOTDIR}/bash-completion/completions/quorvane)
endif()
set(development_files
  ${LIBDIR}/libquorvane_framework.a
  ${CMAKEDIR}/QuorvaneDeviceUpdateConfig.cmake
  ${CMAKEDIR}/QuorvaneDeviceUpdateConfigVersion.cmake
  ${CMAKEDIR}/QuorvaneDeviceUpdateTargets.cmake
  ${CMAKEDIR}/QuorvaneDeviceUpdateTargets-${build_type_lower}.cmake)
foreach(header IN LISTS PUBLIC_HEADERS)
  list(APPEND development_files ${INCLUDEDIR}/${header})
endforeach()
set(simulator_files ${MODULEDIR}/QuorvaneDeviceNetwork${module})
set(recorder_files ${MODULEDIR}/QuorvaneDeviceNetworkRecorder${module})

# Paths as `cmake -E tar` and file(GLOB) give them: "./" dropped.
function(normalise_paths list_name)
  set(result "")
  foreach(path IN LISTS ${list_name})
    string(REGEX REPLACE "(^|/)\\./" "\\1" path "${path}")
    list(APPEND result "${path}")
  endforeach()
  list(SORT result)
  set(${list_name} "${result}" PARENT_SCOPE)
endfunction()

function(expect_same_files what actual expected)
  normalise_paths(actual)
  normalise_paths(expected)
  if(NOT actual STREQUAL expected)
    set(missing ${expected})
    list(REMOVE_ITEM missing ${actual})
    set(extra ${actual})
    list(REMOVE_ITEM extra ${expected})
    list(JOIN missing "\n    " missing)
    list(JOIN extra "\n    " extra)
    message(FATAL_ERROR "${what}:\n  missing:\n    ${missing}\n  not expected:\n    ${extra}")
  endif()
  list(LENGTH actual count)
  message(STATUS "${what}: the ${count} expected files")
endfunction()

# --- Helpers ------------------------------------------------------------------------------------

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
endfunction()

# Configures and builds the project in `source` against the scratch install, with the build's
# own compiler and, for Windows, its toolchain file.
function(build_against_install name source)
  set(binary ${SCRATCH}/${name})
  file(REMOVE_RECURSE ${binary})
  set(arguments -S ${source} -B ${binary} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror" ${ARGN})
  if(TOOLCHAIN_FILE)
    # The toolchain confines package searches to the target system's root; the package is named
    # directly instead.
    list(APPEND arguments -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
                          -DQuorvaneDeviceUpdate_DIR=${PREFIX}/${CMAKEDIR})
  else()
    list(APPEND arguments -DCMAKE_PREFIX_PATH=${PREFIX})
  endif()
  run("configuring ${name}" ${CMAKE_COMMAND} ${arguments})
  run("building ${name}" ${CMAKE_COMMAND} --build ${binary} -j2)
  message(STATUS "${name}: built against ${PREFIX}")
endfunction()

# Runs a program of the install or of a project built against it, under Wine for Windows; sets
# <prefix>_status, <prefix>_out and <prefix>_err in the caller.
function(run_program prefix)
  # The stand-in's built-in default device, and no report.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=QV_SIM_SCENARIO --unset=QV_SIM_REPORT ${EMULATOR} ${ARGN}
    INPUT_FILE /dev/null
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\r" "" err "${err}")
  message(STATUS "${ARGV1} exited with ${status}\n---- standard output\n${out}\n---- standard error\n${err}----")
  set(${prefix}_status "${status}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_match what text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what} does not match the pattern: ${pattern}")
  endif()
endfunction()

# --- Steps --------------------------------------------------------------------------------------

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
  expect_same_files("install into ${PREFIX}" "${installed}"
                    "${runtime_files};${development_files};${simulator_files};${recorder_files}")

elseif(STEP STREQUAL "installed_headers")
  build_against_install(installed_headers ${SOURCE_DIR}/cmake/installed_headers -DEXPECTED_VERSION=${VERSION})

elseif(STEP STREQUAL "host_example")
  build_against_install(host_example ${SOURCE_DIR}/examples/host)
  set(program ${SCRATCH}/host_example/host_example${exe})
  set(image ${SOURCE_DIR}/upgrade_host/payloads/packed_device_image.bin)

  # The stand-in's default device: a generation-5 "Kolvo" "v2.0.0" that takes the legacy image.
  run_program(upgrade ${program} ${image} ${VENDOR_IDS})
  if(NOT upgrade_status EQUAL 0)
    message(FATAL_ERROR "the example failed on the simulator's default device")
  endif()
  expect_match("its output" "${upgrade_out}" "QuorvaneDeviceUpdate SDK ${VERSION}\n")
  expect_match("its output" "${upgrade_out}" "\nDevice: Kolvo v2\\.0\\.0, serial number [^ \n]+\n")
  expect_match("its output" "${upgrade_out}" "\nFirmware: [^\n]+, image version [^\n]+\n")
  expect_match("its output" "${upgrade_out}" "Upgrade progress: 100%\nUpgrade finished\n$")
  if(NOT upgrade_err STREQUAL "")
    message(FATAL_ERROR "the example wrote to standard error after a success")
  endif()

  # A file that is no packed image: the library refuses it before touching the device, and the
  # reason is one line with the library's text and code.
  run_program(broken_image ${program} ${SOURCE_DIR}/README.md ${VENDOR_IDS})
  if(NOT broken_image_status EQUAL 1)
    message(FATAL_ERROR "the example ended with ${broken_image_status} on a broken image, expected 1")
  endif()
  expect_match("its error output" "${broken_image_err}"
               "^host_example: the upgrade failed: [^\n]+ \\(error code 0x[0-9A-F]+\\)\n$")

  # Arguments missing: the usage line.
  run_program(no_arguments ${program})
  if(NOT no_arguments_status EQUAL 2)
    message(FATAL_ERROR "the example ended with ${no_arguments_status} without arguments, expected 2")
  endif()
  expect_match("its error output" "${no_arguments_err}" "^usage: host_example ")

elseif(STEP STREQUAL "installed_legacy_upgrade")
  run_program(legacy_upgrade ${PREFIX}/${BINDIR}/LegacyUpgrade${exe})
  if(NOT legacy_upgrade_status EQUAL 0)
    message(FATAL_ERROR "the installed LegacyUpgrade failed on the simulator's default device")
  endif()
  expect_match("its output" "${legacy_upgrade_out}" "\nStep3\n")
  expect_match("its output" "${legacy_upgrade_out}" "\nUpgrade success\n")

elseif(STEP STREQUAL "installed_station")
  run_program(station_list ${PREFIX}/${BINDIR}/quorvane${exe} list)
  if(NOT station_list_status EQUAL 0)
    message(FATAL_ERROR "the installed quorvane could not list the simulator's default device")
  endif()
  expect_match("its output" "${station_list_out}"
               "\n1 +5 +application +Kolvo v2\\.0\\.0 +KolvoApp 1\\.9\\.3 +4B4C0000C0FFEE01 +yes\n")
  run_program(station_upgrade ${PREFIX}/${BINDIR}/quorvane${exe} upgrade --all)
  if(NOT station_upgrade_status EQUAL 0)
    message(FATAL_ERROR "the installed quorvane failed on the simulator's default device")
  endif()
  expect_match("its output" "${station_upgrade_out}" "\n4B4C0000C0FFEE01: Succeeded\n")

elseif(STEP STREQUAL "archives")
  set(packages ${SCRATCH}/packages)
  file(REMOVE_RECURSE ${packages})
  run("cpack" ${CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${packages})
  foreach(archive IN ITEMS "" -SDK -DeviceNetworkSimulator -DeviceNetworkRecorder)
    if(archive STREQUAL "")
      set(expected ${runtime_files})
    elseif(archive STREQUAL "-SDK")
      set(expected ${development_files})
    elseif(archive STREQUAL "-DeviceNetworkRecorder")
      set(expected ${recorder_files})
    else()
      set(expected ${simulator_files})
    endif()
    list(TRANSFORM expected PREPEND ${PACKAGE_FILE_NAME}/)
    set(file ${packages}/${PACKAGE_FILE_NAME}${archive}.${ARCHIVE_EXTENSION})
    if(NOT EXISTS ${file})
      file(GLOB made ${packages}/*.${ARCHIVE_EXTENSION})
      message(FATAL_ERROR "no ${file}; cpack made: ${made}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${file} RESULT_VARIABLE status OUTPUT_VARIABLE listing)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot list ${file}")
    endif()
    string(REGEX REPLACE "\n$" "" listing "${listing}")
    string(REPLACE "\n" ";" listing "${listing}")
    list(FILTER listing EXCLUDE REGEX "/$")
    get_filename_component(name ${file} NAME)
    expect_same_files(${name} "${listing}" "${expected}")
  endforeach()
  file(GLOB made RELATIVE ${packages} ${packages}/*.${ARCHIVE_EXTENSION})
  list(LENGTH made count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "cpack made ${count} archives, expected 4: ${made}")
  endif()

  # The Debian packages install below /usr: the package "quorvane" holds the programs and the
  # device update library, the others hold what their archives hold.
  if(NOT WINDOWS)
    foreach(package IN ITEMS quorvane quorvane-dev quorvane-device-network-simulator
                             quorvane-device-network-recorder)
      if(package STREQUAL "quorvane")
        set(expected ${runtime_files})
      elseif(package STREQUAL "quorvane-dev")
        set(expected ${development_files})
      elseif(package STREQUAL "quorvane-device-network-recorder")
        set(expected ${recorder_files})
      else()
        set(expected ${simulator_files})
      endif()
      list(TRANSFORM expected PREPEND usr/)
      file(GLOB deb ${packages}/${package}_${VERSION}_*.deb)
      if(NOT deb)
        file(GLOB made ${packages}/*.deb)
        message(FATAL_ERROR "no Debian package ${package}; cpack made: ${made}")
      endif()
      execute_process(COMMAND dpkg-deb --contents ${deb} RESULT_VARIABLE status OUTPUT_VARIABLE listing)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot list ${deb}")
      endif()
      # Lines look like "-rwxr-xr-x root/root 12345 2026-01-01 00:00 ./usr/bin/quorvane".
      string(REGEX MATCHALL "[^\n]+" entries "${listing}")
      set(files "")
      foreach(entry IN LISTS entries)
        if(entry MATCHES "^-[^ ]* .* \\./(.+)$")
          list(APPEND files "${CMAKE_MATCH_1}")
        endif()
      endforeach()
      expect_same_files("${deb}" "${files}" "${expected}")
    endforeach()
  endif()

else()
  message(FATAL_ERROR "unknown step \"${STEP}\"")
endif()
