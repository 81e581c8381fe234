# SPDX-License-Identifier: MIT
"""Debian's packages for the board's CPU: downloaded (apt-get download) and
unpacked (dpkg-deb -x) into the build folder, never installed; and how the
board's route says it cannot run here."""
import os
import subprocess
import sys

SKIP = 77


def skip(why):
    print(f"board: skipped: {why}")
    sys.exit(SKIP)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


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
