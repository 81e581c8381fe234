# SPDX-License-Identifier: MIT
"""The builds the bench measures: the tool (dynamic and static), the bare
loop, the static musl tool, and the static tool for every CPU family in
cmake/targets.txt against each C library Debian ships for it."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
TOOL = os.path.join(BUILD, "korvane-dd")  # --tool replaces it
BARE = os.path.join(BUILD, "bare_loop")
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30


def read_targets():
    """cmake/targets.txt: each target's compiler triplet, and whether Debian
    ships musl-dev for it; the columns found by the names in its first line."""
    rows = {}
    with open(os.path.join(ROOT, "cmake", "targets.txt")) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    columns = lines[0]
    for cells in lines[1:]:
        row = dict(zip(columns, cells))
        rows[row["name"]] = {"triplet": row["triplet"], "musl": row["musl_triplet"] != "-"}
    return rows


TARGETS = read_targets()
GLIBC_TARGETS = list(TARGETS)
MUSL_TARGETS = [t for t, row in TARGETS.items() if row["musl"]]


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build():
    for sub, extra in (("", []), ("-static", ["-DKORVANE_STATIC=ON"])):
        d = BUILD + sub
        sh("cmake", "-S", ROOT, "-B", d, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
           *extra, stdout=subprocess.DEVNULL)
        sh("cmake", "--build", d, "--target", "korvane-dd", stdout=subprocess.DEVNULL)
    sh("cc", "-O2", "-o", BARE, os.path.join(ROOT, "bench", "bare_loop.c"))
    # The static tool against the host's musl (Debian's musl-dev), for its
    # size; left out where it cannot be had.
    d = BUILD + "-musl"
    try:
        sh("cmake", "-S", ROOT, "-B", d, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
           "-DKORVANE_MUSL=x86_64", stdout=subprocess.DEVNULL)
        sh("cmake", "--build", d, "--target", "musl-x86_64", stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        print("bench: no musl build (needs musl-dev)")
    # The static tool for every CPU family, against each C library Debian
    # ships for it (musl-dev:<arch> fetched into the build), for the sizes;
    # left out where the cross compilers are missing.
    d = BUILD + "-targets"
    try:
        sh("cmake", "-S", ROOT, "-B", d, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
           "-DKORVANE_MATRIX=" + ";".join(GLIBC_TARGETS), "-DKORVANE_MUSL=" + ";".join(MUSL_TARGETS),
           stdout=subprocess.DEVNULL)
        sh("cmake", "--build", d, "-j2", "--target", *[f"glibc-{t}" for t in GLIBC_TARGETS],
           *[f"musl-{t}" for t in MUSL_TARGETS], stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        print("bench: no builds for the other CPUs (needs the cross compilers, and musl-dev:<arch>)")


def built_tools():
    """Each static tool built for another CPU: (libc, target, path, strip), where it was built."""
    for libc, targets in (("glibc", GLIBC_TARGETS), ("musl", MUSL_TARGETS)):
        for t in targets:
            path = BUILD + f"-targets/{libc}-{t}/korvane-dd"
            if os.path.exists(path):
                yield libc, t, path, TARGETS[t]["triplet"] + "-strip"
