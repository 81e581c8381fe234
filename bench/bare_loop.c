// SPDX-License-Identifier: MIT
/* The floor korvane-dd is measured against: read a block, write it all, repeat. */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    size_t bs = argc > 1 ? (size_t)atol(argv[1]) : 4096;
    char *buffer = malloc(bs);
    ssize_t got;
    if (buffer == NULL) return 1;
    while ((got = read(0, buffer, bs)) > 0) {
        for (ssize_t done = 0; done < got;) {
            ssize_t n = write(1, buffer + done, (size_t)(got - done));
            if (n <= 0) return 1;
            done += n;
        }
    }
    return got < 0;
}
