#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""examples/update.sh on the host, under dash and under busybox sh with
busybox's applets first on the PATH: every refusal happens before a byte
of either slot is written, the errors name their cause, the splash bar goes
from 0 to 100 in order, 100 last and once, and never on a failure, and the
running system is never written, in every layout a board's root has.

    update_script_test.py KORVANE-DD

Slots are loop devices over sparse files where this runs as root (so that
"one device", "mounted" and "held" are the kernel's), plain files
elsewhere. The root of each case is real: in a mount namespace of the
case's own, a file system is mounted over / from the layout the case
builds (a slot, a loop device over one, btrfs, an overlay, a partition of
a whole disk), and the kernel's command line is a file mounted over
/proc/cmdline. Where no slot is the root, the root is a tmpfs, as in an
initramfs. Runs in a private mount namespace with tmpfs on /mnt (the
splash FIFO's path) and /run (the update's lock); exits 77 (skipped) with
the reason where one cannot be had.
"""
import gzip
import hashlib
import lzma
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import script_harness as harness
from script_harness import Splash, flush, in_private_mnt, needed_tools, really_root, sh, stop_cleanly, then
from splash_bar import bar_is_true, percentages, whole_messages

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "examples", "update.sh")
MIB = 1 << 20
SECTOR = 512


def script_tools():
    """What the script runs besides the shell's builtins (the tool and the
    unpacker stand for themselves in its list)."""
    return needed_tools(SCRIPT) + ["zcat", "xzcat"]


def skip(why):
    harness.skip("update script", why)


class Slots:
    """Two slots of `mib` MiB filled with a pattern that any write shows up
    in: loop devices over files as root (else the files), or partitions of
    one loop device's whole disk (`partitions`: each slot's first sector and
    length in sectors; slot b may be "disk", the whole disk). Each slot is a
    region of a backing file; what it holds is read there, past every cache."""

    filling = bytes(range(256)) * (4096 // 256)

    def __init__(self, work, mib, files=False, partitions=None):
        self.devices, self.regions, self.paths = [], {}, {}
        try:
            self._make(work, mib, files, partitions)
        except BaseException:  # stopped part-way too: what was attached is detached
            self.close()
            raise

    def _make(self, work, mib, files, partitions):
        if partitions:
            size = max(p[1] + p[2] for p in partitions if p[0] != "disk") * SECTOR + MIB
            disk = os.path.join(work, "disk.img")
            self._fill(disk, size)
            self.disk = sh("losetup", "-f", "-P", "--show", disk)
            self.devices.append(self.disk)
            for n, (name, (kind, *place)) in enumerate(zip("ab", partitions), 1):
                if kind == "disk":
                    self.paths[name], self.regions[name] = self.disk, (disk, 0, size)
                    continue
                first, length = place
                if kind == "part":
                    sh("addpart", self.disk, str(n), str(first), str(length))
                    self.paths[name] = f"{self.disk}p{n}"
                else:  # a loop device over a stretch of the disk
                    self.paths[name] = sh("losetup", "-f", "--show", "-o", str(first * SECTOR), "--sizelimit",
                                          str(length * SECTOR), self.disk)
                    self.devices.insert(0, self.paths[name])
                self.regions[name] = (disk, first * SECTOR, length * SECTOR)
            for _ in range(200):  # devtmpfs makes the nodes
                if all(os.path.exists(p) for p in self.paths.values()):
                    break
                time.sleep(0.01)
        else:
            for name in "ab":
                path = os.path.join(work, f"slot-{name}.img")
                self._fill(path, mib * MIB)
                self.regions[name] = (path, 0, mib * MIB)
                self.paths[name] = path
                if not files and really_root():
                    self.paths[name] = sh("losetup", "-f", "--show", path)
                    self.devices.append(self.paths[name])
        self.snapshot()

    def _fill(self, path, size):
        with open(path, "wb") as f:
            f.write(self.filling * (size // len(self.filling)))

    def region(self, name):
        for d in self.devices:
            flush(d)
        path, at, length = self.regions[name]
        with open(path, "rb") as f:
            f.seek(at)
            return f.read(length)

    def snapshot(self):
        """What each slot holds now is what "untouched" means from here on."""
        self.before = {name: hashlib.sha256(self.region(name)).digest() for name in "ab"}

    def untouched(self, name):
        return hashlib.sha256(self.region(name)).digest() == self.before[name]

    def holds(self, name, image):
        return self.region(name)[:len(image)] == image

    def close(self):
        for d in reversed(self.devices):
            subprocess.run(["losetup", "-d", d], capture_output=True)


def shells(work):
    """(name, [shell], PATH folder) for dash with the host's tools, and busybox
    sh with busybox's applets in a folder of their own first."""
    out = []
    tools = script_tools() + ["sh", "env", "gzip", "xz"]
    if shutil.which("dash"):
        folder = os.path.join(work, "path-dash")
        os.makedirs(folder)
        for c in tools:
            if shutil.which(c):
                os.symlink(shutil.which(c), os.path.join(folder, c))
        out.append(("dash", [shutil.which("dash")], folder))
    folder = harness.busybox_path(os.path.join(work, "path-busybox"))
    if folder:
        out.append(("busybox sh", [shutil.which("busybox"), "sh"], folder))
    return out


