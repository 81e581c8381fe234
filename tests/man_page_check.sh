#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when groff has anything at all to say about the man page.
out=$("$1" -man -ww -z "$2" 2>&1) || { printf '%s\n' "$out"; exit 1; }
[ -z "$out" ] || { printf '%s\n' "$out"; exit 1; }
