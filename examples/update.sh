#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a new root file system image to the slot the board is not running
# from, proves what the slot holds, and only then marks it to boot.
#
#     update.sh IMAGE MANIFEST
#
# IMAGE is the root file system image compressed with gzip (IMAGE.gz) or xz
# (IMAGE.xz); MANIFEST gives the uncompressed image's size in bytes and its
# SHA-256, one a line, as the build that made the image wrote them:
#
#     size=268435456
#     sha256=<64 hex digits>
#
# The board, from the environment (the defaults: two root partitions on an
# eMMC, the boot loader reading the slot's letter from the boot partition):
#
#     SLOT_A, SLOT_B  the two root partitions (/dev/mmcblk0p2, /dev/mmcblk0p3)
#     SLOT_FILE       the file that names the slot to boot, "a" or "b" (/boot/slot)
#     KORVANE_DD      the tool (korvane-dd, on the PATH)
#
# Exits 0 once the other slot holds the image, read back from the device,
# and is marked to boot. Any other status leaves the mark as it was: the
# board boots the slot it runs now, and the script can simply be run again,
# after a power cut too. POSIX sh and busybox's applets only.
set -eu

fail() {
    echo "update: $*" >&2
    exit 1
}

[ $# -eq 2 ] || fail "usage: update.sh IMAGE MANIFEST"
image=$1
manifest=$2
slot_a=${SLOT_A:-/dev/mmcblk0p2}
slot_b=${SLOT_B:-/dev/mmcblk0p3}
slot_file=${SLOT_FILE:-/boot/slot}
korvane_dd=${KORVANE_DD:-korvane-dd}

# The manifest, checked for form: without a size the splash bar has no
# total (a pipe has no size) and the read-back no length; a checksum that is
# not 64 hex digits could never match.
size=$(sed -n 's/^size=\([0-9][0-9]*\)$/\1/p' "$manifest")
sum=$(sed -n 's/^sha256=\([0-9a-f]\{64\}\)$/\1/p' "$manifest")
[ -n "$size" ] || fail "$manifest: no line size=<bytes>"
[ -n "$sum" ] || fail "$manifest: no line sha256=<64 hex digits>"

# The image is unpacked as it streams: nothing as large as the image is ever
# stored on the board. busybox reads both formats.
case $image in
*.gz) unpack=zcat ;;
*.xz) unpack=xzcat ;;
*) fail "$image: neither .gz nor .xz" ;;
esac
[ -r "$image" ] || fail "$image: cannot be read"

# The slot marked now is the one running, never written; the other one is.
# No mark (a first boot) or a damaged one counts as a: b is written.
case $(cat "$slot_file" 2>/dev/null || true) in
b) running=b target=$slot_a new=a ;;
*) running=a target=$slot_b new=b ;;
esac
echo "update: running from slot $running; writing slot $new ($target)"

# The copy. offset=0,SIZE is the job's total, so the splash bar goes from 0
# to 100 as the device takes the bytes. Status 0 from korvane-dd means every
# byte it read is on the device, flushed; any other status is a failure (it
# has said why on standard error). The shell reports only the pipe's last
# command, so the unpacker's status is kept aside: a corrupt or truncated
# image ends the stream early, and korvane-dd would then copy fewer bytes
# without a failure of its own. (busybox's zcat exits 0 on a gzip stream
# cut off part-way, only saying "unexpected end of file": the read-back
# below is what catches that.)
# A file of its own (mktemp), not a name another user could have put a
# symlink at: the script runs as root.
status_file=$(mktemp) || fail "no temporary file"
copied=0
{
    unpacked=0
    $unpack "$image" || unpacked=$?
    echo "$unpacked" > "$status_file"
} | "$korvane_dd" of="$target" bs=65536 offset=0,"$size" || copied=$?
unpacked=$(cat "$status_file" 2>/dev/null || echo lost)
rm -f "$status_file"
[ "$unpacked" = 0 ] || fail "$image: $unpack failed (status $unpacked); slot $running stays marked"
[ "$copied" = 0 ] || fail "$target: korvane-dd failed (status $copied); slot $running stays marked"

# Status 0 cannot tell what the device itself holds: a device that ignores
# flushes, or a stream that held the wrong bytes, ends with status 0 too.
# The proof is the checksum of the written size, read back from the device:
# blockdev --flushbufs drops the device's cached pages first, so that the
# read comes from the device, not from what was written into the cache.
blockdev --flushbufs "$target" 2>/dev/null || true  # a file, not a device, has none
got=$(head -c "$size" "$target" | sha256sum | cut -d' ' -f1)
[ "$got" = "$sum" ] || fail "$target: holds $got, not the manifest's $sum; slot $running stays marked"

# Only now the mark. It is written beside the old one and flushed, then
# renamed over it and flushed again: a power cut at any moment leaves the
# old mark or the new one whole, never none and never half of one.
echo "$new" > "$slot_file.new"
sync
mv "$slot_file.new" "$slot_file"
sync
echo "update: slot $new holds the image and is marked to boot"

# The bar at 100 only now. korvane-dd tells each whole percent the device
# has reached, and nothing when the input ends, so its last message may be
# 99 with the whole image written; a bar left at 99 invites a power cycle.
# The message goes only to a FIFO a splash screen reads: the open of one
# without a reader would wait for ever, so it is given 2 s.
fifo=/mnt/.korvane/korvane_fifo
if [ -p "$fifo" ]; then
    timeout 2 sh -c "printf 'PROGRESS 100\\000' > $fifo" 2>/dev/null || true
fi