def make_media(work, size):
    """The update's files: an image, packed both ways and cut off, and manifests."""
    image = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
    digest = hashlib.sha256(image).hexdigest()
    wrong = ("0" if digest[0] != "0" else "1") + digest[1:]
    tiny = b"korvane\n"
    files = {
        "rootfs.img.gz": gzip.compress(image, 1, mtime=0),
        "rootfs.img.xz": lzma.compress(image, preset=0),
        "-rootfs.img.gz": gzip.compress(image, 1, mtime=0),
        "tiny.img.gz": gzip.compress(tiny, 1, mtime=0),
        "manifest": f"size={size}\nsha256={digest}\n".encode(),
        "tiny-manifest": f"size={len(tiny)}\nsha256={hashlib.sha256(tiny).hexdigest()}\n".encode(),
        "crlf-manifest": f"size={size}\r\nsha256={digest}\r\nsize={size}\r\n".encode(),
        "no-last-newline": f"size={size}\nsha256={digest}".encode(),
        "wrong-manifest": f"size={size}\nsha256={wrong}\n".encode(),
        "two-sizes": f"size={size}\nsha256={digest}\nsize={size + 1}\n".encode(),
        "two-sums-last-unended": f"size={size}\nsha256={digest}\nsha256={wrong}".encode(),
        "octal-size": f"size=0{size}\nsha256={digest}\n".encode(),
        "size-19-digits": f"size=1234567890123456789\nsha256={digest}\n".encode(),
        "sum-65": f"size={size}\nsha256={digest}0\n".encode(),
        "sum-63": f"size={size}\nsha256={digest[:63]}\n".encode(),
    }
    files["broken.img.gz"] = files["rootfs.img.gz"][:len(files["rootfs.img.gz"]) // 2]
    for folder in ("folder.img.gz", "folder-manifest"):  # what no file is
        os.makedirs(os.path.join(work, folder))
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    return image, tiny


def write(path, data, mode=0o644):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


class Ctx:
    """One case's world: its folder, slots, environment, the commands that
    make its kernel view (run in its own mount namespace before the
    script), and what runs beside the script."""

    def __init__(self, work, folder, path, tool, shell):
        self.work, self.folder, self.tool, self.shell = work, folder, tool, shell
        self.slot_mib, self.slot_files, self.partitions = 4, False, None
        self.slots = None
        self.boot = os.path.join(folder, "boot")
        os.makedirs(self.boot)
        write(os.path.join(self.boot, "slot"), "a\n")
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp)
        self.case_id = os.path.basename(folder)
        self.env = {"PATH": path, "SLOT_FILE": os.path.join(self.boot, "slot"), "KORVANE_DD": tool,
                    "TMPDIR": self.tmp, "KORVANE_CASE": self.case_id}
        self.pre, self.undo, self.checks, self.at_exit = [], [], [], []
        self.cmdline = None   # the kernel's command line the case shows, where it sets one
        self.reader = True    # a splash screen reads the FIFO
        self.during = None    # called with the script's process while it runs
        self.runs = None      # the korvane-dd runs, where the case counts them
        self.extra = []       # operands after the image and the manifest

    def make_slots(self):
        self.slots = Slots(self.folder, self.slot_mib, self.slot_files, self.partitions)
        self.env["SLOT_A"], self.env["SLOT_B"] = self.slots.paths["a"], self.slots.paths["b"]

    def path_with(self, name, text):
        """The case's PATH with a program of its own put first, as `name`."""
        folder = os.path.join(self.folder, "path-first")
        os.makedirs(folder, exist_ok=True)
        write(os.path.join(folder, name), text, 0o755)
        if not self.env["PATH"].startswith(folder + ":"):
            self.env["PATH"] = folder + ":" + self.env["PATH"]

    def wrapper(self, name, body):
        """A korvane-dd of the case's own, run in the tool's place: `body`
        (Python) runs with `real` the tool and `args` its operands."""
        path = os.path.join(self.folder, name)
        write(path, f"#!{sys.executable}\nimport os, subprocess, sys, time\nreal = {self.tool!r}\n"
                    f"args = sys.argv[1:]\n{body}\n", 0o755)
        self.env["KORVANE_DD"] = path
        return path

    def loop(self, backing):
        device = sh("losetup", "-f", "--show", backing)
        self.undo.append(lambda: subprocess.run(["losetup", "-d", device], capture_output=True))
        return device

    def mkfs_ext4(self, device):
        subprocess.run(["mkfs.ext4", "-q", "-F", device], check=True, stdout=subprocess.DEVNULL)


# ---- the cases' set-ups -----------------------------------------------------

def mark(text):
    def setup(c):
        write(c.env["SLOT_FILE"], text)
    return setup


def no_mark(c):
    os.remove(c.env["SLOT_FILE"])


def same_slot(c):
    c.env["SLOT_B"] = c.env["SLOT_A"]


def linked_slot(c):
    link = os.path.join(c.folder, "slot-b-link")
    os.symlink(c.env["SLOT_A"], link)
    c.env["SLOT_B"] = link


def dashed_names(c):
    """Slot b and the mark named relative to the working folder, by names
    that begin with "-"."""
    link = "-slot-b-" + c.case_id
    os.symlink(c.env["SLOT_B"], os.path.join(c.work, link))
    c.undo.append(lambda: os.remove(os.path.join(c.work, link)))
    c.env["SLOT_B"] = link
    mark_dir = "-boot-" + c.case_id
    os.symlink(c.boot, os.path.join(c.work, mark_dir))
    c.undo.append(lambda: os.remove(os.path.join(c.work, mark_dir)))
    c.env["SLOT_FILE"] = os.path.join(mark_dir, "slot")


def no_boot_partition(c):
    c.env["SLOT_FILE"] = os.path.join(c.folder, "boot-not-mounted", "slot")


