# Install rules and packages: `cmake --install`, a Debian package (cpack -G DEB) on
# POSIX, a zip (cpack -G ZIP) from the mingw-w64 build.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # Everything side by side in the zip's one folder.
  install(TARGETS zentrava RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
else()
  install(TARGETS zentrava RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET zentrava-target)
    install(TARGETS zentrava-target RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()

  # Manual pages carry the version, and are installed compressed, as Debian has them.
  set(man_pages)
  foreach(page zentrava.1 zentrava-target.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
      COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page})
    list(APPEND man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
  add_custom_target(docs ALL DEPENDS ${man_pages} ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME zentrava)
endif()

set(CPACK_PACKAGE_NAME zentrava)
set(CPACK_PACKAGE_VENDOR "the zentrava developers")
set(CPACK_PACKAGE_CONTACT "The zentrava developers <zentrava@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial firmware uploader with a target simulator")
set(CPACK_PACKAGE_DESCRIPTION
  "zentrava writes a firmware image into a target device through a serial port:\n\
it wakes the target, waits for its announcement, switches it into download\n\
mode and sends the image record by record, each acknowledged before the next.\n\
It locks the port for the whole run and gives it back its settings on every\n\
way out.\n\
\n\
The companion tool zentrava-target plays such a target on a pseudo-terminal\n\
or on a serial port, with faults on demand, for trying the program, cables and\n\
adapters without a real target.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "zentrava-${PROJECT_VERSION}-win64")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
