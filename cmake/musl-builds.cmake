# SPDX-License-Identifier: MIT
# The static tool against musl, for each name in KORVANE_MUSL (x86_64, the
# host's installed musl-dev, or a target of cmake/targets.cmake that Debian
# ships musl-dev for), each a build of this same source with its toolchain
# file, at ${CMAKE_BINARY_DIR}/musl-<name>/korvane-dd, with the C library's
# error texts beside it for the tests. Optimised for size: it goes into an
# initramfs. A foreign musl-dev is fetched (apt-get download) and unpacked
# here; it is never installed.
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

function(korvane_unpack_musl arch triplet root)
    if(EXISTS ${root}/usr/lib/${triplet}/libc.a)
        return()
    endif()
    set(debs ${CMAKE_BINARY_DIR}/musl-debs)
    file(MAKE_DIRECTORY ${debs})
    execute_process(COMMAND apt-get download musl-dev:${arch} WORKING_DIRECTORY ${debs}
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    file(GLOB deb ${debs}/musl-dev_*_${arch}.deb)
    if(failed OR NOT deb)
        message(FATAL_ERROR "no musl-dev:${arch} (dpkg --add-architecture ${arch}; apt-get update): ${why}")
    endif()
    execute_process(COMMAND dpkg-deb -x ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

foreach(name ${KORVANE_MUSL})
    if(name STREQUAL "x86_64")
        set(root "")
        set(toolchain -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/musl-x86_64.cmake)
    else()
        korvane_target(${name})
        if(korvane_musl_triplet STREQUAL "-")
            message(FATAL_ERROR "KORVANE_MUSL: Debian ships no musl-dev for '${name}'")
        endif()
        set(root ${CMAKE_BINARY_DIR}/musl-root-${name})
        korvane_unpack_musl(${korvane_debian_arch} ${korvane_musl_triplet} ${root})
        set(toolchain -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/musl-cross.cmake -DKORVANE_TARGET=${name})
    endif()
    ExternalProject_Add(musl-${name}
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/musl-${name}
        CMAKE_ARGS ${toolchain}
                   -DKORVANE_MUSL_ROOT=${root} -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVANE_STATIC=ON
                   -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
                   -DBUILD_TESTING=OFF -DKORVANE_ERROR_TEXTS=ON
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
endforeach()
