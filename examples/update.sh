#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a new root file system image to the slot the board is not running
# from, proves what the slot holds, and only then marks it to boot.
#
#     update.sh IMAGE MANIFEST
#
# IMAGE is the root file system image compressed with gzip (IMAGE.gz) or xz
# (IMAGE.xz); MANIFEST gives the uncompressed image's size in bytes and its
# SHA-256, one a line, as the build that made the image wrote them (CRLF
# line ends are read too):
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
# after a power cut too. Every reason to refuse is looked for before a byte
# is written, and none of them lets it write the slot the board runs from.
# POSIX sh and busybox's applets only.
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

# ---- what is needed, all of it there before anything is written ----------

# The image is unpacked as it streams: nothing as large as the image is ever
# stored on the board. busybox reads both formats.
case $image in
*.gz) unpack=zcat ;;
*.xz) unpack=xzcat ;;
*) fail "$image: neither .gz nor .xz" ;;
esac
[ -f "$image" ] && [ -r "$image" ] || fail "$image: no such file, or it cannot be read"
for tool in "$korvane_dd" "$unpack" cat tr sed cut dd sha256sum stat blockdev mktemp mv rm sync timeout; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool: not found on the PATH; nothing written"
done

# The manifest, checked for form: without a size the splash bar has no
# total (a pipe has no size) and the read-back no length; a checksum that is
# not 64 hex digits could never match. A size has no leading zero (the
# shell would read it as octal) and fewer than 19 digits (its sums stay
# within 64 bits). Each line may appear twice, never with two values.
[ -f "$manifest" ] && [ -r "$manifest" ] || fail "$manifest: no such file, or it cannot be read"
one_value() {  # the value of the manifest's $1= lines; fails on two that differ
    tr -d '\r' < "$manifest" | sed -n "s/^$1=//p" | {
        IFS= read -r first || first=
        while IFS= read -r other; do
            [ "$other" = "$first" ] || fail "$manifest: two different $1= lines (\"$first\" and \"$other\")"
        done
        printf '%s' "$first"
    }
}
size=$(one_value size)
sum=$(one_value sha256)
case $size in
'' | *[!0-9]* | 0*) fail "$manifest: no line size=<bytes> (a whole number of bytes, not 0: \"$size\")" ;;
esac
[ ${#size} -le 18 ] || fail "$manifest: size=$size is past any image"
case $sum in
*[!0-9a-f]* | '') fail "$manifest: no line sha256=<64 hex digits> (\"$sum\")" ;;
esac
[ ${#sum} -eq 64 ] || fail "$manifest: no line sha256=<64 hex digits> (\"$sum\")"

# ---- the slots, and which one the board runs from -------------------------

# What a path is, through its links: "MAJOR:MINOR" of a block device, or
# "file DEVICE:INODE" of anything else (a file standing in for a slot).
identity() {
    [ -e "$1" ] || return 1
    if [ -b "$1" ]; then
        set -- $(stat -L -c '%t %T' "$1")
        echo "$((0x$1)):$((0x$2))"
    else
        stat -L -c 'file %d:%i' "$1"
    fi
}
id_a=$(identity "$slot_a") || fail "SLOT_A=$slot_a: no such device; nothing written"
id_b=$(identity "$slot_b") || fail "SLOT_B=$slot_b: no such device; nothing written"
[ "$id_a" != "$id_b" ] || fail "SLOT_A=$slot_a and SLOT_B=$slot_b are one device ($id_a); nothing written"

# The kernel says where the root is: the device that holds / (the last
# mount at / in /proc/self/mountinfo, its "MAJOR:MINOR"), else the device
# root= names on its command line. Only where the root is on neither slot
# (an initramfs) does the mark say which slot runs.
root_device() {
    root=
    while read -r _ _ device _ point _; do
        [ "$point" != / ] || root=$device
    done 2>/dev/null < /proc/self/mountinfo || true
    if [ "$root" != "$id_a" ] && [ "$root" != "$id_b" ]; then
        root=
        for word in $(cat /proc/cmdline 2>/dev/null || true); do
            case $word in  # the last root= is the kernel's
            root=[0-9]*:[0-9]*) root=${word#root=} ;;
            root=/dev/*) root=$(identity "${word#root=}") || root= ;;
            root=PARTUUID=*) root=$(identity "/dev/disk/by-partuuid/${word#root=PARTUUID=}") || root= ;;
            root=UUID=*) root=$(identity "/dev/disk/by-uuid/${word#root=UUID=}") || root= ;;
            esac
        done
    fi
    echo "$root"
}
# The mark as the boot loader reads it: "a", "b", or no file at all (a
# first boot). Anything else (a damaged mark, "b" with a CR after it) is no
# answer to which slot the board boots: refused.
mark=
if [ -e "$slot_file" ]; then
    mark=$(cat "$slot_file") || fail "$slot_file: cannot be read; nothing written"
    case $mark in
    a | b) ;;
    *) fail "$slot_file: holds \"$(printf '%s' "$mark" | tr -c 'a-z0-9' '?')\", neither a nor b; nothing written" ;;
    esac
fi
case $(root_device) in
"$id_a") running=a why="the root file system is on $slot_a" ;;
"$id_b") running=b why="the root file system is on $slot_b" ;;
*) running=${mark:-a} why="$slot_file says so (the root is on neither slot)" ;;
esac
if [ "$running" = b ]; then
    target=$slot_a new=a id_target=$id_a
else
    target=$slot_b new=b id_target=$id_b
fi

# The slot to write is nobody's now: mounted anywhere, it is refused.
[ -r /proc/self/mountinfo ] || fail "no /proc/self/mountinfo: what is mounted cannot be told; nothing written"
if [ "${id_target#file }" = "$id_target" ]; then
    while read -r _ _ device _ point _; do
        [ "$device" != "$id_target" ] || fail "$target is mounted at $point; nothing written"
    done < /proc/self/mountinfo
fi

# The mark's folder is there and takes a file (the boot partition mounted,
# and not read-only): tried by making the file the new mark goes into.
mark_dir=${slot_file%/*}
[ "$mark_dir" != "$slot_file" ] || mark_dir=.
[ -d "${mark_dir:-/}" ] || fail "$mark_dir: no such folder for $slot_file (the boot partition not mounted?); nothing written"
(: > "$slot_file.new") 2>/dev/null || fail "$mark_dir: cannot be written (read-only?); nothing written"
rm -f "$slot_file.new"

# The slot holds the whole image.
room=$(blockdev --getsize64 "$target" 2>/dev/null || stat -L -c %s "$target")
[ "$room" -ge "$size" ] || fail "$target: $room bytes, smaller than the image's $size; nothing written"

echo "update: running from slot $running ($why); writing slot $new ($target)"

# ---- the copy and the proof ------------------------------------------------

# The first $1 bytes of standard input: blocks of 64 KiB, then one of the
# rest, each waited for whole (a pipe gives what it holds). dd counts
# blocks, so a 32-bit board's busybox reads past 4 GiB here, where its
# head -c takes no count that large.
first_bytes() {
    dd bs=65536 count=$(($1 / 65536)) iflag=fullblock status=none || return
    [ $(($1 % 65536)) -eq 0 ] || dd bs=$(($1 % 65536)) count=1 iflag=fullblock status=none
}

# Each stage's status, kept aside (the shell reports only a pipe's last
# command) in a folder of its own (mktemp), not at a name another user
# could have put a symlink at: the script runs as root.
work=$(mktemp -d) || fail "no temporary folder"
trap 'rm -rf "$work"' EXIT
status() {  # the status a stage left, or "lost" where it left none
    cat "$work/$1" 2>/dev/null || echo lost
}

# The splash bar is the whole job: the image written, then read back, then
# the mark. korvane-dd tells both halves against one total: the write from
# 0, the read-back from the image's size, and a fiftieth of the image more
# for the proof and the mark, so that its own messages end at 99 and 100
# comes only from the end of this script. Bytes count alike both ways:
# cards read faster than they write, so the bar goes no slower at the end.
total=$((2 * size + size / 50 + 1))

# The copy. Status 0 from korvane-dd means every byte it read is on the
# device, flushed; any other is a failure (it has said why). The stream is
# cut at the manifest's size: one longer would take the bar past its end
# and the slot past the image, and leaves its unpacker with nowhere to
# write. (busybox's zcat exits 0 on a gzip stream cut off part-way, only
# saying "unexpected end of file": the read-back below is what catches
# that.) The names go to the unpacker as its standard input: a name that
# begins with "-" is a name, not an option.
copied=0
{
    unpacked=0
    $unpack < "$image" || unpacked=$?
    echo "$unpacked" > "$work/unpack"
} | {
    bounded=0
    first_bytes "$size" || bounded=$?
    echo "$bounded" > "$work/bound"
} | "$korvane_dd" of="$target" bs=65536 offset=0,"$total" || copied=$?
# korvane-dd first: where it failed, the unpacker upstream only died of the
# pipe it no longer read.
[ "$copied" = 0 ] || fail "$target: korvane-dd failed (status $copied); slot $running stays marked"
[ "$(status bound)" = 0 ] || fail "$image: the stream could not be read (dd status $(status bound)); slot $running stays marked"
unpacked=$(status unpack)
[ "$unpacked" = 0 ] || fail "$image: $unpack failed (status $unpacked: a damaged image, or one longer than size=$size); slot $running stays marked"

# Status 0 cannot tell what the device itself holds: a device that ignores
# flushes, or a stream that held the wrong bytes, ends with status 0 too.
# The proof is the checksum of the written size, read back from the device:
# blockdev --flushbufs drops the device's cached pages first, so that the
# read comes from the device, not from what was written into the cache.
blockdev --flushbufs "$target" 2>/dev/null || true  # a file, not a device, has none
{
    read_back=0
    first_bytes "$size" < "$target" || read_back=$?
    echo "$read_back" > "$work/read"
} | {
    told=0
    "$korvane_dd" bs=65536 offset="$size","$total" || told=$?
    echo "$told" > "$work/told"
} | sha256sum > "$work/sum"
[ "$(status read)" = 0 ] || fail "$target: cannot be read back (dd status $(status read)); slot $running stays marked"
[ "$(status told)" = 0 ] || fail "$target: korvane-dd failed reading back (status $(status told)); slot $running stays marked"
got=$(cut -d' ' -f1 < "$work/sum")
[ "$got" = "$sum" ] || fail "$target: holds $got, not the manifest's $sum; slot $running stays marked"

# Only now the mark. It is written beside the old one and flushed, then
# renamed over it and flushed again: a power cut at any moment leaves the
# old mark or the new one whole, never none and never half of one.
echo "$new" > "$slot_file.new"
sync
mv "$slot_file.new" "$slot_file"
sync
echo "update: slot $new holds the image and is marked to boot"

# The bar at 100 only now, and only once: korvane-dd's messages end at 99.
# The message goes only to a FIFO a splash screen reads: the open of one
# without a reader would wait for ever, so it is given 2 s.
fifo=/mnt/.korvane/korvane_fifo
if [ -p "$fifo" ]; then
    timeout 2 sh -c "printf 'PROGRESS 100\\000' > $fifo" 2>/dev/null || true
fi
