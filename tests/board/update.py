# SPDX-License-Identifier: MIT
"""The example update script (examples/update.sh) as an integrator's board
runs it, boot after boot on the same disks: refusals before a byte is
written, failed updates, power cuts while writing and while reading back,
the kernel's word on the running slot, and (on one kernel: it is costly
emulated) an image past 4 GiB."""
import hashlib
import lzma
import os
import subprocess

from console import StepFailed, said
from disks import MIB, ext4_with, file_from_fs, held_prefix, make_image, prepare_disk, sparse_disk, vfat_faults
from packages import sh
from script_harness import needed_tools
from splash_bar import bar_faults, board_reader, printed as splash
from update_script_test import CASES, ROOT_CASES

# examples/update.sh, as an integrator's board runs it (KORVANE_UPDATE_SCRIPT:
# another one, an older release's say, to show what these cases catch).
UPDATE_SCRIPT = os.environ.get("KORVANE_UPDATE_SCRIPT") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples", "update.sh")
GIB = 1 << 30
# The script, and what it sources from its own folder where it has it, as
# the update's media carries them.
SLOTS_LIB = os.path.join(os.path.dirname(UPDATE_SCRIPT), "slots.sh")
SCRIPT_FILES = {"update.sh": UPDATE_SCRIPT, **({"slots.sh": SLOTS_LIB} if os.path.exists(SLOTS_LIB) else {})}
# What the board must have for it: the script's own list.
SCRIPT_NEEDS = needed_tools(UPDATE_SCRIPT)

# The splash screen: prints each message, opening the FIFO again after each
# writer (the tool's two runs, then the script's last word), as a splash
# screen does; at the first message of $CUT or more (from a pipe the
# percentages follow the arrivals: the number itself may never come), stops
# the copy (pidof finds it inside the script's pipe) and says so.
READER = board_reader("[ \"${m#PROGRESS }\" -ge \"$CUT\" ] 2>/dev/null", "kill -STOP $(pidof korvane-dd)")


