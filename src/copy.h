// SPDX-License-Identifier: MIT
// The copy driver: buffer, splash channel, input, output, then block by block to the end.
#pragma once

#include "options.h"

// Runs one copy; returns 0 once every byte is on the output, exits with 255 on any failure.
int run(const copy_options& options);
