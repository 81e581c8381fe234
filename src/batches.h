// SPDX-License-Identifier: MIT
// The batches route: the input moved to the output through the batch pipe,
// never through this process, each batch told as the reads of `bs` that
// would have taken it.
#pragma once

#include "chunk.h"

// Batches until the input ends (true), or until a side refuses them
// (false, with batches off: blocks take over).
bool copy_batches(copy_state& r);
