# How this project's own targets are compiled and linked, each setting in one place. Every target
# the project builds links quorvane_build_policy privately (the add functions of cmake/ do it for
# theirs); nothing here is set for a whole folder, so third-party code built beside ours and the
# installed package's users keep their own settings.
#
#   quorvane_warnings           -Wall -Wextra -Wpedantic, and -Werror with QV_WARNINGS_AS_ERRORS
#   quorvane_sanitizers         the instrumentation named by QV_SANITIZE
#   quorvane_static_runtime     Windows: self-contained .dll/.exe files, no runtime DLLs beside them
#   quorvane_test_optimisation  test programs unoptimised (the code under test keeps its level)
#   quorvane_build_policy       all four
option(QV_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
option(QV_COMPILER_CACHE "Compile through ccache where it is installed" ON)
set(QV_SANITIZE "" CACHE STRING
    "Sanitizers to build with, a list of: address, undefined, thread, fuzzer (libFuzzer's instrumentation)")
set_property(CACHE QV_SANITIZE PROPERTY STRINGS "" "address;undefined" "thread" "address;undefined;fuzzer")

# The compiler cache: its folder is ccache's own (outside the tree), so a fresh clone on the same
# machine finds what an earlier build compiled. Paths below the source tree are hashed relative
# to it and the build folder is left out of the hash, so a clone in another folder hits too (its
# debug information then names the folder that filled the cache). The precompiled header of the
# tests carries only system and GoogleTest headers, which is what the PCH sloppiness assumes.
if(QV_COMPILER_CACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QV_CCACHE ccache)
  if(QV_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${QV_CCACHE})
  endif()
endif()

add_library(quorvane_warnings INTERFACE)
target_compile_options(quorvane_warnings INTERFACE -Wall -Wextra -Wpedantic
                                                   $<$<BOOL:${QV_WARNINGS_AS_ERRORS}>:-Werror>)

add_library(quorvane_sanitizers INTERFACE)
set(_qv_sanitize_compile "")
set(_qv_sanitize_link "")
foreach(sanitizer IN LISTS QV_SANITIZE)
  if(sanitizer STREQUAL "address" OR sanitizer STREQUAL "thread")
    list(APPEND _qv_sanitize_compile -fsanitize=${sanitizer})
    list(APPEND _qv_sanitize_link -fsanitize=${sanitizer})
  elseif(sanitizer STREQUAL "undefined")
    list(APPEND _qv_sanitize_compile -fsanitize=undefined)
    list(APPEND _qv_sanitize_link -fsanitize=undefined)
    # Undefined behaviour fails the test that meets it, a fuzzer's run included: libFuzzer keeps
    # the input as a crash.
    list(APPEND _qv_sanitize_compile -fno-sanitize-recover=undefined)
  elseif(sanitizer STREQUAL "fuzzer")
    # Coverage instrumentation for everything; the fuzzer programs alone link libFuzzer's main
    # (quorvane_add_fuzzer).
    list(APPEND _qv_sanitize_compile -fsanitize=fuzzer-no-link)
  else()
    message(FATAL_ERROR "QV_SANITIZE: unknown sanitizer \"${sanitizer}\" (address, undefined, thread, fuzzer)")
  endif()
endforeach()
if(_qv_sanitize_compile)
  # Readable stacks at a bearable speed for the code under test (test programs: below). Under
  # ThreadSanitizer -O1, as its makers advise; otherwise -Og, which runs the instrumented code
  # about as fast and compiles it in two thirds of the time.
  if("thread" IN_LIST QV_SANITIZE)
    set(_qv_sanitized_optimisation -O1)
  else()
    set(_qv_sanitized_optimisation -Og)
  endif()
  target_compile_options(quorvane_sanitizers INTERFACE
                         $<$<NOT:$<BOOL:$<TARGET_PROPERTY:QV_TEST_PROGRAM>>>:${_qv_sanitized_optimisation}>
                         -fno-omit-frame-pointer ${_qv_sanitize_compile})
  target_link_options(quorvane_sanitizers INTERFACE ${_qv_sanitize_link})
endif()

add_library(quorvane_static_runtime INTERFACE)
if(WIN32)
  target_link_options(quorvane_static_runtime INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# Test programs (target property QV_TEST_PROGRAM) compile without optimisation in every build:
# they are most of what is compiled, and their GoogleTest, GoogleMock and JSON templates take two
# to three times as long to compile optimised (instrumented or not). The code they check keeps
# the build's own optimisation: the libraries and programs under test, the benchmarks.
add_library(quorvane_test_optimisation INTERFACE)
target_compile_options(quorvane_test_optimisation INTERFACE $<$<BOOL:$<TARGET_PROPERTY:QV_TEST_PROGRAM>>:-O0>)

add_library(quorvane_build_policy INTERFACE)
target_link_libraries(quorvane_build_policy INTERFACE quorvane_warnings quorvane_sanitizers quorvane_static_runtime
                                                      quorvane_test_optimisation)

# quorvane_compile_as_one(<target> <unit> <sources...>)
# Compiles `sources` of `target` as one unit, <unit>.cpp in the current build folder, which
# includes them by paths relative to that folder: it reads the same in every clone, so the
# compiler cache serves another clone of the tree (CMake's own unity files name the files by
# absolute paths). The files stay in the target as headers, for editors. Files of one unit share
# their unnamed namespaces, so their helpers need names of their own.
function(quorvane_compile_as_one target unit_name)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${unit_name}.cpp)
  set(includes "// The files of ${target}, compiled as one unit.\n")
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR} ${path})
    string(APPEND includes "#include \"${relative}\"\n")
  endforeach()
  # Written only when it changes, so that configuring again rebuilds nothing.
  file(CONFIGURE OUTPUT ${unit} CONTENT "${includes}")
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${unit})
endfunction()

