# SPDX-License-Identifier: MIT
"""What the bench compares and the tables it prints: the contenders (korvane-dd,
GNU dd, a bare read/write loop, cat), copies side by side, streams through
pipes, large blocks, the steady figures and the emulated board. Each
function that feeds the budget returns its figures."""
import os
import shutil
import statistics
import subprocess
import sys

import build
from budget import BUDGET
from build import MIB, ROOT, sh
from measure import (callgrind, counted_calls, peak_rss, peak_rss_piped, pipeline_run, ratio, rounds,
                     stripped_size, syscalls, timed)
from sandbox import WORK


def commands(bs, pipe_total=None):
    """The three contenders, each reading standard input and writing standard output."""
    tool = [build.TOOL, f"bs={bs}"]
    if pipe_total:
        tool.append(f"offset=0,{pipe_total}")  # a pipe has no size: give the job's
    return {
        "korvane-dd": tool,
        "GNU dd": ["dd", f"bs={bs}", "conv=notrunc", "status=none"],
        "bare loop": [build.BARE, str(bs)],
    }


def device_commands(bs):
    """To a device: GNU dd as people run it, and with the flush that korvane-dd does."""
    return {
        "korvane-dd": [build.TOOL, f"bs={bs}"],
        "GNU dd": ["dd", f"bs={bs}", "conv=notrunc", "status=none"],
        "GNU dd conv=fsync": ["dd", f"bs={bs}", "conv=notrunc,fsync", "status=none"],
    }


def side_by_side(pairs, splash, device, only):
    scenarios = [
        ("sparse 1 GiB -> /dev/null", os.path.join(WORK, "sparse1g"), "/dev/null", None),
        ("256 MiB file -> tmpfs file", os.path.join(WORK, "file256m"), os.path.join(WORK, "out"), None),
        ("256 MiB pipe -> /dev/null", None, "/dev/null", os.path.join(WORK, "file256m")),
    ]
    if device:
        scenarios.append(("256 MiB file -> loop device", os.path.join(WORK, "file256m"), device, None))
    small_blocks = []
    for title, src, dst, pipe_from in scenarios:
        if only and only not in title:
            continue
        tool_cpu = {}
        for bs in (512, 4096, 65536, MIB):
            cpu, wall = rounds(commands(bs, 256 * MIB if pipe_from else None),
                               lambda cmd: timed(cmd, src, dst, pipe_from), dst, pairs, splash)
            med = {n: statistics.median(v) for n, v in cpu.items()}
            tool_cpu[bs] = cpu["korvane-dd"]
            print(f"| {title} | {bs} | {med['korvane-dd']:.3f} | {med['GNU dd']:.3f} | "
                  f"{med['bare loop']:.3f} | {ratio(cpu, 'korvane-dd', 'GNU dd'):.3f} | "
                  f"{ratio(cpu, 'korvane-dd', 'bare loop'):.3f} | {ratio(wall, 'korvane-dd', 'GNU dd'):.3f} | "
                  f"{ratio(wall, 'korvane-dd', 'bare loop'):.3f} |", flush=True)
        if src and "file ->" in title:
            for bs in (512, 4096):
                small_blocks.append((title, bs, statistics.median(tool_cpu[bs]),
                                     statistics.median(tool_cpu[MIB]),
                                     statistics.median(a / b for a, b in zip(tool_cpu[bs], tool_cpu[MIB]))))
    print("\nSmall blocks against 1 MiB blocks, korvane-dd's CPU time:\n")
    print("| input -> output | bs | CPU at bs | CPU at 1 MiB | ratio | budget |")
    print("|---|---|---|---|---|---|")
    for title, bs, at_bs, at_mib, r in small_blocks:
        limit = BUDGET[f"CPU bs={bs} against bs=1048576, {title} (ratio)"]
        print(f"| {title} | {bs} | {at_bs:.3f} | {at_mib:.3f} | {r:.3f}{'' if r <= limit else ' OVER'} | {limit} |")


def to_the_device(pairs, splash, device):
    """Wall time from start to exit of a 256 MiB image written to a device:
    korvane-dd's exit means the image is on the device, GNU dd's does not."""
    print("\n256 MiB file -> loop device, wall seconds from start to exit (medians of "
          f"{pairs} interleaved rounds; korvane-dd and conv=fsync exit once the data is on the device):\n")
    print("| bs | korvane-dd | GNU dd | GNU dd conv=fsync | vs GNU dd conv=fsync |")
    print("|---|---|---|---|---|")
    for bs in (4096, MIB):
        src = os.path.join(WORK, "file256m")
        _, wall = rounds(device_commands(bs), lambda cmd: timed(cmd, src, device), device, pairs, splash)
        med = {n: statistics.median(v) for n, v in wall.items()}
        print(f"| {bs} | {med['korvane-dd']:.3f} | {med['GNU dd']:.3f} | {med['GNU dd conv=fsync']:.3f} | "
              f"{ratio(wall, 'korvane-dd', 'GNU dd conv=fsync'):.3f} |", flush=True)


