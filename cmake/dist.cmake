# SPDX-License-Identifier: MIT
# The source release: korvane-dd-<version>.tar.gz of the committed tree
# (HEAD, not the work tree), and its SHA-256 beside it, in OUT.
#     cmake -DSOURCE=<checkout> -DOUT=<folder> -DVERSION=<version> -P cmake/dist.cmake
# The same commit gives the same bytes every time, wherever and by whom it
# is made: git archive writes the names sorted, owned by root (uid 0) and
# dated by the commit, with modes 644 and 755 whatever the umask; gzip -n
# leaves out the name and time of the tar it compresses.
find_program(git git)
find_program(gzip gzip)
if(NOT git OR NOT gzip)
    message(FATAL_ERROR "dist needs git and gzip")
endif()
# The checkout must be the source itself, not one it happens to sit in (an
# unpacked release inside another project's tree).
execute_process(COMMAND ${git} -C ${SOURCE} rev-parse --show-toplevel
                OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
file(REAL_PATH "${SOURCE}" source)
if(top)
    file(REAL_PATH "${top}" top)
endif()
if(NOT top STREQUAL source)
    message(FATAL_ERROR "dist makes the release of a git checkout's HEAD; ${SOURCE} is none")
endif()
execute_process(COMMAND ${git} -C ${SOURCE} status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changed)
if(changed)
    message(WARNING "dist: the work tree has changes that are not committed; the release holds HEAD only")
endif()

set(name korvane-dd-${VERSION})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${git} -C ${SOURCE} -c tar.umask=0022 archive --format=tar --prefix=${name}/
                        -o ${OUT}/${name}.tar HEAD
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "dist: git archive failed")
endif()
file(REMOVE ${OUT}/${name}.tar.gz)
execute_process(COMMAND ${gzip} -n -9 ${OUT}/${name}.tar RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "dist: gzip failed")
endif()
file(SHA256 ${OUT}/${name}.tar.gz sum)
file(WRITE ${OUT}/${name}.tar.gz.sha256 "${sum}  ${name}.tar.gz\n")
message(STATUS "${OUT}/${name}.tar.gz")
message(STATUS "sha256 ${sum}")
