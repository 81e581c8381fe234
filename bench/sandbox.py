# SPDX-License-Identifier: MIT
"""Where the bench runs: a private mount namespace with a tmpfs on /mnt, a
reader on the splash FIFO (progress reporting is on, as at boot), a loop
device standing in for a board's eMMC, and the inputs."""
import os
import shutil
import subprocess
import sys

from build import GIB, MIB, sh

WORK = "/mnt/bench"
FIFO_DIR = "/mnt/.korvane"
FIFO = FIFO_DIR + "/korvane_fifo"


def enter_namespace():
    """Re-runs this script in a private mount namespace with its own /mnt."""
    if os.environ.get("KORVANE_BENCH_INSIDE") == "1":
        sh("mount", "--make-rprivate", "/")
        sh("mount", "-t", "tmpfs", "-o", "size=1200m", "tmpfs", "/mnt")
        return
    ns = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-Urm"]
    env = dict(os.environ, KORVANE_BENCH_INSIDE="1")
    os.execvpe(ns[0], ns + [sys.executable] + sys.argv, env)


class Splash:
    """The splash screen's end of the FIFO, held open for the whole bench."""

    def __init__(self):
        os.makedirs(FIFO_DIR, exist_ok=True)
        os.mkfifo(FIFO)
        self.fd = os.open(FIFO, os.O_RDONLY | os.O_NONBLOCK)

    def drain(self):
        """The number of messages received since the last drain."""
        count = 0
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return count
            if not chunk:
                return count
            count += chunk.count(b"\0")


class LoopDevice:
    """A loop device over a 256 MiB file on the bench's tmpfs, or None without root."""

    def __init__(self):
        self.path = None
        backing = os.path.join(WORK, "device")
        with open(backing, "wb") as f:
            f.truncate(256 * MIB)
        if os.geteuid() != 0 or shutil.which("losetup") is None:
            return
        r = subprocess.run(["losetup", "-f", "--show", backing], capture_output=True, text=True)
        if r.returncode == 0:
            self.path = r.stdout.strip()

    def close(self):
        if self.path:
            subprocess.run(["losetup", "-d", self.path])


def settle(dst):
    """Puts what the last run left in a block device's cache on the device,
    drops the cache and reads the device back in, untimed: every run starts
    from the same state, a cache full of clean pages, and none pays for the
    one before it (512-byte writes leave the cache costlier to write for
    whoever comes next)."""
    if dst.startswith("/dev/loop"):
        fd = os.open(dst, os.O_RDWR)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, MIB):
            pass
        os.close(fd)


def make_inputs():
    os.makedirs(WORK, exist_ok=True)
    files = {
        "sparse1g": (GIB, True), "file256m": (256 * MIB, False), "file1m": (MIB, False),
        "file4m": (4 * MIB, False), "file64m": (64 * MIB, False), "empty": (0, False),
    }
    for name, (size, sparse) in files.items():
        path = os.path.join(WORK, name)
        with open(path, "wb") as f:
            if sparse:
                f.truncate(size)
            else:
                f.write(os.urandom(min(size, MIB)) * max(1, size // MIB) if size else b"")
    with open(os.path.join(WORK, "out"), "wb"):
        pass
    # A compressed image as update scripts stream it: data and zeros, half each.
    image = os.path.join(WORK, "image")
    chunk = os.urandom(MIB)
    with open(image, "wb") as f:
        for i in range(128):
            f.write(chunk if i % 2 == 0 else bytes(MIB))
    with open(image + ".gz", "wb") as f:
        sh("gzip", "-1", "-c", image, stdout=f)
    os.remove(image)
