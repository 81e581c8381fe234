# SPDX-License-Identifier: MIT
# The static tool against musl, for each architecture in KORVANE_MUSL
# (x86_64, armhf), each a build of this same source with its toolchain file,
# at ${CMAKE_BINARY_DIR}/musl-<arch>/korvane-dd, with the C library's error
# texts beside it for the tests. Optimised for size: it goes into an
# initramfs. Debian's musl-dev:armhf is fetched (apt-get download) and
# unpacked here; it is never installed.
include(ExternalProject)

function(korvane_unpack_musl_armhf root)
    if(EXISTS ${root}/usr/lib/arm-linux-musleabihf/libc.a)
        return()
    endif()
    set(debs ${CMAKE_BINARY_DIR}/musl-debs)
    file(MAKE_DIRECTORY ${debs})
    execute_process(COMMAND apt-get download musl-dev:armhf WORKING_DIRECTORY ${debs}
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    file(GLOB deb ${debs}/musl-dev_*_armhf.deb)
    if(failed OR NOT deb)
        message(FATAL_ERROR "no musl-dev:armhf (dpkg --add-architecture armhf; apt-get update): ${why}")
    endif()
    execute_process(COMMAND dpkg-deb -x ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

foreach(arch ${KORVANE_MUSL})
    set(root "")
    if(arch STREQUAL "armhf")
        set(root ${CMAKE_BINARY_DIR}/musl-root-armhf)
        korvane_unpack_musl_armhf(${root})
    elseif(NOT arch STREQUAL "x86_64")
        message(FATAL_ERROR "KORVANE_MUSL: no toolchain for '${arch}' (x86_64, armhf)")
    endif()
    ExternalProject_Add(musl-${arch}
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/musl-${arch}
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/musl-${arch}.cmake
                   -DKORVANE_MUSL_ROOT=${root} -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVANE_STATIC=ON
                   -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
                   -DBUILD_TESTING=OFF -DKORVANE_ERROR_TEXTS=ON
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
endforeach()
