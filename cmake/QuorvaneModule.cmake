# quorvane_add_module(<name> SOURCES <files...> [LIBRARIES <targets...>])
# A shared library of the interface framework: file name <name> plus the platform's extension,
# exporting getLibraryInterface and nothing else.
function(quorvane_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  quorvane_compile_library_as_one(${name})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE quorvane_framework ${ARG_LIBRARIES} quorvane_build_policy)
  if(NOT WIN32)
    target_link_options(${name} PRIVATE
      "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/module.version")
    # clang links its sanitizer runtimes into programs only; a sanitized module takes those
    # symbols from the program that loads it, so it cannot be linked with no undefined symbols.
    if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND QV_SANITIZE))
      target_link_options(${name} PRIVATE "LINKER:-z,defs")
    endif()
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/module.version")
  endif()
  if(QV_BUILD_TESTS)
    add_test(NAME ${name}.exports_only_entry
             COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${name}> -DWINDOWS=${WIN32}
                     -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${CMAKE_NM}
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
    quorvane_add_run_path_test(${name})
  endif()
endfunction()

# quorvane_add_run_path_test(<target>)
# A test that the built ELF file's run path names no working folder (cmake/CheckRunPath.cmake).
function(quorvane_add_run_path_test target)
  if(NOT WIN32)
    add_test(NAME ${target}.run_path
             COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DOBJDUMP=${CMAKE_OBJDUMP}
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckRunPath.cmake)
  endif()
endfunction()
