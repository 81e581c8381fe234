# SPDX-License-Identifier: MIT
"""A RAUC install with the project's hook against RAUC's own: the same
512 MiB image, the same system (two raw slots on loop devices over a tmpfs
of their own, the project's post-install handler, the splash screen
reading), one bundle that hands the copy to the hook (korvane-dd writes,
then reads back and checks), one that lets RAUC copy, followed by what
the hook's proof costs done by hand: the slot's cache dropped, the image's
length read back and summed with sha256sum. Wall seconds of whole
installs, interleaved round by round."""
import os
import shutil
import subprocess
import sys
import time

from budget import BUDGET
from build import MIB, ROOT
from measure import ratio

sys.path.insert(0, os.path.join(ROOT, "tests"))
import rauc_world  # noqa: E402 (the RAUC system the tests use)
from script_harness import sh as out  # noqa: E402

KEY = "RAUC install of a 512 MiB image, the hook against RAUC's copy and a sha256sum read-back, wall (ratio)"
SIZE = 512 * MIB
assert KEY in BUDGET


def read_back_and_sum(device):
    out("blockdev", "--flushbufs", device)
    reader = subprocess.Popen(["head", "-c", str(SIZE), device], stdout=subprocess.PIPE)
    summed = subprocess.run(["sha256sum"], stdin=reader.stdout, capture_output=True, text=True, check=True)
    reader.stdout.close()
    if reader.wait() != 0:
        sys.exit("bench: the slot could not be read back")
    return summed.stdout.split()[0]


def measure(splash, tool, rounds_n=5):
    """The ratio of the hook's install to RAUC's own plus the read-back, as
    {KEY: ratio}; nothing where it cannot run here (the budget check then
    names the figure missing)."""
    missing = [t for t in rauc_world.NEEDED if shutil.which(t) is None]
    if os.geteuid() != 0 or missing:
        print(f"RAUC install: not measured (needs root and {', '.join(missing) or 'nothing more'}: "
              f"{rauc_world.INSTALL})\n")
        return {}
    folder = os.path.join("/mnt", "rauc")
    os.makedirs(folder)
    out("mount", "-t", "tmpfs", "-o", "size=1700m", "tmpfs", folder)
    devices, service = [], None
    try:
        keys = rauc_world.make_keys(os.path.join(folder, "keys"))
        rauc_world.boot_loader(folder)
        for name, size in (("a", MIB), ("b", SIZE + MIB)):
            path = os.path.join(folder, f"slot-{name}")
            with open(path, "wb") as f:
                f.truncate(size)
            devices.append(out("losetup", "-f", "--show", path))
        image = os.path.join(folder, "rootfs.img")
        rauc_world.write(image, rauc_world.pattern(SIZE, "bench image"))
        expected = out("sha256sum", image).split()[0]
        bundles = {}
        for kind, manifest in (("hook", rauc_world.HOOKED), ("RAUC", rauc_world.RAW)):
            content = os.path.join(folder, f"bundle-{kind}")
            os.makedirs(content)
            os.link(image, os.path.join(content, "rootfs.img"))
            rauc_world.write(os.path.join(content, "manifest.raucm"), manifest)
            if kind == "hook":
                shutil.copy(os.path.join(rauc_world.EXAMPLES, "rauc", "hook.sh"), content)
                shutil.copy(os.path.join(rauc_world.EXAMPLES, "slots.sh"), content)
            bundles[kind] = os.path.join(folder, f"{kind}.raucb")
            rauc_world.make_bundle(content, keys, bundles[kind])
            shutil.rmtree(content)
        os.remove(image)
        conf = rauc_world.system_conf(folder, keys, *devices)
        service = rauc_world.Service(folder, conf, dict(os.environ, KORVANE_DD=tool))
        walls = {"hook": [], "RAUC": []}
        for i in range(rounds_n):
            for kind in (("hook", "RAUC") if i % 2 == 0 else ("RAUC", "hook")):
                out("blockdev", "--flushbufs", devices[1])
                start = time.perf_counter()
                r = service.install(bundles[kind])
                got = read_back_and_sum(devices[1]) if kind == "RAUC" else expected
                walls[kind].append(time.perf_counter() - start)
                if r.returncode != 0 or got != expected:
                    sys.exit(f"bench: the {kind} install failed: {r.stdout}{r.stderr}{service.said()[-2000:]}")
                splash.drain()
        figure = ratio(walls, "hook", "RAUC")
        print(f"RAUC install of a 512 MiB image, wall seconds, medians of {rounds_n} interleaved rounds:\n")
        print("| the hook (korvane-dd writes, reads back, checks) | RAUC's copy + sha256sum read-back | ratio |")
        print("|---|---|---|")
        med = {k: sorted(v)[len(v) // 2] for k, v in walls.items()}
        print(f"| {med['hook']:.3f} | {med['RAUC']:.3f} | {figure:.3f} |\n", flush=True)
        return {KEY: figure}
    finally:
        if service:
            service.close()
        for d in devices:
            subprocess.run(["losetup", "-d", d], capture_output=True)
        subprocess.run(["umount", "-l", folder])
