// SPDX-License-Identifier: MIT
// Prints the C library's own text for each error the tests expect in a
// report, one "<name> <text>" a line. Built with the same C library as
// the tool, so that the tests expect what its perror says (musl's "I/O
// error" is glibc's "Input/output error").
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "error_names.h"

int main() {
#define KORVANE_PRINT(name) printf("%s %s\n", #name, strerror(name));
    KORVANE_ERRORS(KORVANE_PRINT)
    return 0;
}
