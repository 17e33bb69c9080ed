# Cross-compiles for macOS with Zig's toolchain (tools/zig.sh makes build-zig/bin):
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#         -DZENTRAVA_MACOS_ARCH=aarch64 -DZENTRAVA_TESTS=OFF
# It compiles and links; nothing built with it runs here.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT ZENTRAVA_MACOS_ARCH)
  set(ZENTRAVA_MACOS_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${ZENTRAVA_MACOS_ARCH})
# Passed on to the compiler checks, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTRAVA_MACOS_ARCH)
set(zig_bin ${CMAKE_CURRENT_LIST_DIR}/../build-zig/bin/${ZENTRAVA_MACOS_ARCH}-macos)
set(CMAKE_C_COMPILER ${zig_bin}-cc)
set(CMAKE_CXX_COMPILER ${zig_bin}-c++)
set(CMAKE_AR ${zig_bin}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${zig_bin}-ranlib CACHE FILEPATH "ranlib")
# Without -S the linker writes a debug map into each program: the paths of the objects
# it linked (this clone's, and Zig's cache's) and their times, so that no two builds
# would be the same bytes. The debug information itself never goes into a Mach-O
# program, and no strip here knows Mach-O.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")
# On one processor: the UUID the linker writes depends on how many it runs on
# (tools/one_cpu.sh says how).
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/../tools/one_cpu.sh)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
