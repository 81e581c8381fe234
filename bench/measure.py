# SPDX-License-Identifier: MIT
"""How a run is measured: CPU and wall seconds (one command, or a pipeline
with each process on a processor of its own), round by round and
interleaved; instructions (callgrind), system calls (strace), peak RSS
(GNU time) and stripped sizes."""
import os
import statistics
import subprocess
import sys
import time

import build
from build import sh
from sandbox import settle


def pinned(cpu):
    """A preexec function that keeps a child on a processor of its own, as far
    as there are processors (the cpu-th one allowed, counted round)."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        return None
    return lambda: os.sched_setaffinity(0, {allowed[cpu % len(allowed)]})


def timed(cmd, src, dst, pipe_from=None):
    """(CPU seconds, wall seconds) of one run of cmd."""
    out = os.open(dst, os.O_WRONLY)
    producer = None
    if pipe_from:
        producer = subprocess.Popen(["cat", pipe_from], stdout=subprocess.PIPE, preexec_fn=pinned(0))
        stdin = producer.stdout
    else:
        stdin = open(src, "rb")
    start = time.perf_counter()
    # The contender always on the same processor, the pipe's producer on the other.
    p = subprocess.Popen(cmd, stdin=stdin, stdout=out, preexec_fn=pinned(1))
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    stdin.close()
    os.close(out)
    if producer:
        producer.wait()
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed with status {p.returncode}")
    return usage.ru_utime + usage.ru_stime, wall


def pipeline_run(*stages, dst):
    """(CPU seconds of every process, wall seconds) of `stage | stage ... >
    dst`, each process on a processor of its own."""
    out = os.open(dst, os.O_WRONLY | os.O_TRUNC)
    start = time.perf_counter()
    procs = []
    for k, cmd in enumerate(stages):
        last = k == len(stages) - 1
        procs.append(subprocess.Popen(cmd, stdin=procs[-1].stdout if procs else None,
                                      stdout=out if last else subprocess.PIPE,
                                      stderr=subprocess.DEVNULL if k else None, preexec_fn=pinned(k)))
        if k:
            procs[-2].stdout.close()
    cpu = 0.0
    for proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{proc.args[0]} failed in a pipeline")
        cpu += usage.ru_utime + usage.ru_stime
    wall = time.perf_counter() - start
    os.close(out)
    return cpu, wall


def rounds(cmds, run_one, dst, pairs, splash):
    """Each contender's (CPU, wall) seconds from run_one(cmd), round by round,
    interleaved; the order turns each round so that no one always goes first."""
    names = list(cmds)
    cpu = {n: [] for n in names}
    wall = {n: [] for n in names}
    for i in range(pairs):
        k = i % len(names)
        for n in names[k:] + names[:k]:
            c, w = run_one(cmds[n])
            cpu[n].append(c)
            wall[n].append(w)
            splash.drain()
            settle(dst)
    return cpu, wall


class Ratio(float):
    """A median of ratios taken round by round, with their least and greatest."""


def ratio(series, name, other):
    """Ratios round by round, then their median: robust to the machine's drift."""
    each = [a / b for a, b in zip(series[name], series[other])]
    r = Ratio(statistics.median(each))
    r.low, r.high = min(each), max(each)
    return r


def callgrind(cmd, src, dst):
    """User-space instructions of one run, counted by callgrind."""
    out = os.path.join(build.BUILD, "callgrind.out")
    with open(src, "rb") as i, open(dst, "wb") as o:
        sh("valgrind", "--tool=callgrind", "--vgdb=no", f"--callgrind-out-file={out}", *cmd,
           stdin=i, stdout=o, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit("callgrind wrote no totals")


def counted_calls(log, data_calls, moved_only=False):
    """From strace's log: (every system call, the calls that move data: those
    whose line begins with one of `data_calls`, such as "read(0,"). With
    moved_only, a data call counts only if it moved something: the one that
    finds the end does not."""
    total = data = 0
    with open(log) as f:
        for line in f:
            if line.startswith(("+++", "---")):
                continue
            total += 1
            moved = not moved_only or not line.rstrip().endswith("= 0")
            data += line.startswith(data_calls) and moved
    return total, data


def syscalls(cmd, src, dst, moved_only=False):
    """System calls of one run, execve included: (all of them, those that
    move the data: reads of standard input, writes of standard output, and
    the splices of batches)."""
    log = os.path.join(build.BUILD, "strace.log")
    with open(src, "rb") as i, open(dst, "wb") as o:
        sh("strace", "-o", log, *cmd, stdin=i, stdout=o)
    return counted_calls(log, ("read(0,", "write(1,", "splice("), moved_only)


def peak_rss(cmd, src, runs=3):
    """Peak resident set size in KiB, from GNU time: the median of a few runs,
    since which shared library pages a run happens to map moves it a little."""
    peaks = []
    for _ in range(runs):
        with open(src, "rb") as i:
            r = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], stdin=i, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, check=True)
        peaks.append(int(r.stderr.strip().splitlines()[-1]))
    return statistics.median(peaks)


def peak_rss_piped(cmd, src, runs=3):
    """Peak RSS in KiB of `cmd` between two pipes: `cat src | cmd | cat`."""
    peaks = []
    for _ in range(runs):
        with open(src, "rb") as i:
            cat = subprocess.Popen(["cat"], stdin=i, stdout=subprocess.PIPE)
            r = subprocess.Popen(["/usr/bin/time", "-f", "%M", *cmd], stdin=cat.stdout, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            cat.stdout.close()
            drain = subprocess.Popen(["cat"], stdin=r.stdout, stdout=subprocess.DEVNULL)
            r.stdout.close()
            _, err = r.communicate()
            drain.wait()
            cat.wait()
        peaks.append(int(err.strip().splitlines()[-1]))
    return statistics.median(peaks)


def stripped_size(path, strip="strip"):
    out = path + ".stripped"
    sh(strip, "-o", out, path)
    return os.path.getsize(out)
