# SPDX-License-Identifier: MIT
"""The board's console: one boot of the guest under qemu, commands typed at
its shell and what it prints, and the power cut (qemu killed)."""
import queue
import re
import signal
import subprocess
import threading
import time


class StepFailed(Exception):
    """A command at the board failed; its text is what the board said."""


def said(lines, keep=6):
    """The board's last few lines, on one line."""
    return " | ".join(lines[-keep:]) if lines else "(nothing)"


class Board:
    """One boot of the guest; its console is qemu's standard input and output."""

    def __init__(self, k, kernel, initrd, disks, log, append="", cpus=None):
        """A boot of kernel row `k` (its file `kernel`); `append`: more of the
        kernel's command line (root=, say); `cpus`: the guest's, the row's
        unless a boot's pipeline is worth more."""
        cmd = list(k.qemu) + ["-smp", str(cpus or k.cpus),
               "-kernel", kernel, "-initrd", initrd, "-append",
               f"console={k.console} loglevel=1 panic=-1 {append}".strip(),
               "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-nic", "none"]
        # Zeros written to a disk leave holes in its file on the host: a
        # sparse slot of several GiB stays a few MiB on the host's disk.
        # A disk may carry more of qemu's drive options (a throttle, say).
        for i, (name, disk, *more) in enumerate(disks):  # /dev/disk-<name> on the board
            options = "".join("," + m for m in more)
            cmd += ["-drive", f"if=none,format=raw,file={disk},id=d{i},discard=unmap,detect-zeroes=unmap{options}",
                    "-device", f"{k.disk},drive=d{i},serial={name}"]
        self.log = log
        self.started = time.monotonic()
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("BOARD-READY", 120)
        self.boot_seconds = time.monotonic() - self.started

    def _read(self):
        for raw in self.qemu.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.log.write(line + "\n")
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, pattern, timeout, seen=None):
        """The first console line matching pattern (a regex); fails on
        timeout. The lines before it go to `seen`, when given."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                line = ""
            if line is None:
                raise RuntimeError(f"the board went away waiting for {pattern!r}")
            m = re.search(pattern, line)
            if m:
                return m
            if seen is not None and line:
                seen.append(line)
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {pattern!r} on the console within {timeout} s")

    def send(self, command):
        self.qemu.stdin.write(command.encode() + b"\n")
        self.qemu.stdin.flush()

    def run(self, command, timeout=120, lines=None):
        """Runs a command at the board's shell; returns its status and what it
        printed (its last lines; all of them go to `lines`, when given)."""
        self.send(f"{command}; echo \"@@\"STATUS $?")
        seen = [] if lines is None else lines
        status = int(self.expect(r"@@STATUS (\d+)$", timeout, seen).group(1))
        return status, said(seen)

    def must(self, command, timeout=120):
        """Runs a command that must succeed; StepFailed, with the board's text, when it does not."""
        status, text = self.run(command, timeout)
        if status != 0:
            raise StepFailed(f"`{command}` exited {status}: {text}")

    def until(self, command, pattern, timeout=300):
        """Starts a command and waits for a line matching `pattern` while it
        runs; a command that ends first is a StepFailed, at once."""
        self.send(f"{command}; echo \"@@\"ENDED $?")
        seen = []
        m = self.expect(f"(?:{pattern})|@@ENDED (\\d+)$", timeout, seen)
        if m.group(0).startswith("@@ENDED"):
            raise StepFailed(f"`{command}` ended with status {m.group(m.lastindex)} before "
                             f"{pattern!r} came: {said(seen)}")
        return m

    def cut(self):
        """Pulls the power: qemu dies at once, nothing more reaches the disks."""
        self.qemu.send_signal(signal.SIGKILL)
        self.qemu.wait()

    def off(self):
        if self.qemu.poll() is None:
            self.send("sync; poweroff -f")
            try:
                self.qemu.wait(30)
            except subprocess.TimeoutExpired:
                self.cut()