def streams(splash, device, rounds_n=5):
    """A stream piped in against the cheapest plain copy of the same pipe:
    CPU of the whole pipeline, and wall time to a device. Returns the budget
    figures."""
    src, dst = os.path.join(WORK, "file256m"), os.path.join(WORK, "out")
    figures = {}
    print(f"Streams: CPU seconds of the whole pipeline `cat FILE | X`, 256 MiB into a tmpfs file, medians "
          f"of {rounds_n} interleaved rounds; ratio: median of the rounds' korvane-dd / cat > out (budget "
          f"{BUDGET['pipeline CPU bs=512 against cat > out (ratio)']}):\n")
    print("| bs | korvane-dd | GNU dd | cat > out | korvane-dd / cat |")
    print("|---|---|---|---|---|")
    for bs in (512, 4096, MIB):
        consumers = {
            "korvane-dd": [build.TOOL, f"bs={bs}", f"of={dst}", f"offset=0,{256 * MIB}"],
            "GNU dd": ["dd", f"bs={bs}", f"of={dst}", "conv=notrunc", "status=none"],
            "cat": ["cat"],
        }
        cpu, _ = rounds(consumers, lambda cmd: pipeline_run(["cat", src], cmd, dst=dst), dst, rounds_n, splash)
        med = {n: statistics.median(v) for n, v in cpu.items()}
        r = ratio(cpu, "korvane-dd", "cat")
        figures[f"pipeline CPU bs={bs} against cat > out (ratio)"] = r
        print(f"| {bs} | {med['korvane-dd']:.3f} | {med['GNU dd']:.3f} | {med['cat']:.3f} | {r:.3f} |", flush=True)
    # Every call of a copy from a pipe that the producer keeps full.
    log = os.path.join(build.BUILD, "strace-pipe.log")
    strace_cmd = ["strace", "-o", log, build.TOOL, "bs=512", f"of={dst}"]
    pipeline_run(["cat", src], strace_cmd, dst="/dev/null")
    _, data = counted_calls(log, ("read(0,", "write(", "splice("))
    figures["data-moving calls per MiB, bs=512, from a full pipe"] = data / 256
    splash.drain()
    if device:
        gz = os.path.join(WORK, "image.gz")
        consumers = {
            "korvane-dd": [build.TOOL, f"of={device}"],
            "GNU dd bs=1M conv=fsync": ["dd", "bs=1M", f"of={device}", "conv=notrunc,fsync", "status=none"],
        }
        _, wall = rounds(consumers, lambda cmd: pipeline_run(["zcat", gz], cmd, dst=device), device, rounds_n, splash)
        med = {n: statistics.median(v) for n, v in wall.items()}
        r = ratio(wall, "korvane-dd", "GNU dd bs=1M conv=fsync")
        figures["zcat image.gz | X of=device, wall against GNU dd conv=fsync (ratio)"] = r
        limit = BUDGET["zcat image.gz | X of=device, wall against GNU dd conv=fsync (ratio)"]
        print(f"\n`zcat image.gz | X of=<loop device>` (128 MiB image), wall seconds to exit with the data on the "
              f"device:\n\n| korvane-dd | GNU dd bs=1M conv=fsync | ratio (budget {limit}) |\n|---|---|---|\n"
              f"| {med['korvane-dd']:.3f} | {med['GNU dd bs=1M conv=fsync']:.3f} | {r:.3f} |")
    print()
    return figures


