# SPDX-License-Identifier: MIT
"""The board's initramfs: busybox and the suite's tools for the guest (from
Debian's packages for its CPU), the kernel's modules, an init that readies
the board, and the tool and its test binary from the build."""
import os
import re
import shutil
import subprocess
import sys

from packages import download, unpack

# What the board loads, by name; each module's own dependencies come first,
# from its .modinfo (the packages ship no modules.dep), and what the kernel
# has built in (modules.builtin) is not loaded. crc32c is asked for by name
# when ext4 mounts, never as a dependency.
KERNEL_MODULES = ["virtio_blk", "loop", "crc32c_generic", "ext4", "vfat", "nls_cp437", "nls_iso8859_1", "nls_ascii",
                  "dm_mod"]
# The suite's own tools, from Debian's packages for the board's CPU, with
# the shared libraries they need: strace, setpriv and mke2fs. The shell is
# busybox's.
GUEST_PACKAGES = ["strace", "util-linux", "e2fsprogs", "libc6", "libgcc-s1", "libcap-ng0", "libext2fs2",
                  "libcom-err2", "libblkid1", "libuuid1", "libselinux1", "libpcre2-8-0", "dmsetup", "libdevmapper1.02.1",
                  "libudev1"]
GUEST_PROGRAMS = {"usr/bin/strace": ["strace"], "usr/bin/setpriv": ["setpriv"], "usr/bin/flock": ["flock"],
                  "sbin/dmsetup": ["dmsetup"],
                  "sbin/mke2fs": ["mke2fs", "mkfs.ext4"], "etc/mke2fs.conf": ["mke2fs.conf"]}
# The board's commands; the shell runs any busybox applet by its name, these
# are linked for everything else. Filesystems are made on the host.
APPLETS = [
    "sh", "mount", "umount", "mkdir", "cat", "echo", "insmod", "losetup", "dd", "sync", "sleep", "rm",
    "mknod", "poweroff", "head", "tr", "cmp", "mkfifo", "ln", "test", "[", "stty", "kill", "ls", "env",
    "true", "false", "seq", "printf", "uname", "cp", "stat", "wc", "od", "grep", "setsid", "ifconfig",
    "truncate", "time", "sed", "cut", "mv", "chmod", "zcat", "xzcat", "pidof", "timeout",
]




def fetch_userland(work, arch):
    """busybox and the guest's tools for `arch`, unpacked into work:
    (busybox, the tools' root)."""
    debs = os.path.join(work, "debs-tools-" + arch)
    download(debs, [f"busybox-static:{arch}"] + [f"{p}:{arch}" for p in GUEST_PACKAGES])
    root = os.path.join(work, "toolroot-" + arch)
    unpack(debs, root)
    return os.path.join(root, "bin", "busybox"), root


# Where the initramfs holds the binaries: the tool built against each C
# library, each with its library's error texts beside it, and the suite.
TOOLS = {"glibc": "/opt/korvane/korvane-dd", "musl": "/opt/korvane/musl/korvane-dd"}
TOOL = TOOLS["glibc"]
TESTS = "/opt/korvane/korvane_tests"


def module_name(path):
    return re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", "", os.path.basename(path)).replace("-", "_")


def module_bytes(path):
    """A module as insmod takes it: uncompressed."""
    data = open(path, "rb").read()
    if path.endswith(".xz"):
        import lzma
        data = lzma.decompress(data)
    return data


def modules_in_order(moddir, transport, wanted):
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

    for name in [transport] + wanted:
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


def initramfs(work, build, k, moddir, busybox, tools_root, needed=()):
    """The initramfs for kernel `k`, and the tools it holds: [(C library,
    path on the board)]. `needed`: more commands the board must have (what
    a script run there needs), busybox's applets unless a guest program."""
    files = [(os.path.join(build, "tests", "korvane_tests"), TESTS)]
    tools = []
    for libc, built, guest in (("glibc", build, TOOLS["glibc"]), ("musl", os.path.join(build, "musl-" + k.arch),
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
    programs = {n for names in GUEST_PROGRAMS.values() for n in names}
    for a in APPLETS + [n for n in needed if n not in APPLETS and n not in programs]:
        entries.append((f"bin/{a}", 0o120777, b"busybox", 0, 0))
    inserts = []
    for name, data in modules_in_order(moddir, k.transport, KERNEL_MODULES):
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
        if subprocess.run([k.strip, "-o", stripped, f]).returncode != 0:
            shutil.copy(f, stripped)
        add_file(guest, open(stripped, "rb").read())
    path = os.path.join(work, "initrd.cpio")
    cpio_newc(entries, path)
    return path, tools
