# Run by CPack on the staged files before each package is made.
# Every staged file gets the release's one time: rpmbuild only lowers times newer than
# SOURCE_DATE_EPOCH, and a file that a clone has kept from an older checkout is older.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec
                          touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                  RESULT_VARIABLE touched)
  if(NOT touched EQUAL 0)
    message(FATAL_ERROR "could not date the staged files")
  endif()
endif()
# The RPM gets the Debian package's files but lintian's overrides, which only Debian
# reads.
if(CPACK_GENERATOR STREQUAL "RPM" AND IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
  file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/lintian")
endif()
