# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the running system stands on, and whether a slot may be written
# without touching it: sourced (". slots.sh") by update.sh, and by any
# script of the board's that writes a slot. POSIX sh and busybox's applets
# (cat, stat, readlink); every answer comes from the kernel: /proc/self/mountinfo,
# /proc/swaps and /sys.
#
# A device is named "MAJOR:MINOR" in decimal, as the kernel writes it there.
# What a device or a file occupies is a list of lines, one of:
#
#     range DISK FIRST END   the 512-byte sectors [FIRST, END) of the whole disk DISK
#     file DEVICE:INODE      a file (a loop device's backing file, a file slot)
#
# Two lists share bytes where they name one file, or two ranges of one disk
# overlap. Each function returns 1 with the reason in $slot_why where the
# kernel's answer cannot be had: a slot is then never written.
# shellcheck disable=SC2034 # the results are read by the script that sources this

slot_nl='
'

# "MAJOR:MINOR" of a device number as stat's %d prints it (the kernel's
# encoding: 12 bits of major, 20 of minor, split across the word).
slot_dev_name() {
    echo "$(($1 >> 8 & 0xfff | ($1 >> 32 & ~0xfff))):$(($1 & 0xff | ($1 >> 12 & ~0xff)))"
}

# The device a block device node is ("MAJOR:MINOR"), through links.
slot_node_dev() {
    slot_hex=$(stat -L -c '%t %T' "$1" 2>/dev/null) && [ -n "$slot_hex" ] || return 1
    echo "$((0x${slot_hex% *})):$((0x${slot_hex#* }))"
}

# The range the block device $1 covers on its whole disk, into $slot_range.
slot_block_range() {
    slot_sys=/sys/dev/block/$1
    if ! [ -r "$slot_sys/size" ]; then
        slot_why="device $1: the kernel lists no such block device"
        return 1
    fi
    read -r slot_size < "$slot_sys/size"
    slot_disk=$1 slot_first=0
    if [ -e "$slot_sys/partition" ]; then
        if ! { read -r slot_first < "$slot_sys/start" && read -r slot_disk < "$slot_sys/../dev"; }; then
            slot_why="device $1: its place on its disk cannot be read"
            return 1
        fi
    fi
    slot_range="range $slot_disk $slot_first $((slot_first + slot_size))"
}

# A path as mountinfo writes it (a space as \040, ...), as it is.
slot_unescape() {
    case $1 in
    *\\*) printf '%b' "$(printf '%s' "$1" | sed 's/\\\([0-7][0-7][0-7]\)/\\0\1/g')" ;;
    *) printf '%s' "$1" ;;
    esac
}

