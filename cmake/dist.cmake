# SPDX-License-Identifier: MIT
# The source release: korvane-dd-<version>.tar.gz of the committed tree
# (HEAD, not the work tree), or a snapshot's (below), and its SHA-256 beside
# it, in OUT.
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

# A release's name only for a commit whose NEWS.md names it first ("## 1.1.0
# (2027-01-05)"): any other commit (an "## Unreleased" on top) is a snapshot,
# named by its last release, its commit's date and the commit itself
# (korvane-dd-1.0.0+git20270105.0123456789ab). That name sorts after the
# release and before the next one, and no release has it: packagers pin one
# file a name.
execute_process(COMMAND ${git} -C ${SOURCE} show HEAD:NEWS.md OUTPUT_VARIABLE news RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "dist: HEAD has no NEWS.md")
endif()
string(REGEX MATCH "(^|\n)## [^\n]*" newest "${news}")
string(STRIP "${newest}" newest)
if(newest MATCHES "^## ${VERSION} \\([0-9]+-[0-9]+-[0-9]+\\)$")
    set(name korvane-dd-${VERSION})
else()
    execute_process(COMMAND ${git} -C ${SOURCE} log -1 --format=%cd --date=format:%Y%m%d HEAD
                    OUTPUT_VARIABLE day OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${git} -C ${SOURCE} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(name korvane-dd-${VERSION}+git${day}.${commit})
    message(STATUS "dist: NEWS.md's newest heading is \"${newest}\", no release: a snapshot")
endif()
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