def into_pipes(splash, device, rounds_n=15, with_dd=True):
    """Into a pipe: CPU of the whole pipeline `X | cat > /dev/null` against the
    same pipeline with a plain cat for X, 256 MiB from a file, from a pipe
    (`cat FILE | X`) and from a block device; GNU dd beside them unless
    with_dd is off (it is slow at small blocks). Returns the budget figures."""
    src = os.path.join(WORK, "file256m")
    figures = {}
    print(f"Into a pipe: CPU seconds of the whole pipeline `X | cat > /dev/null`, 256 MiB, medians of {rounds_n} "
          "interleaved rounds; ratio: median of the rounds' korvane-dd / cat pipelines (budget "
          f"{BUDGET['into a pipe from a file, pipeline CPU bs=512 against cat (ratio)']}):\n")
    print("| input | bs | korvane-dd | GNU dd | cat | korvane-dd / cat |")
    print("|---|---|---|---|---|---|")
    inputs = [("file", src, []), ("pipe", None, [["cat", src]])]
    if device:
        inputs.append(("block device", device, []))
    for what, path, upstream in inputs:
        for bs in (512, 4096, MIB):
            named = [f"if={path}"] if path else [f"offset=0,{256 * MIB}"]
            cmds = {"korvane-dd": [build.TOOL, f"bs={bs}", *named], "cat": ["cat", *([path] if path else [])]}
            if with_dd:
                cmds["GNU dd"] = ["dd", f"bs={bs}", "status=none", *([f"if={path}"] if path else [])]
            cpu, _ = rounds(cmds, lambda cmd: pipeline_run(*upstream, cmd, ["cat"], dst="/dev/null"), "/dev/null",
                            rounds_n, splash)
            med = {n: statistics.median(v) for n, v in cpu.items()}
            r = ratio(cpu, "korvane-dd", "cat")
            figures[f"into a pipe from a {what}, pipeline CPU bs={bs} against cat (ratio)"] = r
            dd = f"{med['GNU dd']:.3f}" if with_dd else "—"
            print(f"| {what} | {bs} | {med['korvane-dd']:.3f} | {dd} | {med['cat']:.3f} | {r:.3f} |", flush=True)
    # Every call that moves data, at bs=512, from a file and from a pipe its
    # producer keeps full (cat itself: 16 a MiB, a read and a write of 128 KiB).
    log = os.path.join(build.BUILD, "strace-into-pipe.log")
    for what, upstream, named in (("a file", [], [f"if={src}"]), ("a full pipe", [["cat", src]], [])):
        pipeline_run(*upstream, ["strace", "-o", log, build.TOOL, "bs=512", *named], ["cat"], dst="/dev/null")
        _, data = counted_calls(log, ("read(", "write(1,", "splice(", "tee("))
        figures[f"data-moving calls per MiB into a pipe, bs=512, from {what}"] = data / 256
    splash.drain()
    print()
    return figures


def large_blocks(splash, rounds_n=7):
    """Blocks larger than a batch against 64 KiB ones: korvane-dd's own CPU
    time from a file and from a pipe into a tmpfs file, and its data-moving
    calls at 4 MiB. Returns the budget figures."""
    src, dst = os.path.join(WORK, "file256m"), os.path.join(WORK, "out")
    figures = {}
    print(f"Large blocks: korvane-dd's CPU seconds, 256 MiB into a tmpfs file, medians of {rounds_n} "
          "interleaved rounds; ratios: medians of the rounds' ratios to bs=65536 (budget "
          f"{BUDGET['CPU bs=1048576 against bs=65536, file -> tmpfs file (ratio)']}):\n")
    print("| input | bs=65536 | bs=1048576 | bs=4194304 | 1 MiB / 64 KiB | 4 MiB / 64 KiB |")
    print("|---|---|---|---|---|---|")
    for what, pipe_from in (("file", None), ("pipe", src)):
        cmds = {bs: [build.TOOL, f"bs={bs}", f"of={dst}", f"offset=0,{256 * MIB}"] for bs in (65536, MIB, 4 * MIB)}
        cpu, _ = rounds(cmds, lambda cmd: timed(cmd, src, "/dev/null", pipe_from), dst, rounds_n, splash)
        med = {bs: statistics.median(v) for bs, v in cpu.items()}
        r = {bs: ratio(cpu, bs, 65536) for bs in (MIB, 4 * MIB)}
        for bs in (MIB, 4 * MIB):
            figures[f"CPU bs={bs} against bs=65536, {what} -> tmpfs file (ratio)"] = r[bs]
        print(f"| {what} | {med[65536]:.3f} | {med[MIB]:.3f} | {med[4 * MIB]:.3f} | {r[MIB]:.3f} "
              f"| {r[4 * MIB]:.3f} |", flush=True)
    _, moved = syscalls([build.TOOL, f"bs={4 * MIB}"], src, dst, moved_only=True)
    figures["data-moving calls per MiB, bs=4194304, file -> tmpfs file"] = moved / 256
    splash.drain()
    print()
    return figures


