// SPDX-License-Identifier: MIT
#include "copy.h"
