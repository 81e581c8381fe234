# SPDX-License-Identifier: MIT
"""A RAUC system of two raw slots for the tests and the bench: a boot
loader backend that keeps its answers in files, system.conf, signing keys,
bundles made on the spot, and `rauc service` on a private D-Bus session
bus. Run it in a private mount namespace: RAUC mounts each bundle."""
import hashlib
import os
import subprocess
import time

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
NEEDED = ("rauc", "dbus-daemon", "mksquashfs", "openssl", "losetup", "blockdev")
INSTALL = "apt-get install rauc dbus squashfs-tools openssl"
MIB = 1 << 20
GIB = 1 << 30

BACKEND = """#!/bin/sh
# The boot loader: its answers in files. Every call is logged.
state={state}
echo "$*" >> "$state/calls"
case $1 in
get-primary) cat "$state/primary" ;;
set-primary) echo "$2" > "$state/primary.new" && mv "$state/primary.new" "$state/primary" ;;
get-state) cat "$state/state-$2" 2>/dev/null || echo good ;;
set-state) echo "$3" > "$state/state-$2" ;;
get-current) echo A ;;
*) exit 1 ;;
esac
"""

def fragment(name):
    """One of examples/rauc/'s fragments, without its comments."""
    with open(os.path.join(EXAMPLES, "rauc", name)) as f:
        return "".join(line for line in f if not line.startswith("#"))


# The shipped fragments, as the README tells an integrator to use them.
HANDLERS = fragment("system.conf")
SYSTEM_CONF = """[system]
compatible=korvane-test
bootloader=custom
mountprefix={folder}/mount
statusfile={folder}/status

""" + HANDLERS.replace("/usr/libexec/korvane-dd/rauc/post-install.sh", "{handler}").replace(
    "[handlers]\n", "[handlers]\nbootloader-custom-backend={folder}/backend.sh\n") + """
[keyring]
path={keys}/cert.pem

[slot.rootfs.0]
device={a}
type=raw
bootname=A

[slot.rootfs.1]
device={b}
type=raw
bootname=B
"""

UPDATE = """[update]
compatible=korvane-test
version=1

"""
HOOKED = UPDATE + fragment("manifest.raucm")
RAW = UPDATE + "[image.rootfs]\nfilename=rootfs.img\n"


def write(path, text, mode=0o644):
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)
    os.chmod(path, mode)


def pattern(size, seed):
    """Bytes that show where each came from: a shift or a lost stretch shows."""
    block = hashlib.sha256(seed.encode()).digest() * 128  # 4 KiB
    out = bytearray(block * (size // len(block) + 1))[:size]
    for at in range(0, size, 4096):
        out[at:at + 8] = at.to_bytes(8, "little")
    return bytes(out[:size])


def make_keys(folder):
    os.makedirs(folder)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{folder}/key.pem",
                    "-out", f"{folder}/cert.pem", "-subj", "/CN=korvane-test", "-days", "1"], check=True,
                   capture_output=True)
    return folder


def make_bundle(content, keys, out):
    """The bundle of the folder `content` (its manifest.raucm, image and hook), into `out`."""
    subprocess.run(["rauc", "bundle", f"--cert={keys}/cert.pem", f"--key={keys}/key.pem", content, out],
                   check=True, capture_output=True)


def boot_loader(folder):
    """The backend's folder, slot A primary; returns the script's path."""
    state = os.path.join(folder, "state")
    os.makedirs(state)
    write(os.path.join(state, "primary"), "A\n")
    backend = os.path.join(folder, "backend.sh")
    write(backend, BACKEND.format(state=state), 0o755)
    return state


def system_conf(folder, keys, a, b, handler=os.path.join(EXAMPLES, "rauc", "post-install.sh")):
    os.makedirs(os.path.join(folder, "mount"), exist_ok=True)
    path = os.path.join(folder, "system.conf")
    write(path, SYSTEM_CONF.format(folder=folder, handler=handler, keys=keys, a=a, b=b))
    return path


class Service:
    """`rauc service` on a private session bus, its log in a file."""

    def __init__(self, folder, conf, env):
        self.socket = os.path.join(folder, "bus")
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.socket}", DBUS_STARTER_BUS_TYPE="session")
        self.log = open(os.path.join(folder, "service.log"), "w+")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", f"--address=unix:path={self.socket}", "--nofork",
                                     "--nopidfile"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.service = None
        for _ in range(500):
            if os.path.exists(self.socket):
                break
            time.sleep(0.01)
        self.service = subprocess.Popen(["rauc", "service", f"--conf={conf}", "--override-boot-slot=A"],
                                        env=self.env, stdout=self.log, stderr=self.log, cwd="/")
        for _ in range(300):
            if subprocess.run(["rauc", "status"], env=self.env, capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("rauc service did not answer: " + self.said())

    def install(self, raucb, timeout=600):
        return subprocess.run(["rauc", "install", raucb], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def said(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        for p in (self.service, self.bus):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()