def steady_figures(splash, stream_figures):
    """The counts, sizes and peak RSS of every contender, printed as a table;
    returns korvane-dd's (with `stream_figures` added) and all of them."""
    f = os.path.join
    reference = {}
    null = "/dev/null"
    small, big = f(WORK, "file4m"), f(WORK, "file64m")
    chunks = (64 * MIB - 4 * MIB) // 4096
    for name, cmd in commands(4096).items():
        per_chunk = (callgrind(cmd, big, null) - callgrind(cmd, small, null)) / chunks
        startup = callgrind(cmd, f(WORK, "empty"), null)
        splash.drain()
        n, data_calls = syscalls(cmd, f(WORK, "file1m"), null)
        messages = splash.drain()
        empty_calls, _ = syscalls(cmd, f(WORK, "empty"), null)
        splash.drain()
        rss = {(bs, label): peak_rss(commands(bs)[name], f(WORK, src))
               for bs in (4096, 64 * MIB) for label, src in (("1 GiB", "sparse1g"), ("1 MiB", "file1m"))}
        piped_rss = peak_rss_piped(commands(4096, pipe_total=64 * MIB)[name], big)
        splash.drain()
        reference[name] = {
            "instructions per 4 KiB chunk": per_chunk,
            "start-up instructions, empty input": startup,
            "system calls, 1 MiB in 256 chunks": f"{n} ({data_calls} moving data, {messages} progress writes)",
            "system calls beyond the data's reads and writes and the progress writes": n - data_calls - messages,
            "system calls, empty input": empty_calls,
            **{f"peak RSS bs={'4096' if bs == 4096 else '64 MiB'}, {label} input (KiB)": v
               for (bs, label), v in rss.items()},
            "peak RSS bs=4096, pipe into a pipe (KiB)": piped_rss,
        }
    # Batches make small blocks cheap in calls: every call of a 256 MiB copy, per MiB.
    calls, _ = syscalls([build.TOOL, "bs=512"], f(WORK, "file256m"), f(WORK, "out"))
    splash.drain()
    reference["korvane-dd"]["system calls per MiB, bs=512, file -> tmpfs file"] = calls / 256
    reference["korvane-dd"]["stripped size, dynamic (bytes)"] = stripped_size(build.TOOL)
    reference["korvane-dd"]["stripped size, static (bytes)"] = stripped_size(build.BUILD + "-static/korvane-dd")
    musl = build.BUILD + "-musl/musl-x86_64/korvane-dd"
    if os.path.exists(musl):
        reference["korvane-dd"]["stripped size, static musl x86-64 (bytes)"] = stripped_size(musl)
    for libc, t, path, strip in build.built_tools():
        reference["korvane-dd"][f"stripped size, static {libc} {t} (bytes)"] = stripped_size(path, strip)
    reference["bare loop"]["stripped size, dynamic (bytes)"] = stripped_size(build.BARE)
    figures = reference["korvane-dd"]
    figures.update(stream_figures)

    names = list(reference)
    keys = list(dict.fromkeys(k for r in reference.values() for k in r))
    print("| figure | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for k in keys:
        cells = []
        for n in names:
            v = reference[n].get(k, "—")
            cells.append(f"{v:.1f}" if isinstance(v, float) else str(v))
        print(f"| {k} | " + " | ".join(cells) + " |")
    return figures, reference


def emulated_board():
    """Guest-side wall seconds on the emulated ARM board (the board preset's
    build): emulation, not a board's speed; the figures are korvane-dd's own
    ratios between block sizes, the budget ones. {} where it cannot run."""
    if shutil.which("qemu-system-arm") is None or shutil.which("arm-linux-gnueabihf-g++") is None:
        print("Emulated board: skipped (needs qemu-system-arm and the ARM cross compiler)\n")
        return {}
    sh("cmake", "--preset", "board", cwd=ROOT, stdout=subprocess.DEVNULL)
    sh("cmake", "--build", "--preset", "board", cwd=ROOT, stdout=subprocess.DEVNULL)
    print("Emulated 32-bit ARM board (qemu-system-arm -M virt, TCG, one CPU; not a board's speed): guest-side "
          "wall seconds to write a 64 MiB image from tmpfs to a virtio disk, medians of 3:\n", flush=True)
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "board", "board.py"), "--build",
                        os.path.join(ROOT, "build", "board"), "--timings"], capture_output=True, text=True)
    print(r.stdout if r.returncode == 0 else f"board: {r.returncode}: {r.stdout}{r.stderr}")
    seconds = {}  # bs: korvane-dd's median
    for line in r.stdout.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if r.returncode == 0 and len(cells) >= 2 and cells[0].isdigit():
            seconds[int(cells[0])] = float(cells[1])
    if 4096 not in seconds:
        sys.exit("bench: no timings from the emulated board")
    return {f"emulated board, bs={bs} against bs=4096 (ratio)": seconds[bs] / seconds[4096]
            for bs in seconds if bs != 4096}
