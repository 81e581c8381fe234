# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM boards (hard-float), with Debian's cross compilers.
# A compiler the packager gives (CXX, -DCMAKE_CXX_COMPILER) wins over these.
# Where qemu-arm is installed, programs built here run on this host through
# it, so CTest runs the whole suite under emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
    set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
    set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(KORVANE_QEMU_ARM qemu-arm)
    if(KORVANE_QEMU_ARM)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
    endif()
endif()
