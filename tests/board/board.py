#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An ARM board in the loop: Debian's kernel for the board's CPU (32-bit
armhf under qemu-system-arm, or 64-bit arm64 under qemu-system-aarch64),
with a busybox initramfs that holds the static korvane-dd for it (built
against glibc, and against musl where the build has it) and its test
binary. Virtual disks stand in for the board's eMMC; killing qemu is a power
cut (the guest's page cache is lost, what the disk received stays in its
image on the host).

    board.py --build DIR [--arch ARCH] [--only TEXT]   the suite, the power cuts, positions,
                                                       the example update script
    board.py --build DIR [--arch ARCH] --timings       guest-side timings, as a table

DIR is the board preset's build folder (board-arm64's for --arch arm64),
with korvane-dd and tests/korvane_tests built static for ARCH (armhf).
Kernel and busybox come from Debian's packages (apt-get download, dpkg-deb
-x into DIR/board); nothing is installed. Exits 77 (skipped) with the
reason where the board cannot be had here.
"""
import argparse
import hashlib
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

MIB = 1 << 20
SKIP = 77
# The boards, by kernel: the CPU (Debian's architecture), qemu's machine,
# the kernel package (a metapackage whose versioned name changes, or the
# newest package whose name matches a pattern), the kernel's file name, its
# console, the disks' device, the module that finds them, and the strip for
# the binaries.
ARM32 = {"arch": "armhf", "qemu": ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512"],
         "image": "vmlinuz-", "console": "ttyAMA0", "disk": "virtio-blk-device", "transport": "virtio_mmio",
         "strip": "arm-linux-gnueabihf-strip"}
ARM64 = ARM32 | {"arch": "arm64", "qemu": ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53", "-m", "512"],
                 "strip": "aarch64-linux-gnu-strip"}
KERNELS = {
    "armmp": ARM32 | {"meta": "linux-image-armmp", "about": "armhf 6.1, 4 KiB pages"},
    "rt-armmp": ARM32 | {"meta": "linux-image-rt-armmp", "about": "armhf 6.1 PREEMPT_RT, 4 KiB pages"},
    "arm64": ARM64 | {"meta": "linux-image-arm64", "about": "arm64 6.1, 4 KiB pages"},
    "arm64-6.12": ARM64 | {"meta": "linux-image-6.12-arm64", "about": "arm64 6.12, 4 KiB pages"},
    # A Cortex-A53 has no 16 KiB granule.
    "arm64-16k": ARM64 | {"newest": r"linux-image-6\.12\.[0-9]+\+deb12-arm64-16k-unsigned",
                          "qemu": ["qemu-system-aarch64", "-M", "virt", "-cpu", "max", "-m", "512"],
                          "about": "arm64 6.12, 16 KiB pages"},
    "ppc64el": {"arch": "ppc64el", "meta": "linux-image-powerpc64le", "about": "ppc64el 6.1, 64 KiB pages",
                "qemu": ["qemu-system-ppc64", "-M", "pseries", "-m", "1024", "-vga", "none"], "image": "vmlinux-",
                "console": "hvc0", "disk": "virtio-blk-pci", "transport": "virtio_pci",
                "strip": "powerpc64le-linux-gnu-strip"},
}
# The kernel of each CPU when none is named.
DEFAULT_KERNEL = {"armhf": "armmp", "arm64": "arm64", "ppc64el": "ppc64el"}
ARCH = dict(KERNELS["armmp"], name="armmp")
# What the board loads, by name; each module's own dependencies come first,
# from its .modinfo (the packages ship no modules.dep), and what the kernel
# has built in (modules.builtin) is not loaded. crc32c is asked for by name
# when ext4 mounts, never as a dependency.
KERNEL_MODULES = ["virtio_blk", "loop", "crc32c_generic", "ext4", "vfat", "nls_cp437", "nls_iso8859_1", "nls_ascii"]
# The suite's own tools, from Debian's packages for the board's CPU, with
# the shared libraries they need: strace, setpriv and mke2fs. The shell is
# busybox's.
GUEST_PACKAGES = ["strace", "util-linux", "e2fsprogs", "libc6", "libgcc-s1", "libcap-ng0", "libext2fs2",
                  "libcom-err2", "libblkid1", "libuuid1", "libselinux1", "libpcre2-8-0"]
GUEST_PROGRAMS = {"usr/bin/strace": ["strace"], "usr/bin/setpriv": ["setpriv"],
                  "sbin/mke2fs": ["mke2fs", "mkfs.ext4"], "etc/mke2fs.conf": ["mke2fs.conf"]}
# The board's commands; the shell runs any busybox applet by its name, these
# are linked for everything else. Filesystems are made on the host.
APPLETS = [
    "sh", "mount", "umount", "mkdir", "cat", "echo", "insmod", "losetup", "dd", "sync", "sleep", "rm",
    "mknod", "poweroff", "head", "tr", "cmp", "mkfifo", "ln", "test", "[", "stty", "kill", "ls", "env",
    "true", "false", "seq", "printf", "uname", "cp", "stat", "wc", "od", "grep", "setsid", "ifconfig",
    "truncate", "time", "sed", "cut", "mv", "chmod", "zcat", "xzcat", "sha256sum", "blockdev", "pidof", "timeout", "mktemp",
]


def skip(why):
    print(f"board: skipped: {why}")
    sys.exit(SKIP)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# ---- the guest: packages, initramfs ------------------------------------------

def kernel_package(arch):
    """The versioned name of the board's kernel package."""
    if "meta" in ARCH:
        meta = ARCH["meta"]
        r = subprocess.run(["apt-cache", "depends", f"{meta}:{arch}"], capture_output=True, text=True)
        names = re.findall(r"Depends: (linux-image-[0-9][^:\s]*)", r.stdout)
        if r.returncode != 0 or not names:
            skip(f"no {meta}:{arch} package (dpkg --add-architecture {arch}; apt-get update)")
        return names[0]
    r = subprocess.run(["apt-cache", "search", "--names-only", f"^{ARCH['newest']}$"], capture_output=True, text=True)
    names = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
    if not names:
        skip(f"no package named {ARCH['newest']} for {arch} (dpkg --add-architecture {arch}; apt-get update)")
    return sorted(names, key=lambda n: [int(x) for x in re.findall(r"\d+", n)])[-1]


