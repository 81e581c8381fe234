#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""examples/update.sh on the host, under dash and under busybox sh with
busybox's applets first on the PATH: every refusal happens before a byte
of either slot is written, the errors name their cause, and the splash bar
goes from 0 to 100 in order, 100 last and once, and never on a failure.

    update_script_test.py KORVANE-DD

Slots are loop devices over sparse files where this runs as root (so that
"one device" and "mounted" are the kernel's), plain files elsewhere. Runs
in a private mount namespace with a tmpfs on /mnt (the splash FIFO's
path); exits 77 (skipped) with the reason where one cannot be had.
"""
import gzip
import hashlib
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import threading

SKIP = 77
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "examples", "update.sh")
# What the script runs besides the shell's own builtins.
COMMANDS = ["cat", "tr", "sed", "cut", "dd", "sha256sum", "stat", "blockdev", "mktemp", "mv", "rm", "sync",
            "timeout", "sh", "printf", "zcat", "xzcat", "gzip", "xz", "head"]
MIB = 1 << 20


def skip(why):
    print(f"update script: skipped: {why}")
    sys.exit(SKIP)


def really_root():
    """Root of the machine, not of a user namespace (nor fakeroot's, which
    only says so): loop devices and file systems of its own can be had."""
    with open("/proc/self/status") as f:
        uid = next(line.split()[1] for line in f if line.startswith("Uid:"))
    with open("/proc/self/uid_map") as f:
        whole = f.read().split() == ["0", "0", "4294967295"]
    return uid == "0" and whole


def in_private_mnt():
    """Re-runs this script in a mount namespace of its own, /mnt a tmpfs there
    (as root, or as a user namespace's root)."""
    if os.environ.get("KORVANE_UPDATE_INSIDE") == "1":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", "/mnt"], check=True)
        return
    if shutil.which("unshare") is None:
        skip("needs unshare")
    env = dict(os.environ, KORVANE_UPDATE_INSIDE="1")
    why = ""
    for flags in (["-m"], ["-r", "-m"]):
        r = subprocess.run(["unshare", *flags, "true"], capture_output=True)
        if r.returncode == 0:
            sys.exit(subprocess.run(["unshare", *flags, sys.executable, *sys.argv], env=env).returncode)
        why = r.stderr.decode().strip()
    skip(f"no private mount namespace: {why}")


class Splash:
    """The splash screen: reads the FIFO writer after writer, as one does."""

    FIFO = "/mnt/.korvane/korvane_fifo"

    def __init__(self):
        os.makedirs(os.path.dirname(self.FIFO), exist_ok=True)
        if os.path.exists(self.FIFO):
            os.remove(self.FIFO)
        os.mkfifo(self.FIFO)
        self.data, self.stop = b"", False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stop:
            with open(self.FIFO, "rb") as f:
                self.data += f.read()

    def messages(self):
        """The percentages received, once the writers are gone."""
        self.stop = True
        os.close(os.open(self.FIFO, os.O_WRONLY))  # the last open, so that the reader ends
        self.thread.join()
        return [int(m.split(b" ")[1]) for m in self.data.split(b"\0") if m.startswith(b"PROGRESS ")]


class Slots:
    """Two slots of `mib` MiB (loop devices as root, else files), filled with
    a pattern that any write shows up in."""

    def __init__(self, work, mib):
        self.work, self.files, self.devices = work, [], []
        self.filling = bytes(range(256)) * (4096 // 256)
        for name in "ab":
            path = os.path.join(work, f"slot-{name}.img")
            with open(path, "wb") as f:
                f.write(self.filling * (mib * MIB // len(self.filling)))
            self.files.append(path)
        self.paths = list(self.files)
        if really_root() and shutil.which("losetup"):
            devices = []
            for path in self.files:
                r = subprocess.run(["losetup", "-f", "--show", path], capture_output=True, text=True)
                if r.returncode != 0:
                    break
                devices.append(r.stdout.strip())
            if len(devices) == 2:
                self.devices = self.paths = devices
            else:
                for d in devices:
                    subprocess.run(["losetup", "-d", d])

    def untouched(self, name):
        with open(self.files["ab".index(name)], "rb") as f:
            return f.read() == self.filling * (os.path.getsize(self.files[0]) // len(self.filling))

    def holds(self, name, image):
        if self.devices:
            subprocess.run(["blockdev", "--flushbufs", self.devices["ab".index(name)]])
        with open(self.files["ab".index(name)], "rb") as f:
            return f.read(len(image)) == image

    def close(self):
        for d in self.devices:
            subprocess.run(["losetup", "-d", d])


def shells(work):
    """(name, [shell], PATH folder) for dash with the host's tools, and busybox
    sh with busybox's applets in a folder of their own first."""
    out = []
    if shutil.which("dash"):
        folder = os.path.join(work, "path-dash")
        os.makedirs(folder)
        for c in COMMANDS:
            if shutil.which(c):
                os.symlink(shutil.which(c), os.path.join(folder, c))
        out.append(("dash", [shutil.which("dash")], folder))
    busybox = shutil.which("busybox")
    if busybox:
        folder = os.path.join(work, "path-busybox")
        os.makedirs(folder)
        applets = subprocess.run([busybox, "--list"], capture_output=True, text=True).stdout.split()
        for a in applets:
            os.symlink(busybox, os.path.join(folder, a))
        out.append(("busybox sh", [busybox, "sh"], folder))
    return out


def make_media(work, size):
    """The update's files: an image, packed both ways and cut off, and manifests."""
    image = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
    digest = hashlib.sha256(image).hexdigest()
    wrong = ("0" if digest[0] != "0" else "1") + digest[1:]
    files = {
        "rootfs.img.gz": gzip.compress(image, 1, mtime=0),
        "rootfs.img.xz": lzma.compress(image, preset=0),
        "-rootfs.img.gz": gzip.compress(image, 1, mtime=0),
        "manifest": f"size={size}\nsha256={digest}\n".encode(),
        "crlf-manifest": f"size={size}\r\nsha256={digest}\r\nsize={size}\r\n".encode(),
        "wrong-manifest": f"size={size}\nsha256={wrong}\n".encode(),
        "two-sizes": f"size={size}\nsha256={digest}\nsize={size + 1}\n".encode(),
        "octal-size": f"size=0{size}\nsha256={digest}\n".encode(),
    }
    files["broken.img.gz"] = files["rootfs.img.gz"][:len(files["rootfs.img.gz"]) // 2]
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    return image


# Each case: its name, the image and manifest, what it changes before the
# run (a function of the case's folder, slots and env), the status, a text
# that the script must say, and the mark afterwards (None: none to read),
# the slot written where the run succeeds (the other one untouched). A
# failure that is a refusal writes neither slot; any other may have written
# the one that does not run, never the running one.
def mark(text):
    def setup(folder, slots, env):
        with open(env["SLOT_FILE"], "wb") as f:
            f.write(text)
    return setup


def no_mark(folder, slots, env):
    os.remove(env["SLOT_FILE"])


def same_slot(folder, slots, env):
    env["SLOT_B"] = env["SLOT_A"]


def linked_slot(folder, slots, env):
    link = os.path.join(folder, "slot-b-link")
    os.symlink(env["SLOT_A"], link)
    env["SLOT_B"] = link


def no_boot_partition(folder, slots, env):
    env["SLOT_FILE"] = os.path.join(folder, "boot-not-mounted", "slot")


def read_only_boot(folder, slots, env):
    boot = os.path.dirname(env["SLOT_FILE"])
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", boot], check=True)
    with open(env["SLOT_FILE"], "w") as f:
        f.write("a\n")
    subprocess.run(["mount", "-o", "remount,ro", boot], check=True)


def no_tool(folder, slots, env):
    env["KORVANE_DD"] = os.path.join(folder, "no-korvane-dd")


def tool_failing(folder, slots, env):
    fake = os.path.join(folder, "failing-korvane-dd")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\ndd bs=1000 count=1 status=none > /dev/null\necho 'korvane-dd: No space left' >&2\nexit 255\n")
    os.chmod(fake, 0o755)
    env["KORVANE_DD"] = fake


def no_unpacker(folder, slots, env):
    path = env["PATH"].split(":")
    bare = os.path.join(folder, "path-without-xzcat")
    shutil.copytree(path[0], bare, symlinks=True)
    os.remove(os.path.join(bare, "xzcat"))
    env["PATH"] = ":".join([bare] + path[1:])


def small_slot(folder, slots, env):
    small = os.path.join(folder, "small-slot.img")
    with open(small, "wb") as f:
        f.truncate(MIB)
    env["SLOT_B"] = small


def mounted_target(folder, slots, env):
    subprocess.run(["mkfs.ext4", "-q", "-F", env["SLOT_B"]], check=True, stdout=subprocess.DEVNULL)
    point = os.path.join(folder, "mounted")
    os.makedirs(point)
    subprocess.run(["mount", env["SLOT_B"], point], check=True)
    return point


# The failures found only once the copy ran: the other slot may be written.
FOUND_AFTER_THE_COPY = {"a wrong checksum", "an image cut off half-way",
                        "korvane-dd failing, the unpacker dying of the pipe",
                        "the slot to write mounted"}  # its file system was made there
CASES = [
    # name, image, manifest, setup, status, stderr holds, marked
    ("gzip from slot a", "rootfs.img.gz", "manifest", None, 0, "slot b holds the image", "b"),
    ("xz from slot b", "rootfs.img.xz", "manifest", mark(b"b\n"), 0, "slot a holds the image", "a"),
    ("no mark yet (a first boot)", "rootfs.img.gz", "manifest", no_mark, 0, "slot b holds the image", "b"),
    ("a name beginning with -", "-rootfs.img.gz", "manifest", None, 0, "slot b holds the image", "b"),
    ("a CRLF manifest, a line twice", "rootfs.img.xz", "crlf-manifest", None, 0, "slot b holds the image", "b"),
    ("a wrong checksum", "rootfs.img.gz", "wrong-manifest", None, 1, "not the manifest's", "a"),
    ("an image cut off half-way", "broken.img.gz", "manifest", None, 1, "", "a"),
    ("two different size= lines", "rootfs.img.gz", "two-sizes", None, 1, "two different size= lines", "a"),
    ("a size with a leading zero", "rootfs.img.gz", "octal-size", None, 1, "no line size=", "a"),
    ("both slots one device", "rootfs.img.gz", "manifest", same_slot, 1, "are one device", "a"),
    ("both slots one device, through a link", "rootfs.img.gz", "manifest", linked_slot, 1, "are one device", "a"),
    ("the mark's folder missing", "rootfs.img.gz", "manifest", no_boot_partition, 1, "no such folder", None),
    ("a mark of b and CR", "rootfs.img.gz", "manifest", mark(b"b\r\n"), 1, "neither a nor b", "b\r"),
    ("a mark of c", "rootfs.img.gz", "manifest", mark(b"c\n"), 1, "neither a nor b", "c"),
    ("an empty mark", "rootfs.img.gz", "manifest", mark(b""), 1, "neither a nor b", ""),
    ("korvane-dd not found", "rootfs.img.gz", "manifest", no_tool, 1, "no-korvane-dd: not found on the PATH", "a"),
    ("korvane-dd failing, the unpacker dying of the pipe", "rootfs.img.gz", "manifest", tool_failing, 1,
     "korvane-dd failed (status 255)", "a"),
    ("the unpacker not found", "rootfs.img.xz", "manifest", no_unpacker, 1, "xzcat: not found on the PATH", "a"),
    ("a slot smaller than the image", "rootfs.img.gz", "manifest", small_slot, 1, "smaller than the image", "a"),
]
ROOT_CASES = [  # they need root: a tmpfs of their own, a file system made and mounted
    ("a read-only boot partition", "rootfs.img.gz", "manifest", read_only_boot, 1, "cannot be written", "a"),
    ("the slot to write mounted", "rootfs.img.gz", "manifest", mounted_target, 1, "is mounted at", "a"),
]


def run_case(work, shell, path, tool, case, image_bytes):
    name, image, manifest, setup, status, said, marked = case
    folder = tempfile.mkdtemp(dir=work)
    slots = Slots(folder, 4)
    boot = os.path.join(folder, "boot")
    os.makedirs(boot)
    with open(os.path.join(boot, "slot"), "w") as f:
        f.write("a\n")
    env = {"PATH": path, "SLOT_A": slots.paths[0], "SLOT_B": slots.paths[1],
           "SLOT_FILE": os.path.join(boot, "slot"), "KORVANE_DD": tool}
    problems, mounted, r = [], None, None
    try:
        if setup is not None:
            mounted = setup(folder, slots, env)
        splash = Splash()
        r = subprocess.run(shell + [SCRIPT, image, manifest], cwd=work, env=env, capture_output=True, text=True,
                           timeout=120)
        sent = splash.messages()
        if r.returncode != status:
            problems.append(f"status {r.returncode}, not {status}")
        if said not in r.stderr + r.stdout:
            problems.append(f"no {said!r} in what it said")
        if marked is not None:
            try:
                with open(env["SLOT_FILE"], "rb") as f:
                    got = f.read().decode(errors="replace").rstrip("\n")
            except FileNotFoundError:
                got = "(none)"
            if got != marked:
                problems.append(f"marked {got!r}, not {marked!r}")
        if status == 0:
            written = marked
            if not slots.holds(written, image_bytes):
                problems.append(f"slot {written} does not hold the image")
            if not slots.untouched("b" if written == "a" else "a"):
                problems.append("the running slot was written")
            steps = [b - a for a, b in zip(sent, sent[1:])]
            if not (sent[:1] == [0] and sent[-1:] == [100] and sent.count(100) == 1 and min(steps, default=0) >= 0
                    and max(sent) <= 100 and max(steps, default=0) <= 3):
                problems.append(f"the bar: {sent}")
        else:
            if 100 in sent or any(p > 100 for p in sent):
                problems.append(f"a failed update showed {max(sent)}: {sent}")
            if name not in FOUND_AFTER_THE_COPY:
                for s in "ab":
                    if not slots.untouched(s):
                        problems.append(f"slot {s} was written before the refusal")
            elif not slots.untouched("a"):
                problems.append("the running slot was written")
    finally:
        if mounted:
            subprocess.run(["umount", mounted])
        if setup is read_only_boot:
            subprocess.run(["umount", os.path.dirname(env["SLOT_FILE"])])
        slots.close()
    return problems, r.stderr.strip().splitlines()[-1:] if r is not None else []


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: update_script_test.py KORVANE-DD")
    tool = os.path.abspath(sys.argv[1])
    in_private_mnt()
    work = tempfile.mkdtemp(prefix="korvane-update-")
    try:
        found = shells(work)
        if not found:
            skip("needs dash or busybox")
        image = make_media(work, 3 * MIB + 4097)
        cases = CASES + (ROOT_CASES if really_root() and shutil.which("mkfs.ext4") else [])
        failed = 0
        for shell_name, shell, path in found:
            for case in cases:
                problems, last = run_case(work, shell, path, tool, case, image)
                verdict = "ok  " if not problems else "FAIL"
                print(f"update script: {verdict} {shell_name}: {case[0]}" +
                      (f": {'; '.join(problems)} ({' '.join(last)})" if problems else ""), flush=True)
                failed += bool(problems)
        if len(cases) < len(CASES) + len(ROOT_CASES):
            print("update script: not run: " + ", ".join(c[0] for c in ROOT_CASES) + " (they need root)")
        missing = {"dash", "busybox sh"} - {s[0] for s in found}
        for m in sorted(missing):
            print(f"update script: not run under {m} (not installed)")
        print(f"update script: {failed} failed")
        sys.exit(1 if failed else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
