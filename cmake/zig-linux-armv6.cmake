# Cross-compiles the Linux programs for 32-bit ARM as Raspberry Pi OS's armhf means it:
# ARMv6 with VFP and hard float (the Pi Zero's and Pi 1's ARM1176), with Zig's
# toolchain and its musl C library (tools/zig.sh makes build-zig/bin). Debian's own
# armhf libraries are built for ARMv7 and stop a Pi Zero with "Illegal instruction".
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(zig_bin ${CMAKE_CURRENT_LIST_DIR}/../build-zig/bin/armv6-linux)
set(CMAKE_C_COMPILER ${zig_bin}-cc)
set(CMAKE_CXX_COMPILER ${zig_bin}-c++)
set(CMAKE_AR ${zig_bin}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${zig_bin}-ranlib CACHE FILEPATH "ranlib")
# Zig has no strip of its own; LLVM's knows every ELF machine.
set(CMAKE_STRIP llvm-strip-14 CACHE FILEPATH "strip")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
