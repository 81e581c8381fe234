# SPDX-License-Identifier: MIT
# Static korvane-dd against musl for 32-bit ARM (hard float): the cross
# compiler, and Debian's musl-dev:armhf unpacked (dpkg-deb -x, never
# installed: armhf libraries on the host break qemu-user) at KORVANE_MUSL_ROOT.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(musl_triplet arm-linux-musleabihf)
set(KORVANE_MUSL_ROOT "" CACHE PATH "where musl-dev:armhf is unpacked")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
