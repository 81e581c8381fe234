# SPDX-License-Identifier: MIT
"""The example update script (examples/update.sh) as an integrator's board
runs it, boot after boot on the same disks."""
import hashlib
import os
import re

from console import StepFailed, said
from guest import MIB, ext4_with, file_from_fs, held_prefix, make_image, sh, sparse_disk

# examples/update.sh, as an integrator's board runs it.
UPDATE_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                             "examples", "update.sh")


def update_script(boot, work, tool):
    """examples/update.sh with `tool`, the guest's busybox unpacking the
    image (gzip and xz) and checking what landed, boot after boot on the same
    disks: two root slots (a runs, holding the old system), a boot partition
    whose file "slot" names the slot to boot, and the update's media. A wrong
    checksum in the manifest, and power cuts at 50 % and right after
    korvane-dd's status 0, leave the running slot marked and whole; the next
    boot's run of the script redoes the update and marks the new slot.
    Returns [(name, ok, what)]."""
    source = os.path.join(work, "update.img")
    image = make_image(source, 32 * MIB)
    for packed, cmd in (("update.img.gz", ["gzip", "-n", "-1", "-c", source]),
                        ("update.img.xz", ["xz", "-0", "-T1", "-c", source])):
        with open(os.path.join(work, packed), "wb") as f:
            sh(*cmd, stdout=f)
    with open(os.path.join(work, "update.img.gz"), "rb") as f:
        truncated = f.read()
    truncated = truncated[:len(truncated) // 2]  # a download that broke off half-way
    digest = hashlib.sha256(image).hexdigest()
    wrong = ("0" if digest[0] != "0" else "1") + digest[1:]
    ext4_with(os.path.join(work, "disk-media.img"), 96, {
        "update.sh": UPDATE_SCRIPT,
        "update.img.gz": os.path.join(work, "update.img.gz"), "update.img.xz": os.path.join(work, "update.img.xz"),
        "broken.img.gz": truncated,
        "manifest": f"size={len(image)}\nsha256={digest}\n".encode(),
        "wrong-manifest": f"size={len(image)}\nsha256={wrong}\n".encode()})
    ext4_with(os.path.join(work, "disk-bootpart.img"), 16, {"slot": b"a\n"})
    old = os.urandom(4 * MIB)  # the running system
    slots = {}
    for name in ("a", "b"):
        slots[name] = sparse_disk(os.path.join(work, f"disk-slot-{name}.img"), 48 * MIB)
    with open(slots["a"], "r+b") as f:
        f.write(old)
    disks = [("slot-a", slots["a"]), ("slot-b", slots["b"]), ("bootpart", os.path.join(work, "disk-bootpart.img")),
             ("media", os.path.join(work, "disk-media.img"))]
    setup = ("mkdir -p /boot /update && mount -t ext4 /dev/disk-bootpart /boot && "
             "mount -t ext4 -o ro /dev/disk-media /update && "
             f"export SLOT_A=/dev/disk-slot-a SLOT_B=/dev/disk-slot-b SLOT_FILE=/boot/slot KORVANE_DD={tool}")
    # The splash screen: prints each message, opening the FIFO again after
    # each writer (the tool, then the script's last word), as a splash
    # screen does; at the first message of $CUT or more (from a pipe the
    # percentages follow the arrivals: 50 itself may never come), stops the
    # copy (pidof finds it inside the script's pipe) and says so.
    reader = ("mkdir -p /mnt/.korvane && mkfifo /mnt/.korvane/korvane_fifo && "
              "(while :; do cat /mnt/.korvane/korvane_fifo; done | tr '\\0' '\\n' | while read m; do "
              "echo \"SPLASH $m\"; "
              "if [ -z \"$stopped\" ] && [ \"${m#PROGRESS }\" -ge \"$CUT\" ] 2>/dev/null; then stopped=1; "
              "kill -STOP $(pidof korvane-dd); echo \"CUT-AT $m\"; fi; "
              "done &)")
    # korvane-dd, then a wait for the cut once it has exited 0.
    wait_after_0 = (f"printf '#!/bin/sh\\n{tool} \"$@\"; s=$?; echo KDD-STATUS $s; "
                    "[ $s -ne 0 ] || sleep 3600; exit $s\\n' > /tmp/kdd && chmod +x /tmp/kdd")

    def marked():
        got = file_from_fs(disks[2][1], "ext4", "slot")
        return got.decode(errors="replace").strip() if got is not None else "(no mark)"

    def holds_image(slot):
        return held_prefix(slots[slot], 0, image) == len(image)

    def old_intact():
        with open(slots["a"], "rb") as f:
            return f.read(len(old)) == old

    def run_boot(command, cut_at=None, cut=""):
        """One boot: the script's run, to its end (then a clean power-off) or
        cut at the first line matching `cut_at`. (status or None, lines)."""
        board = boot(disks)
        lines = []
        try:
            board.must(setup)
            board.must(f"export CUT={cut or 1000} && {reader}")  # 1000: never
            if cut_at:
                board.must(wait_after_0)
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

    def splash(lines):
        return [int(m.group(1)) for l in lines for m in [re.search(r"SPLASH PROGRESS (-?\d+)$", l)] if m]

    results = []

    def result(name, ok, what):
        results.append((f"update script: {name}", ok, what))

    run = "sh /update/update.sh /update/update.img.{} /update/{}"
    # The image cut off first, while slot b holds nothing of it.
    for what, command in (("an image cut off half-way", "sh /update/update.sh /update/broken.img.gz /update/manifest"),
                          ("a wrong checksum in the manifest", run.format("gz", "wrong-manifest"))):
        status, lines = run_boot(command)
        mark = marked()
        result(f"{what} fails and leaves the running slot marked",
               status not in (0, None, "failed") and mark == "a" and old_intact(),
               f"status {status}, slot {mark} marked, slot a {'whole' if old_intact() else 'changed'}: {said(lines, 2)}")
    status, lines = run_boot(run.format("gz", "manifest"))
    seen = splash(lines)
    marked_at = next((i for i, l in enumerate(lines) if "is marked to boot" in l), len(lines))
    told_after = any(l.endswith("SPLASH PROGRESS 100") for l in lines[marked_at:])
    result("gzip: slot b written, read back and marked; the splash bar from 0 to 100, at 100 once marked",
           status == 0 and marked() == "b" and holds_image("b") and old_intact() and seen[:1] == [0]
           and seen[-1:] == [100] and seen == sorted(seen) and told_after,
           f"status {status}, slot {marked()} marked, slot b {'holds' if holds_image('b') else 'lacks'} the image, "
           f"splash {seen[:3]}...{seen[-3:]} ({len(seen)} messages; 100 {'' if told_after else 'not '}told once "
           "marked)")
    for cut, pattern, what in (("50", r"CUT-AT PROGRESS \d+$", "a power cut at 50 %"),
                               ("", r"KDD-STATUS 0$", "a power cut once korvane-dd exited 0")):
        running = marked()
        other = "a" if running == "b" else "b"
        packed = "xz" if running == "b" else "gz"
        command = run.format(packed, "manifest")
        if not cut:
            command = f"KORVANE_DD=/tmp/kdd {command}"
        status, lines = run_boot(command, cut_at=pattern, cut=cut)
        after_cut = marked()
        result(f"{what} ({packed}, writing slot {other}) leaves slot {running} marked and whole",
               status is None and after_cut == running and holds_image(running),
               f"slot {after_cut} marked, slot {running} {'holds' if holds_image(running) else 'lacks'} the image"
               + ("" if status is None else f"; {status}: {said(lines, 3)}"))
        status, lines = run_boot(run.format(packed, "manifest"))
        result(f"after {what}, the next boot's run writes slot {other} and marks it",
               status == 0 and marked() == other and holds_image(other),
               f"status {status}, slot {marked()} marked, slot {other} "
               f"{'holds' if holds_image(other) else 'lacks'} the image: {said(lines, 1)}")
    return results
