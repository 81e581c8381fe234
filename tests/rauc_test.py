#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""examples/rauc/ through a real `rauc install` on the host: the bundle hook
writes the image with korvane-dd and proves it, the system handler sends
the splash bar's 100. Each case checks the install's status and what it
said, both slots byte for byte, the boot loader's primary, and the bar: 0
first, never back, never past 100, 100 once and last, and only once the new
slot is primary; a failed install shows no 100 and keeps slot A primary.

    rauc_test.py KORVANE-DD

Needs root (loop devices, RAUC's mount of the bundle), Debian's rauc,
dbus-daemon, mksquashfs and openssl; exits 77 (skipped) with the reason
where one is missing. Runs in a private mount namespace (tmpfs on /mnt, the
splash FIFO's path, and /run) with `rauc service` on a private D-Bus
session bus, its boot loader a script that keeps its state in files. The
hook runs under dash and under busybox sh with busybox's applets first on
its PATH.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import rauc_world
import script_harness as harness
from rauc_world import EXAMPLES, GIB, HOOKED, MIB, NEEDED, Service, boot_loader, make_bundle, make_keys, \
    pattern, system_conf, write
from script_harness import Splash, flush, in_private_mnt, really_root, sh, stop_cleanly, then
from splash_bar import bar_is_true

LABEL = "rauc"

class Image:
    """An image file of `size` bytes: a pattern, or (sparse) holes with a
    stamp at its start, at 2 and 4 GiB and at its end."""

    def __init__(self, folder, size, sparse=False):
        self.path, self.size, self.sparse = os.path.join(folder, "rootfs.img"), size, sparse
        if not sparse:
            self.data = pattern(size, "image")
            write(self.path, self.data)
        else:
            with open(self.path, "wb") as f:
                f.truncate(size)
                for at in self.stamps():
                    f.seek(at)
                    f.write(self.stamp(at))
        self.digest = self._digest(self.path)

    def stamps(self):
        return [at for at in (0, 2 * GIB - 4096, 4 * GIB - 4096, 4 * GIB, self.size - 4096) if at + 4096 <= self.size]

    @staticmethod
    def stamp(at):
        return pattern(4096, f"stamp {at}")

    @staticmethod
    def _digest(path, length=None):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            left = length
            while chunk := f.read(16 * MIB if left is None else min(16 * MIB, left)):
                h.update(chunk)
                if left is not None:
                    left -= len(chunk)
        return h.hexdigest()

    def held_by(self, path):
        """The slot at `path` starts with exactly this image."""
        return self._digest(path, self.size) == self.digest


class World:
    """One case's slots, boot loader, system.conf, bundle and service."""

    def __init__(self, work, keys, shell, tool):
        self.work, self.keys, self.shell, self.tool = work, keys, shell, tool
        self.folder = tempfile.mkdtemp(dir=work)
        self.state = boot_loader(self.folder)
        self.devices, self.undo, self.files = [], [], {}
        self.env = dict(os.environ, KORVANE_DD=tool)
        self.hook_env = ""          # assignments the hook is run with
        self.with_rules = True      # slots.sh in the bundle

    def slot_file(self, name, size, where=None):
        path = os.path.join(where or self.folder, f"slot-{name}.img")
        with open(path, "wb") as f:
            f.write(pattern(min(size, MIB), f"slot {name}"))
            f.truncate(size)
        self.files[name] = path
        device = sh("losetup", "-f", "--show", path)
        self.devices.append(device)
        return device

    def slots(self, a_size, b_size, b_where=None):
        self.a = self.slot_file("a", a_size)
        self.b = self.slot_file("b", b_size, b_where)

    def snapshot(self):
        """What each slot holds now is what "untouched" means from here on."""
        for d in self.devices:
            flush(d)
        self.before = {n: Image._digest(p) for n, p in self.files.items()}

    def untouched(self, name):
        flush(self.a if name == "a" else self.b)
        return Image._digest(self.files[name]) == self.before[name]

    def primary(self):
        with open(os.path.join(self.state, "primary")) as f:
            return f.read().strip()

    def bundle(self, image):
        """The bundle: the image, the manifest, the hook and slots.sh. Where
        the case changes the hook's environment, or busybox runs it, hook.sh
        is a line that does so and runs the shipped hook beside it."""
        content = os.path.join(self.folder, "bundle")
        os.makedirs(content)
        os.link(image.path, os.path.join(content, "rootfs.img"))
        write(os.path.join(content, "manifest.raucm"), HOOKED)
        hook = os.path.join(EXAMPLES, "rauc", "hook.sh")
        if self.shell == "sh" and not self.hook_env:
            shutil.copy(hook, os.path.join(content, "hook.sh"))
        else:
            shutil.copy(hook, os.path.join(content, "korvane-hook.sh"))
            runner = "sh" if self.shell == "sh" else f"PATH={self.work}/path-busybox:$PATH busybox sh"
            write(os.path.join(content, "hook.sh"),
                  f'#!/bin/sh\n{self.hook_env}{runner} "${{0%/*}}/korvane-hook.sh" "$@"\n', 0o755)
        if self.with_rules:
            shutil.copy(os.path.join(EXAMPLES, "slots.sh"), content)
        self.raucb = os.path.join(self.folder, "update.raucb")
        make_bundle(content, self.keys, self.raucb)
        shutil.rmtree(content)

    def close(self):
        for undo in reversed(self.undo):
            undo()
        for d in reversed(self.devices):
            subprocess.run(["losetup", "-d", d], capture_output=True)


# ---- the cases' set-ups -------------------------------------------------------

def slots(a_mib, b_mib):
    def setup(w):
        w.slots(a_mib * MIB, b_mib * MIB)
    return setup


def bare_image_name(w):
    """RAUC_IMAGE_NAME as older RAUC gives it: a name inside the bundle."""
    w.hook_env = 'RAUC_IMAGE_NAME=${RAUC_IMAGE_NAME##*/} '


def tmpfs(w, name, size):
    point = os.path.join(w.folder, name)
    os.makedirs(point)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "none", point], check=True)
    w.undo.append(lambda: subprocess.run(["umount", "-l", point], capture_output=True))
    return point


