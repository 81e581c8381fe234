# SPDX-License-Identifier: MIT
# A static build against musl as Debian packages it (musl-dev), with the
# compiler's own C++ headers. The tool uses only header-only pieces of them,
# and libstdc++ itself is never on the link line: anything that needed it
# would fail to link. Those headers are configured for glibc, and the one
# assumption that stops a build (__GLIBC_PREREQ in os_defines.h) is answered
# "no" by a forced include. Set before including this: musl_triplet, the
# compiler, and KORVANE_MUSL_ROOT where the package is unpacked ("" for the
# host's own, installed one).
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_MUSL_ROOT)
set(musl_include "${KORVANE_MUSL_ROOT}/usr/include/${musl_triplet}")
set(musl_lib "${KORVANE_MUSL_ROOT}/usr/lib/${musl_triplet}")
if(NOT EXISTS "${musl_lib}/libc.a" OR NOT EXISTS "${musl_include}/stdio.h")
    message(FATAL_ERROR "no musl for ${musl_triplet} under '${KORVANE_MUSL_ROOT}/usr' (Debian's musl-dev)")
endif()

# The compiler's C++ header folders, in its own order; then musl's C
# headers, then the compiler's own (stddef.h, stdarg.h).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v - INPUT_FILE /dev/null
                OUTPUT_QUIET ERROR_VARIABLE search)
string(REGEX MATCH "search starts here:\n(.*)End of search list" search "${search}")
string(REGEX MATCHALL "[^ \n]*c\\+\\+[^ \n]*" cxx_dirs "${CMAKE_MATCH_1}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE compiler_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(flags -nostdinc)
foreach(d ${cxx_dirs} ${musl_include} ${compiler_include})
    list(APPEND flags -isystem ${d})
endforeach()
list(APPEND flags -include ${CMAKE_CURRENT_LIST_DIR}/musl-glibc-prereq.h)
# MIPS assemblers write a .pdr section (procedure descriptors for an old
# debugger) that strip keeps: 32 bytes a function, of an initramfs's tool.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
    list(APPEND flags -Wa,-mno-pdr)
endif()
string(JOIN " " musl_compile ${flags})

# musl's start files and C library, and libgcc for what the compiler calls
# (on ARM its division helpers call raise() back in the C library: one group).
foreach(f crtbeginT.o crtend.o libgcc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${f} OUTPUT_VARIABLE ${f}
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()

# In the rules, not in the flags: flags a packager gives (CMAKE_CXX_FLAGS,
# CMAKE_EXE_LINKER_FLAGS) replace the initial ones, and must never bring
# glibc's headers or start files back in.
set(CMAKE_CXX_COMPILE_OBJECT
    "<CMAKE_CXX_COMPILER> ${musl_compile} <DEFINES> <INCLUDES> <FLAGS> -o <OBJECT> -c <SOURCE>")
# No RELRO segment: musl's static start-up never write-protects one (only
# its dynamic loader does), and on CPUs whose pages may be 64 KiB (arm64) the
# segment's alignment pads the file to twice the tool's size.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static -nostdlib -Wl,-z,norelro ${musl_lib}/crt1.o \
${musl_lib}/crti.o ${crtbeginT.o} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
-Wl,--start-group ${musl_lib}/libc.a ${libgcc.a} -Wl,--end-group ${crtend.o} ${musl_lib}/crtn.o")
