# GoogleTest: the system package natively. The cross build compiles the build machine's
# GoogleTest sources (Debian's googletest package, below a system prefix of the build machine)
# for its target, as C++ only.
if(CMAKE_CROSSCOMPILING)
  find_path(QV_GOOGLETEST_SOURCE_DIR NAMES googletest/src/gtest-all.cc googlemock/src/gmock-all.cc
            PATHS ${CMAKE_SYSTEM_PREFIX_PATH} PATH_SUFFIXES src/googletest NO_CMAKE_FIND_ROOT_PATH REQUIRED
            DOC "GoogleTest's sources, compiled for the cross build's target")
  set(_qv_gtest ${QV_GOOGLETEST_SOURCE_DIR}/googletest)
  set(_qv_gmock ${QV_GOOGLETEST_SOURCE_DIR}/googlemock)
  add_library(quorvane_googletest STATIC EXCLUDE_FROM_ALL ${_qv_gtest}/src/gtest-all.cc ${_qv_gmock}/src/gmock-all.cc)
  target_include_directories(quorvane_googletest SYSTEM PUBLIC ${_qv_gtest}/include ${_qv_gmock}/include)
  target_include_directories(quorvane_googletest PRIVATE ${_qv_gtest} ${_qv_gmock})
  find_package(Threads REQUIRED)
  target_link_libraries(quorvane_googletest PUBLIC Threads::Threads)
  add_library(quorvane_googletest_main STATIC EXCLUDE_FROM_ALL ${_qv_gtest}/src/gtest_main.cc)
  target_link_libraries(quorvane_googletest_main PUBLIC quorvane_googletest)
  add_library(GTest::gtest ALIAS quorvane_googletest)
  add_library(GTest::gmock ALIAS quorvane_googletest)
  add_library(GTest::gtest_main ALIAS quorvane_googletest_main)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# GoogleTest, GoogleMock and the heavy standard headers, compiled once per build into a
# precompiled header that every test program reuses (quorvane_add_test).
# It is a test program itself (one without tests, never run), so that it is compiled exactly as
# the test programs are.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test_pch/test_pch.cpp CONTENT "// Carries the tests' precompiled header.\n")
add_executable(quorvane_test_pch ${PROJECT_BINARY_DIR}/test_pch/test_pch.cpp)
set_target_properties(quorvane_test_pch PROPERTIES QV_TEST_PROGRAM ON)
target_link_libraries(quorvane_test_pch PRIVATE GTest::gtest_main GTest::gmock quorvane_build_policy)
target_precompile_headers(quorvane_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <sstream> <string> <string_view> <thread> <vector>)

# The unit test programs (every one not marked END_TO_END) are built and run unless this is off:
# the release build runs only the programs that test the built programs and libraries end to end,
# the benchmarks and the install; the other builds run the unit tests.
option(QV_UNIT_TESTS "Build and run the unit test programs (with QV_BUILD_TESTS)" ON)

# quorvane_add_test(<name> [END_TO_END] SOURCES <files...> [SEPARATE_SOURCES <files...>] [LIBRARIES <targets...>])
# A test program. Its SOURCES compile as one unit: they instantiate the same GoogleTest, GoogleMock
# and JSON templates, which each file would otherwise compile (and, sanitized, instrument) again.
# The unit includes them by paths relative to the build folder, so that it reads the same in every
# clone and the compiler cache serves another clone of the tree. SEPARATE_SOURCES compile on their
# own. END_TO_END marks a program that runs the built programs or loads the built libraries by
# name; the others are unit tests, left out of the build (and their tests out of the run) with
# QV_UNIT_TESTS off.
function(quorvane_add_test name)
  cmake_parse_arguments(ARG "END_TO_END" "" "SOURCES;SEPARATE_SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SEPARATE_SOURCES})
  if(NOT QV_UNIT_TESTS AND NOT ARG_END_TO_END)
    # Still a target, so that what names it (dependencies, definitions) needs no guard.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  quorvane_compile_as_one(${name} ${name}_unit ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main GTest::gmock quorvane_build_policy)
  target_precompile_headers(${name} REUSE_FROM quorvane_test_pch)
  set_target_properties(${name} PROPERTIES QV_TEST_PROGRAM ON)
  quorvane_use_test_launcher(${name})
  if(NOT QV_UNIT_TESTS AND NOT ARG_END_TO_END)
    return()
  endif()
  if(QV_TEST_BATCHES)
    quorvane_add_test_batch(${name})
  else()
    # Test names are the cases' own names (or their index): a case's printed value can be a byte
    # dump with addresses in it, which would make the names long and different in every build.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Under an emulator a process start costs more than most cases take (Wine: a quarter of a second
# and more), so there a test program runs all its cases in one process and each case remains a
# test of its own, with its verdict and its part of the output (cmake/RunTestBatch.cmake).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(_qv_batches_default ON)
else()
  set(_qv_batches_default OFF)
endif()
option(QV_TEST_BATCHES "Run each test program's cases in one process, each case still a test" ${_qv_batches_default})

# quorvane_add_test_batch(<test program>)
# The tests of a batched program: listed when ctest starts (as GoogleTest's own discovery does,
# with the same names), run by the program's fixture setup <name>.batch.
function(quorvane_add_test_batch name)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_include.cmake)
  set(launcher ${QV_TEST_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR})
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(QV_BATCH_NAME [==[${name}]==])
set(QV_BATCH_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(QV_BATCH_LAUNCHER [==[${launcher}]==])
set(QV_BATCH_DIR [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_batch]==])
set(QV_BATCH_RUNNER [==[${PROJECT_SOURCE_DIR}/cmake/RunTestBatch.cmake]==])
set(QV_BATCH_CMAKE [==[${CMAKE_COMMAND}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/TestBatchDiscovery.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# quorvane_add_compile_fail_test(<name> SOURCE <file> DEFINE <macro> REGEX <regex> [LIBRARIES <targets...>])
# A build-must-fail test: compiles <file> with <macro> defined, with the build's own compiler and
# flags, and passes only when the compiler's output matches <regex> (the reason it must refuse).
# The file itself, without the macro, is part of the build, so the test cannot pass because of
# an unrelated error. The tests take turns: each runs the build tool in the build folder.
function(quorvane_add_compile_fail_test name)
  cmake_parse_arguments(ARG "" "SOURCE;DEFINE;REGEX" "LIBRARIES" ${ARGN})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} quorvane_build_policy)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINE})
  # Mistakes the compiler only warns about, whatever the preset's warning settings: designators
  # out of order (clang; g++ refuses them outright) and a member left out of a table (the one
  # report of it where the sanitizers keep the remap's own check from running).
  target_compile_options(${name} PRIVATE -Werror=missing-field-initializers
                                         $<$<CXX_COMPILER_ID:Clang>:-Werror=reorder-init-list>)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target ${name})
  set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_REGEX}"
                                          RESOURCE_LOCK quorvane_build_folder TIMEOUT 300)
endfunction()
