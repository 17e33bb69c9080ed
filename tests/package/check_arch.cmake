# The packages' processor names, as dpkg and rpm give them, for the builds a user may
# make: a native build (with dpkg's own name, or without dpkg) and a cross build; a
# processor not known gets no name and a reason, never another processor's.
#   cmake -DSOURCE_DIR=... -P tests/package/check_arch.cmake
cmake_policy(SET CMP0007 NEW)  # the empty fields of a case are kept
include(${SOURCE_DIR}/cmake/package_arch.cmake)

# processor | pointer size | compiler's machine | dpkg's name | Debian's | RPM's | a refusal
set(cases
  "x86_64|8|x86_64||amd64|x86_64|"
  "x86_64|8|x86_64|amd64|amd64|x86_64|"
  "AMD64|8|||amd64|x86_64|"
  "i686|4|i686||i386|i686|"
  # a 32-bit userland under a 64-bit kernel: uname says x86_64, dpkg knows better
  "x86_64|4|x86_64|i386|i386|i686|"
  "x86_64|4|x86_64||||refused"
  "aarch64|8|aarch64||arm64|aarch64|"
  "aarch64|8|aarch64|arm64|arm64|aarch64|"
  # the cross build for the Pi Zero: Debian's armel compiler, labelled for armhf
  "armv6l|4|arm||armhf||"
  "armv7l|4|arm|armhf|armhf||"
  # armel's userland on an ARMv7 kernel, and an ARMv5 one: not armhf
  "armv7l|4|arm|armel|||refused"
  "armv5tel|4|arm||||refused"
  "ppc64le|8|powerpc64le||ppc64el|ppc64le|"
  "ppc64le|8|powerpc64le|ppc64el|ppc64el|ppc64le|"
  "riscv64|8|riscv64||riscv64|riscv64|"
  "s390x|8|s390x|s390x|s390x|s390x|"
  # dpkg's name is not the kernel's
  "loongarch64|8|loongarch64||loong64|loongarch64|"
  "loongarch64|8|loongarch64|loong64|loong64|loongarch64|"
  "ppc64|8|powerpc64||||refused"
  "mips64|8|mips64||||refused"
  "sparc64|8|sparc64|sparc64|||refused"
  # a toolchain file that names another processor than its compiler builds for
  "riscv64|8|x86_64||||refused"
  "aarch64|8|x86_64||||refused")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 processor)
  list(GET f 1 pointer)
  list(GET f 2 machine)
  list(GET f 3 dpkg)
  list(GET f 4 want_deb)
  list(GET f 5 want_rpm)
  list(GET f 6 refused)
  zentrava_package_arch(PROCESSOR "${processor}" POINTER_SIZE ${pointer} MACHINE "${machine}"
                        DPKG_ARCH "${dpkg}" DEB deb RPM rpm WHY why)
  set(ok TRUE)
  if(NOT deb STREQUAL want_deb OR NOT rpm STREQUAL want_rpm)
    set(ok FALSE)
  endif()
  if(refused AND (why STREQUAL "" OR deb OR rpm))
    set(ok FALSE)
  elseif(NOT refused AND NOT why STREQUAL "")
    set(ok FALSE)
  endif()
  if(ok)
    message(STATUS "${processor} (${pointer}-byte pointers, compiler ${machine}, dpkg ${dpkg}): "
                   "deb '${deb}', rpm '${rpm}' ${why}")
  else()
    message("FAILED: ${processor} (${pointer}-byte pointers, compiler ${machine}, dpkg ${dpkg}): "
            "deb '${deb}', rpm '${rpm}', why '${why}'; wanted deb '${want_deb}', "
            "rpm '${want_rpm}'${refused}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} package architecture cases failed")
endif()