def boot_tmpfs(c, size="64k", ro=False, fill=False, marked=True):
    c.pre.append(f"mount -t tmpfs -o size={size} none {c.boot}" + (f" && echo a > {c.boot}/slot" if marked else ""))
    if fill:
        c.pre.append(f"cat /dev/zero > {c.boot}/filler 2>/dev/null || true")
    if ro:
        c.pre.append(f"mount -o remount,ro {c.boot}")


def read_only_boot(c):
    boot_tmpfs(c, ro=True)


def full_boot(c):
    boot_tmpfs(c, fill=True)


def full_boot_first(c):
    boot_tmpfs(c, fill=True, marked=False)


def full_tmp(c):
    c.pre.append(f"mount -t tmpfs -o size=64k none {c.tmp} && (cat /dev/zero > {c.tmp}/filler 2>/dev/null || true)")


def no_tmp(c):
    c.env["TMPDIR"] = os.path.join(c.folder, "no-such-tmp")


def no_tool(c):
    c.env["KORVANE_DD"] = os.path.join(c.folder, "no-korvane-dd")


def tool_failing(c):
    fake = os.path.join(c.folder, "failing-korvane-dd")
    write(fake, "#!/bin/sh\ndd bs=1000 count=1 status=none > /dev/null\necho 'korvane-dd: No space left' >&2\nexit 255\n",
          0o755)
    c.env["KORVANE_DD"] = fake


def without(program):
    def setup(c):
        path = c.env["PATH"].split(":")
        bare = os.path.join(c.folder, "path-without-" + program)
        shutil.copytree(path[-1], bare, symlinks=True)
        os.remove(os.path.join(bare, program))
        c.env["PATH"] = ":".join(path[:-1] + [bare])
    return setup


def slot_of_size(size):
    """Slot b a file of `size` bytes (a loop device's size is whole sectors)."""
    def setup(c):
        path = os.path.join(c.folder, "sized-slot.img")
        with open(path, "wb") as f:
            f.truncate(size)
        c.env["SLOT_B"] = path
    return setup


def mounted_target(c):
    """Slot b mounted, at a folder whose name mountinfo escapes (a space),
    and named as it is."""
    c.mkfs_ext4(c.env["SLOT_B"])
    point = os.path.join(c.folder, "mounted here")
    os.makedirs(point)
    c.pre.append(f"mount -o ro {c.env['SLOT_B']} '{point}'")
    c.checks.append(lambda c, r: [] if f"mounted at {point};" in r.stderr else [f"{point!r} not named"])


def target_mounted_through_a_loop(c):
    c.mkfs_ext4(c.env["SLOT_B"])
    over = c.loop(c.env["SLOT_B"])
    point = os.path.join(c.folder, "mounted")
    os.makedirs(point)
    c.pre.append(f"mount -o ro {over} {point}")


def held_by_device_mapper(c):
    """A dm-linear device over slot b, as a dm-verity or dm-linear root
    holds its partition."""
    device = c.slots.paths["b"]
    sectors = sh("blockdev", "--getsz", device)
    sh("dmsetup", "create", "--noudevsync", "korvane-held-" + c.case_id, "--table", f"0 {sectors} linear {device} 0")
    c.undo.append(lambda: subprocess.run(["dmsetup", "remove", "--noudevsync", "korvane-held-" + c.case_id],
                                         capture_output=True))


def swap_on_the_target(c):
    """Slot b a swap in use (a low priority: the machine's own come first).
    On a machine short of memory the kernel pages out into it: only its
    first page, the swap's header, which the kernel never writes and the
    image would, tells whether the script wrote."""
    device = c.slots.paths["b"]
    sh("mkswap", device)
    sh("swapon", "-p", "-1", device)
    c.undo.append(lambda: subprocess.run(["swapoff", device], capture_output=True))
    path, at, _ = c.slots.regions["b"]
    c.slots.regions["b"] = (path, at, 4096)


def root_on(device_of):
    """The root file system mounted over / from what `device_of(c)` makes."""
    def setup(c):
        c.pre.append(f"mount -o ro {device_of(c)} /")
    return setup


def ext4_on(name):
    def make(c):
        c.mkfs_ext4(c.slots.paths[name])
        return c.slots.paths[name]
    return make


def loop_over(name):
    def make(c):
        c.mkfs_ext4(c.slots.paths[name])
        return c.loop(c.slots.paths[name])
    return make


def btrfs_on(name):
    def make(c):
        subprocess.run(["mkfs.btrfs", "-q", "-f", c.slots.paths[name]], check=True, capture_output=True)
        return c.slots.paths[name]
    return make


def overlay_on_slot_a(c):
    c.mkfs_ext4(c.slots.paths["a"])
    lower, layers = os.path.join(c.folder, "lower"), os.path.join(c.folder, "layers")
    os.makedirs(lower)
    os.makedirs(layers)
    c.pre += [f"mount -o ro {c.slots.paths['a']} {lower}",
              f"mount -t tmpfs none {layers} && mkdir {layers}/up {layers}/work",
              f"mount -t overlay -o lowerdir={lower},upperdir={layers}/up,workdir={layers}/work overlay /"]


def loop_over_a_deleted_file(c):
    """The root on a loop device whose backing file has been deleted: what
    it stands on cannot be found, so nothing may be written."""
    image = os.path.join(c.folder, "gone.img")
    with open(image, "wb") as f:
        f.truncate(4 * MIB)
    c.mkfs_ext4(image)
    device = c.loop(image)
    os.remove(image)
    return device