def past_4_gib(w):
    """Slot B a sparse file past 4 GiB, on the disk (in memory it would take
    4 GiB of it from everything else the machine runs)."""
    w.slots(MIB, w.image_size + MIB)


def fails_part_way(w):
    """Slot B a loop device over a file of a tmpfs that holds 3 MiB of its 64: a
    device that takes the first writes and fails the rest."""
    w.slots(8 * MIB, 64 * MIB, tmpfs(w, "small", "3m"))


def loses_a_stretch(w):
    """A device that loses what it was given after its flush said it was
    there: once korvane-dd has written the slot, 4 KiB at 1 MiB go back to
    what they were."""
    w.slots(8 * MIB, 64 * MIB)
    wrapper = os.path.join(w.folder, "korvane-dd")
    write(wrapper, f"#!{sys.executable}\nimport os, subprocess, sys\n"
                   f"r = subprocess.run([{w.tool!r}] + sys.argv[1:]).returncode\n"
                   f"if r == 0 and any(a.startswith('of=') for a in sys.argv[1:]):\n"
                   f"    with open({w.files['b']!r}, 'r+b') as f:\n"
                   f"        f.seek(1 << 20); f.write({pattern(4096, 'slot b')!r}); f.flush(); os.fsync(f.fileno())\n"
                   f"sys.exit(r)\n", 0o755)
    w.env["KORVANE_DD"] = wrapper


def mounted_target(w):
    """RAUC's own choice is wrong: slot B is mounted."""
    w.slots(8 * MIB, 64 * MIB)
    subprocess.run(["mkfs.ext4", "-q", "-F", w.b], check=True, stdout=subprocess.DEVNULL)
    point = os.path.join(w.folder, "b-mounted")
    os.makedirs(point)
    subprocess.run(["mount", w.b, point], check=True)
    w.undo.append(lambda: subprocess.run(["umount", point], capture_output=True))


def slot_file_deleted(w):
    """RAUC's slot a loop device whose backing file's name is gone (a link
    elsewhere keeps its bytes, for the check that nothing was written): what
    it is made of cannot be told."""
    w.slots(8 * MIB, 64 * MIB)
    kept = w.files["b"] + ".kept"
    os.link(w.files["b"], kept)
    os.remove(w.files["b"])
    w.files["b"] = kept


