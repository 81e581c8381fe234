# SPDX-License-Identifier: MIT
"""Every budget the bench holds korvane-dd to, and the check against them.

A figure is a count, a size or a peak RSS (a shared machine measures these
steadily), or a timed ratio (its name ends in "(ratio)"), which moves with
whatever else the machine runs. --check, as CI runs it, gates the steady
figures at their budget and the timed ratios only at SAFETY: wide enough
for a busy shared machine, far below a real loss (an output pipe moved into
instead of written was 16x); each ratio is printed with its tight budget,
median and min-max. A budget whose figure a run did not measure (no loop
device, no emulated board, no cross compiler) fails the check with its
name: a check that a missing figure skipped could never fail. Only the
full run's printed ratios (PRINTED_ONLY), and the figures a run narrowed
with --only leaves out, are not looked for.
"""
from build import KIB, MIB, MUSL_TARGETS, GLIBC_TARGETS

SAFETY = 1.5

BUDGET = {
    # Instructions and system calls (callgrind, strace): gated at the budget.
    "instructions per 4 KiB chunk": 64,
    "start-up instructions, empty input": 160_000,
    "system calls beyond the data's reads and writes and the progress writes": 48,
    "system calls per MiB, bs=512, file -> tmpfs file": 8,
    "data-moving calls per MiB, bs=512, from a full pipe": 32,
    "data-moving calls per MiB into a pipe, bs=512, from a file": 17,
    "data-moving calls per MiB into a pipe, bs=512, from a full pipe": 32,
    "data-moving calls per MiB, bs=4194304, file -> tmpfs file": 2,
    # Peak RSS (GNU time): gated at the budget. At bs=4096 from a 1 GiB file
    # the limit is RSS_OVER_BARE_KIB above the bare loop's own and below GNU
    # dd's (worked out in check()).
    "peak RSS bs=64 MiB, 1 MiB input (KiB)": 2560,
    # From a pipe into a pipe the look copies up to the input pipe's MiB into
    # the buffer in one read (a packet must stop it short): 2.4 MiB measured.
    "peak RSS bs=4096, pipe into a pipe (KiB)": 3072,
    # Stripped sizes: gated at the budget. A guard: what users feel is the
    # static tool in an initramfs (musl).
    "stripped size, dynamic (bytes)": 24 * KIB,
    "stripped size, static (bytes)": 1 * MIB,
    "stripped size, static musl x86-64 (bytes)": 48 * KIB,
    # Every CPU family boards run (cmake/targets.txt): musl within 64 KiB
    # where Debian ships it (armhf, the board's, within 32 KiB), glibc within 1 MiB.
    **{f"stripped size, static musl {t} (bytes)": 64 * KIB for t in MUSL_TARGETS},
    "stripped size, static musl armhf (bytes)": 32 * KIB,
    **{f"stripped size, static glibc {t} (bytes)": 1 * MIB for t in GLIBC_TARGETS},
    # Timed ratios, medians of interleaved rounds: gated at SAFETY.
    **{f"pipeline CPU bs={bs} against cat > out (ratio)": 1.25 for bs in (512, 4096, MIB)},
    **{f"into a pipe from a {what}, pipeline CPU bs={bs} against cat (ratio)": 1.05
       for what in ("file", "pipe", "block device") for bs in (512, 4096, MIB)},
    **{f"CPU bs={bs} against bs=65536, {what} -> tmpfs file (ratio)": 1.05
       for bs in (MIB, 4 * MIB) for what in ("file", "pipe")},
    "emulated board, bs=1048576 against bs=4096 (ratio)": 1.10,
    "emulated board, bs=4194304 against bs=4096 (ratio)": 1.10,
    "zcat image.gz | X of=device, wall against GNU dd conv=fsync (ratio)": 1.0,
    "RAUC install of a 512 MiB image, the hook against RAUC's copy and a sha256sum read-back, wall (ratio)": 1.05,
    # Only the full run (no --check) measures these: printed, never gated.
    **{f"CPU bs={bs} against bs=1048576, {what} (ratio)": 1.25
       for bs in (512, 4096) for what in ("256 MiB file -> tmpfs file", "256 MiB file -> loop device")},
}

PRINTED_ONLY = {f"CPU bs={bs} against bs=1048576, {what} (ratio)"
                for bs in (512, 4096) for what in ("256 MiB file -> tmpfs file", "256 MiB file -> loop device")}

# Peak RSS at bs=4096 from a 1 GiB file: within this of the bare loop's (KiB).
RSS_OVER_BARE_KIB = 410


def timed_figure(name):
    return name.endswith("(ratio)")


def missing_figures(figures, narrowed=False):
    """The budgets this run should have measured and did not."""
    if narrowed:
        return []
    return [k for k in BUDGET if k not in figures and k not in PRINTED_ONLY]


def check(figures, reference, narrowed=False):
    """Prints every figure measured against its budget; False where one is
    over what gates it, or where a budget's figure is missing (unless the
    run was `narrowed` by --only). `reference` holds each contender's
    figures (the RSS limit is worked out from the bare loop's and GNU dd's)."""
    rss_key = "peak RSS bs=4096, 1 GiB input (KiB)"
    limits = dict(BUDGET)
    limits[rss_key] = min(reference["bare loop"][rss_key] + RSS_OVER_BARE_KIB, reference["GNU dd"][rss_key] - 1)
    missing = missing_figures(figures, narrowed)
    limits = {k: v for k, v in limits.items() if k in figures}
    failed = [k for k, limit in limits.items() if figures[k] > (SAFETY if timed_figure(k) else limit)]
    print()
    for k in missing:
        print(f"MISSING {k}: not measured in this run (budget {BUDGET[k]})")
    for k, limit in limits.items():
        v = figures[k]
        if timed_figure(k):
            spread = f", {v.low:.3f}-{v.high:.3f}" if hasattr(v, "low") else ""
            tight = "within" if v <= limit else "over"
            print(f"{'OVER' if k in failed else 'ok  '} {k}: {v:.3f}{spread} ({tight} the tight budget {limit}; "
                  f"gated at {SAFETY})")
        else:
            print(f"{'OVER' if k in failed else 'ok  '} {k}: {v:.1f} (budget {limit})")
    return not failed and not missing
