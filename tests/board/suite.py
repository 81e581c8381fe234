# SPDX-License-Identifier: MIT
"""The suite on the board: the project's own test binary on the board's
kernel, block positions past 2 and 4 GiB, and the guest-side timings."""
import os
import re

from console import StepFailed
from disks import MIB, sparse_disk
from initramfs import TESTS, TOOL

def suite_summary(lines):
    """What GoogleTest said of a run: how many passed, which were skipped and
    why (the line after "Skipped"), which failed."""
    passed = next((m.group(1) for l in lines for m in [re.search(r"\[  PASSED  \] (\d+) test", l)] if m), "0")
    skipped, failed, why = [], [], ""
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            why = lines[i + 1].strip()
        m = re.match(r"\[  SKIPPED \] (\S+) \(", line)
        if m:
            skipped.append(f"{m.group(1)} ({why})")
            why = ""
        m = re.match(r"\[  FAILED  \] (\S+) \(", line)
        if m:
            failed.append(m.group(1))
    return (f"{passed} passed, {len(skipped)} skipped, {len(failed)} failed" +
            "".join(f"\n      skipped {s}" for s in skipped) + "".join(f"\n      FAILED {f}" for f in failed))


def suite_and_positions(boot, work, tools):
    """One boot without a cut: the project's own test binary on the board's
    kernel (against loop devices there), then block positions past 2 and
    4 GiB: skip reads a marker the host put there, seek writes it further on,
    and the host finds it where it belongs. Returns [(name, ok, what)]."""
    marker = os.urandom(4096)
    disks = []
    for name, blocks in (("2g", 524288), ("4g", 1048576)):  # 4096-byte blocks: 2 GiB and 4 GiB
        path = sparse_disk(os.path.join(work, f"disk-{name}.img"), (blocks + 3) * 4096)
        with open(path, "r+b") as f:
            f.seek(blocks * 4096)
            f.write(marker)
        disks.append((name, path, blocks))
    board = boot([(n, p) for n, p, _ in disks])
    results = []
    try:
        board.must(f"{TESTS} --gtest_list_tests > /dev/null")
        for libc, tool in tools:
            board.must(f"{tool} < /dev/null > /dev/null")  # the tool is there and runs
            # Emulated, the board is many times slower than the host: a run
            # may take that much longer before it counts as a hang.
            lines = []
            status, text = board.run(f"cd /tmp && {TESTS} --korvane-dd={tool} --timeout-scale=8 --gtest_color=no 2>&1",
                                     timeout=1800, lines=lines)
            results.append((f"the test suite on the board, {libc} tool", status == 0,
                            suite_summary(lines) + ("" if status == 0 else f"; status {status}: {text}")))
        for name, path, blocks in disks:
            board.must(f"{TOOL} if=/dev/disk-{name} of=/tmp/m-{name} bs=4096 skip={blocks} && "
                       f"head -c 4096 /tmp/m-{name} > /tmp/h-{name} && "
                       f"{TOOL} if=/tmp/h-{name} of=/dev/disk-{name} bs=4096 seek={blocks + 2}")
    except StepFailed as e:
        return results + [("the suite and positions", False, str(e))]
    finally:
        board.off()
    for name, path, blocks in disks:
        with open(path, "rb") as f:
            f.seek((blocks + 2) * 4096)
            got = f.read(4096)
        results.append((f"skip={blocks} and seek={blocks + 2}, past {name[0]} GiB", got == marker,
                        "the marker read there is written there" if got == marker else "the marker is not there"))
    return results


def timings(boot, work, source, rounds=5):
    """Guest-side wall seconds of writing the image to a virtual disk, the
    tool against busybox dd conv=fsync: [(bs, tool's median, dd's median)].
    The block sizes take turns within each round, so that a drift (the disk
    image filling in on the host at first) falls on all of them alike."""
    tool = TOOL
    sizes = (4096, MIB, 4 * MIB)
    disk = sparse_disk(os.path.join(work, "disk-timed.img"), 96 * MIB)
    board = boot([("timed", disk), ("source", source)])
    try:
        board.must("cat /dev/disk-source > /tmp/img")
        board.must(f"{tool} < /dev/null > /dev/null")

        def seconds(command):
            board.send(f"time {command} 2>&1")
            m = board.expect(r"real\s+(?:(\d+)m\s*)?([\d.]+)s", 300)
            board.run("true")
            return int(m.group(1) or 0) * 60 + float(m.group(2))

        tool_s, dd_s = {bs: [] for bs in sizes}, {bs: [] for bs in sizes}
        seconds(f"{tool} if=/tmp/img of=/dev/disk-timed bs=65536")  # the disk image filled in once
        for i in range(rounds):
            for bs in sizes[i % len(sizes):] + sizes[:i % len(sizes)]:
                tool_s[bs].append(seconds(f"{tool} if=/tmp/img of=/dev/disk-timed bs={bs}"))
                dd_s[bs].append(seconds(f"dd if=/tmp/img of=/dev/disk-timed bs={bs} conv=fsync"))
        rows = [(bs, sorted(tool_s[bs])[rounds // 2], sorted(dd_s[bs])[rounds // 2]) for bs in sizes]
    finally:
        board.off()
    return rows
