// SPDX-License-Identifier: MIT
// The copy driver: buffer, splash channel, input, output, then block by block to the end.
#pragma once

#include <cstdint>

#include "options.h"

// Runs one copy; returns 0 once every byte is on the output, exits with 255 on any failure.
int run(const copy_options& options);

// How many blocks one read asks for: several where the input's reads fill
// every block until its end (`batchable`), one otherwise.
std::int64_t blocks_per_read(std::int32_t bs, bool batchable);
