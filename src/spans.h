// SPDX-License-Identifier: MIT
// The spans route: into a pipe, through the buffer, many blocks a read and
// a write, merged by the pipe as writes of each block would be.
#pragma once

#include "chunk.h"

// Spans until the input ends (true), or until a look at the input pipe
// finds reads of `bs` must take over (false, the look closed).
bool copy_spans(copy_state& r);
