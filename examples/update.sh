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
# line ends are read too, and a last line without one):
#
#     size=268435456
#     sha256=<64 hex digits>
#
# The board, from the environment (the defaults: two root partitions on an
# eMMC, the boot loader reading the slot's letter from the boot partition):
#
#     SLOT_A, SLOT_B  the two root partitions (/dev/mmcblk0p2, /dev/mmcblk0p3)
#     SLOT_FILE       the file that names the slot to boot, "a" or "b" (/boot/slot);
#                     a link to it is followed, and the file it names is replaced
#     KORVANE_DD      the tool (korvane-dd, on the PATH)
#     UPDATE_LOCK     the lock one update at a time holds (/run/korvane-update.lock,
#                     or /dev/.korvane-update.lock where there is no /run)
#
# Exits 0 once the other slot holds the image, read back from the device,
# and is marked to boot, the mark flushed. Any other status leaves the mark
# as it was: the board boots the slot it runs now, and the script can simply
# be run again, after a power cut or a signal too. Every reason to refuse is
# looked for before a byte is written, and none of them lets it write what
# the running system stands on (slots.sh, beside this script, works that
# out). POSIX sh and busybox's applets, and flock.
set -eu

fail() {
    echo "update: $*" >&2
    exit 1
}

[ "$#" -eq 2 ] || fail "usage: update.sh IMAGE MANIFEST"
image=$1
manifest=$2
slot_a=${SLOT_A:-/dev/mmcblk0p2}
slot_b=${SLOT_B:-/dev/mmcblk0p3}
slot_file=${SLOT_FILE:-/boot/slot}
korvane_dd=${KORVANE_DD:-korvane-dd}
lock=${UPDATE_LOCK:-}
if [ -z "$lock" ]; then
    lock=/run/korvane-update.lock
    [ -d /run ] || lock=/dev/.korvane-update.lock