def no_rules(w):
    w.with_rules = False


def no_tool(w):
    w.env["KORVANE_DD"] = os.path.join(w.folder, "no-such-korvane-dd")


class Case:
    def __init__(self, name, setup, ok, said, image_size=32 * MIB + 4097, reader=True, needs=(), shells=None,
                 runs=None, tool_said=False):
        self.name, self.setup, self.ok, self.said = name, setup, ok, said
        self.image_size, self.reader, self.needs, self.shells = image_size, reader, needs, shells
        self.runs = runs  # how many times korvane-dd runs, where the case counts
        self.tool_said = tool_said  # korvane-dd's own error, naming the slot, reaches RAUC's log


INSTALLED = "succeeded"
CASES = [
    Case("an install", slots(8, 64), True, INSTALLED, runs=3),
    Case("RAUC_IMAGE_NAME a name inside the bundle (older RAUC)", then(slots(8, 64), bare_image_name), True,
         INSTALLED),
    # Under the boards' shell only: a minute of 4 GiB written, read back and summed.
    Case("an image past 4 GiB, sparse", past_4_gib, True, INSTALLED, image_size=4 * GIB + 3 * 4096 + 517,
         shells=("busybox sh",)),
    Case("writes that fail part-way", fails_part_way, False, "korvane-dd failed", tool_said=True),
    Case("a slot that loses a stretch after its flush", loses_a_stretch, False, "not the image's"),
    Case("no splash screen", slots(8, 64), True, INSTALLED, reader=None),
    # One wait for a reader in the hook, not two: the read-back tells none.
    Case("a splash screen that opens no FIFO", slots(8, 64), True, INSTALLED, reader=False, runs=2),
    Case("a splash screen that never reads (its pipe full)", slots(8, 64), True, INSTALLED, reader="stuck"),
    Case("RAUC's slot mounted", mounted_target, False, "shares bytes with what is mounted at", needs=("mkfs.ext4",)),
    Case("a slot smaller than the image", slots(8, 16), False, "smaller than the image's"),
    Case("RAUC's slot a loop device whose file was deleted", slot_file_deleted, False,
         "a loop device's backing file that cannot be found (deleted, or in another mount namespace); nothing written"),
    Case("no slots.sh in the bundle", then(slots(8, 64), no_rules), False, "slots.sh: not found beside hook.sh"),
    Case("no korvane-dd", then(slots(8, 64), no_tool), False, "not found on the PATH; nothing written"),
]


# ---- the hook run as RAUC runs it, on what RAUC could hand it ----------------

def failing(name, when="True"):
    """A program of the case's own, first on the hook's PATH: `name` that
    exits 1 where `when` (Python, `args` its operands) holds, else the real one."""
    return {"first": (name, f"import os, shutil, subprocess, sys\nargs = sys.argv[1:]\nif {when}:\n"
                            f"    sys.exit(1)\nsys.exit(subprocess.run([REAL] + args).returncode)\n")}


class Direct:
    """The hook with RAUC's environment as `env` changes it (None: unset),
    run on an image and a file slot; `fix` more of the case."""

    def __init__(self, name, env, ok, said, arg="slot-install", fix=None, written=None):
        self.name, self.env, self.ok, self.said, self.arg, self.fix = name, env, ok, said, arg, fix or {}
        self.written = ok if written is None else written


