# Third-party packages, all from Debian. Targets: nlohmann_json::nlohmann_json, CLI11::CLI11
# (header-only command-line parsing), quorvane_gcrypt (libgcrypt's digests), quorvane_beast (the
# live page's HTTP server and the line's), quorvane_httplib (an HTTP client for the live page's tests; native
# builds only), and benchmark::benchmark when QV_BUILD_BENCHMARKS is on (native builds only).
if(CMAKE_CROSSCOMPILING)
  # Header-only: the build machine's package serves the cross build too. Its include folder is
  # the build machine's whole include folder, so it is searched only after the target's own
  # (-idirafter): the JSON headers are found there and nothing of the target's is shadowed.
  find_package(nlohmann_json 3 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  find_package(CLI11 2 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  foreach(_qv_header_only nlohmann_json::nlohmann_json CLI11::CLI11)
    get_target_property(_qv_includes ${_qv_header_only} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${_qv_header_only} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "")
    foreach(folder IN LISTS _qv_includes)
      target_compile_options(${_qv_header_only} INTERFACE "SHELL:-idirafter ${folder}")
    endforeach()
  endforeach()
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(CLI11 2 REQUIRED)
endif()

# libgcrypt and its error library: the target's own (libgcrypt20-dev; for Windows
# libgcrypt-mingw-w64-dev and libgpg-error-mingw-w64-dev). The Windows programs link them
# statically, like everything else, so they import only system DLLs.
if(WIN32)
  find_library(QV_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
  find_library(QV_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
else()
  find_library(QV_GCRYPT_LIBRARY NAMES gcrypt REQUIRED)
  find_library(QV_GPG_ERROR_LIBRARY NAMES gpg-error REQUIRED)
endif()
find_path(QV_GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
add_library(quorvane_gcrypt INTERFACE)
target_include_directories(quorvane_gcrypt SYSTEM INTERFACE ${QV_GCRYPT_INCLUDE_DIR})
target_link_libraries(quorvane_gcrypt INTERFACE ${QV_GCRYPT_LIBRARY} ${QV_GPG_ERROR_LIBRARY})
if(WIN32)
  target_link_libraries(quorvane_gcrypt INTERFACE ws2_32)
endif()

# The live page's HTTP server: Boost.Beast on Boost.Asio (libboost-dev), header-only, so the
# build machine's headers serve the cross build too; there they are searched after the target's
# own, like the JSON headers above.
find_path(QV_BOOST_INCLUDE_DIR boost/beast.hpp REQUIRED NO_CMAKE_FIND_ROOT_PATH)
add_library(quorvane_beast INTERFACE)
if(CMAKE_CROSSCOMPILING)
  target_compile_options(quorvane_beast INTERFACE "SHELL:-idirafter ${QV_BOOST_INCLUDE_DIR}")
else()
  target_include_directories(quorvane_beast SYSTEM INTERFACE ${QV_BOOST_INCLUDE_DIR})
endif()
find_package(Threads REQUIRED)
target_link_libraries(quorvane_beast INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(quorvane_beast INTERFACE ws2_32 mswsock)
  # Its templates make more sections than a plain PE object file holds.
  target_compile_options(quorvane_beast INTERFACE -Wa,-mbig-obj)
endif()

# An HTTP client for the live page's tests (libcpp-httplib-dev), beside the server rather than of
# it. Debian ships it as a shared library built with TLS and compression, and its header declares
# classes whose layout depends on those switches: they are taken from the package's pkg-config
# file, never guessed. There is no build of it for Windows.
if(QV_BUILD_TESTS AND NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(quorvane_httplib INTERFACE)
  target_link_libraries(quorvane_httplib INTERFACE PkgConfig::QV_HTTPLIB)
endif()

# The line service's two database engines, through their C APIs (libsqlite3-dev, libpq-dev):
# SQLite::SQLite3, PostgreSQL::PostgreSQL. Linux only: the Windows build has the station's side.
if(NOT WIN32)
  find_package(SQLite3 REQUIRED)
  find_package(PostgreSQL REQUIRED)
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
