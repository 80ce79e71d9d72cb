# Third-party packages, all from Debian. Targets: nlohmann_json::nlohmann_json, and
# benchmark::benchmark when QV_BUILD_BENCHMARKS is on (native builds only).
if(CMAKE_CROSSCOMPILING)
  # Header-only: the build machine's package serves the cross build too. Its include folder is
  # the build machine's whole include folder, so it is searched only after the target's own
  # (-idirafter): the JSON headers are found there and nothing of the target's is shadowed.
  find_package(nlohmann_json 3 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  get_target_property(_qv_json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "")
  foreach(folder IN LISTS _qv_json_includes)
    target_compile_options(nlohmann_json::nlohmann_json INTERFACE "SHELL:-idirafter ${folder}")
  endforeach()
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()

if(QV_BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
endif()

# quorvane_add_benchmark(<name> [OWN_MAIN] SOURCES <files...> [LIBRARIES <targets...>] [DEPENDS <targets...>])
# A Google Benchmark program in <build>/bin, linked with benchmark_main unless OWN_MAIN is given.
# Benchmarks are built by the release preset but are not tests: `ninja -C build/release
# run_benchmarks` runs them all one after another, or run a program from build/release/bin.
if(QV_BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
  add_custom_target(run_benchmarks)
endif()

# Does nothing in a build without benchmarks; the benchmark folders are read in every build.
function(quorvane_add_benchmark name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBRARIES;DEPENDS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark quorvane_build_policy)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark_main quorvane_build_policy)
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  add_custom_target(run_${name} COMMAND ${name} USES_TERMINAL)
  add_dependencies(run_benchmarks run_${name})
endfunction()
