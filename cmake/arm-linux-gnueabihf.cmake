# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM boards (hard-float), with Debian's cross compilers;
# the same as cmake/cross.cmake with KORVANE_TARGET=armhf. Where qemu-arm is
# installed, programs built here run on this host through it, so CTest runs
# the whole suite under emulation.
set(KORVANE_TARGET armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
