# SPDX-License-Identifier: MIT
# Cross builds for the CPU families that boards run, with Debian's cross
# compilers (g++-<triplet>) as they are. One file for all of them, the
# target a parameter: they differ only in the triplet and in the emulator
# that runs their programs here, and one table keeps them alike.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DKORVANE_TARGET=mipsel ...
#
# A compiler the packager gives (CXX, -DCMAKE_CXX_COMPILER) wins over the
# table's. Where the emulator is installed, programs built here run through
# it (CMAKE_CROSSCOMPILING_EMULATOR), so CTest can run the suite; where the
# host's kernel runs them (32-bit x86 on most x86-64 kernels, on the host's
# own x87 unit), as they are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_TARGET)

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
korvane_target("${KORVANE_TARGET}")
set(CMAKE_SYSTEM_PROCESSOR ${korvane_processor})

if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
    set(CMAKE_C_COMPILER ${korvane_triplet}-gcc)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
    set(CMAKE_CXX_COMPILER ${korvane_triplet}-g++)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${korvane_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run as they are where the host's kernel runs them (a
# probe asks it), else through the target's qemu-user, so that CTest can
# run the suite. Inside try_compile nothing runs: no probe there.
get_property(korvane_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND NOT korvane_in_try_compile)
    korvane_target_runner(${KORVANE_TARGET} korvane_runner)
    if(KORVANE_NATIVE_${KORVANE_TARGET})
        set(KORVANE_RUNS_HERE ON)
    elseif(korvane_runner)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${korvane_runner} -L /usr/${korvane_triplet})
    endif()
endif()
