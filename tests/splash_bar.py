# SPDX-License-Identifier: MIT
"""The splash screen's side of the protocol, for every Python route (the
host's script tests, the RAUC installs, the boards): what its messages are,
how a reader on a board prints them, and whether a bar told the truth."""
import re

# One message: "PROGRESS <percentage>" and a NUL.
MESSAGE = re.compile(rb"PROGRESS (-?[0-9]+)\0")
# A board's reader prints each message on the console as a line of its own.
CONSOLE_LINE = re.compile(r"SPLASH PROGRESS (-?\d+)$")
FIFO = "/mnt/.korvane/korvane_fifo"


def whole_messages(data):
    """True where every byte of `data` is in a whole message."""
    return re.fullmatch(rb"(" + MESSAGE.pattern + rb")*", data) is not None


def percentages(data):
    """The percentages of the whole messages in `data`, in order."""
    return [int(m.group(1)) for m in MESSAGE.finditer(data)]


def printed(lines):
    """The percentages a board's reader printed among console `lines`."""
    return [int(m.group(1)) for line in lines for m in [CONSOLE_LINE.search(line)] if m]


def board_reader(stop_when, stop):
    """A splash screen on a board, in its shell: makes the FIFO, prints each
    message as "SPLASH PROGRESS N", opening the FIFO again after each writer
    (a script's several runs), and at the first message for which the shell
    test `stop_when` holds (on $m, the message), runs `stop` (a command that
    stops the copy) and prints "CUT-AT <message>"."""
    return (f"mkdir -p {FIFO.rsplit('/', 1)[0]} && mkfifo {FIFO} && "
            f"(while :; do cat {FIFO}; done | tr '\\0' '\\n' | while read m; do "
            "echo \"SPLASH $m\"; "
            f"if [ -z \"$stopped\" ] && {stop_when}; then stopped=1; {stop}; echo \"CUT-AT $m\"; fi; "
            "done &)")


def bar_faults(sent, most_step=100):
    """What is wrong with a bar that showed `sent`, or "": 0 first, never
    back, never past 100, 100 once and last, and no leap wider than
    `most_step`."""
    steps = [b - a for a, b in zip(sent, sent[1:])]
    if sent[:1] != [0]:
        return f"starts at {sent[:1]}"
    if sent[-1:] != [100] or sent.count(100) != 1:
        return f"ends {sent[-3:]}, 100 {sent.count(100)} times"
    if min(steps, default=0) < 0:
        return "goes back"
    if max(sent) > 100:
        return f"passes 100 ({max(sent)})"
    if max(steps, default=0) > most_step:
        return f"a stretch of {max(steps)} % without a message"
    return ""


def bar_is_true(sent, most_step=100):
    return not bar_faults(sent, most_step)
