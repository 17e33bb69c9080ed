# Run by CPack on the staged files before each package is made: the RPM gets the
# Debian package's files but lintian's overrides, which only Debian reads.
if(CPACK_GENERATOR STREQUAL "RPM" AND IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
  file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/lintian")
endif()