def download(debs, names):
    """apt-get download of each name:arch not yet in `debs`."""
    os.makedirs(debs, exist_ok=True)
    have = os.listdir(debs)
    missing = [n for n in names if not any(f.startswith(n.split(":")[0] + "_") for f in have)]
    if missing:
        r = subprocess.run(["apt-get", "download", *missing], cwd=debs, capture_output=True, text=True)
        if r.returncode != 0:
            skip(f"apt-get download failed: {r.stderr.strip()[-300:]}")


def unpack(debs, root):
    if not os.path.isdir(root):
        os.makedirs(root)
        for f in sorted(os.listdir(debs)):
            sh("dpkg-deb", "-x", os.path.join(debs, f), root)


def fetch(work):
    """The board's kernel and busybox, and the guest's tools, unpacked into
    work; returns (kernel, modules dir, busybox, guest tools' root)."""
    arch = ARCH["arch"]
    kernel_debs = os.path.join(work, "debs-" + ARCH["name"])
    download(kernel_debs, [kernel_package(arch) + f":{arch}", f"busybox-static:{arch}"])
    root = os.path.join(work, "debroot-" + ARCH["name"])
    unpack(kernel_debs, root)
    tool_debs = os.path.join(work, "debs-tools-" + arch)
    download(tool_debs, [f"{p}:{arch}" for p in GUEST_PACKAGES])
    tools_root = os.path.join(work, "toolroot-" + arch)
    unpack(tool_debs, tools_root)
    boot = os.path.join(root, "boot")
    image = next(f for f in os.listdir(boot) if f.startswith(ARCH["image"]))
    moddir = os.path.join(root, "lib", "modules", image[len(ARCH["image"]):])
    return os.path.join(boot, image), moddir, os.path.join(root, "bin", "busybox"), tools_root


def module_name(path):
    return re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", "", os.path.basename(path)).replace("-", "_")


