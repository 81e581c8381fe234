#!/bin/sh
# SPDX-License-Identifier: MIT
# RAUC system handler, in system.conf:
#
#     [handlers]
#     post-install=/usr/libexec/korvane-dd/rauc/post-install.sh
#
# RAUC runs it once an install has succeeded and the new slot is marked to
# boot: the splash bar's 100 comes from here, once, and only then (hook.sh
# ends at 99). korvane-dd sends it, an empty job already at its end: to a
# FIFO only, with its own bounded wait for a reader, so that no splash
# screen, or one that never reads, costs at most that wait. Always exits 0:
# the install is done, and a splash screen cannot undo it.
korvane_dd=${KORVANE_DD:-korvane-dd}
"$korvane_dd" offset=1,1 of=/dev/null < /dev/null || true
exit 0
