# Third-party packages, all from Debian. Targets: nlohmann_json::nlohmann_json, and
# benchmark::benchmark when QV_BUILD_BENCHMARKS is on (native builds only).
if(CMAKE_CROSSCOMPILING)
  # Header-only: Debian's copy serves the Windows build too, without the rest of /usr/include.
  set(_qv_third_party_include ${PROJECT_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${_qv_third_party_include})
  if(NOT EXISTS ${_qv_third_party_include}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${_qv_third_party_include}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_qv_third_party_include}
    INTERFACE_INCLUDE_DIRECTORIES ${_qv_third_party_include})
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()

if(QV_BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
endif()

# quorvane_add_benchmark(<name> [OWN_MAIN] SOURCES <files...> [LIBRARIES <targets...>])
# A Google Benchmark program in <build>/bin, linked with benchmark_main unless OWN_MAIN is given.
# Benchmarks are built by the release preset but are not tests: `ninja -C build/release
# run_benchmarks` runs them all one after another, or run a program from build/release/bin.
if(QV_BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
  add_custom_target(run_benchmarks)
endif()

function(quorvane_add_benchmark name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark_main)
  endif()
  add_custom_target(run_${name} COMMAND ${name} USES_TERMINAL)
  add_dependencies(run_benchmarks run_${name})
endfunction()
