# Read by CPack for each generator (CPACK_PROJECT_CONFIG_FILE). The archives share one top folder;
# a Debian package installs its files below /usr as they are, without one.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