def overlay_whose_layer_is_gone(c):
    """The root an overlay whose lower folder has been removed since."""
    layers = os.path.join(c.folder, "layers")
    os.makedirs(layers)
    c.pre += [f"mount -t tmpfs none {layers} && mkdir {layers}/low {layers}/up {layers}/work",
              f"mount -t overlay -o lowerdir={layers}/low,upperdir={layers}/up,workdir={layers}/work overlay /",
              f"rmdir {layers}/low"]


def no_sys(c):
    """/sys not mounted (an early boot script): no block device can be told."""
    c.pre.append("umount -l /sys")


def slot_mounted_elsewhere(name):
    def setup(c):
        c.mkfs_ext4(c.slots.paths[name])
        point = os.path.join(c.folder, "elsewhere")
        os.makedirs(point)
        c.pre.append(f"mount -o ro {c.slots.paths[name]} {point}")
    return setup


def kernel_says(word_of):
    def setup(c):
        c.cmdline = f"console=ttyS0 {word_of(c)} rw quiet\n"
    return setup


def dev_number(path):
    rdev = os.stat(path).st_rdev
    return f"{os.major(rdev)}:{os.minor(rdev)}"


def linked_mark(c):
    real = os.path.join(c.boot, "loader", "slot.txt")
    os.makedirs(os.path.dirname(real))
    write(real, "a\n")
    os.remove(c.env["SLOT_FILE"])
    os.symlink("loader/slot.txt", c.env["SLOT_FILE"])

    def check(c, r):
        problems = []
        if not os.path.islink(c.env["SLOT_FILE"]):
            problems.append("the link to the boot loader's file was replaced")
        with open(real) as f:
            if f.read() != "b\n":
                problems.append("the boot loader's file does not say b")
        return problems
    c.checks.append(check)


def hard_linked_mark(c):
    """A second name for the mark's file: a mark written over in place says
    b under both names; one renamed over it would leave this one at a."""
    other = os.path.join(c.folder, "slot-too")
    os.link(c.env["SLOT_FILE"], other)

    def check(c, r):
        with open(other) as f:
            return [] if f.read() == "b\n" else ["the mark was replaced, not written over in place"]
    c.checks.append(check)


def linked_new_mark(c):
    victim = os.path.join(c.folder, "victim")
    write(victim, "precious\n")
    os.symlink(victim, c.env["SLOT_FILE"] + ".new")

    def check(c, r):
        with open(victim) as f:
            return [] if f.read() == "precious\n" else ["the file a link at slot.new names was written"]
    c.checks.append(check)


def boot_unmounted_during_the_write(c):
    """The boot partition (a tmpfs) goes away while korvane-dd writes: the
    folder under its mount point is then where the mark would go."""
    boot_tmpfs(c)
    os.remove(c.env["SLOT_FILE"])  # the folder under the mount point is empty
    c.wrapper("kdd-unmounting", f"if any(a.startswith('of=') for a in args):\n"
                                f"    subprocess.run([{shutil.which('umount')!r}, {c.boot!r}], check=True)\n"
                                "os.execv(real, [real] + args)")

    def check(c, r):
        return ["a mark was written into the folder under the mount point"] if os.listdir(c.boot) else []
    c.checks.append(check)


def boot_read_only_during_the_write(marked):
    """The boot partition (a tmpfs) turns read-only while korvane-dd writes,
    as the kernel remounts a file system it found damaged: the mark cannot
    be put in place, written over (`marked`) or renamed there (a first boot),
    and no status 0 may say it was."""
    def setup(c):
        boot_tmpfs(c, marked=marked)
        c.wrapper("kdd-remounting", f"if any(a.startswith('of=') for a in args):\n"
                                    f"    subprocess.run([{shutil.which('mount')!r}, '-o', 'remount,ro', {c.boot!r}],"
                                    " check=True)\n"
                                    "os.execv(real, [real] + args)")
    return setup


def runs_of(c):
    try:
        with open(c.runs) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def count_runs(c):
    """Each run of korvane-dd is counted."""
    log = os.path.join(c.folder, "runs")
    c.wrapper("kdd-counted", f"open({log!r}, 'a').write(' '.join(args) + '\\n')\nos.execv(real, [real] + args)")
    c.runs = log


def no_reader(c):
    c.reader = False
    count_runs(c)

    def check(c, r):
        runs = runs_of(c)
        return [] if len(runs) == 1 else [f"{len(runs)} korvane-dd runs with nobody reading (each waits 2 s): {runs}"]
    c.checks.append(check)


def every_message_exact(c):
    count_runs(c)

    def check(c, r):
        problems = []
        sent = percentages(c.splash_data)
        if not c.splash_data or not whole_messages(c.splash_data) or min(sent) < 0:
            problems.append(f"messages not of the form PROGRESS N and a NUL: {c.splash_data[-40:]!r}")
        if sent[-1:] != [100] or len(sent) < 2:
            problems.append(f"the last messages {c.splash_data[-30:]!r}")
        if len(runs_of(c)) != 3:
            problems.append("not three korvane-dd runs (the write, the read-back, the 100)")
        return problems
    c.checks.append(check)


def device_lost_the_write(c):
    """The device drops what korvane-dd wrote (its backing file is written
    over behind it), while another process holds the slot open, so that
    the written pages stay cached: only a read past that cache sees it."""
    path, at, length = c.slots.regions["b"]
    c.wrapper("kdd-lossy", "s = subprocess.run([real] + args).returncode\n"
                           "if any(a.startswith('of=') for a in args):\n"
                           f"    with open({path!r}, 'r+b') as f:\n"
                           f"        f.seek({at}); f.write(bytes({length}))\n"
                           "sys.exit(s)")
    holder = os.open(c.slots.paths["b"], os.O_RDONLY)
    c.undo.append(lambda: os.close(holder))


