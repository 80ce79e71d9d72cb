# GoogleTest: the system package natively; built from Debian's sources for the Windows target.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Newer googletest sources define the GTest:: names themselves.
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  if(NOT TARGET GTest::gmock)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# quorvane_add_test(<name> SOURCES <files...> [LIBRARIES <targets...>])
function(quorvane_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300)
endfunction()

# quorvane_add_compile_fail_test(<name> SOURCE <file> DEFINE <macro> REGEX <regex> [LIBRARIES <targets...>])
# A build-must-fail test: compiles <file> with <macro> defined, with the build's own compiler and
# flags, and passes only when the compiler's output matches <regex> (the reason it must refuse).
# The file itself, without the macro, is part of the build, so the test cannot pass because of
# an unrelated error. The tests take turns: each runs the build tool in the build folder.
function(quorvane_add_compile_fail_test name)
  cmake_parse_arguments(ARG "" "SOURCE;DEFINE;REGEX" "LIBRARIES" ${ARGN})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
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