def module_bytes(path):
    """A module as insmod takes it: uncompressed."""
    data = open(path, "rb").read()
    if path.endswith(".xz"):
        import lzma
        data = lzma.decompress(data)
    return data


def modules_in_order(moddir, wanted):
    """[(name, bytes)] of the modules `wanted` needs, each after what it
    depends on; those built in, or that this kernel has not, are left out."""
    files = {}
    for d, _, names in os.walk(os.path.join(moddir, "kernel")):
        for n in names:
            if ".ko" in n:
                files[module_name(n)] = os.path.join(d, n)
    builtin = set()
    listed = os.path.join(moddir, "modules.builtin")
    if os.path.exists(listed):
        builtin = {module_name(line.strip()) for line in open(listed) if line.strip()}
    order, seen = [], set()

    def add(name):
        name = name.replace("-", "_")
        if name in seen or name in builtin or name not in files:
            return
        seen.add(name)
        data = module_bytes(files[name])
        m = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
        for dep in (m.group(1).decode().split(",") if m and m.group(1) else []):
            add(dep)
        order.append((name, data))

    for name in [ARCH["transport"]] + KERNEL_MODULES:
        add(name)
    return order


def resolved(root, path):
    """`path` inside `root`, its symbolic links followed inside `root`."""
    for _ in range(40):
        full = os.path.join(root, path.lstrip("/"))
        if not os.path.islink(full):
            return full
        target = os.readlink(full)
        path = target if target.startswith("/") else os.path.join(os.path.dirname(path), target)
        path = os.path.normpath(path)
    return os.path.join(root, path.lstrip("/"))


def guest_tools(root):
    """[(path on the board, bytes)]: the suite's tools and every shared
    library they load, the dynamic loader included, at their paths in the
    packages."""
    libdirs = []
    for base in ("lib", "usr/lib"):
        if os.path.isdir(os.path.join(root, base)):
            libdirs += [base] + [f"{base}/{d}" for d in sorted(os.listdir(os.path.join(root, base))) if "-linux-" in d]
    out, queue_, done = [], [f"/{p}" for p in GUEST_PROGRAMS], set()
    while queue_:
        path = queue_.pop()
        if path in done:
            continue
        done.add(path)
        full = resolved(root, path)
        if not os.path.exists(full):
            sys.exit(f"board: {path} is in none of the guest's packages ({', '.join(GUEST_PACKAGES)})")
        out.append((path, open(full, "rb").read()))
        if not out[-1][1].startswith(b"\x7fELF"):
            continue
        r = subprocess.run(["readelf", "-dl", full], capture_output=True, text=True)
        m = re.search(r"program interpreter: ([^\]]+)\]", r.stdout)
        if m:
            queue_.append(m.group(1))
        for soname in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout):
            found = next((f"/{d}/{soname}" for d in libdirs if os.path.exists(resolved(root, f"/{d}/{soname}"))), None)
            if found is None:
                sys.exit(f"board: {path} needs {soname}, which none of the guest's packages has")
            queue_.append(found)
    return out


def cpio_newc(entries, path):
    """A newc cpio archive: (name, mode, data bytes or None, rdev major, minor)
    entries; device nodes need no root to be made this way."""
    with open(path, "wb") as out:
        for ino, (name, mode, data, major, minor) in enumerate(entries + [("TRAILER!!!", 0, b"", 0, 0)], 1):
            data = data or b""
            fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(name) + 1, 0]
            out.write(b"070701" + b"".join(b"%08X" % v for v in fields) + name.encode() + b"\0")
            out.write(b"\0" * (-(110 + len(name) + 1) % 4) + data + b"\0" * (-len(data) % 4))