class Updates:
    """examples/update.sh's world on the board: the script with `tool`, the
    guest's busybox unpacking the image (gzip and xz) and checking what
    landed, boot after boot on the same disks: two root slots (a runs,
    holding the old system), a boot partition whose file "slot" names the
    slot to boot, the update's media, and a slot too small for the image.
    Each phase below adds its results: [(name, ok, what)]."""

    def __init__(self, boot, work, tool):
        self.boot, self.results = boot, []
        source = os.path.join(work, "update.img")
        self.image = make_image(source, 32 * MIB)
        for packed, cmd in (("update.img.gz", ["gzip", "-n", "-1", "-c", source]),
                            ("update.img.xz", ["xz", "-0", "-T1", "-c", source])):
            with open(os.path.join(work, packed), "wb") as f:
                sh(*cmd, stdout=f)
        with open(os.path.join(work, "update.img.gz"), "rb") as f:
            truncated = f.read()
        truncated = truncated[:len(truncated) // 2]  # a download that broke off half-way
        digest = hashlib.sha256(self.image).hexdigest()
        wrong = ("0" if digest[0] != "0" else "1") + digest[1:]
        ext4_with(os.path.join(work, "disk-media.img"), 96, {
            **SCRIPT_FILES,
            "update.img.gz": os.path.join(work, "update.img.gz"), "update.img.xz": os.path.join(work, "update.img.xz"),
            "broken.img.gz": truncated,
            "manifest": f"size={len(self.image)}\nsha256={digest}\n".encode(),
            "wrong-manifest": f"size={len(self.image)}\nsha256={wrong}\n".encode()})
        # The boot partition most boards have: vfat, the mark a file in it.
        bootpart = os.path.join(work, "disk-bootpart.img")
        prepare_disk(bootpart, 16, "vfat")
        with open(os.path.join(work, "slot"), "wb") as f:
            f.write(b"a\n")
        sh("mcopy", "-i", bootpart, os.path.join(work, "slot"), "::/slot")
        self.old = os.urandom(4 * MIB)  # the running system
        self.slots = {}
        for name in ("a", "b"):
            self.slots[name] = sparse_disk(os.path.join(work, f"disk-slot-{name}.img"), 48 * MIB)
        with open(self.slots["a"], "r+b") as f:
            f.write(self.old)
        small = sparse_disk(os.path.join(work, "disk-slot-small.img"), 8 * MIB)
        self.disks = [("slot-a", self.slots["a"]), ("slot-b", self.slots["b"]), ("bootpart", bootpart),
                      ("media", os.path.join(work, "disk-media.img")), ("slot-small", small)]
        self.setup = ("mkdir -p /boot /update && mount -t vfat /dev/disk-bootpart /boot && "
                      "mount -t ext4 -o ro /dev/disk-media /update && "
                      f"export SLOT_A=/dev/disk-slot-a SLOT_B=/dev/disk-slot-b SLOT_FILE=/boot/slot KORVANE_DD={tool}")
        # korvane-dd, then a wait for the cut once it has exited 0.
        self.wait_after_0 = (f"printf '#!/bin/sh\\n{tool} \"$@\"; s=$?; echo KDD-STATUS $s; "
                             "[ $s -ne 0 ] || sleep 3600; exit $s\\n' > /tmp/kdd && chmod +x /tmp/kdd")
        self.run = "sh /update/update.sh /update/update.img.{} /update/{}"
        self.good = self.run.format("gz", "manifest")

    def marked(self):
        got = file_from_fs(self.disks[2][1], "vfat", "slot")
        return got.decode(errors="replace").strip() if got is not None else "(no mark)"

    def holds_image(self, slot):
        return held_prefix(self.slots[slot], 0, self.image) == len(self.image)

    def old_intact(self):
        with open(self.slots["a"], "rb") as f:
            return f.read(len(self.old)) == self.old

    def untouched(self, slot):
        with open(self.slots[slot], "rb") as f:
            return f.read(len(self.old)) == self.old if slot == "a" else not f.read(48 * MIB).strip(b"\0")

    def run_boot(self, command, cut_at=None, cut="", append="", drives=None):
        """One boot: the script's run, to its end (then a clean power-off) or
        cut at the first line matching `cut_at`. (status or None, lines)."""
        board = self.boot(drives or self.disks, append)
        lines = []
        try:
            board.must(self.setup)
            board.must(f"export CUT={cut or 1000} && {READER}")  # 1000: never
            if cut_at:
                board.must(self.wait_after_0)
                board.until(command, cut_at)
                return None, lines
            status, _ = board.run(command, 900, lines)
            board.run("sleep 1", 30, lines)  # what the splash screen prints after the script's end
            board.must("sync")
            return status, lines
        except (StepFailed, RuntimeError) as e:
            return "failed", lines + [str(e)]
        finally:
            if cut_at:
                board.cut()
            else:
                board.off()

    def result(self, name, ok, what):
        self.results.append((f"update script: {name}", ok, what))


def refusals(w):
    """Every refusal, in one boot."""
    # Every refusal the host's table gives a board form, in one boot before
    # anything was ever written: each must say why, send nothing to the
    # splash screen (korvane-dd never ran), and leave both slots as they were.
    refusals = [(c.name, c.board.replace("{run}", w.good), c.said) for c in CASES + ROOT_CASES if c.board]
    board = w.boot(w.disks)
    outcomes = []
    try:
        board.must(w.setup)
        board.must(f"export CUT=1000 && {READER}")
        for name, command, reason in refusals:
            lines = []
            status, _ = board.run(f"{command} 2>&1", 120, lines)
            board.run("sleep 1", 30, lines)
            outcomes.append((name, status, reason, lines))
    except (StepFailed, RuntimeError) as e:
        outcomes.append(("the refusals' boot", "failed", "", [str(e)]))
    finally:
        board.off()
    for name, status, reason, lines in outcomes:
        told = splash(lines)
        w.result(f"{name} is refused before a byte is written",
                 status == 1 and any(reason in l for l in lines) and not told,
                 f"status {status}, splash {told}: {said(lines, 2)}")
    w.result("after the refusals both slots are as they were", w.untouched("a") and w.untouched("b"),
             f"slot a {'whole' if w.untouched('a') else 'changed'}, "
             f"slot b {'unwritten' if w.untouched('b') else 'written'}")


def failures(w):
    """An image cut off and a wrong checksum: the running slot stays marked."""
    # The image cut off first, while slot b holds nothing of it.
    for what, command in (("an image cut off half-way", "sh /update/update.sh /update/broken.img.gz /update/manifest"),
                          ("a wrong checksum in the manifest", w.run.format("gz", "wrong-manifest"))):
        status, lines = w.run_boot(command)
        mark, told = w.marked(), splash(lines)
        w.result(f"{what} fails, leaves the running slot marked, and never shows 100",
                 status not in (0, None, "failed") and mark == "a" and w.old_intact() and 100 not in told
                 and max(told, default=0) <= 100,
                 f"status {status}, slot {mark} marked, slot a {'whole' if w.old_intact() else 'changed'}, "
                 f"splash up to {max(told, default=None)}: {said(lines, 2)}")


def writes_and_marks(w):
    """An update through: slot b written, proven and marked, the bar true."""
    status, lines = w.run_boot(w.good)
    seen = splash(lines)
    marked_at = next((i for i, l in enumerate(lines) if "is marked to boot" in l), len(lines))
    told_after = any(l.endswith("SPLASH PROGRESS 100") for l in lines[marked_at:])
    wrong_bar = bar_faults(seen, 3)
    w.result("gzip: slot b written, read back and marked; the bar true from 0 to 100, at 100 once marked",
             status == 0 and w.marked() == "b" and w.holds_image("b") and w.old_intact() and not wrong_bar
             and told_after,
             f"status {status}, slot {w.marked()} marked, "
             f"slot b {'holds' if w.holds_image('b') else 'lacks'} the image, "
             f"splash {seen[:3]}...{seen[-3:]} ({len(seen)} messages{'; ' + wrong_bar if wrong_bar else ''}; "
             f"100 {'' if told_after else 'not '}told once marked)")


def power_cuts(w):
    """Power cuts while writing, while reading back and after the write."""
    # The bar's first half is the write, its second the read-back.
    for cut, pattern, what in (("25", r"CUT-AT PROGRESS \d+$", "a power cut at 25 % (writing)"),
                               ("75", r"CUT-AT PROGRESS \d+$", "a power cut at 75 % (reading back)"),
                               ("", r"KDD-STATUS 0$", "a power cut once the write's korvane-dd exited 0")):
        running = w.marked()
        other = "a" if running == "b" else "b"
        packed = "xz" if running == "b" else "gz"
        command = w.run.format(packed, "manifest")
        if not cut:
            command = f"KORVANE_DD=/tmp/kdd {command}"
        status, lines = w.run_boot(command, cut_at=pattern, cut=cut)
        after_cut = w.marked()
        w.result(f"{what} ({packed}, writing slot {other}) leaves slot {running} marked and whole",
                 status is None and after_cut == running and w.holds_image(running),
                 f"slot {after_cut} marked, slot {running} {'holds' if w.holds_image(running) else 'lacks'} the image"
                 + ("" if status is None else f"; {status}: {said(lines, 3)}"))
        status, lines = w.run_boot(w.run.format(packed, "manifest"))
        w.result(f"after {what}, the next boot's run writes slot {other} and marks it",
                 status == 0 and w.marked() == other and w.holds_image(other),
                 f"status {status}, slot {w.marked()} marked, slot {other} "
                 f"{'holds' if w.holds_image(other) else 'lacks'} the image: {said(lines, 1)}")


def cut_at_the_mark(w):
    """A power cut at the mark."""
    # A power cut between the mark's write and its flush, on the vfat boot
    # partition: its disk takes 4 requests a second, so that the flush after
    # the write takes a while, and a watcher on the board says so once the
    # new mark shows (in memory): the power is cut then. The mark on the
    # disk is the old one or the new one, whole, the file system around it
    # whole too (a mark whose cluster the FAT calls free is one fsck empties),
    # and the next boot's run goes on from it.
    running = w.marked()
    other = "a" if running == "b" else "b"
    packed = "xz" if running == "b" else "gz"
    throttled = [d if d[0] != "bootpart" else (*d, "throttling.iops-total=4") for d in w.disks]
    watcher = (f"(while [ \"$(cat /boot/slot 2>/dev/null)\" != {other} ]; do sleep 0.05; done; "
               "echo MARK-WRITTEN) &")
    status, lines = w.run_boot(f"{watcher} {w.run.format(packed, 'manifest')}", cut_at=r"MARK-WRITTEN$",
                               drives=throttled)
    after = w.marked()
    faults = vfat_faults(w.disks[2][1])
    w.result(f"a power cut between the mark's write and its flush (vfat) leaves a whole mark, {running} or {other}",
             status is None and (after == running or (after == other and w.holds_image(other))) and not faults,
             f"slot {after} marked" + (f"; fsck.fat: {faults}" if faults else "")
             + ("" if status is None else f"; {status}: {said(lines, 3)}"))
    following = "a" if after == "b" else "b"
    status, lines = w.run_boot(w.run.format("xz" if after == "b" else "gz", "manifest"))
    w.result(f"after that cut, the next boot's run writes slot {following} and marks it",
             status == 0 and w.marked() == following and w.holds_image(following),
             f"status {status}, slot {w.marked()} marked: {said(lines, 1)}")


def kernel_over_the_mark(w):
    """The kernel's word over a stale mark."""
    # The kernel's word over a stale mark: root= names the slot the mark
    # does not, and the script writes the mark's slot, never root='s. The
    # slot to write has its start wiped on the host first, to show the write.
    stale = w.marked()
    kernel_says = "a" if stale == "b" else "b"
    with open(w.slots[stale], "r+b") as f:
        f.write(b"\0" * MIB)
    # (The initramfs's link names it: the kernel mounts no root= itself there.)
    status, lines = w.run_boot(w.run.format("gz", "manifest"), append=f"root=/dev/disk-slot-{kernel_says}")
    w.result(f"root= naming slot {kernel_says} over a mark of {stale}: slot {stale} written and marked, "
             f"slot {kernel_says} untouched",
             status == 0 and w.marked() == stale and w.holds_image(stale) and w.holds_image(kernel_says)
             and any(f"running from slot {kernel_says} (root= on the kernel's command line" in l for l in lines),
             f"status {status}, slot {w.marked()} marked: {said(lines, 2)}")


PHASES = (refusals, failures, writes_and_marks, power_cuts, cut_at_the_mark, kernel_over_the_mark)


def update_script(boot, work, tool):
    """The update script's cases on the board, phase by phase, boot after
    boot on the same disks: [(name, ok, what)]."""
    w = Updates(boot, work, tool)
    for phase in PHASES:
        phase(w)
    return w.results


def past_4_gib(boot, work, tool):
    """An image past 4 GiB, as root images of 2-8 GiB are: 5 GiB of zeros
    and a MiB and 4097 bytes of data after them, xz-packed (streams of
    64 MiB, one after another, as xz reads them: a few hundred KiB), into
    sparse slots that stay sparse on the host (its zeros become holes).
    The bar is checked message by message, and the slot read back on the
    host. Returns [(name, ok, what)]."""
    zeros = 5 * GIB
    tail = os.urandom(MIB + 4097)
    size = zeros + len(tail)
    chunk = os.path.join(work, "zeros-64m.xz")
    with open(chunk, "wb") as f:
        subprocess.run(["xz", "-0", "-T1", "-c"], input=b"\0" * (64 * MIB), stdout=f, check=True)
    with open(chunk, "rb") as f:
        one = f.read()
    packed = os.path.join(work, "big.img.xz")
    with open(packed, "wb") as f:
        for _ in range(zeros // (64 * MIB)):
            f.write(one)
        f.write(lzma.compress(tail, preset=0))
    digest = hashlib.sha256()
    block = b"\0" * (16 * MIB)
    for _ in range(zeros // len(block)):
        digest.update(block)
    digest.update(tail)
    disks = [("slot-a", sparse_disk(os.path.join(work, "disk-big-a.img"), size + 64 * MIB)),
             ("slot-b", sparse_disk(os.path.join(work, "disk-big-b.img"), size + 64 * MIB))]
    old = os.urandom(MIB)
    with open(disks[0][1], "r+b") as f:
        f.write(old)
    ext4_with(os.path.join(work, "disk-big-boot.img"), 16, {"slot": b"a\n"})
    ext4_with(os.path.join(work, "disk-big-media.img"), 32, {
        **SCRIPT_FILES, "big.img.xz": packed,
        "manifest": f"size={size}\nsha256={digest.hexdigest()}\n".encode()})
    disks += [("bootpart", os.path.join(work, "disk-big-boot.img")), ("media", os.path.join(work, "disk-big-media.img"))]
    # Four CPUs: the unpacker, the cut, the copy and the kernel's work on
    # the disk (then the read, its check and the hash) run side by side, as
    # they would on a board, instead of taking turns on one emulated CPU.
    board = boot(disks, cpus=4)
    lines = []
    try:
        board.must("mkdir -p /boot /update && mount -t ext4 /dev/disk-bootpart /boot && "
                   "mount -t ext4 -o ro /dev/disk-media /update")
        board.must(f"export CUT=1000 && {READER}")
        status, _ = board.run(f"SLOT_A=/dev/disk-slot-a SLOT_B=/dev/disk-slot-b SLOT_FILE=/boot/slot "
                              f"KORVANE_DD={tool} sh /update/update.sh /update/big.img.xz /update/manifest 2>&1",
                              900, lines)
        board.run("sleep 1", 30, lines)
        board.must("sync")
    except (StepFailed, RuntimeError) as e:
        status = f"failed: {e}"
    finally:
        board.off()
    seen = splash(lines)
    wrong_bar = bar_faults(seen, 3)
    got = file_from_fs(disks[2][1], "ext4", "slot")
    mark = got.decode(errors="replace").strip() if got is not None else "(no mark)"
    with open(disks[1][1], "rb") as f:
        f.seek(zeros)
        landed = f.read(len(tail)) == tail
    with open(disks[0][1], "rb") as f:
        intact = f.read(len(old)) == old
    used = sum(os.stat(p).st_blocks * 512 for _, p in disks[:2]) // MIB
    for _, p in disks:
        os.remove(p)
    os.remove(packed)
    return [(f"update script: a {size}-byte image (past 4 GiB) written, read back and marked; the bar true "
             "message by message",
             status == 0 and mark == "b" and landed and intact and not wrong_bar,
             f"status {status}, slot {mark} marked, the tail {'' if landed else 'not '}at {zeros}, slot a "
             f"{'whole' if intact else 'changed'}, {len(seen)} messages {seen[:2]}...{seen[-2:]}"
             f"{'; ' + wrong_bar if wrong_bar else ''}; the slots took {used} MiB of the host's disk: "
             f"{said(lines, 2)}")]
