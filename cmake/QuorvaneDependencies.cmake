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
