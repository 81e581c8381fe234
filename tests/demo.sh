#!/bin/sh
# SPDX-License-Identifier: MIT
# Shows korvane-dd at work: a generated file copied with skip and seek, and the
# progress stream a splash screen would receive. The splash FIFO lives under
# /mnt, so all of it runs in a private mount namespace with its own /mnt.
#   demo.sh TOOL [EMULATOR...]    exits 77 (skipped) where no namespace can be made
set -eu
tool=$(realpath "$1")
shift
emulator="$*"  # words without blanks inside, such as qemu-arm -L /usr/arm-linux-gnueabihf

if [ "${KORVANE_DEMO_INSIDE:-}" != 1 ]; then
    # The tool always tries the splash FIFO under /mnt; never reach the real one.
    for ns in "unshare -m" "unshare -Urm"; do
        if $ns true 2>/dev/null; then
            # shellcheck disable=SC2086 # the command and its flags, split
            exec env KORVANE_DEMO_INSIDE=1 $ns sh "$0" "$tool" "$@"
        fi
    done
    echo "demo: skipped: no private mount namespace can be made here (needs root or user namespaces)"
    exit 77
fi
mount --make-rprivate / && mount -t tmpfs tmpfs /mnt

work=$(mktemp -d)
reader=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    [ -z "$reader" ] || kill "$reader" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Runs the tool as a script would and says how it ended.
korvane() {
    echo "\$ korvane-dd $*" | sed "s|$work/||g"
    status=0
    # shellcheck disable=SC2086 # no emulator, or its words
    $emulator "$tool" "$@" 2>&1 || status=$?
    [ "$status" = 0 ] || final=1
}

# The splash screen: prints each NUL-ended message on a line of its own.
start_splash() {
    tr '\0' '\n' < /mnt/.korvane/korvane_fifo > "$work/splash" &
    reader=$!
}

# A tool that never opened the FIFO leaves the reader waiting for it: give a
# finished one a moment to drain, then end it either way.
stop_splash() {
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$reader" 2>/dev/null || break
        sleep 0.1
    done
    kill "$reader" 2>/dev/null || true
    wait "$reader" 2>/dev/null || true
    reader=
    sed 's/^/  splash got: /' "$work/splash"
}

printf 'AAAABBBBCCCCDDDD' > "$work/in"
printf '................................' > "$work/out"
echo "input:  $(cat "$work/in")"
echo "output: $(cat "$work/out")   (before)"
final=0
korvane if="$work/in" of="$work/out" bs=4 skip=1 seek=2
echo "status: $status   (the one line above says there is no splash screen yet)"
echo "output: $(cat "$work/out")   (after: blocks B, C, D from block 2 on; the tail is kept)"

mkdir /mnt/.korvane && mkfifo /mnt/.korvane/korvane_fifo
echo
echo "With a splash screen reading /mnt/.korvane/korvane_fifo (each NUL-ended message on a line):"
head -c 65536 /dev/zero > "$work/image"
for half in "offset=0,131072" "seek=16 offset=65536,131072"; do
    start_splash
    # shellcheck disable=SC2086 # the operands are words
    korvane if="$work/image" of="$work/copy" bs=4096 $half
    stop_splash
    echo "status: $status"
done
echo "copy: $(wc -c < "$work/copy") bytes: both halves of the 128 KiB job"
exit "$final"