def slot_gone_after_the_write(c):
    """Slot b (a file) is gone once written, as a card pulled out: the
    read-back cannot open it, and the update fails at once, never waiting
    on its own pipes."""
    slot_of_size(4 * MIB)(c)
    c.wrapper("kdd-pulled", "s = subprocess.run([real] + args).returncode\n"
                            "if any(a.startswith('of=') for a in args):\n"
                            "    os.remove(args[0][3:])\n"
                            "sys.exit(s)")


def slow(program, where="before", seconds=30):
    """`program` on the PATH made slow: it sleeps `seconds` before it runs,
    or after (its output all given, its pipe held open). One process: a
    signal ends it."""
    def setup(c):
        real = shutil.which(program, path=c.env["PATH"])
        marker = os.path.join(c.folder, f"{program}-started")
        body = (f"import os, subprocess, sys, time\nopen({marker!r}, 'w').close()\n" +
                (f"time.sleep({seconds})\nos.execv({real!r}, [{real!r}] + sys.argv[1:])\n" if where == "before" else
                 f"s = subprocess.run([{real!r}] + sys.argv[1:]).returncode\ntime.sleep({seconds})\nsys.exit(s)\n"))
        c.path_with(program, f"#!{sys.executable}\n{body}")
        c.marker = marker
    return setup


def wait_for(path, seconds=20):
    for _ in range(seconds * 100):
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