fi
# A name that begins with "-" is a name, not an option, to every tool.
case $slot_a in -*) slot_a=./$slot_a ;; esac
case $slot_b in -*) slot_b=./$slot_b ;; esac
case $slot_file in -*) slot_file=./$slot_file ;; esac
here=${0%/*}
[ "$here" != "$0" ] || here=.
# (A "." of a file that is not there ends the shell before any "||".)
[ -r "$here/slots.sh" ] || fail "$here/slots.sh: cannot be read (it goes beside update.sh); nothing written"
# shellcheck source=examples/slots.sh
. "$here/slots.sh"

# ---- what is needed, all of it there before anything is written ----------

# The image is unpacked as it streams: nothing as large as the image is ever
# stored on the board. busybox reads both formats.
case $image in
*.gz) unpack='zcat' ;;
*.xz) unpack='xzcat' ;;
*) fail "$image: neither .gz nor .xz" ;;
esac
{ [ -f "$image" ] && [ -r "$image" ]; } || fail "$image: no such file, or it cannot be read"
# The one list of what the script runs besides the shell's builtins, the
# tool and the unpacker.
needed='cat tr sed dd sha256sum stat readlink blockdev mktemp mkfifo mv rm sync flock'
# shellcheck disable=SC2086 # the list, a name a word
set -- "$korvane_dd" "$unpack" $needed
for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool: not found on the PATH; nothing written"
done

# The manifest, read whole (a last line without a newline counts), checked
# for form: without a size the splash bar has no total (a pipe has no size)
# and the read-back no length; a checksum that is not 64 hex digits could
# never match. A size has no leading zero (the shell would read it as
# octal) and fewer than 19 digits (its sums stay within 64 bits). Each
# line may appear twice, never with two values.
{ [ -f "$manifest" ] && [ -r "$manifest" ]; } || fail "$manifest: no such file, or it cannot be read"
lines=$(tr -d '\r' < "$manifest") || fail "$manifest: cannot be read"
one_value() {  # the value of the manifest's $1= lines; fails on two that differ
    found='' value=''
    while IFS= read -r line; do
        case $line in
        "$1="*)
            if [ -n "$found" ] && [ "${line#"$1="}" != "$value" ]; then
                fail "$manifest: two different $1= lines (\"$value\" and \"${line#"$1="}\")"
            fi
            found=1 value=${line#"$1="}
            ;;
        esac
    done <<EOF
$lines
EOF
}
one_value size
size=$value
one_value sha256
sum=$value
if ! slot_image_form "$size" "$sum"; then
    case $slot_why in
    size) fail "$manifest: no line size=<bytes> (a whole number of bytes, not 0: \"$size\")" ;;
    past) fail "$manifest: size=$size is past any image" ;;
    *) fail "$manifest: no line sha256=<64 hex digits> (\"$sum\")" ;;
    esac
fi

# ---- one update at a time --------------------------------------------------

# Held until this script and everything it started have ended (the
# descriptor is theirs too), released by the kernel however they end: a
# second update refuses at once, before it looks at anything, rather than
# write or mark a slot the first is writing.
exec 9>>"$lock" || fail "$lock: cannot be opened to lock; nothing written"
flock -n 9 || fail "another update is running (it holds $lock); nothing written"

# ---- the slots, and which one the board runs from -------------------------

# What the system runs from: the devices under the root file system, down
# through every layer. Refused where that cannot be told.
slot_root_needs || fail "what the running system stands on cannot be told: $slot_why; nothing written"
running_needs=$slot_root_occupies

# What a slot occupies where it is written, into $slot_occupied.
slot_extent() {
    [ -e "$2" ] || fail "$1=$2: no such device; nothing written"
    slot_occupies "node $2" || fail "$1=$2: $slot_why; nothing written"
}
slot_extent SLOT_A "$slot_a"
extent_a=$slot_occupied
slot_extent SLOT_B "$slot_b"
extent_b=$slot_occupied
if slot_overlap "$extent_a" "$extent_b"; then
    id_a=$(slot_node_dev "$slot_a" || stat -L -c 'file %d:%i' "$slot_a")
    id_b=$(slot_node_dev "$slot_b" || stat -L -c 'file %d:%i' "$slot_b")
    [ "$id_a" != "$id_b" ] || fail "SLOT_A=$slot_a and SLOT_B=$slot_b are one device ($id_a); nothing written"
    fail "SLOT_A=$slot_a and SLOT_B=$slot_b share bytes (one holds the other, or they overlap); nothing written"
fi

# The mark as the boot loader reads it: "a", "b", or no file at all (a
# first boot). Anything else (a damaged mark, "b" with a CR after it) is no
# answer to which slot the board boots: refused. A link is followed to the
# file it names: that file is what the boot loader reads, and what is
# replaced.
mark_file=$slot_file
hops=0
while [ -L "$mark_file" ]; do
    hops=$((hops + 1))
    [ "$hops" -le 40 ] || fail "$slot_file: a loop of links; nothing written"
    to=$(readlink "$mark_file") || fail "$mark_file: the link cannot be read; nothing written"
    case $to in
    /*) mark_file=$to ;;
    *) case $mark_file in */*) mark_file=${mark_file%/*}/$to ;; *) mark_file=$to ;; esac ;;
    esac
done
mark_dir=${mark_file%/*}
[ "$mark_dir" != "$mark_file" ] || mark_dir=.
[ -n "$mark_dir" ] || mark_dir=/
[ -d "$mark_dir" ] || fail "$mark_dir: no such folder for $slot_file (the boot partition not mounted?); nothing written"
boot_mount=$(stat -c '%d:%i' "$mark_dir") || fail "$mark_dir: cannot be looked at; nothing written"
mark=''
if [ -e "$mark_file" ]; then
    mark=$(cat "$mark_file") || fail "$mark_file: cannot be read; nothing written"
    case $mark in
    a | b) ;;
    *) fail "$mark_file: holds \"$(printf '%s' "$mark" | tr -c 'a-z0-9' '?')\", neither a nor b; nothing written" ;;
    esac
fi

# The kernel says where the root is: the slot whose bytes the root file
# system stands on, else the device root= names on its command line. Only
# where the root is on neither slot (an initramfs) does the mark say.
root_word() {  # the device the kernel's last root= names, as "node PATH" or "dev M:m"; "" for none
    cmdline=''
    if [ -r /proc/cmdline ]; then read -r cmdline < /proc/cmdline || true; fi
    word=''
    set -f
    # shellcheck disable=SC2086 # the command line's words, never globbed
    set -- $cmdline
    set +f
    for arg in "$@"; do
        case $arg in
        root=[0-9]*:[0-9]*) word="dev ${arg#root=}" ;;
        root=/dev/*) word="node ${arg#root=}" ;;
        root=PARTUUID=*) word="node /dev/disk/by-partuuid/${arg#root=PARTUUID=}" ;;
        root=UUID=*) word="node /dev/disk/by-uuid/${arg#root=UUID=}" ;;
        root=*) word='' ;;
        esac
    done
    echo "$word"
}
on_a=0 on_b=0
! slot_overlap "$extent_a" "$running_needs" || on_a=1
! slot_overlap "$extent_b" "$running_needs" || on_b=1
[ "$on_a$on_b" != 11 ] || fail "the running system stands on both slots ($slot_a and $slot_b); nothing written"
running='' why=''
if [ "$on_a" = 1 ]; then
    running=a why="the root file system is on $slot_a"
elif [ "$on_b" = 1 ]; then
    running=b why="the root file system is on $slot_b"
else
    word=$(root_word)
    named=''
    if [ -n "$word" ] && slot_occupies "$word" mounted; then named=$slot_occupied; fi
    if [ -n "$named" ] && slot_overlap "$extent_a" "$named"; then
        running=a why="root= on the kernel's command line names $slot_a"
    elif [ -n "$named" ] && slot_overlap "$extent_b" "$named"; then
        running=b why="root= on the kernel's command line names $slot_b"
    else
        running=${mark:-a} why="$slot_file says so (the root is on neither slot)"
    fi
fi
if [ "$running" = b ]; then
    target=$slot_a new=a extent=$extent_a
else
    target=$slot_b new=b extent=$extent_b
fi

# The slot to write is nobody's now: it shares no byte with anything
# mounted (the running system above all), through any layer, nor with a
# swap, and no device-mapper or md device holds it.
slot_free "$target" "$extent" || fail "$slot_why; nothing written"

# The slot holds the whole image.
room=$(blockdev --getsize64 "$target" 2>/dev/null || stat -L -c %s "$target")
[ "$room" -ge "$size" ] || fail "$target: $room bytes, smaller than the image's $size; nothing written"

# The temporary folder: its pipes, and the two small files the update
# writes there (korvane-dd's messages and the checksum), tried at their
# full size before the write, so that a full TMPDIR is refused here. A
# folder of its own (mktemp), not a name another user could have put a
# symlink at: the script runs as root.
work=$(mktemp -d 2>/dev/null) || fail "no temporary folder (TMPDIR=${TMPDIR:-/tmp}); nothing written"
new_mark=''
pids=''
cleanup() {
    # shellcheck disable=SC2086 # a list of process numbers
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
    [ -z "$new_mark" ] || rm -f "$new_mark"
}
trap cleanup EXIT
# A signal stops every stage of the copy before the script ends: no
# korvane-dd writes after the exit status is out. (Stages started in the
# background ignore SIGINT: each is sent SIGTERM.)
stopped() {
    trap '' INT TERM HUP
    echo "update: stopped by a signal; slot $running stays marked" >&2
    exit "$((128 + $1))"
}
trap 'stopped 1' HUP
trap 'stopped 2' INT
trap 'stopped 15' TERM
filler=$(printf '%0512d' 0)
for file in err sum; do
    for _ in 1 2 3 4 5 6 7 8; do printf '%s' "$filler"; done 2>/dev/null > "$work/$file" ||
        fail "$work: the temporary folder cannot be written (full?); nothing written"
done
mkfifo "$work/unpacked" "$work/cut" "$work/read" "$work/told" ||
    fail "$work: no pipes can be made in the temporary folder; nothing written"

# The new mark. Where the boot loader's file holds one, its first byte is
# written over in place at the end: one byte in a block the file already
# has, which a power cut leaves old or new, on any file system. A rename over
# it would not do on vfat, where the old mark's cluster is freed in the FAT
# apart from the directory entry that names it: a cut between the two
# leaves a mark that fsck empties and the next file written overwrites. It
# is opened for writing now (nothing written), so that a read-only boot
# partition is refused before the write. Where there is no mark yet (a
# first boot), it is made now beside the name, at a name whose link or file
# is removed first, never followed, and renamed into place at the end: a
# rename onto no file frees nothing, and a full partition is refused here.
if [ -n "$mark" ]; then
    (: 1<>"$mark_file")
else
    new_mark=$mark_file.new
    rm -f "$new_mark" || true
    (set -C && printf '%s\n' "$new" > "$new_mark")
fi 2>/dev/null || fail "$mark_dir: the new mark cannot be written there (read-only, or full?); nothing written"

echo "update: running from slot $running ($why); writing slot $new ($target)"

# ---- the copy and the proof ------------------------------------------------

# Each stage runs in the background, joined to the next by a pipe in the
# temporary folder, and is waited for by its own number: its status is
# its own (a pipe's would be its last command's), and a signal stops them
# all. Each opens its pipes before any file, so that a file it cannot open
# still ends its neighbours' opens (an open of a pipe waits for the other
# end). Each is in $pids as soon as it runs. finish PID waits for one;
# its status into $status.
finish() {
    status=0
    wait "$1" || status=$?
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
"$unpack" > "$work/unpacked" < "$image" &
unpacking=$! pids=$!
slot_first_bytes "$size" < "$work/unpacked" > "$work/cut" &
cutting=$! pids="$pids $!"
"$korvane_dd" of="$target" bs=65536 offset=0,"$total" < "$work/cut" 2> "$work/err" &
copying=$! pids="$pids $!"
finish "$copying"
copied=$status
finish "$cutting"
bounded=$status
finish "$unpacking"
unpacked=$status
pids=''
cat "$work/err" >&2
# Where korvane-dd could not reach a splash screen (it said so), the rest
# of the update tells none either: no second wait for a reader that is not
# there.
splash=yes
case $(cat "$work/err") in *"Opening Korvane communication:"*) splash=no ;; esac
# korvane-dd first: where it failed, the unpacker upstream only died of the
# pipe it no longer read.
[ "$copied" = 0 ] || fail "$target: korvane-dd failed (status $copied); slot $running stays marked"
[ "$bounded" = 0 ] || fail "$image: the stream could not be read (dd status $bounded); slot $running stays marked"
[ "$unpacked" = 0 ] || fail "$image: $unpack failed (status $unpacked: a damaged image, or one longer than size=$size); slot $running stays marked"

# Status 0 cannot tell what the device itself holds: a device that ignores
# flushes, or a stream that held the wrong bytes, ends with status 0 too.
# The proof is the checksum of the written size, read back from the device:
# blockdev --flushbufs drops the device's cached pages first, so that the
# read comes from the device, not from what was written into the cache.
blockdev --flushbufs "$target" 2>/dev/null || true  # a file, not a device, has none
slot_first_bytes "$size" > "$work/read" < "$target" &
reading=$! pids=$!
if [ "$splash" = yes ]; then
    "$korvane_dd" bs=65536 offset="$size","$total" < "$work/read" > "$work/told" 2>/dev/null &
    telling=$! pids="$pids $!"
    sha256sum < "$work/told" > "$work/sum" &
else
    telling=''
    sha256sum < "$work/read" > "$work/sum" &
fi
summing=$! pids="$pids $!"
finish "$summing"
summed=$status
told=0
[ -z "$telling" ] || { finish "$telling"; told=$status; }
finish "$reading"
read_back=$status
pids=''
[ "$read_back" = 0 ] || fail "$target: cannot be read back (dd status $read_back); slot $running stays marked"
[ "$told" = 0 ] || fail "$target: korvane-dd failed reading back (status $told); slot $running stays marked"
[ "$summed" = 0 ] || fail "$target: sha256sum failed (status $summed); slot $running stays marked"
read -r got _ < "$work/sum" || got=''
[ "$got" = "$sum" ] || fail "$target: holds $got, not the manifest's $sum; slot $running stays marked"

# Only now the mark: everything before it flushed, the mark written over
# (or a first one renamed into place) and flushed again, so that a power
# cut at any moment leaves the old mark or the new one whole, never none and
# never half of one. The boot partition must still be the one looked at
# first (not unmounted meanwhile, the folder under its mount point in its
# place). Once the mark is being written, a signal waits for its flush:
# status 0 then says what the boot partition holds.
sync
[ "$(stat -c '%d:%i' "$mark_dir" 2>/dev/null)" = "$boot_mount" ] ||
    fail "$mark_dir: no longer the folder looked at first (the boot partition unmounted?); slot $running stays marked"
trap '' INT TERM HUP
if [ -n "$new_mark" ]; then
    mv "$new_mark" "$mark_file"
else
    printf '%s' "$new" 1<>"$mark_file"
fi || fail "$mark_file: the new mark cannot be put in place; slot $running stays marked"
new_mark=''
sync
echo "update: slot $new holds the image and is marked to boot"

# The bar at 100 only now, and only once: korvane-dd's messages end at 99.
# korvane-dd sends it (an empty job already at its end), with its own
# bounded wait for a reader, to a FIFO only.
[ "$splash" = no ] || "$korvane_dd" offset=1,1 of=/dev/null < /dev/null 2>/dev/null || true
