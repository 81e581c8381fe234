# SPDX-License-Identifier: MIT
# Static korvane-dd against musl for 32-bit ARM (hard float): cmake/musl-cross.cmake
# with KORVANE_TARGET=armhf, Debian's musl-dev:armhf unpacked at KORVANE_MUSL_ROOT.
set(KORVANE_TARGET armhf)
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
