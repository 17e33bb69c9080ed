# Install rules and packages, each named with the project's version: on Linux a Debian
# package and an RPM (cpack -G DEB, cpack -G RPM), from the mingw-w64 build a zip
# (cpack -G ZIP), from a macOS build an archive (cpack -G TGZ). release.sh makes them all,
# the zip and the macOS archives with tools/dist.sh from what the trees install, which
# unlike CPack's (CMake 3.25) carry no packing user and no folder's listing order.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages carry the version.
if(NOT WIN32)
  foreach(page zentrava.1 zentrava-target.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  endforeach()
endif()

if(WIN32)
  # Everything side by side in the zip's one folder.
  install(TARGETS zentrava RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
elseif(APPLE)
  # A folder to unpack anywhere: the programs in bin/, the pages in share/man/man1/ (as
  # under /usr/local), the README and the licence on top.
  install(TARGETS zentrava zentrava-target RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_BINARY_DIR}/man/zentrava.1 ${CMAKE_BINARY_DIR}/man/zentrava-target.1
          DESTINATION share/man/man1)
  install(FILES README.md LICENSE DESTINATION .)
else()
  install(TARGETS zentrava RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET zentrava-target)
    install(TARGETS zentrava-target RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()

  # Manual pages are installed compressed, as Debian has them.
  set(man_pages)
  foreach(page zentrava.1 zentrava-target.1)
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
  # Loaded by bash-completion when `zentrava` is first completed.
  install(FILES packaging/zentrava.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME zentrava)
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
elseif(APPLE)
  set(CPACK_GENERATOR TGZ)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_PACKAGE_FILE_NAME "zentrava-${PROJECT_VERSION}-macos-arm64")
  else()
    set(CPACK_PACKAGE_FILE_NAME "zentrava-${PROJECT_VERSION}-macos-x86_64")
  endif()
  # Built on Linux, where no strip knows Mach-O; the linker leaves out the debug map
  # (-Wl,-S, cmake/zig-macos.cmake).
  set(CPACK_STRIP_FILES OFF)
else()
  # The processor as each kind of package names it: on a native build where dpkg is,
  # the name dpkg gives this system; otherwise from the table.
  include(${PROJECT_SOURCE_DIR}/cmake/package_arch.cmake)
  set(dpkg_arch "")
  if(NOT CMAKE_CROSSCOMPILING)
    find_program(ZENTRAVA_DPKG dpkg)
    mark_as_advanced(ZENTRAVA_DPKG)
    if(ZENTRAVA_DPKG)
      execute_process(COMMAND ${ZENTRAVA_DPKG} --print-architecture OUTPUT_VARIABLE dpkg_arch
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  # What the compiler builds for, should a toolchain file name another processor.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE machine
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "-.*" "" machine "${machine}")
  zentrava_package_arch(PROCESSOR "${CMAKE_SYSTEM_PROCESSOR}" POINTER_SIZE ${CMAKE_SIZEOF_VOID_P}
                        MACHINE "${machine}" DPKG_ARCH "${dpkg_arch}"
                        DEB deb_arch RPM rpm_arch WHY arch_refusal)
  if(arch_refusal)
    # The programs build all the same; only the packages, which would carry a wrong
    # label, are refused, by cpack as it starts.
    set(refusal "No package: ${arch_refusal}.")
    message(STATUS "${refusal}")
    file(WRITE ${CMAKE_BINARY_DIR}/package-arch-refusal.cmake "message(FATAL_ERROR \"${refusal}\")\n")
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package-arch-refusal.cmake)
    set(CPACK_GENERATOR DEB)
  elseif(rpm_arch)
    set(CPACK_GENERATOR "DEB;RPM")
  else()
    set(CPACK_GENERATOR DEB)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # A statically linked program depends on no library, of any version.
  if(ZENTRAVA_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_arch})
  set(CPACK_RPM_FILE_NAME "zentrava-${PROJECT_VERSION}.${rpm_arch}.rpm")
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
  set(CPACK_RPM_PACKAGE_SUMMARY "Serial firmware uploader with a target simulator")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
      /usr/share/bash-completion /usr/share/bash-completion/completions)
  # No debug links: they belong to a debug package, which there is none of. CPack has
  # stripped the programs with the strip of their own processor; rpm's own clean-up
  # would use this machine's, which cannot read another processor's programs, and
  # would leave the x86_64 ones different from the Debian package's.
  # The build time and the files' times are SOURCE_DATE_EPOCH (tools/dist.sh sets it),
  # and the build host one name, so that the RPM is the same bytes from any machine on
  # any day.
  set(CPACK_RPM_SPEC_MORE_DEFINE
      "%define _build_id_links none\n%define __os_install_post %{nil}\n%define packager ${CPACK_PACKAGE_CONTACT}\n\
%define use_source_date_epoch_as_buildtime 1\n%define clamp_mtime_to_source_date_epoch 1\n\
%define source_date_epoch_from_changelog 0\n%define _buildhost zentrava-release")
  # The files a user reads are marked as such, so that rpm -qd lists them.
  set(CPACK_RPM_USER_FILELIST
    "%doc /usr/share/doc/zentrava/README.md" "%doc /usr/share/doc/zentrava/changelog.gz"
    "%license /usr/share/doc/zentrava/LICENSE" "%license /usr/share/doc/zentrava/copyright")
  # The newest entry of the Debian changelog, in RPM's form.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog debian_changelog)
  set(rpm_entries "")
  foreach(line IN LISTS debian_changelog)
    if(line MATCHES "^ -- (.*)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      set(rpm_head "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${PROJECT_VERSION}-1")
      break()
    elseif(line MATCHES "^  \\* (.*)")
      string(APPEND rpm_entries "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)")
      string(APPEND rpm_entries "  ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/rpm-changelog "${rpm_head}\n${rpm_entries}")
  set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/rpm-changelog)
  # What only Debian reads stays out of the RPM.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-staged.cmake)
endif()
include(CPack)
