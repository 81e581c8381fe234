# SPDX-License-Identifier: MIT
# The CPU families that boards run: the table in targets.txt beside this
# file, as korvane_target_columns (its first line: the columns' names),
# korvane_targets (the cells of the rows below it, row by row) and
# korvane_target_names (their `name` column). korvane_target_runner asks a
# probe how this host runs a target's programs.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets.txt korvane_target_rows REGEX "^[a-z]")
list(POP_FRONT korvane_target_rows korvane_header)
string(REGEX REPLACE "[ \t]+" ";" korvane_target_columns "${korvane_header}")
list(LENGTH korvane_target_columns korvane_target_width)
list(FIND korvane_target_columns name korvane_name_column)
set(korvane_targets)
set(korvane_target_names)
foreach(korvane_line IN LISTS korvane_target_rows)
    string(REGEX REPLACE "[ \t]+" ";" korvane_cells "${korvane_line}")
    list(APPEND korvane_targets ${korvane_cells})
    list(GET korvane_cells ${korvane_name_column} korvane_cell)
    list(APPEND korvane_target_names ${korvane_cell})
endforeach()

# korvane_target(NAME): NAME's row, each cell as korvane_<its column's
# name>: korvane_triplet, korvane_debian_arch, korvane_processor,
# korvane_emulator and korvane_musl_triplet.
macro(korvane_target name)
    list(FIND korvane_target_names "${name}" korvane_row)
    if(korvane_row LESS 0)
        message(FATAL_ERROR "target '${name}': one of ${korvane_target_names}")
    endif()
    set(korvane_column 0)
    foreach(korvane_field IN LISTS korvane_target_columns)
        math(EXPR korvane_cell "${korvane_row} * ${korvane_target_width} + ${korvane_column}")
        list(GET korvane_targets ${korvane_cell} korvane_${korvane_field})
        math(EXPR korvane_column "${korvane_column} + 1")
    endforeach()
endmacro()

# korvane_musl_targets(OUT): the names of the rows whose musl_triplet is not
# "-", the targets Debian ships musl-dev for.
function(korvane_musl_targets out)
    set(names)
    foreach(name IN LISTS korvane_target_names)
        korvane_target(${name})
        if(NOT korvane_musl_triplet STREQUAL "-")
            list(APPEND names ${name})
        endif()
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# korvane_target_runner(NAME OUT): how this host runs NAME's programs, in OUT:
# "" where its kernel runs them as they are, else the path of NAME's
# qemu-user, else OUT-NOTFOUND. The kernel is asked, never assumed: an
# x86-64 kernel may run no 32-bit programs, and an emulator registered with
# binfmt_misc would run them without being the host's own unit. A static
# probe built for NAME runs here and prints the machine it finds; only the
# host's own machine (a 32-bit process on an x86-64 kernel sees x86_64)
# means the kernel ran it. The answer is cached as KORVANE_NATIVE_<NAME>
# (set it OFF to take the emulator on a host that runs them).
function(korvane_target_runner name out)
    korvane_target(${name})
    if(NOT DEFINED KORVANE_NATIVE_${name})
        set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/korvane-probe-${name})
        file(MAKE_DIRECTORY ${dir})
        file(WRITE ${dir}/probe.c "#include <stdio.h>\n#include <sys/utsname.h>\n"
             "int main(void) { struct utsname u; if (uname(&u) != 0) return 1; puts(u.machine); return 0; }\n")
        set(machine "")
        execute_process(COMMAND ${korvane_triplet}-gcc -static -o ${dir}/probe ${dir}/probe.c
                        RESULT_VARIABLE built OUTPUT_QUIET ERROR_QUIET)
        if(built EQUAL 0)
            execute_process(COMMAND ${dir}/probe OUTPUT_VARIABLE machine
                            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
        set(native OFF)
        if(machine STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
            set(native ON)
        endif()
        set(KORVANE_NATIVE_${name} ${native} CACHE BOOL "This host's kernel runs ${name} programs as they are")
        if(native)
            message(STATUS "${name} programs: the host's kernel runs them")
        else()
            message(STATUS "${name} programs: the host's kernel does not run them, ${korvane_emulator} will")
        endif()
    endif()
    if(KORVANE_NATIVE_${name})
        set(${out} "" PARENT_SCOPE)
    else()
        find_program(KORVANE_QEMU_${name} ${korvane_emulator})
        set(${out} ${KORVANE_QEMU_${name}} PARENT_SCOPE)
    endif()
endfunction()
