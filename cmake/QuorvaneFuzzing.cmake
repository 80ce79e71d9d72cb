# quorvane_add_fuzzer(<name> SOURCES <files...> [LIBRARIES <targets...>] [CORPUS <seed folder>])
# A libFuzzer target (clang). Each becomes a test that fuzzes for QV_FUZZ_SECONDS, starting from a
# copy of its seed corpus so the sources stay untouched; a crashing input is kept in the
# fuzzer's build folder as <name>-crash-<hash>.
set(QV_FUZZ_SECONDS 30 CACHE STRING "How long each fuzzer runs as a test")

# `fuzzers`: every fuzzer program, what the fuzz preset builds.
add_custom_target(fuzzers)

function(quorvane_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} quorvane_build_policy)
  add_dependencies(fuzzers ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}.corpus
           COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus})
  if(ARG_CORPUS)
    add_test(NAME ${name}.seed
             COMMAND ${CMAKE_COMMAND} -E copy_directory ${ARG_CORPUS} ${corpus})
    set_tests_properties(${name}.seed PROPERTIES DEPENDS ${name}.corpus)
  endif()
  add_test(NAME ${name}.run
           COMMAND $<TARGET_FILE:${name}> -max_total_time=${QV_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${corpus})
  set_tests_properties(${name}.run PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED ${name}_corpus)
  set_tests_properties(${name}.corpus PROPERTIES FIXTURES_SETUP ${name}_corpus)
  if(ARG_CORPUS)
    set_tests_properties(${name}.seed PROPERTIES FIXTURES_SETUP ${name}_corpus)
  endif()
endfunction()