NOTHING = "nothing written"
DIRECT_CASES = [
    Direct("an install", {}, True, ""),
    Direct("a hook point other than slot-install", {}, True, "", arg="slot-post-install", written=False),
    Direct("no RAUC_SLOT_DEVICE", {"RAUC_SLOT_DEVICE": None}, False, "RAUC_SLOT_DEVICE is not set"),
    Direct("a slot device that is not there", {"RAUC_SLOT_DEVICE": "/dev/no-such-slot"}, False,
           "/dev/no-such-slot: no such device; " + NOTHING),
    Direct("no RAUC_IMAGE_SIZE (RAUC before 1.6)", {"RAUC_IMAGE_SIZE": None}, False, "RAUC 1.6 or later"),
    *[Direct(f"RAUC_IMAGE_SIZE={v}", {"RAUC_IMAGE_SIZE": v}, False, f'RAUC_IMAGE_SIZE="{v}": not a size')
      for v in ("0", "0123", "12a", "")],
    Direct("RAUC_IMAGE_SIZE of 19 digits", {"RAUC_IMAGE_SIZE": "1" * 19}, False, "is past any image"),
    Direct("RAUC_IMAGE_SIZE other than the image's", {"RAUC_IMAGE_SIZE": "SIZE-1"}, False, "bytes, not RAUC_IMAGE_SIZE"),
    *[Direct(f"RAUC_IMAGE_DIGEST {what}", {"RAUC_IMAGE_DIGEST": v}, False, "not a SHA-256 in hex; " + NOTHING)
      for what, v in (("of 63 digits", "DIGEST[:63]"), ("of 65 digits", "DIGEST0"), ("in capitals", "DIGEST.upper"),
                      ("empty", ""))],
    Direct("RAUC_IMAGE_DIGEST another image's", {"RAUC_IMAGE_DIGEST": "WRONG"}, False, "not the image's",
           written=True),
    Direct("no RAUC_IMAGE_NAME", {"RAUC_IMAGE_NAME": None}, False, "RAUC_IMAGE_NAME is not set"),
    Direct("RAUC_IMAGE_NAME a name, no RAUC_BUNDLE_MOUNT_POINT", {"RAUC_IMAGE_NAME": "rootfs.img",
           "RAUC_BUNDLE_MOUNT_POINT": None}, False, "RAUC_BUNDLE_MOUNT_POINT is not set"),
    Direct("RAUC_IMAGE_NAME a name in RAUC_BUNDLE_MOUNT_POINT", {"RAUC_IMAGE_NAME": "rootfs.img"}, True, ""),
    Direct("RAUC_IMAGE_NAME a folder", {"RAUC_IMAGE_NAME": "FOLDER"}, False, "no such file, or it cannot be read"),
    Direct("RAUC_IMAGE_NAME an image that is not there", {"RAUC_IMAGE_NAME": "/no/such/rootfs.img"}, False,
           "/no/such/rootfs.img: no such file"),
    Direct("a slot whose name begins with -", {"RAUC_SLOT_DEVICE": "-slot"}, True, ""),
    Direct("the hook as installed, slots.sh one folder up", {}, True, "", fix={"installed": True}),
    Direct("a slot named through a link (/dev/disk/by-partlabel/...)", {"RAUC_SLOT_DEVICE": "LINK"}, True, ""),
    Direct("korvane-dd failing as it reads back", {}, False, "korvane-dd failed reading back (status 1)",
           fix=failing("korvane-dd", "not any(a.startswith(('if=', 'of=')) for a in args)"), written=True),
    Direct("dd failing as it reads back", {}, False, "cannot be read back (dd status 1)", fix=failing("dd"),
           written=True),
    Direct("sha256sum failing", {}, False, "sha256sum failed (status 1)", fix=failing("sha256sum"), written=True),
    Direct("no temporary folder", {"TMPDIR": "/no/such/folder"}, False, "no temporary folder"),
    *[Direct(f"slot type {t}", {"RAUC_SLOT_TYPE": t}, True, "") for t in ("ext4", "vfat")],
    *[Direct(f"slot type {t or 'not given'}", {"RAUC_SLOT_TYPE": t}, False, "not one written as an image's bytes")
      for t in ("nand", "ubivol", "boot-emmc", "boot-mbr-switch", None)],
    *[Direct(f"an archive, {n}", {"RAUC_IMAGE_NAME": n}, False, "an archive, not an image")
      for n in ("rootfs.tar", "rootfs.tar.gz", "rootfs.tgz", "rootfs.caibx")],
]


