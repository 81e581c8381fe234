# SPDX-License-Identifier: MIT
"""Power cuts: sessions of copies on the board, each boot cut at a line of
the console or right after its last case; each disk judged on the host by
what it holds, against what the copy's status or the splash bar promised."""
import os

from console import StepFailed
from disks import MIB, file_from_fs, held_prefix, prepare_disk
from initramfs import TOOLS
from splash_bar import board_reader

class Case:
    """What is typed at the board for one case, on its own disk
    (/dev/disk-<name>, of `mib` MiB, with a filesystem `fs` made on the host
    and mounted at /fs-<name>), and how the disk is judged after the cut:
    check(disk image path, console match) gives (ok, what was found)."""

    def __init__(self, name, steps, check, mib=96, fs=None, judged=True):
        self.name, self.steps, self.check, self.mib, self.fs = name, steps, check, mib, fs
        self.judged = judged  # False: a figure to show, not a test


class Session:
    """One boot: the cases run one after another, then the power goes off:
    at the first console line matching `cut_at` while the last step runs, or
    right after the last case when `cut_at` is None."""

    def __init__(self, title, cases, source, tool, cut_at=None):
        self.title, self.cases, self.source, self.tool, self.cut_at = title, cases, source, tool, cut_at


def power_cut(boot, work, session):
    """Runs a session; returns [(case, ok, what)]. A step that fails, or a
    copy that ends before the line the cut waits for, fails its case at once
    with what the board said, and the session goes on with the next case."""
    disks = []
    for c in session.cases:
        disks.append((c.name, os.path.join(work, f"disk-{c.name}.img")))
        prepare_disk(disks[-1][1], c.mib, c.fs)
    board = boot(disks + [("source", session.source)])
    failed = {}  # case name: what the board said
    ended = {}   # case name: the copy's status and text; none for the case that is cut
    match = None
    try:
        board.must("cat /dev/disk-source > /tmp/img")
        board.must(f"{session.tool} < /dev/null > /dev/null")  # the tool is there and runs
        for i, c in enumerate(session.cases):
            try:
                if c.fs:
                    board.must(f"mkdir -p /fs-{c.name} && mount -t {c.fs} /dev/disk-{c.name} /fs-{c.name}")
                for step in c.steps[:-1]:
                    board.must(step, 300)
                if i == len(session.cases) - 1 and session.cut_at:
                    match = board.until(c.steps[-1], session.cut_at)
                else:
                    ended[c.name] = board.run(c.steps[-1], 300)
            except StepFailed as e:
                failed[c.name] = str(e)
    except StepFailed as e:  # the board cannot run any case
        failed = {c.name: str(e) for c in session.cases}
    finally:
        board.cut()
    results = []
    for c, (_, path) in zip(session.cases, disks):
        if c.name in failed:
            results.append((c, False, failed[c.name]))
            continue
        ok, what = c.check(path, match)
        status, text = ended.get(c.name, (0, ""))
        if status != 0:  # the promise is about status 0: any other is a failure itself
            ok, what = False, f"exited {status} ({text}); {what}"
        results.append((c, ok, what))
    return results


# Where the initramfs holds the binaries: the tool built against each C


def hold(name):
    """Something else holds the disk open, as on a running board: the copy's
    close is then not the last one, and the kernel's flush at the last close
    never comes."""
    return f"(sleep 3600 < /dev/disk-{name} &)"


def splash_reader(p):
    """The splash screen: prints each message, and at `p` stops the copy
    (pid in /tmp/kdd.pid) and says so, so that the cut finds the disk as the
    message left it."""
    return board_reader(f"[ \"$m\" = \"PROGRESS {p}\" ]", "kill -STOP $(cat /tmp/kdd.pid)")


def sessions(source, image, big_source, big_image, libc="glibc"):
    """The power-cut sessions with the tool built against `libc`: all of
    them for glibc; for another, status 0 and the splash bar at 50 %."""
    tool = TOOLS[libc]
    mark = "" if libc == "glibc" else f" ({libc})"

    def status_0(at=0):
        def check(disk, match):
            held = held_prefix(disk, at, image)
            return held == len(image), f"{held // 1024} of {len(image) // 1024} KiB on the disk"
        return check

    def file_on(fs):
        def check(disk, match):
            got = file_from_fs(disk, fs, "rootfs.img")
            if got is None:
                return False, "no rootfs.img on the disk"
            return got == image, f"rootfs.img there, {len(got)} of {len(image)} bytes, " + (
                "the image's" if got == image else "not the image's")
        return check

    def splash_bound(bs):
        def check(disk, match):
            p = int(match.group(1))
            held = held_prefix(disk, 0, big_image)
            announced = p * len(big_image) // 100
            ok = held + max(8 * MIB, 2 * bs) >= announced
            return ok, f"{held / MIB:.1f} MiB on the disk when {p} % ({announced / MIB:.1f} MiB) was shown"
        return check

    def of_copy(name, bs, extra=""):
        return [hold(name), f"{tool} if=/tmp/img of=/dev/disk-{name} bs={bs}{extra}"]

    devices = [Case(f"of-bs{bs}", of_copy(f"of-bs{bs}", bs), status_0()) for bs in (512, 4096, MIB)]
    devices += [
        Case(f"stdout-bs{bs}", [hold(f"stdout-bs{bs}"), f"{tool} if=/tmp/img bs={bs} > /dev/disk-stdout-bs{bs}"],
             status_0()) for bs in (512, 4096, MIB)]
    devices += [
        Case("of-seek", of_copy("of-seek", 4096, " seek=3000"), status_0(3000 * 4096)),
        Case("not-held", [f"{tool} if=/tmp/img of=/dev/disk-not-held bs=4096"], status_0()),
    ]
    files = [Case(fs, [f"{tool} if=/tmp/img of=/fs-{fs}/rootfs.img bs=65536"], file_on(fs), fs=fs)
             for fs in ("ext4", "vfat")]
    # Nothing is written back unasked on the board, so cases that share a
    # boot are cut as if each were cut right after its own end.
    out = [Session("status 0 on devices and file systems" + mark, devices + files, source, tool)]
    if libc == "glibc":
        out.append(Session("copies without a flush (measured, not judged)", contrast(image), source, tool))
    for p in (10, 50, 90) if libc == "glibc" else (50,):
        name = f"splash{p}"
        out.append(Session(f"the splash bar at {p} %" + mark, [Case(name, [
            hold(name), splash_reader(p),
            f"{tool} if=/tmp/img of=/dev/disk-{name} bs=4096 & echo $! > /tmp/kdd.pid; wait $!"],
            splash_bound(4096), mib=160)], big_source, tool, cut_at=r"CUT-AT PROGRESS (\d+)$"))
    return out


def contrast(image):
    """Copies without a flush, for the figures only: what a cut after they
    exit leaves."""
    def measured(disk, match):
        held = held_prefix(disk, 0, image)
        return True, f"{held / MIB:.1f} of {len(image) // MIB} MiB on the disk"
    return [
        Case("busybox-dd", [hold("busybox-dd"), f"dd if=/tmp/img of=/dev/disk-busybox-dd bs=1M"],
             measured, judged=False),
        Case("cat", [hold("cat"), f"cat /tmp/img > /dev/disk-cat"], measured, judged=False),
    ]