def case_processes(case_id, but=()):
    """The processes that carry the case's mark in their environment."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) in but:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"KORVANE_CASE={case_id}".encode() in f.read().split(b"\0"):
                    with open(f"/proc/{pid}/cmdline", "rb") as g:
                        found.append(g.read().replace(b"\0", b" ").decode(errors="replace").strip())
        except OSError:
            pass
    return found


def held_at(phase, seconds=30):
    """The update held in a phase: writing (the unpacker holding its pipe
    open once the image is out) or proving (sha256sum not yet run)."""
    return slow("zcat", "after", seconds) if phase == "writing" else slow("sha256sum", "before", seconds)


def signal_at(phase, signum, group=False):
    """A signal while the update writes (the unpacker holding its pipe open
    once the image is out) or proves (sha256sum not yet run): to the script
    alone, or to its whole process group. The script must stop every stage,
    leave no temporary file and no new mark, and keep the old one."""
    def setup(c):
        held_at(phase)(c)

        def during(proc):
            if wait_for(c.marker):
                time.sleep(0.3)
            (os.killpg if group else os.kill)(proc.pid, signum)
        c.during = during

        def left_running(c):
            for _ in range(200):  # the stages' own children end of their pipes
                left = case_processes(c.case_id)
                if not left:
                    return []
                time.sleep(0.01)
            return [f"left running once the script ended: {left}"]
        c.at_exit.append(left_running)

        def check(c, r):
            problems = []
            if os.listdir(c.tmp):
                problems.append(f"left in TMPDIR: {os.listdir(c.tmp)}")
            if os.path.lexists(c.env["SLOT_FILE"] + ".new"):
                problems.append("slot.new left")
            return problems
        c.checks.append(check)
    return setup


def second_run(phase):
    """A second update started while the first writes, or proves: it
    refuses at once and writes nothing; the first goes on to the end."""
    def setup(c):
        held_at(phase, seconds=2)(c)

        def during(proc):
            c.second = None
            if wait_for(c.marker):
                c.second = subprocess.run(c.command, cwd=c.work, env=c.env, capture_output=True, text=True,
                                          timeout=60)
        c.during = during

        def check(c, r):
            s = c.second
            if s is None:
                return ["the second run never started"]
            if s.returncode != 1 or "another update is running" not in s.stderr:
                return [f"the second run: status {s.returncode}, {s.stderr.strip()[-200:]!r}"]
            return []
        c.checks.append(check)
    return setup


# ---- the cases --------------------------------------------------------------

class Case:
    """A case: its name, the set-up, the status, a text that the script
    must say, the mark afterwards (None: none to read), the slot that may be
    written (None: neither; with status 0, the one that must hold the
    image), the image and manifest, and what it needs. `board`: the same
    refusal on the emulated boards (tests/board/update.py), a command of
    their shell around {run}, the script's run; None where they do not
    show it."""

    def __init__(self, name, setup=None, status=0, said="", marked="b", written=None, image="rootfs.img.gz",
                 manifest="manifest", needs=(), slots=None, board=None):
        if status == 0 and written is None:
            written = marked
        self.name, self.setup, self.status, self.said, self.marked = name, setup, status, said, marked
        self.written, self.image, self.manifest, self.needs, self.slots = written, image, manifest, needs, slots
        self.board = board


ROOT_ON_A = "the root file system is on"
CASES = [
    Case("gzip from slot a", said="slot b holds the image"),
    Case("xz from slot b", mark("b\n"), said="slot a holds the image", marked="a", image="rootfs.img.xz"),
    Case("no mark yet (a first boot)", no_mark, said="slot b holds the image"),
    Case("a name beginning with -", said="slot b holds the image", image="-rootfs.img.gz"),
    Case("a slot and a mark named by names beginning with -", dashed_names, said="slot b holds the image"),
    Case("a CRLF manifest, a line twice", said="slot b holds the image", image="rootfs.img.xz",
         manifest="crlf-manifest"),
    Case("a manifest whose last line has no newline", said="slot b holds the image", manifest="no-last-newline"),
    Case("a tiny image: 100 only once marked", said="slot b holds the image", image="tiny.img.gz",
         manifest="tiny-manifest"),
    Case("the messages' exact bytes", every_message_exact, said="slot b holds the image"),
    Case("no splash screen reading: one wait, not one a run", no_reader, said="slot b holds the image"),
    Case("a wrong checksum", status=1, said="not the manifest's", marked="a", written="b", manifest="wrong-manifest"),
    Case("an image cut off half-way", status=1, marked="a", written="b", image="broken.img.gz"),
    Case("the image a folder", status=1, said="folder.img.gz: no such file", marked="a", image="folder.img.gz"),
    Case("the manifest a folder", status=1, said="folder-manifest: no such file", marked="a",
         manifest="folder-manifest"),
    Case("two different size= lines", status=1, said="two different size= lines", marked="a",
         manifest="two-sizes"),
    Case("two different sha256= lines, the last without a newline", status=1, said="two different sha256= lines",
         marked="a", manifest="two-sums-last-unended"),
    Case("a size with a leading zero", status=1, said="no line size=", marked="a", manifest="octal-size"),
    Case("a size of 19 digits", status=1, said="is past any image", marked="a", manifest="size-19-digits"),
    Case("a third operand", lambda c: c.extra.append("surplus"), 1, "usage: update.sh IMAGE MANIFEST", "a"),
    Case("a checksum of 65 digits", status=1, said="no line sha256=", marked="a", manifest="sum-65"),
    Case("a checksum of 63 digits", status=1, said="no line sha256=", marked="a", manifest="sum-63"),
    Case("both slots one device", same_slot, 1, "are one device", "a", board="SLOT_B=/dev/disk-slot-a {run}"),
    Case("both slots one device, through a link", linked_slot, 1, "are one device", "a",
         board="ln -sf /dev/disk-slot-a /tmp/a && SLOT_B=/tmp/a {run}"),
    Case("the mark's folder missing", no_boot_partition, 1, "no such folder", None,
         board="SLOT_FILE=/bootpart/slot {run}"),
    Case("a mark of b and CR", mark(b"b\r\n"), 1, "neither a nor b", "b\r",
         board="printf 'b\\r\\n' > /boot/slot && {run}; s=$?; echo a > /boot/slot; (exit $s)"),
    Case("a mark of c", mark(b"c\n"), 1, "neither a nor b", "c"),
    Case("an empty mark", mark(b""), 1, "neither a nor b", ""),
    Case("the mark a link to the boot loader's file", linked_mark, said="slot b holds the image"),
    Case("a link at slot.new", linked_new_mark, said="slot b holds the image"),
    Case("a link at slot.new, no mark yet", then(no_mark, linked_new_mark), said="slot b holds the image"),
    Case("the mark written over in place, under each of its names", hard_linked_mark,
         said="slot b holds the image"),
    Case("korvane-dd not found", no_tool, 1, "no-korvane-dd: not found on the PATH", "a",
         board="KORVANE_DD=no-korvane-dd {run}"),
    Case("korvane-dd failing, the unpacker dying of the pipe", tool_failing, 1, "korvane-dd failed (status 255)",
         "a", "b"),
    Case("the unpacker not found", without("xzcat"), 1, "xzcat: not found on the PATH", "a", image="rootfs.img.xz"),
    Case("sha256sum not found", without("sha256sum"), 1, "sha256sum: not found on the PATH", "a"),
    Case("flock not found", without("flock"), 1, "flock: not found on the PATH", "a"),
    Case("no temporary folder", no_tmp, 1, "no temporary folder", "a"),
    Case("the slot gone once written", slot_gone_after_the_write, 1, "cannot be read back", "a",
         "none-of-the-two"),
    Case("a slot smaller than the image", slot_of_size(3 * MIB + 4096), 1, "smaller than the image", "a",
         board="SLOT_B=/dev/disk-slot-small {run}"),
    Case("a slot of exactly the image's size", slot_of_size(3 * MIB + 4097), said="slot b holds the image",
         written="none-of-the-two"),
]
ROOT_CASES = [  # they need root: loop devices, file systems made and mounted, the kernel's view
    Case("a read-only boot partition", read_only_boot, 1, "cannot be written there", None,
         board="mount -o remount,ro /boot && {run}; s=$?; mount -o remount,rw /boot; (exit $s)"),
    Case("a full boot partition: the mark written over in place", full_boot, said="slot b holds the image",
         marked=None, written="b"),
    Case("a full boot partition and no mark yet", full_boot_first, 1, "cannot be written there", None),
    Case("a full temporary folder", full_tmp, 1, "cannot be written (full?)", "a"),
    Case("the boot partition read-only once written, the mark there", boot_read_only_during_the_write(True), 1,
         "the new mark cannot be put in place", None, "b"),
    Case("the boot partition read-only once written, no mark yet", boot_read_only_during_the_write(False), 1,
         "the new mark cannot be put in place", None, "b"),
    Case("the boot partition unmounted during the write", boot_unmounted_during_the_write, 1,
         "no longer the folder looked at first", None, "b"),
    Case("the slot to write mounted", mounted_target, 1, "shares bytes with what is mounted at", "a"),
    Case("the slot to write mounted through a loop device", target_mounted_through_a_loop, 1,
         "shares bytes with what is mounted at", "a"),
    Case("the slot to write held by a device-mapper device", held_by_device_mapper, 1, "is held by dm-", "a",
         needs=("device-mapper",),
         board="dmsetup create --noudevsync held --table \"0 $(blockdev --getsz /dev/disk-slot-b) linear "
               "/dev/disk-slot-b 0\" && { {run}; s=$?; dmsetup remove --noudevsync held; (exit $s); }"),
    Case("the slot to write a swap in use", swap_on_the_target, 1, "shares bytes with the swap on", "a",
         needs=("swapon",)),
    Case("the device loses the write, the slot held open", device_lost_the_write, 1, "not the manifest's", "a",
         "b"),
    # The running slot, from the kernel's view: a stale mark never decides.
    Case("the root on slot a, a stale mark of b", then(mark("b\n"), root_on(ext4_on("a"))),
         said=ROOT_ON_A, marked="b"),
    Case("the root on slot b, a stale mark of a", root_on(ext4_on("b")), said="slot a holds the image",
         marked="a"),
    Case("the root on slot b, slot a mounted elsewhere", then(root_on(ext4_on("b")), slot_mounted_elsewhere("a")),
         1, "shares bytes with what is mounted at", "a"),
    Case("the root on a loop device over slot a, a stale mark of b", then(mark("b\n"), root_on(loop_over("a"))),
         said=ROOT_ON_A, marked="b"),
    Case("file slots, the root on a loop device over slot a's file, a stale mark of b",
         then(mark("b\n"), root_on(loop_over("a"))), said=ROOT_ON_A, marked="b",
         slots="files"),
    Case("the root an overlay whose lower layer is on slot a, a stale mark of b",
         then(mark("b\n"), overlay_on_slot_a), said=ROOT_ON_A, marked="b"),
    Case("the root on a loop device whose backing file was deleted", root_on(loop_over_a_deleted_file), 1,
         "cannot be told", "a"),
    Case("no /sys mounted", no_sys, 1, "the kernel lists no such block device", "a"),
    Case("the root an overlay whose lower folder is gone", overlay_whose_layer_is_gone, 1, "cannot be told", "a"),
    Case("the root on btrfs on slot a, a stale mark of b", then(mark("b\n"), root_on(btrfs_on("a"))),
         said=ROOT_ON_A, marked="b", needs=("mkfs.btrfs",), slots="btrfs"),
    Case("root=MAJOR:MINOR names slot b over a mark of a", kernel_says(lambda c: "root=" + dev_number(
        c.slots.paths["b"])), said="root= on the kernel's command line names", marked="a"),
    Case("root=/dev/... names slot b over a mark of a", kernel_says(lambda c: "root=" + c.slots.paths["b"]),
         said="root= on the kernel's command line names", marked="a"),
    Case("root= naming neither slot: the mark says", kernel_says(lambda c: "root=/dev/korvane-none root=*"),
         said="says so", marked="b"),
    # A whole disk, partitions on it (major 259: its numbers are not the same in hex).
    Case("partitions of one disk, the root on the first", root_on(ext4_on("a")), said=ROOT_ON_A, marked="b",
         slots="partitions"),
    Case("root=MAJOR:MINOR of a partition names slot b", kernel_says(lambda c: "root=" + dev_number(
        c.slots.paths["b"])), said="root= on the kernel's command line names", marked="a", slots="partitions"),
    Case("slot b the whole disk whose partition slot a is the root", root_on(ext4_on("a")), 1, "share bytes",
         "a", slots="whole disk"),
    Case("slot b overlapping the last MiB of slot a, the root", root_on(ext4_on("a")), 1, "share bytes", "a",
         slots="overlapping"),
    # One update at a time; a signal at each phase.
    Case("a second update while the first writes", second_run("writing"), said="slot b holds the image"),
    Case("a second update while the first proves", second_run("proving"), said="slot b holds the image"),
    Case("SIGTERM to the script while it writes", signal_at("writing", signal.SIGTERM), 128 + 15, "stopped", "a",
         "b"),
    Case("SIGINT to the script while it writes", signal_at("writing", signal.SIGINT), 128 + 2, "stopped", "a", "b"),
    Case("SIGHUP to the script while it writes", signal_at("writing", signal.SIGHUP), 128 + 1, "stopped", "a", "b"),
    Case("SIGTERM to the process group while it writes", signal_at("writing", signal.SIGTERM, True), 128 + 15,
         "stopped", "a", "b"),
    Case("SIGTERM to the script while it proves", signal_at("proving", signal.SIGTERM), 128 + 15, "stopped", "a",
         "b"),
]
SLOT_LAYOUTS = {  # each slot on one whole disk: a partition or a loop device (first sector, sectors), or the disk
    "partitions": [("part", 2048, 8192), ("part", 10240, 8192)],
    "whole disk": [("part", 2048, 8192), ("disk",)],
    "overlapping": [("part", 2048, 8192), ("loop", 8192, 8192)],
}


def have_device_mapper():
    """The kernel has it (not only a node dmsetup made)."""
    return os.path.exists("/sys/class/misc/device-mapper") and shutil.which("dmsetup") is not None


def lone_script(work, shell, path):
    """update.sh copied somewhere without slots.sh beside it: refused, by
    name, before anything (a "." of a missing file would end the shell with
    its own words)."""
    folder = tempfile.mkdtemp(dir=work)
    shutil.copy(SCRIPT, folder)
    r = subprocess.run([*shell, os.path.join(folder, "update.sh"), "rootfs.img.gz", "manifest"], cwd=work,
                       env={"PATH": path}, capture_output=True, text=True, timeout=30)
    shutil.rmtree(folder)
    want = "slots.sh: cannot be read (it goes beside update.sh); nothing written"
    return [] if r.returncode == 1 and want in r.stderr else [f"status {r.returncode}: {r.stderr.strip()!r}"]


def run_case(work, shell, path, tool, case, image_bytes):
    folder = tempfile.mkdtemp(dir=work)
    c = Ctx(work, folder, path, tool, shell)
    if case.slots == "files":
        c.slot_files = True
    elif case.slots == "btrfs":
        c.slot_mib = 128
    elif case.slots in SLOT_LAYOUTS:
        c.partitions = SLOT_LAYOUTS[case.slots]
    problems, r, proc = [], None, None
    try:
        c.make_slots()
        if case.setup is not None:
            case.setup(c)
        c.slots.snapshot()
        if c.cmdline is not None:
            cmdline = os.path.join(folder, "cmdline")
            write(cmdline, c.cmdline)
            c.pre.append(f"mount --bind {cmdline} /proc/cmdline")
        # The case's own mount namespace: the root the case makes is mounted
        # over a tmpfs over /, so that no slot is the root unless it says so.
        pre = ["mount -t tmpfs -o size=64k,ro none /"] + c.pre if really_root() else c.pre
        c.command = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                     "set -e; " + "; ".join(pre + ['export PATH="$CASE_PATH"', 'exec "$@"']), "sh", *shell,
                     SCRIPT, case.image, case.manifest, *c.extra] if really_root() else [*shell, SCRIPT, case.image,
                                                                                          case.manifest, *c.extra]
        run_env = dict(c.env, CASE_PATH=c.env["PATH"], PATH=os.environ["PATH"] if really_root() else c.env["PATH"])
        c.env = run_env
        splash = Splash(c.reader)
        # Output into files, not pipes: the script's end is its own, not that
        # of the last process holding its standard error.
        outs = [open(os.path.join(folder, n), "w+") for n in ("stdout", "stderr")]
        proc = subprocess.Popen(c.command, cwd=work, env=c.env, stdout=outs[0], stderr=outs[1], text=True,
                                start_new_session=True)
        beside = threading.Thread(target=c.during, args=(proc,)) if c.during else None
        if beside:
            beside.start()
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            problems.append("timed out")
        for check in c.at_exit:
            problems += check(c)
        if beside:
            beside.join()
        out, err = [(f.seek(0), f.read(), f.close())[1] for f in outs]
        r = subprocess.CompletedProcess(c.command, proc.returncode, out, err)
        sent = splash.messages()
        c.splash_data = splash.data
        if r.returncode != case.status:
            problems.append(f"status {r.returncode}, not {case.status}")
        if case.said not in r.stderr + r.stdout:
            problems.append(f"no {case.said!r} in what it said")
        if case.marked is not None:
            try:
                with open(os.path.join(work, c.env["SLOT_FILE"]), "rb") as f:
                    got = f.read().decode(errors="replace").rstrip("\n")
            except FileNotFoundError:
                got = "(none)"
            if got != case.marked:
                problems.append(f"marked {got!r}, not {case.marked!r}")
        for name in "ab":
            if name != case.written and not c.slots.untouched(name):
                problems.append(f"slot {name} was written")
        if case.status == 0:
            if case.written in "ab" and not c.slots.holds(case.written, image_bytes[case.image]):
                problems.append(f"slot {case.written} does not hold the image")
            most = 3 if case.image != "tiny.img.gz" else 100  # a tiny image's bar moves in leaps
            if c.reader and not bar_is_true(sent, most):
                problems.append(f"the bar: {sent}")
        elif 100 in sent or any(p > 100 for p in sent):
            problems.append(f"a failed update showed {max(sent)}: {sent}")
        for check in c.checks:
            problems += check(c, r)
    finally:
        if proc is not None and proc.poll() is None:  # stopped part-way: the case's processes go too
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        for undo in reversed(c.undo):
            undo()
        if c.slots:
            c.slots.close()
    return problems, r.stderr.strip().splitlines()[-1:] if r is not None else []


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: update_script_test.py KORVANE-DD")
    tool = os.path.abspath(sys.argv[1])
    in_private_mnt("update script")
    stop_cleanly()
    work = tempfile.mkdtemp(prefix="korvane-update-")
    try:
        found = shells(work)
        if not found:
            skip("needs dash or busybox")
        image, tiny = make_media(work, 3 * MIB + 4097)
        images = {"rootfs.img.gz": image, "rootfs.img.xz": image, "-rootfs.img.gz": image, "tiny.img.gz": tiny,
                  "broken.img.gz": image}
        root = really_root() and all(shutil.which(t) for t in ("mkfs.ext4", "losetup", "addpart"))
        cases = CASES + (ROOT_CASES if root else [])
        not_run = [] if root else [c.name for c in ROOT_CASES]
        failed = 0
        for shell_name, shell, path in found:
            problems = lone_script(work, shell, path)
            print(f"update script: {'ok  ' if not problems else 'FAIL'} {shell_name}: the script without slots.sh"
                  + (f": {'; '.join(problems)}" if problems else ""), flush=True)
            failed += bool(problems)
            for case in cases:
                missing = [n for n in case.needs if not (have_device_mapper() if n == "device-mapper" else
                                                         shutil.which(n))]
                if missing:
                    not_run.append(f"{case.name} ({', '.join(missing)} not installed)")
                    continue
                problems, last = run_case(work, shell, path, tool, case, images)
                verdict = "ok  " if not problems else "FAIL"
                print(f"update script: {verdict} {shell_name}: {case.name}" +
                      (f": {'; '.join(problems)} ({' '.join(last)})" if problems else ""), flush=True)
                failed += bool(problems)
        harness.summary("update script", failed, not_run, {"dash", "busybox sh"} - {s[0] for s in found},
                        "" if root else " (it needs root)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
