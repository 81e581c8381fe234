// SPDX-License-Identifier: MIT
// The copy driver: one run, from its operands to the last byte on the output.
#pragma once

#include "options.h"

// Runs one copy; returns 0 once every byte is on the output, exits with 255 on any failure.
int run(const copy_options& options);
