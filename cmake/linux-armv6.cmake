# Cross-compiles the Linux programs for 32-bit ARM down to the ARMv6 of the Pi Zero and
# Pi 1 (the ARM1176), with Debian's armel toolchain (g++-arm-linux-gnueabi). Debian's
# armhf libraries are built for ARMv7 and stop an ARM1176 with "Illegal instruction";
# its armel ones are built for ARMv5TE, which every ARMv6 and later core runs. The
# program's own code is for the ARM1176 itself, with its VFP unit. Being static, it
# shares no calling convention with any library of the system it runs on: the same
# file runs on Raspberry Pi OS's armhf, Debian's armhf and armel alike.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(arm1176 "-mcpu=arm1176jzf-s -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_C_FLAGS_INIT "${arm1176}")
set(CMAKE_CXX_FLAGS_INIT "${arm1176}")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
