# The name each kind of package gives the processor the programs are built for. A
# package labelled with another processor's name is refused by dpkg or rpm there, or
# worse, installed where it cannot run: a processor not in the table gets no name.
#
# One row a processor: CMake's names for it (a regular expression over
# CMAKE_SYSTEM_PROCESSOR), Debian's name, RPM's name ("-" where RPM distributions carry
# no such port), the size of a pointer, and the compiler's name for it (the first part
# of what `-dumpmachine` prints, a regular expression). The 32-bit ARM build is for Raspberry Pi OS's
# armhf (see linux-armv6.cmake), which RPM distributions do not carry.
set(ZENTRAVA_PACKAGE_ARCHES
  "^(x86_64|amd64|AMD64)$ amd64 x86_64 8 ^x86_64$"
  "^(i[3-6]86|x86)$ i386 i686 4 ^(i[3-6]86|x86_64)$"
  "^(aarch64|arm64|ARM64)$ arm64 aarch64 8 ^aarch64$"
  "^arm(v[67].*)?$ armhf - 4 ^arm"
  "^ppc64le$ ppc64el ppc64le 8 ^powerpc64le$"
  "^riscv64$ riscv64 riscv64 8 ^riscv64$"
  "^s390x$ s390x s390x 8 ^s390x$"
  "^loongarch64$ loong64 loongarch64 8 ^loongarch64$")

# zentrava_package_arch(PROCESSOR p POINTER_SIZE n [MACHINE m] [DPKG_ARCH name] DEB var
#                       RPM var WHY var)
# Sets DEB and RPM to the names of processor p (RPM to "" where there is none), from
# the row of dpkg's own name when DPKG_ARCH is given (a native build on a Debian
# system: dpkg knows its userland, which a 64-bit kernel under a 32-bit one hides from
# uname), else from the row of p. A row whose pointer size is not n, or whose compiler
# name does not match m (when given), is not this build's. Where no row fits, DEB and RPM are "" and WHY says why.
function(zentrava_package_arch)
  cmake_parse_arguments(A "" "PROCESSOR;POINTER_SIZE;MACHINE;DPKG_ARCH;DEB;RPM;WHY" "" ${ARGN})
  set(deb "")
  set(rpm "")
  set(why "")
  foreach(row IN LISTS ZENTRAVA_PACKAGE_ARCHES)
    string(REPLACE " " ";" fields "${row}")
    list(GET fields 0 pattern)
    list(GET fields 1 row_deb)
    list(GET fields 2 row_rpm)
    list(GET fields 3 row_pointer)
    list(GET fields 4 row_machine)
    if(A_DPKG_ARCH)
      set(fits FALSE)
      if(A_DPKG_ARCH STREQUAL row_deb)
        set(fits TRUE)
      endif()
    elseif(A_PROCESSOR MATCHES "${pattern}")
      set(fits TRUE)
    else()
      set(fits FALSE)
    endif()
    if(fits)
      if(NOT row_pointer STREQUAL A_POINTER_SIZE)
        set(why "the programs have ${A_POINTER_SIZE}-byte pointers, but ${row_deb} ${row_pointer}-byte ones")
      elseif(A_MACHINE AND NOT A_MACHINE MATCHES "${row_machine}")
        set(why "the compiler builds for ${A_MACHINE}, not for ${row_deb}")
      else()
        set(deb ${row_deb})
        if(NOT row_rpm STREQUAL "-")
          set(rpm ${row_rpm})
        endif()
        set(why "")
      endif()
      break()
    endif()
  endforeach()
  if(NOT deb AND NOT why)
    if(A_DPKG_ARCH)
      set(why "dpkg's architecture ${A_DPKG_ARCH} is not among the package architectures known (cmake/package_arch.cmake)")
    else()
      set(why "the processor ${A_PROCESSOR} is not among the package architectures known (cmake/package_arch.cmake)")
    endif()
  endif()
  set(${A_DEB} "${deb}" PARENT_SCOPE)
  set(${A_RPM} "${rpm}" PARENT_SCOPE)
  set(${A_WHY} "${why}" PARENT_SCOPE)
endfunction()
