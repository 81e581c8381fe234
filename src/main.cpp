// SPDX-License-Identifier: MIT
#include <csignal>

#include "copy.h"
#include "options.h"

// Operands cannot ask for it; `strings korvane-dd | grep korvane-dd` finds it.
// Kept by the compiler (used) and by the link that drops what nothing
// reaches (retain).
[[gnu::used, gnu::retain]] static constexpr char version[] = "korvane-dd " KORVANE_VERSION;

int main(int argc, char** argv) {
    // Every failure ends with its report and status 255, never by a signal:
    // a reader that has gone (even of the usage text) makes a failed write,
    // and so does a write past the file-size limit.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const copy_options options = parse(argc, argv);
    return run(options);
}