INIT = """#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /tmp
mount -t devpts devpts /dev/pts
mount -t tmpfs -o size=400m tmp /tmp
ifconfig lo 127.0.0.1 up
# mke2fs looks for mounted file systems in /etc/mtab.
mkdir -p /etc && ln -s /proc/mounts /etc/mtab
%s
stty -echo
for b in /sys/block/vd*; do ln -s /dev/${b##*/} /dev/disk-$(cat $b/serial); done
# Writeback only when asked for: dirty data stays in the page cache until a
# flush or the cut, so that a copy that does not flush is caught every time.
echo 400000000 > /proc/sys/vm/dirty_background_bytes
echo 450000000 > /proc/sys/vm/dirty_bytes
echo 360000 > /proc/sys/vm/dirty_expire_centisecs
echo BOARD-READY $(cat /proc/uptime)
export PS1=
exec sh
"""


def initramfs(work, build, moddir, busybox, tools_root):
    """The initramfs, and the tools it holds: [(C library, path on the board)]."""
    files = [(os.path.join(build, "tests", "korvane_tests"), TESTS)]
    tools = []
    for libc, built, guest in (("glibc", build, TOOLS["glibc"]), ("musl", os.path.join(build, "musl-" + ARCH["arch"]),
                                                                   TOOLS["musl"])):
        tool = os.path.join(built, "korvane-dd")
        if libc == "musl" and not os.path.exists(tool):
            continue  # built without KORVANE_MUSL=<arch>
        # The C library's error texts go beside each tool: the suite expects them.
        files += [(tool, guest), (os.path.join(built, "korvane-error-texts"),
                                  os.path.join(os.path.dirname(guest), "korvane-error-texts"))]
        tools.append((libc, guest))
    for f, _ in files:
        if not os.path.exists(f):
            sys.exit(f"board: {f} is missing: build the board preset first")
    entries = []
    dirs = set()

    def add_dir(d):
        parts = d.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            p = "/".join(parts[:i])
            if p and p not in dirs:
                dirs.add(p)
                entries.append((p, 0o40755, None, 0, 0))

    def add_file(name, data, mode=0o100755):
        add_dir(os.path.dirname(name))
        entries.append((name.strip("/"), mode, data, 0, 0))

    for d in ("proc", "sys", "dev", "tmp", "mnt", "bin", "sbin", "lib/modules"):
        add_dir(d)
    entries.append(("dev/console", 0o20600, None, 5, 1))
    add_file("bin/busybox", open(busybox, "rb").read())
    for a in APPLETS:
        entries.append((f"bin/{a}", 0o120777, b"busybox", 0, 0))
    inserts = []
    for name, data in modules_in_order(moddir, KERNEL_MODULES):
        add_file(f"lib/modules/{name}.ko", data, 0o100644)
        inserts.append(f"insmod /lib/modules/{name}.ko")
    add_file("init", (INIT % "\n".join(inserts)).encode())
    for path, data in guest_tools(tools_root):
        add_file(path, data)
    for path, names in GUEST_PROGRAMS.items():
        for n in names[1:]:
            entries.append((os.path.join(os.path.dirname(path), n), 0o120777, os.path.basename(path).encode(), 0, 0))
    # At a path of their own, whatever the build folder's: the guest mounts
    # tmpfs on /tmp, which would hide a checkout under /tmp. Stripped copies:
    # the debug info would only slow every boot's unpacking.
    for f, guest in files:
        stripped = os.path.join(work, guest.strip("/").replace("/", "-"))
        if subprocess.run([ARCH["strip"], "-o", stripped, f]).returncode != 0:
            shutil.copy(f, stripped)
        add_file(guest, open(stripped, "rb").read())
    path = os.path.join(work, "initrd.cpio")
    cpio_newc(entries, path)
    return path, tools


# ---- the board: boot, console, power cut -------------------------------------

class StepFailed(Exception):
    """A command at the board failed; its text is what the board said."""


def said(lines, keep=6):
    """The board's last few lines, on one line."""
    return " | ".join(lines[-keep:]) if lines else "(nothing)"


