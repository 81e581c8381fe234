# SPDX-License-Identifier: MIT
"""The board's kernels, one row each (its CPU, Debian's package, the
machine qemu emulates, its page size and what a boot of it runs), and the
kernel's package fetched for a boot."""
import os
import re
import subprocess
from dataclasses import dataclass, replace

from packages import download, skip, unpack


@dataclass(frozen=True)
class Kernel:
    """One board: the CPU (Debian's architecture), the kernel package (a
    metapackage whose versioned name changes, `package`, or the newest
    package whose name matches `newest`), qemu's machine, the kernel's file
    name, its console, the disks' device and the module that finds them,
    the strip for the binaries, its page size, the guest's CPUs, and whether
    its boots write the update script's image past 4 GiB (minutes of
    emulation: on the 32-bit board only, where 64-bit counts matter most)."""
    name: str
    arch: str
    about: str
    qemu: tuple
    image: str
    console: str
    disk: str
    transport: str
    strip: str
    page_kib: int = 4
    cpus: int = 1
    past_4_gib: bool = False
    package: str = ""
    newest: str = ""


ARM32 = Kernel(name="armmp", arch="armhf", about="armhf 6.1", package="linux-image-armmp", past_4_gib=True,
               qemu=("qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512"), image="vmlinuz-",
               console="ttyAMA0", disk="virtio-blk-device", transport="virtio_mmio", strip="arm-linux-gnueabihf-strip")
ARM64 = replace(ARM32, name="arm64", arch="arm64", about="arm64 6.1", package="linux-image-arm64", past_4_gib=False,
                qemu=("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53", "-m", "512"),
                strip="aarch64-linux-gnu-strip")
KERNELS = {k.name: k for k in (
    ARM32,
    replace(ARM32, name="rt-armmp", about="armhf 6.1 PREEMPT_RT", package="linux-image-rt-armmp", past_4_gib=False),
    ARM64,
    replace(ARM64, name="arm64-6.12", about="arm64 6.12", package="linux-image-6.12-arm64"),
    # A Cortex-A53 has no 16 KiB granule.
    replace(ARM64, name="arm64-16k", about="arm64 6.12", package="", page_kib=16,
            newest=r"linux-image-6\.12\.[0-9]+\+deb12-arm64-16k-unsigned",
            qemu=("qemu-system-aarch64", "-M", "virt", "-cpu", "max", "-m", "512")),
    Kernel(name="ppc64el", arch="ppc64el", about="ppc64el 6.1", package="linux-image-powerpc64le", page_kib=64,
           qemu=("qemu-system-ppc64", "-M", "pseries", "-m", "1024", "-vga", "none"), image="vmlinux-",
           console="hvc0", disk="virtio-blk-pci", transport="virtio_pci", strip="powerpc64le-linux-gnu-strip"),
)}
# The kernel of each CPU when none is named.
DEFAULT_KERNEL = {"armhf": "armmp", "arm64": "arm64", "ppc64el": "ppc64el"}


def described(k):
    return f"{k.about}, {k.page_kib} KiB pages"


def kernel_package(k):
    """The versioned name of the board's kernel package."""
    arch = k.arch
    if k.package:
        r = subprocess.run(["apt-cache", "depends", f"{k.package}:{arch}"], capture_output=True, text=True)
        names = re.findall(r"Depends: (linux-image-[0-9][^:\s]*)", r.stdout)
        if r.returncode != 0 or not names:
            skip(f"no {k.package}:{arch} package (dpkg --add-architecture {arch}; apt-get update)")
        return names[0]
    r = subprocess.run(["apt-cache", "search", "--names-only", f"^{k.newest}$"], capture_output=True, text=True)
    names = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
    if not names:
        skip(f"no package named {k.newest} for {arch} (dpkg --add-architecture {arch}; apt-get update)")
    return sorted(names, key=lambda n: [int(x) for x in re.findall(r"\d+", n)])[-1]


def fetch_kernel(work, k):
    """The board's kernel, unpacked into work: (kernel, modules folder)."""
    debs = os.path.join(work, "debs-" + k.name)
    download(debs, [kernel_package(k) + f":{k.arch}"])
    root = os.path.join(work, "debroot-" + k.name)
    unpack(debs, root)
    boot = os.path.join(root, "boot")
    image = next(f for f in os.listdir(boot) if f.startswith(k.image))
    return os.path.join(boot, image), os.path.join(root, "lib", "modules", image[len(k.image):])