def run_direct(work, shell, path, tool, case):
    """The hook, run in a folder of its own beside slots.sh as in a bundle."""
    folder = tempfile.mkdtemp(dir=work)
    try:
        bundle = os.path.join(folder, "bundle")
        os.makedirs(bundle)
        hook_folder = os.path.join(bundle, "rauc") if case.fix.get("installed") else bundle
        os.makedirs(hook_folder, exist_ok=True)
        shutil.copy(os.path.join(EXAMPLES, "rauc", "hook.sh"), hook_folder)
        shutil.copy(os.path.join(EXAMPLES, "slots.sh"), bundle)
        data = pattern(3 * MIB + 4097, "direct image")
        write(os.path.join(bundle, "rootfs.img"), data)
        slot_name = "-slot" if case.env.get("RAUC_SLOT_DEVICE") == "-slot" else "slot"
        filling = pattern(4 * MIB, "direct slot")
        write(os.path.join(folder, slot_name), filling)
        digest = hashlib.sha256(data).hexdigest()
        os.symlink(slot_name, os.path.join(folder, "link"))
        values = {"FOLDER": bundle, "LINK": os.path.join(folder, "link"), "SIZE-1": str(len(data) - 1), "DIGEST[:63]": digest[:63], "DIGEST0": digest + "0",
                  "DIGEST.upper": digest.upper(), "WRONG": hashlib.sha256(b"another").hexdigest()}
        env = {"PATH": path, "KORVANE_DD": tool, "TMPDIR": folder, "RAUC_SLOT_DEVICE": os.path.join(folder, "slot"),
               "RAUC_SLOT_TYPE": "raw",
               "RAUC_IMAGE_NAME": os.path.join(bundle, "rootfs.img"), "RAUC_IMAGE_SIZE": str(len(data)),
               "RAUC_IMAGE_DIGEST": digest, "RAUC_BUNDLE_MOUNT_POINT": bundle}
        for k, v in case.env.items():
            if v is None:
                env.pop(k)
            elif k != "RAUC_SLOT_DEVICE" or v != "-slot":
                env[k] = values.get(v, v)
            else:
                env[k] = v  # a relative name, from the folder it runs in
        if "first" in case.fix:
            name, body = case.fix["first"]
            first = os.path.join(folder, "first")
            os.makedirs(first)
            real = tool if name == "korvane-dd" else shutil.which(name, path=path)
            write(os.path.join(first, name), f"#!{sys.executable}\nREAL = {real!r}\n{body}", 0o755)
            env["PATH"] = first + ":" + path
            if name == "korvane-dd":
                env["KORVANE_DD"] = os.path.join(first, name)
        splash = Splash(True)
        r = subprocess.run([*shell, os.path.join(hook_folder, "hook.sh"), case.arg], env=env, cwd=folder,
                           capture_output=True, text=True, timeout=60)
        sent = splash.messages()
        problems = []
        if r.returncode != (0 if case.ok else 1):  # RAUC logs the code: 1 is the hook's own refusal
            problems.append(f"status {r.returncode}")
        if case.said not in r.stderr:
            problems.append(f"no {case.said!r} in {r.stderr.strip()!r}")
        with open(os.path.join(folder, slot_name), "rb") as f:
            now = f.read()
        if case.written and now[:len(data)] != data:
            problems.append("the slot does not hold the image")
        if not case.written and now != filling:
            problems.append("the slot was written")
        steps = [b - a for a, b in zip(sent, sent[1:])]
        if any(p >= 100 for p in sent) or min(steps, default=0) < 0 or (case.written and sent[:1] != [0]):
            problems.append(f"the bar: {sent}")
        if set(os.listdir(folder)) - {"bundle", slot_name, "first", "link"}:
            problems.append(f"left in TMPDIR: {sorted(os.listdir(folder))}")
        if not os.path.islink(os.path.join(folder, "link")):
            problems.append("the link to the slot was replaced")
        return problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_case(work, keys, shell, tool, case):
    w = World(work, keys, shell, tool)
    w.image_size = case.image_size
    service, problems, r = None, [], None
    try:
        image = Image(w.folder, case.image_size, sparse=case.image_size > GIB)
        case.setup(w)
        runs = os.path.join(w.folder, "runs")
        if case.runs is not None:
            counting = os.path.join(w.folder, "counting-korvane-dd")
            write(counting, f'#!/bin/sh\necho run >> {runs}\nexec {w.env["KORVANE_DD"]} "$@"\n', 0o755)
            w.env["KORVANE_DD"] = counting
        w.snapshot()
        w.bundle(image)
        if case.reader is None:
            shutil.rmtree(os.path.dirname(Splash.FIFO), ignore_errors=True)
        splash = Splash(case.reader, stamp=w.primary) if case.reader is not None else None
        service = Service(w.folder, system_conf(w.folder, w.keys, w.a, w.b), w.env)
        try:
            r = service.install(w.raucb, timeout=600 if case.image_size > GIB else 120)
        except subprocess.TimeoutExpired:
            problems.append("the install hung")
        received = splash.received() if splash else []
        said = service.said()
        if r is not None:
            if (r.returncode == 0) != case.ok:
                problems.append(f"status {r.returncode}")
            if case.said not in r.stdout + r.stderr + said:
                problems.append(f"no {case.said!r} in what it said")
        if case.tool_said and not any(line.startswith(w.b + ": ") for line in said.splitlines()):
            problems.append("korvane-dd's own error is not in the service's log")
        if case.runs is not None and (not os.path.exists(runs) or len(open(runs).readlines()) != case.runs):
            problems.append(f"korvane-dd ran {len(open(runs).readlines()) if os.path.exists(runs) else 0} times, "
                            f"not {case.runs}")
        if not w.untouched("a"):
            problems.append("slot A was written")
        if case.ok and not image.held_by(w.b):
            problems.append("slot B does not hold the image")
        if "nothing written" in case.said and not w.untouched("b"):
            problems.append("slot B was written")
        if w.primary() != ("B" if case.ok else "A"):
            problems.append(f"primary {w.primary()}")
        sent = [p for p, _ in received]
        if case.reader is True and case.ok:
            if not bar_is_true(sent, 3):
                problems.append(f"the bar: {sent}")
            if [stamp for p, stamp in received if p == 100] != ["B"] or {s for p, s in received if p < 100} != {"A"}:
                problems.append(f"the bar's 100 before slot B was primary: {received}")
        elif case.reader is True and (100 in sent or any(p > 100 for p in sent)):
            problems.append(f"a failed install showed {max(sent)}: {sent}")
        if problems:
            problems.append("the service said: " + " | ".join(said.strip().splitlines()[-30:]))
    finally:
        if service:
            service.close()
        w.close()
        shutil.rmtree(w.folder, ignore_errors=True)
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: rauc_test.py KORVANE-DD")
    tool = os.path.abspath(sys.argv[1])
    if not really_root():
        harness.skip(LABEL, "needs root (loop devices, and RAUC's mount of the bundle)")
    missing = [t for t in NEEDED if shutil.which(t) is None]
    if missing:
        harness.skip(LABEL, f"needs {', '.join(missing)} ({rauc_world.INSTALL})")
    in_private_mnt(LABEL)
    stop_cleanly()
    work = tempfile.mkdtemp(prefix="korvane-rauc-")
    try:
        keys = make_keys(os.path.join(work, "keys"))
        shells = ["sh"] + (["busybox sh"] if harness.busybox_path(os.path.join(work, "path-busybox")) else [])
        failed, not_run = 0, []
        for shell in shells:
            run, path = (["sh"], os.environ["PATH"]) if shell == "sh" else \
                ([shutil.which("busybox"), "sh"], os.path.join(work, "path-busybox") + ":" + os.environ["PATH"])
            for case in DIRECT_CASES:
                problems = run_direct(work, run, path, tool, case)
                print(f"{LABEL}: {'ok  ' if not problems else 'FAIL'} {shell}: the hook alone: {case.name}" +
                      (f": {'; '.join(problems)}" if problems else ""), flush=True)
                failed += bool(problems)
        for shell in shells:
            for case in CASES:
                if case.shells and shell not in case.shells:
                    continue
                absent = [n for n in case.needs if shutil.which(n) is None]
                if absent:
                    not_run.append(f"{case.name} ({', '.join(absent)} not installed)")
                    continue
                began = time.monotonic()
                problems = run_case(work, keys, shell, tool, case)
                print(f"{LABEL}: {'ok  ' if not problems else 'FAIL'} {shell}: {case.name} "
                      f"({time.monotonic() - began:.1f} s)" +
                      (f": {'; '.join(problems)}" if problems else ""), flush=True)
                failed += bool(problems)
        harness.summary(LABEL, failed, not_run, {"busybox sh"} - set(shells))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
