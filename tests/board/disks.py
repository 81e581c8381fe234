# SPDX-License-Identifier: MIT
"""The board's disks, made and read on the host: sparse images, file
systems made with files in them, the images copied onto them, and what a
disk holds afterwards."""
import os
import shutil
import subprocess

from packages import sh

MIB = 1 << 20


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