# The project's libraries compile as one unit each: their files share the JSON library's and the
# framework's templates, which each file would otherwise compile (and, sanitized, instrument)
# again; a whole build takes a third less. Off, each file compiles on its own, which suits
# editing one file of a large library.
option(QV_UNITY_BUILD "Compile each of the project's libraries as one unit" ON)

# quorvane_compile_library_as_one(<target>)
# The C++ files of `target` as one unit (quorvane_compile_as_one), when QV_UNITY_BUILD is on.
function(quorvane_compile_library_as_one target)
  if(NOT QV_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  set(own "")
  foreach(source IN LISTS sources)
    get_source_file_property(generated ${source} GENERATED)
    if(NOT generated)
      list(APPEND own ${source})
    endif()
  endforeach()
  list(LENGTH own count)
  if(count GREATER 1)
    quorvane_compile_as_one(${target} ${target}_unit ${own})
  endif()
endfunction()

# How tests start the programs they run. QV_TEST_LAUNCHER (a command and its arguments, e.g.
# scripts/without-aslr) goes in front of every test program, before the cross build's emulator.
# CMake 3.29 does this itself (TEST_LAUNCHER); before it, the GoogleTest module runs discovered
# tests only through a target's emulator, which is therefore set to launcher and emulator.
set(QV_TEST_LAUNCHER "" CACHE STRING "Command in front of every test program (list)")

# quorvane_use_test_launcher(<target>)
function(quorvane_use_test_launcher target)
  if(NOT QV_TEST_LAUNCHER)
    return()
  endif()
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set_property(TARGET ${target} PROPERTY TEST_LAUNCHER ${QV_TEST_LAUNCHER})
  else()
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${QV_TEST_LAUNCHER}
                                                                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
endfunction()

# quorvane_test_command(<variable> <program target> [<argument>...])
# The command of a test that runs a built program: launcher and emulator in front of it where
# the build has them.
function(quorvane_test_command variable target)
  if(QV_TEST_LAUNCHER)
    set(${variable} ${QV_TEST_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${ARGN}
        PARENT_SCOPE)
  else()
    # add_test puts the emulator in front of a target's name by itself.
    set(${variable} ${target} ${ARGN} PARENT_SCOPE)
  endif()
endfunction()
