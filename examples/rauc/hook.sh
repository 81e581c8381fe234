#!/bin/sh
# SPDX-License-Identifier: MIT
# RAUC bundle hook: installs an image into its slot with korvane-dd, so that
# the boot splash screen shows the copy, then proves what the slot holds.
#
# In the bundle's manifest:
#
#     [hooks]
#     filename=hook.sh
#
#     [image.rootfs]
#     filename=rootfs.img
#     hooks=install
#
# with hook.sh and slots.sh (beside update.sh) in the bundle's folder. RAUC
# runs it as "hook.sh slot-install" in place of its own copy; every other
# hook point is left alone. From RAUC (1.6 or later), in the environment:
#
#     RAUC_SLOT_DEVICE         the slot to write
#     RAUC_SLOT_TYPE           raw, ext4 or vfat (any other is refused)
#     RAUC_IMAGE_NAME          the image: a path, or (older RAUC) a name
#                              inside RAUC_BUNDLE_MOUNT_POINT
#     RAUC_IMAGE_SIZE          its size in bytes
#     RAUC_IMAGE_DIGEST        its SHA-256, in hex
#     KORVANE_DD               the tool (korvane-dd, on the service's PATH)
#
# The splash bar: the write 0..49, the read-back 49..99. 100 is the system
# handler's (post-install.sh), once RAUC has marked the slot to boot.
# Exits 0 once the slot holds the image, read back from the device past its
# page cache. Any other status says why on standard error: RAUC then fails
# the install and the slot it boots stays primary. Refused before a byte is
# written: a slot that shares bytes with what the running system stands on,
# with anything mounted or swapped on, or that a device-mapper or md device
# holds (slots.sh); RAUC's choice of slot is checked, not taken on trust.
# POSIX sh and busybox's applets.
set -eu

fail() {
    echo "korvane-dd hook: $*" >&2
    exit 1
}

[ "${1:-}" = slot-install ] || exit 0
korvane_dd=${KORVANE_DD:-korvane-dd}
target=${RAUC_SLOT_DEVICE:-}
image=${RAUC_IMAGE_NAME:-}
size=${RAUC_IMAGE_SIZE:-}
sum=${RAUC_IMAGE_DIGEST:-}
here=${0%/*}
[ "$here" != "$0" ] || here=.
# Beside the hook in a bundle; one folder up where it is installed.
rules=$here/slots.sh
[ -r "$rules" ] || rules=$here/../slots.sh
# (A "." of a file that is not there ends the shell before any "||".)
[ -r "$rules" ] || fail "slots.sh: not found beside hook.sh (put it in the bundle); nothing written"
# shellcheck source=examples/slots.sh
. "$rules"
[ -n "$target" ] || fail "RAUC_SLOT_DEVICE is not set (run by RAUC, as a bundle hook?); nothing written"
if ! slot_image_form "$size" "$sum"; then
    case $slot_why in
    size) fail "RAUC_IMAGE_SIZE=\"$size\": not a size in bytes (RAUC 1.6 or later gives it); nothing written" ;;
    past) fail "RAUC_IMAGE_SIZE=$size is past any image; nothing written" ;;
    *) fail "RAUC_IMAGE_DIGEST=\"$sum\": not a SHA-256 in hex; nothing written" ;;
    esac
fi
case $image in
'') fail "RAUC_IMAGE_NAME is not set; nothing written" ;;
/*) ;;
*)
    [ -n "${RAUC_BUNDLE_MOUNT_POINT:-}" ] || fail "RAUC_IMAGE_NAME=$image is a name, and RAUC_BUNDLE_MOUNT_POINT is not set; nothing written"
    image=$RAUC_BUNDLE_MOUNT_POINT/$image
    ;;
esac
# korvane-dd writes an image's bytes as they are: only onto a slot that
# RAUC itself would write so (raw, ext4, vfat), and never an archive that
# RAUC would unpack into one.
case ${RAUC_SLOT_TYPE:-} in
raw | ext4 | vfat) ;;
*) fail "slot type \"${RAUC_SLOT_TYPE:-}\": not one written as an image's bytes (raw, ext4, vfat); nothing written" ;;
esac
case ${image##*/} in
*.tar | *.tar.* | *.tgz | *.caibx | *.caidx)
    fail "${image##*/}: an archive, not an image to write as it is; nothing written" ;;