class Board:
    """One boot of the guest; its console is qemu's standard input and output."""

    def __init__(self, kernel, initrd, disks, log):
        cmd = ARCH["qemu"] + ["-smp", "1",
               "-kernel", kernel, "-initrd", initrd, "-append", f"console={ARCH['console']} loglevel=1 panic=-1",
               "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-nic", "none"]
        for i, (name, disk) in enumerate(disks):  # /dev/disk-<name> on the board
            cmd += ["-drive", f"if=none,format=raw,file={disk},id=d{i}",
                    "-device", f"{ARCH['disk']},drive=d{i},serial={name}"]
        self.log = log
        self.started = time.monotonic()
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("BOARD-READY", 120)
        self.boot_seconds = time.monotonic() - self.started

    def _read(self):
        for raw in self.qemu.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.log.write(line + "\n")
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, pattern, timeout, seen=None):
        """The first console line matching pattern (a regex); fails on
        timeout. The lines before it go to `seen`, when given."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                line = ""
            if line is None:
                raise RuntimeError(f"the board went away waiting for {pattern!r}")
            m = re.search(pattern, line)
            if m:
                return m
            if seen is not None and line:
                seen.append(line)
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {pattern!r} on the console within {timeout} s")

    def send(self, command):
        self.qemu.stdin.write(command.encode() + b"\n")
        self.qemu.stdin.flush()

    def run(self, command, timeout=120, lines=None):
        """Runs a command at the board's shell; returns its status and what it
        printed (its last lines; all of them go to `lines`, when given)."""
        self.send(f"{command}; echo \"@@\"STATUS $?")
        seen = [] if lines is None else lines
        status = int(self.expect(r"@@STATUS (\d+)$", timeout, seen).group(1))
        return status, said(seen)

    def must(self, command, timeout=120):
        """Runs a command that must succeed; StepFailed, with the board's text, when it does not."""
        status, text = self.run(command, timeout)
        if status != 0:
            raise StepFailed(f"`{command}` exited {status}: {text}")

    def until(self, command, pattern, timeout=300):
        """Starts a command and waits for a line matching `pattern` while it
        runs; a command that ends first is a StepFailed, at once."""
        self.send(f"{command}; echo \"@@\"ENDED $?")
        seen = []
        m = self.expect(f"(?:{pattern})|@@ENDED (\\d+)$", timeout, seen)
        if m.group(0).startswith("@@ENDED"):
            raise StepFailed(f"`{command}` ended with status {m.group(m.lastindex)} before "
                             f"{pattern!r} came: {said(seen)}")
        return m

    def cut(self):
        """Pulls the power: qemu dies at once, nothing more reaches the disks."""
        self.qemu.send_signal(signal.SIGKILL)
        self.qemu.wait()

    def off(self):
        if self.qemu.poll() is None:
            self.send("sync; poweroff -f")
            try:
                self.qemu.wait(30)
            except subprocess.TimeoutExpired:
                self.cut()


# ---- the cases -----------------------------------------------------------------

