# SPDX-License-Identifier: MIT
"""The guest's making: Debian's kernel for the board's CPU and busybox
(apt-get download, dpkg-deb -x; nothing is installed), the suite's tools
for the guest, the initramfs that holds them with the tool and its tests,
and the disks made on the host (sparse images, file systems, the images
copied onto them and what a disk holds afterwards)."""
import os
import re
import shutil
import subprocess
import sys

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
    "truncate", "time", "sed", "cut", "mv", "chmod", "zcat", "xzcat", "sha256sum", "blockdev", "pidof", "timeout", "mktemp",
    "readlink",
]


def skip(why):
    print(f"board: skipped: {why}")
    sys.exit(SKIP)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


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


# Where the initramfs holds the binaries: the tool built against each C
# library, each with its library's error texts beside it, and the suite.
TOOLS = {"glibc": "/opt/korvane/korvane-dd", "musl": "/opt/korvane/musl/korvane-dd"}
TOOL = TOOLS["glibc"]
TESTS = "/opt/korvane/korvane_tests"


# ---- the disks, made and read on the host ---------------------------------------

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


def vfat_faults(disk):
    """What fsck.fat finds wrong on a vfat disk, read only: "" where only the
    dirty bit (set by every mount a power cut ends) is set."""
    r = subprocess.run(["fsck.fat", "-n", disk], capture_output=True, text=True)
    benign = ("fsck.fat ", "Dirty bit is set", " Automatically removing dirty bit", "Leaving filesystem unchanged",
              f"{disk}: ")
    return "; ".join(l.strip() for l in (r.stdout + r.stderr).splitlines() if l.strip() and not l.startswith(benign))


def prepare_disk(path, mib, fs):
    if os.path.exists(path):
        os.remove(path)
    sparse_disk(path, mib * MIB)
    if fs == "ext4":
        sh("mkfs.ext4", "-q", "-F", path, stdout=subprocess.DEVNULL)
    elif fs == "vfat":
        sh("mkfs.vfat", path, stdout=subprocess.DEVNULL)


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
