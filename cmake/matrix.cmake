# SPDX-License-Identifier: MIT
# The static tool against glibc for each target in KORVANE_MATRIX (names of
# cmake/targets.cmake), each a build of this same source with
# cmake/cross.cmake, at ${CMAKE_BINARY_DIR}/glibc-<target>/korvane-dd, with
# the C library's error texts beside it. The tests run the whole suite
# against each one, and against each musl build but the host's (KORVANE_MUSL).
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

foreach(name ${KORVANE_MATRIX})
    korvane_target(${name})
    ExternalProject_Add(glibc-${name}
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/glibc-${name}
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/cross.cmake -DKORVANE_TARGET=${name}
                   -DCMAKE_BUILD_TYPE=Release -DKORVANE_STATIC=ON -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
                   -DBUILD_TESTING=OFF -DKORVANE_ERROR_TEXTS=ON
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
endforeach()