def sparse_disk(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def make_image(path, size):
    """A random-looking image that no zeroed disk holds by chance."""
    if not os.path.exists(path) or os.path.getsize(path) != size:
        block = os.urandom(MIB)
        with open(path, "wb") as f:
            for i in range(size // MIB):
                f.write(bytes([i & 0xFF]) + block[1:])
    with open(path, "rb") as f:
        return f.read()


def held_prefix(disk, at, image):
    """How many leading bytes of `image` the disk holds from byte `at` on."""
    with open(disk, "rb") as f:
        f.seek(at)
        got = f.read(len(image))
    step = 1 << 16
    n = 0
    while n < len(image) and got[n:n + step] == image[n:n + step]:
        n += step
    while n < len(got) and n < len(image) and got[n] == image[n]:
        n += 1
    return n


def file_from_fs(disk, fs, name):
    """The file `name` as a fresh mount would find it, read from the host:
    ext4 once its journal is replayed, vfat through mtools (the host kernel
    may have no vfat driver). None when it is not there."""
    out = disk + ".file"
    if os.path.exists(out):
        os.remove(out)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if fs == "ext4":
        subprocess.run(["e2fsck", "-fy", disk], **quiet)
        subprocess.run(["debugfs", "-R", f"dump -p /{name} {out}", disk], **quiet)
    else:
        subprocess.run(["mcopy", "-n", "-i", disk, f"::/{name}", out], **quiet)
    if not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        return f.read()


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


def prepare_disk(path, mib, fs):
    if os.path.exists(path):
        os.remove(path)
    sparse_disk(path, mib * MIB)
    if fs == "ext4":
        sh("mkfs.ext4", "-q", "-F", path, stdout=subprocess.DEVNULL)
    elif fs == "vfat":
        sh("mkfs.vfat", path, stdout=subprocess.DEVNULL)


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
# library, each with its library's error texts beside it, and the suite.
TOOLS = {"glibc": "/opt/korvane/korvane-dd", "musl": "/opt/korvane/musl/korvane-dd"}
TOOL = TOOLS["glibc"]
TESTS = "/opt/korvane/korvane_tests"


def hold(name):
    """Something else holds the disk open, as on a running board: the copy's
    close is then not the last one, and the kernel's flush at the last close
    never comes."""
    return f"(sleep 3600 < /dev/disk-{name} &)"


def splash_reader(p):
    """The splash screen: prints each message, and at `p` stops the copy
    (pid in /tmp/kdd.pid) and says so, so that the cut finds the disk as the
    message left it."""
    return ("mkdir -p /mnt/.korvane && mkfifo /mnt/.korvane/korvane_fifo && "
            "(tr '\\0' '\\n' < /mnt/.korvane/korvane_fifo | while read m; do echo \"SPLASH $m\"; "
            f"if [ \"$m\" = \"PROGRESS {p}\" ]; then kill -STOP $(cat /tmp/kdd.pid); echo \"CUT-AT $m\"; fi; "
            "done &)")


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


# ---- the example update script ---------------------------------------------------

# examples/update.sh, as an integrator's board runs it.
UPDATE_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                             "examples", "update.sh")


def ext4_with(path, mib, files):
    """A disk of `mib` MiB holding an ext4 file system made on the host with
    `files` ({name: bytes, or the path of a file to copy}) in its root."""
    tree = path + ".tree"
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    for name, content in files.items():
        if isinstance(content, bytes):
            with open(os.path.join(tree, name), "wb") as f:
                f.write(content)
        else:
            shutil.copy(content, os.path.join(tree, name))
    if os.path.exists(path):
        os.remove(path)
    sparse_disk(path, mib * MIB)
    sh("mkfs.ext4", "-q", "-F", "-d", tree, path, stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)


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
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    name = args.kernel or DEFAULT_KERNEL[args.arch]
    ARCH.clear()
    ARCH.update(KERNELS[name], name=name)
    print(f"board: kernel {name} ({ARCH['about']})", flush=True)
    for tool in (ARCH["qemu"][0], "apt-get", "apt-cache", "dpkg-deb"):
        if shutil.which(tool) is None:
            skip(f"needs {tool}")
    # A folder of its own for each kernel: CTest may boot two at once.
    work = os.path.join(build, "board", name)
    os.makedirs(work, exist_ok=True)
    kernel, moddir, busybox, tools_root = fetch(work)
    initrd, tools = initramfs(work, build, moddir, busybox, tools_root)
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

        def boot(disks):
            board = Board(kernel, initrd, disks, log)
            boots.append(board.boot_seconds)
            return board

        if args.timings:
            print("| bs | korvane-dd | busybox dd conv=fsync | ratio |\n|---|---|---|---|")
            for bs, tool_s, dd_s in timings(boot, work, source):
                print(f"| {bs} | {tool_s:.2f} | {dd_s:.2f} | {tool_s / dd_s:.2f} |")
            return
        if not args.only or args.only == "suite":
            started = time.monotonic()
            for name, ok, what in suite_and_positions(boot, work, tools):
                report(name, ok, what)
            print(f"board: the suite and positions: {time.monotonic() - started:.0f} s", flush=True)
        if not args.only or args.only in "the update script":
            started = time.monotonic()
            # The tool an initramfs ships: the static musl one, where the build has it.
            for name, ok, what in update_script(boot, work, dict(tools).get("musl", TOOL)):
                report(name, ok, what)
            print(f"board: the update script: {time.monotonic() - started:.0f} s", flush=True)
        for session in [s for libc, _ in tools for s in sessions(source, image, big_source, big_image, libc)]:
            if args.only and args.only not in session.title:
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
