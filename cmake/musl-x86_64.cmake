# SPDX-License-Identifier: MIT
# Static korvane-dd against musl for x86-64: Debian's musl-dev, installed.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
set(musl_triplet x86_64-linux-musl)
set(KORVANE_MUSL_ROOT "" CACHE PATH "where musl-dev is unpacked; empty: the installed one")
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