# What a file system of no device of its own (device $1, "0:N": btrfs,
# overlay, tmpfs, ...) is made of, as work items into $slot_parts, from
# its line in mountinfo. Memory and network file systems are made of no
# disk here; one that cannot be told is refused.
slot_fs_parts() {
    slot_parts='' slot_found=''
    while read -r _ _ slot_d _ _ slot_rest; do
        [ "$slot_d" = "$1" ] || continue
        slot_found=1
        slot_rest=${slot_rest#*"- "}
        slot_type=${slot_rest%% *} slot_rest=${slot_rest#* }
        slot_source=${slot_rest%% *} slot_super=${slot_rest#* }
        break
    done < /proc/self/mountinfo
    if [ -z "$slot_found" ]; then
        slot_why="device $1: mounted nowhere this process can see, so what it is made of cannot be told"
        return 1
    fi
    case $slot_type in
    tmpfs | ramfs | rootfs | devtmpfs | proc | sysfs | devpts | mqueue | cgroup | cgroup2 | debugfs | tracefs | \
        securityfs | pstore | bpf | configfs | efivarfs | hugetlbfs | autofs | binfmt_misc | fusectl | nsfs | \
        selinuxfs | smackfs | functionfs | rpc_pipefs | nfsd | nfs | nfs4 | cifs | smb3 | 9p | virtiofs)
        ;;
    btrfs)
        # Every device of every btrfs the kernel has mounted: more than this
        # one's where there are several, never fewer.
        for slot_member in /sys/fs/btrfs/*/devices/*; do
            [ -r "$slot_member/dev" ] || continue
            read -r slot_d < "$slot_member/dev"
            slot_parts=$slot_parts$slot_nl"dev $slot_d"
        done
        if [ -z "$slot_parts" ]; then
            slot_why="device $1: btrfs from $slot_source, whose devices /sys/fs/btrfs does not list"
            return 1
        fi
        ;;
    overlay)
        # Its layers are folders on other file systems: each folder's.
        slot_super=,$slot_super,
        while [ "$slot_super" != , ]; do
            slot_super=${slot_super#,}
            slot_option=${slot_super%%,*} slot_super=,${slot_super#*,}
            case $slot_option in
            lowerdir=* | lowerdir+=* | datadir+=* | upperdir=* | workdir=*) ;;
            *) continue ;;
            esac
            slot_option=${slot_option#*=}:
            while [ "$slot_option" != : ] && [ -n "$slot_option" ]; do
                slot_layer=${slot_option%%:*} slot_option=${slot_option#*:}
                [ -z "$slot_layer" ] || slot_parts=$slot_parts$slot_nl"under $(slot_unescape "$slot_layer")"
            done
        done
        if [ -z "$slot_parts" ]; then
            slot_why="device $1: an overlay whose layers mountinfo does not show"
            return 1
        fi
        ;;
    *)
        slot_why="device $1: $slot_type from $slot_source, whose devices cannot be told"
        return 1
        ;;
    esac
}

# What the items in $1 occupy, into $slot_occupied. An item is "dev
# MAJOR:MINOR", "node PATH" (a block device or a file, where writes land)
# or "under PATH" (the file system that holds PATH). Each device is followed
# down: a device-mapper or md device to the devices it is made of (its
# slaves), a loop device to its backing file. With $2 "mounted", what a
# mounted system needs: a loop device's backing file and the file system it
# is on; else only where writes land, the file.
slot_occupies() {
    slot_todo=$1 slot_seen='' slot_occupied='' slot_count=0
    while [ -n "$slot_todo" ]; do
        slot_item=${slot_todo%%"$slot_nl"*}
        case $slot_todo in
        *"$slot_nl"*) slot_todo=${slot_todo#*"$slot_nl"} ;;
        *) slot_todo= ;;
        esac
        [ -n "$slot_item" ] || continue
        slot_count=$((slot_count + 1))
        if [ "$slot_count" -gt 1000 ]; then
            slot_why="$1: more layers than any system has"
            return 1
        fi
        case $slot_item in
        "dev "*)
            slot_d=${slot_item#dev }
            case $slot_seen$slot_nl in *"$slot_nl$slot_d$slot_nl"*) continue ;; esac
            slot_seen=$slot_seen$slot_nl$slot_d
            case $slot_d in
            0:*)
                slot_fs_parts "$slot_d" || return 1
                slot_todo=$slot_todo$slot_parts
                ;;
            *)
                slot_block_range "$slot_d" || return 1
                slot_occupied=$slot_occupied$slot_nl$slot_range
                for slot_under in "/sys/dev/block/$slot_d/slaves/"*; do
                    [ -r "$slot_under/dev" ] || continue
                    read -r slot_u < "$slot_under/dev"
                    slot_todo=$slot_todo$slot_nl"dev $slot_u"
                done
                if [ -r "/sys/dev/block/$slot_d/loop/backing_file" ]; then
                    read -r slot_u < "/sys/dev/block/$slot_d/loop/backing_file"
                    slot_todo=$slot_todo$slot_nl"backing $slot_u"
                fi
                ;;
            esac
            ;;
        "node "* | "backing "*)
            slot_p=${slot_item#* }
            if [ -b "$slot_p" ]; then
                slot_d=$(slot_node_dev "$slot_p") || {
                    slot_why="$slot_p: its device number cannot be read"
                    return 1
                }
                slot_todo=$slot_todo$slot_nl"dev $slot_d"
            elif slot_id=$(stat -L -c '%d %i' "$slot_p" 2>/dev/null) && [ -n "$slot_id" ]; then
                slot_occupied=$slot_occupied$slot_nl"file $(slot_dev_name "${slot_id% *}"):${slot_id#* }"
                case $slot_item:${2:-} in
                backing*:mounted) slot_todo=$slot_todo$slot_nl"dev $(slot_dev_name "${slot_id% *}")" ;;
                esac
            else
                slot_why="$slot_p: a loop device's backing file that cannot be found (deleted, or in another mount namespace)"
                return 1
            fi
            ;;
        "under "*)
            slot_p=${slot_item#under }
            slot_id=$(stat -c %d "$slot_p" 2>/dev/null) || slot_id=''
            if [ -z "$slot_id" ]; then
                slot_why="$slot_p: a layer of an overlay that cannot be found"
                return 1
            fi
            slot_todo=$slot_todo$slot_nl"dev $(slot_dev_name "$slot_id")"
            ;;
        esac
    done
}

# True where the lists $1 and $2 share a byte.
slot_overlap() {
    while read -r slot_kind slot_x slot_first slot_end; do
        [ -n "$slot_kind" ] || continue
        case $slot_kind in
        file)
            case $2$slot_nl in *"${slot_nl}file $slot_x$slot_nl"*) return 0 ;; esac
            ;;
        range)
            while read -r slot_k2 slot_y slot_f2 slot_e2; do
                if [ "$slot_k2" = range ] && [ "$slot_y" = "$slot_x" ] &&
                    [ "$slot_first" -lt "$slot_e2" ] && [ "$slot_f2" -lt "$slot_end" ]; then
                    return 0
                fi
            done <<EOF
$2
EOF
            ;;
        esac
    done <<EOF
$1
EOF
    return 1
}

# The mounts mountinfo lists as "DEVICE MOUNT-POINT" lines, the root's
# (the last mount at /) first, into $slot_mounts; 1 where it cannot be read.
slot_read_mounts() {
    slot_mounts='' slot_root=''
    if ! [ -r /proc/self/mountinfo ]; then
        slot_why="no /proc/self/mountinfo: what is mounted cannot be told"
        return 1
    fi
    while read -r _ _ slot_d _ slot_point _; do
        slot_mounts=$slot_mounts$slot_nl"$slot_d $slot_point"
        [ "$slot_point" != / ] || slot_root=$slot_d
    done < /proc/self/mountinfo
    if [ -z "$slot_root" ]; then
        slot_why="/proc/self/mountinfo shows no root"
        return 1
    fi
}

# What the root file system occupies, into $slot_root_occupies.
slot_root_needs() {
    slot_read_mounts || return 1
    slot_occupies "dev $slot_root" mounted || return 1
    slot_root_occupies=$slot_occupied
}

# Refuses (1, with the reason) the slot at $1 where writing it could touch
# anything mounted, through any layer, or any swap in use, or where a
# device-mapper or md device holds it (or a partition of it, or its disk).
# $2 is what the slot occupies.
slot_free() {
    slot_read_mounts || return 1
    while read -r slot_d slot_point; do
        [ -n "$slot_d" ] || continue
        slot_occupies "dev $slot_d" mounted || return 1
        if slot_overlap "$2" "$slot_occupied"; then
            slot_why="$1 shares bytes with what is mounted at $(slot_unescape "$slot_point")"
            [ "$slot_point" != / ] || slot_why="$1 shares bytes with the running system (the root file system)"
            return 1
        fi
    done <<EOF
$slot_mounts
EOF
    if [ -r /proc/swaps ]; then
        while read -r slot_p _; do
            case $slot_p in /*) ;; *) continue ;; esac
            slot_occupies "node $(slot_unescape "$slot_p")" mounted || return 1
            if slot_overlap "$2" "$slot_occupied"; then
                slot_why="$1 shares bytes with the swap on $slot_p"
                return 1
            fi
        done < /proc/swaps
    fi
    # Held: a device of the slot's own disk whose bytes are the slot's
    # (the slot itself, the disk, a partition of it) has holders.
    while read -r slot_hk slot_hx slot_hf slot_he; do
        [ "$slot_hk" = range ] || continue
        for slot_hsys in "/sys/dev/block/$slot_hx" "/sys/dev/block/$slot_hx/"*/; do
            [ -r "$slot_hsys/dev" ] || continue
            read -r slot_d < "$slot_hsys/dev"
            slot_block_range "$slot_d" || return 1
            slot_overlap "$slot_range" "range $slot_hx $slot_hf $slot_he" || continue
            for slot_holder in "$slot_hsys/holders/"*; do
                [ -e "$slot_holder" ] || continue
                slot_why="$1 is held by ${slot_holder##*/} (device-mapper, md or the like: a layer over it is in use)"
                return 1
            done
        done
    done <<EOF
$2
EOF
}

# ---- what the scripts that write a slot share --------------------------------

# The image's size and SHA-256, as a manifest or RAUC gives them, checked for
# form: a size in bytes with no leading zero (the shell would read it as
# octal) and fewer than 19 digits (the sums made of it stay within 64 bits),
# and 64 hex digits for the checksum (any other could never match). 1 where
# one is wrong, $slot_why saying which: "size", "past" (too long) or "sum".
slot_image_form() {
    case $1 in '' | *[!0-9]* | 0*) slot_why=size && return 1 ;; esac
    [ "${#1}" -le 18 ] || { slot_why=past && return 1; }
    case $2 in *[!0-9a-f]* | '') slot_why=sum && return 1 ;; esac
    [ "${#2}" -eq 64 ] || { slot_why=sum && return 1; }
}

# The first $1 bytes of standard input: blocks of 64 KiB, then one of the
# rest, each waited for whole (a pipe gives what it holds). dd counts
# blocks, so a 32-bit board's busybox reads past 4 GiB here, where its
# head -c takes no count that large.
slot_first_bytes() {
    dd bs=65536 count="$(($1 / 65536))" iflag=fullblock status=none || return
    [ "$(($1 % 65536))" -eq 0 ] || dd bs="$(($1 % 65536))" count=1 iflag=fullblock status=none
}
