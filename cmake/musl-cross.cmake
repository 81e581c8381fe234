# SPDX-License-Identifier: MIT
# Static korvane-dd against musl for another CPU (KORVANE_TARGET, one of
# cmake/targets.cmake's that Debian ships musl-dev for): its cross compiler,
# and Debian's musl-dev:<arch> unpacked (dpkg-deb -x, never installed:
# foreign libraries on the host break qemu-user) at KORVANE_MUSL_ROOT.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
korvane_target("${KORVANE_TARGET}")
if(korvane_musl_triplet STREQUAL "-")
    message(FATAL_ERROR "Debian ships no musl-dev for ${KORVANE_TARGET}")
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_TARGET)
set(CMAKE_SYSTEM_PROCESSOR ${korvane_processor})
set(CMAKE_CXX_COMPILER ${korvane_triplet}-g++)
set(musl_triplet ${korvane_musl_triplet})
set(KORVANE_MUSL_ROOT "" CACHE PATH "where musl-dev:${korvane_debian_arch} is unpacked")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
