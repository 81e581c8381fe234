#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An ARM board in the loop: Debian's kernel for the board's CPU (32-bit
armhf under qemu-system-arm, or 64-bit arm64 under qemu-system-aarch64),
with a busybox initramfs that holds the static korvane-dd for it (built
against glibc, and against musl where the build has it) and its test
binary. Virtual disks stand in for the board's eMMC; killing qemu is a power
cut (the guest's page cache is lost, what the disk received stays in its
image on the host).

    board.py --build DIR [--arch ARCH] [--only TEXT] [--except TEXT]...
                                                       the suite, the power cuts, positions,
                                                       the example update script
    board.py --build DIR [--arch ARCH] --timings       guest-side timings, as a table

DIR is the board preset's build folder (board-arm64's for --arch arm64),
with korvane-dd and tests/korvane_tests built static for ARCH (armhf).
Kernel and busybox come from Debian's packages (apt-get download, dpkg-deb
-x into DIR/board); nothing is installed. Exits 77 (skipped) with the
reason where the board cannot be had here.
"""
import argparse
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # nothing of the board's own lands in the source tree
# What the board's tests share with the host's (the splash protocol) is one folder up.
sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The board's parts, one concern each, beside this script.
from console import Board  # noqa: E402
from disks import MIB, make_image  # noqa: E402
from initramfs import TOOL, fetch_userland, initramfs  # noqa: E402
from kernels import DEFAULT_KERNEL, KERNELS, described, fetch_kernel  # noqa: E402
from packages import skip  # noqa: E402
from power_cuts import power_cut, sessions  # noqa: E402
from suite import suite_and_positions, timings  # noqa: E402
from update import SCRIPT_NEEDS, past_4_gib, update_script  # noqa: E402

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the board preset's build folder")
    ap.add_argument("--arch", choices=sorted(DEFAULT_KERNEL), default="armhf", help="the board's CPU (armhf)")
    ap.add_argument("--kernel", choices=sorted(KERNELS),
                    help="the board's kernel (by default the CPU's: " +
                         ", ".join(f"{k} for {a}" for a, k in DEFAULT_KERNEL.items()) + ")")
    ap.add_argument("--timings", action="store_true",
                    help="only the guest-side timings of writing the image, as a table")
    ap.add_argument("--only", help="the boots whose title has TEXT only ('suite': the suite and positions)")
    ap.add_argument("--except", dest="skipped", metavar="TEXT", action="append", default=[],
                    help="all but the boots whose title has TEXT (CI runs the image past 4 GiB as a step of its own)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    k = KERNELS[args.kernel or DEFAULT_KERNEL[args.arch]]
    print(f"board: kernel {k.name} ({described(k)})", flush=True)
    for tool in (k.qemu[0], "apt-get", "apt-cache", "dpkg-deb"):
        if shutil.which(tool) is None:
            skip(f"needs {tool}")
    # A folder of its own for each kernel: CTest may boot two at once.
    work = os.path.join(build, "board", k.name)
    os.makedirs(work, exist_ok=True)
    kernel, moddir = fetch_kernel(work, k)
    busybox, tools_root = fetch_userland(work, k.arch)
    initrd, tools = initramfs(work, build, k, moddir, busybox, tools_root, SCRIPT_NEEDS)
    for tool in ("mkfs.ext4", "e2fsck", "debugfs", "mkfs.vfat", "mcopy"):
        if shutil.which(tool) is None:
            skip(f"needs {tool} on the host")
    began = time.monotonic()
    source = os.path.join(work, "source.img")
    image = make_image(source, 64 * MIB)
    big_source = os.path.join(work, "source-128.img")
    big_image = make_image(big_source, 128 * MIB)
    failed = []

    def report(name, ok, what, judged=True):
        print(f"board: {('ok  ' if ok else 'FAIL') if judged else 'seen'} {name}: {what}", flush=True)
        if judged and not ok:
            failed.append(name)

    with open(os.path.join(work, "console.log"), "w", buffering=1) as log:
        boots = []

        def boot(disks, append="", cpus=None):
            board = Board(k, kernel, initrd, disks, log, append, cpus)
            boots.append(board.boot_seconds)
            return board

        if args.timings:
            print("| bs | korvane-dd | busybox dd conv=fsync | ratio |\n|---|---|---|---|")
            for bs, tool_s, dd_s in timings(boot, work, source):
                print(f"| {bs} | {tool_s:.2f} | {dd_s:.2f} | {tool_s / dd_s:.2f} |")
            return
        def wanted(title, only_exactly=False):
            picked = not args.only or (args.only == title if only_exactly else args.only in title)
            return picked and not any(text in title for text in args.skipped)

        if wanted("suite", only_exactly=True):
            started = time.monotonic()
            for name, ok, what in suite_and_positions(boot, work, tools):
                report(name, ok, what)
            print(f"board: the suite and positions: {time.monotonic() - started:.0f} s", flush=True)
        if wanted("the update script's cases"):
            started = time.monotonic()
            # The tool an initramfs ships: the static musl one, where the build has it.
            for name, ok, what in update_script(boot, work, dict(tools).get("musl", TOOL)):
                report(name, ok, what)
            print(f"board: the update script: {time.monotonic() - started:.0f} s", flush=True)
        # An image past 4 GiB on one kernel: the 32-bit board's, where
        # 64-bit counts matter most; emulated, it takes minutes.
        if wanted("the update script past 4 GiB") and k.past_4_gib:
            started = time.monotonic()
            for name, ok, what in past_4_gib(boot, work, dict(tools).get("musl", TOOL)):
                report(name, ok, what)
            print(f"board: the update script past 4 GiB: {time.monotonic() - started:.0f} s", flush=True)
        for session in [s for libc, _ in tools for s in sessions(source, image, big_source, big_image, libc)]:
            if not wanted(session.title):
                continue
            started = time.monotonic()
            for case, ok, what in power_cut(boot, work, session):
                report(f"{session.title}: {case.name}", ok, what, case.judged)
            print(f"board: {session.title}: {time.monotonic() - started:.0f} s", flush=True)
    print(f"board: {len(failed)} failed; {len(boots)} boots of {min(boots):.1f}-{max(boots):.1f} s; "
          f"{time.monotonic() - began:.0f} s in all")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
