# SPDX-License-Identifier: MIT
"""What the tests of the shell scripts that run as root on boards share:
the machine's root, a private mount namespace with /mnt and /run of its
own, the splash screen's side of the FIFO, the shells a board runs them
under, and the commands they run around them."""
import os
import shutil
import signal
import subprocess
import sys
import threading

from splash_bar import FIFO, MESSAGE

SKIP = 77
STOPPING = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def skip(label, why):
    print(f"{label}: skipped: {why}")
    sys.exit(SKIP)


def really_root():
    """Root of the machine, not of a user namespace (nor fakeroot's, which
    only says so): loop devices and file systems of its own can be had."""
    with open("/proc/self/status") as f:
        uid = next(line.split()[1] for line in f if line.startswith("Uid:"))
    with open("/proc/self/uid_map") as f:
        whole = f.read().split() == ["0", "0", "4294967295"]
    return uid == "0" and whole


def in_private_mnt(label):
    """Re-runs this script in a mount namespace of its own, /mnt and /run
    tmpfs there (as root, or as a user namespace's root). A signal is passed
    on: the run inside cleans up after itself."""
    if os.environ.get("KORVANE_SCRIPT_INSIDE") == "1":
        for point in ("/mnt", "/run"):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", point], check=True)
        return
    if shutil.which("unshare") is None:
        skip(label, "needs unshare")
    env = dict(os.environ, KORVANE_SCRIPT_INSIDE="1")
    why = ""
    for flags in (["-m"], ["-r", "-m"]):
        r = subprocess.run(["unshare", *flags, "true"], capture_output=True)
        if r.returncode == 0:
            inside = subprocess.Popen(["unshare", *flags, sys.executable, *sys.argv], env=env)
            for signum in STOPPING:
                signal.signal(signum, lambda number, _: inside.send_signal(number))
            sys.exit(inside.wait())
        why = r.stderr.decode().strip()
    skip(label, f"no private mount namespace: {why}")


def stop_cleanly():
    """Stopped, the test still detaches its loop devices and removes its
    files (once: a second signal must not stop the cleaning up)."""
    def stopped(number, _):
        for signum in STOPPING:
            signal.signal(signum, signal.SIG_IGN)
        sys.exit(128 + number)
    for signum in STOPPING:
        signal.signal(signum, stopped)


class Splash:
    """The splash screen: reads the FIFO writer after writer, as one does,
    and notes `stamp()` as each message arrives; with reader=False, a FIFO
    that nobody opens; with reader="stuck", one held open whose pipe is full
    and never read."""

    FIFO = FIFO

    def __init__(self, reader=True, stamp=lambda: None):
        os.makedirs(os.path.dirname(self.FIFO), exist_ok=True)
        if os.path.exists(self.FIFO):
            os.remove(self.FIFO)
        os.mkfifo(self.FIFO)
        self.data, self.stop, self.thread, self.stamp, self.stamps = b"", False, None, stamp, []
        self.held = None
        if reader == "stuck":
            self.held = os.open(self.FIFO, os.O_RDWR | os.O_NONBLOCK)
            try:
                while True:
                    os.write(self.held, b"\0" * 4096)
            except BlockingIOError:
                pass
        elif reader:
            self.thread = threading.Thread(target=self._read, daemon=True)
            self.thread.start()

    def _read(self):
        while not self.stop:
            with open(self.FIFO, "rb", buffering=0) as f:
                while chunk := f.read(4096):
                    self.data += chunk
                    self.stamps += [self.stamp()] * chunk.count(b"\0")

    def received(self):
        """(percentage, stamp) of each message, once the writers are gone."""
        if self.thread:
            self.stop = True
            os.close(os.open(self.FIFO, os.O_WRONLY))  # the last open, so that the reader ends
            self.thread.join()
        if self.held is not None:
            os.close(self.held)
        return [(int(m.group(1)), stamp) for piece, stamp in zip(self.data.split(b"\0"), self.stamps)
                for m in [MESSAGE.fullmatch(piece + b"\0")] if m]

    def messages(self):
        return [percent for percent, _ in self.received()]


def needed_tools(script):
    """What a script runs besides the shell's builtins, from its own list:
    its line needed='...' (the one place it names them)."""
    with open(script) as f:
        line = next(l for l in f if l.startswith("needed="))
    return line.split("'")[1].split()


def then(*setups):
    """A case's set-up made of several, run in order."""
    def setup(world):
        for s in setups:
            s(world)
    return setup


def summary(label, failed, not_run, missing_shells, why=""):
    """The run's last lines (what was not run, and why), and its status."""
    for name in sorted(set(not_run)):
        print(f"{label}: not run: {name}{why}")
    for shell in sorted(missing_shells):
        print(f"{label}: not run under {shell} (not installed)")
    print(f"{label}: {failed} failed")
    sys.exit(1 if failed else 0)


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


def flush(device):
    subprocess.run(["blockdev", "--flushbufs", device], capture_output=True)


def busybox_path(folder, extra=()):
    """A folder of busybox's applets, to put first on a PATH. Debian's busybox
    is built without flock (upstream's default, Buildroot's and Yocto's have
    it): the host's stands in for it, and for any of `extra` it lacks.
    None where there is no busybox."""
    busybox = shutil.which("busybox")
    if not busybox:
        return None
    os.makedirs(folder)
    applets = subprocess.run([busybox, "--list"], capture_output=True, text=True).stdout.split()
    for a in applets:
        os.symlink(busybox, os.path.join(folder, a))
    for name in ("flock", *extra):
        if name not in applets and shutil.which(name):
            os.symlink(shutil.which(name), os.path.join(folder, name))
    return folder
