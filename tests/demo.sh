#!/bin/sh
# Shows korvane-dd at work: a generated file copied with skip and seek, and the
# progress stream a splash screen would receive. The splash FIFO lives under
# /mnt, so all of it runs in a private mount namespace with its own /mnt.
set -eu
tool=$(realpath "$1")

if [ "${KORVANE_DEMO_INSIDE:-}" != 1 ]; then
    if [ "$(id -u)" = 0 ]; then ns="unshare -m"; else ns="unshare -Urm"; fi
    if ! $ns true 2>/dev/null; then
        # The tool always tries the splash FIFO under /mnt; never reach the real one.
        echo "demo: needs a private mount namespace (root, or user namespaces); not run"
        exit 0
    fi
    exec env KORVANE_DEMO_INSIDE=1 $ns sh "$0" "$tool"
fi
mount --make-rprivate / && mount -t tmpfs tmpfs /mnt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'AAAABBBBCCCCDDDD' > "$work/in"
printf '................................' > "$work/out"
echo "input:  $(cat "$work/in")"
echo "output: $(cat "$work/out")   (before)"
echo "\$ korvane-dd if=in of=out bs=4 skip=1 seek=2"
"$tool" if="$work/in" of="$work/out" bs=4 skip=1 seek=2 2>&1 || echo "status $?"
echo "output: $(cat "$work/out")   (after: blocks B, C, D from block 2 on; the tail is kept)"
echo "status: 0; the one line on standard error says there is no splash screen yet"

mkdir /mnt/.korvane && mkfifo /mnt/.korvane/korvane_fifo
echo
echo "With a splash screen reading /mnt/.korvane/korvane_fifo (each NUL-ended message on a line):"
head -c 65536 /dev/zero > "$work/image"
echo "\$ korvane-dd if=image of=copy bs=4096 offset=0,131072    # the first half of a 128 KiB job"
tr '\0' '\n' < /mnt/.korvane/korvane_fifo | sed 's/^/  splash got: /' &
"$tool" if="$work/image" of="$work/copy" bs=4096 offset=0,131072
wait
echo "\$ korvane-dd if=image of=copy bs=4096 seek=16 offset=65536,131072    # the second half"
tr '\0' '\n' < /mnt/.korvane/korvane_fifo | sed 's/^/  splash got: /' &
"$tool" if="$work/image" of="$work/copy" bs=4096 seek=16 offset=65536,131072
wait
echo "copy: $(wc -c < "$work/copy") bytes"