esac
# A name that begins with "-" is a name, not an option, to every tool.
case $target in -*) target=./$target ;; esac

for tool in "$korvane_dd" cat dd sha256sum stat blockdev mktemp rm; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool: not found on the PATH; nothing written"
done
{ [ -f "$image" ] && [ -r "$image" ]; } || fail "$image: no such file, or it cannot be read; nothing written"
have=$(stat -L -c %s "$image") || fail "$image: cannot be looked at; nothing written"
[ "$have" = "$size" ] || fail "$image: $have bytes, not RAUC_IMAGE_SIZE=$size; nothing written"

# ---- the slot RAUC chose: nobody's now ---------------------------------------

[ -e "$target" ] || fail "$target: no such device; nothing written"
slot_occupies "node $target" || fail "$target: $slot_why; nothing written"
slot_free "$target" "$slot_occupied" || fail "$slot_why; nothing written"
room=$(blockdev --getsize64 "$target" 2>/dev/null || stat -L -c %s "$target")
[ "$room" -ge "$size" ] || fail "$target: $room bytes, smaller than the image's $size; nothing written"

work=$(mktemp -d 2>/dev/null) || fail "no temporary folder (TMPDIR=${TMPDIR:-/tmp}); nothing written"
trap 'rm -rf "$work"' EXIT

# ---- the copy and the proof --------------------------------------------------

# One total for both halves, as update.sh counts it: the write from 0, the
# read-back from the image's size, and a fiftieth more for RAUC's mark, so
# that korvane-dd's own messages end at 99.
total=$((2 * size + size / 50 + 1))

# Status 0 means every byte of the image is on the device, flushed.
status=0
"$korvane_dd" if="$image" of="$target" bs=1048576 offset=0,"$total" 2> "$work/err" || status=$?
cat "$work/err" >&2
[ "$status" = 0 ] || fail "$target: korvane-dd failed (status $status)"
# Where korvane-dd reached no splash screen (it said so), the read-back
# tells none either: no second wait for a reader that is not there.
splash=yes
case $(cat "$work/err") in *"Opening Korvane communication:"*) splash=no ;; esac

# Status 0 cannot tell what the device holds: one that ignores flushes ends
# with 0 too. The proof is the image's size read back from the device: its
# cached pages dropped first, so that the read comes from the device.
blockdev --flushbufs "$target" 2>/dev/null || true  # a file, not a device, has none
# Each stage of the read-back leaves its status in a file of its own.
read_slot() {
    s=0
    slot_first_bytes "$size" < "$target" || s=$?
    echo "$s" > "$work/read"
}
echo 0 > "$work/told"
summed=0
if [ "$splash" = yes ]; then
    read_slot | { s=0; "$korvane_dd" bs=65536 offset="$size","$total" || s=$?; echo "$s" > "$work/told"; } |
        sha256sum > "$work/sum" || summed=$?
else
    read_slot | sha256sum > "$work/sum" || summed=$?
fi
read -r read_back < "$work/read" || read_back=unknown
read -r told < "$work/told" || told=unknown
# The last stage first: where one failed, those before it only died of
# the pipe it no longer read.
[ "$summed" = 0 ] || fail "$target: sha256sum failed (status $summed)"
[ "$told" = 0 ] || fail "$target: korvane-dd failed reading back (status $told)"
[ "$read_back" = 0 ] || fail "$target: cannot be read back (dd status $read_back)"
read -r got _ < "$work/sum" || got=''
[ "$got" = "$sum" ] || fail "$target: holds $got, not the image's $sum"
