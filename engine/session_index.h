// How a connection request chooses its session index.
#pragma once

#include <cstdint>

#include "netlet.h"

namespace brevand {

// The request's id when it is a free index; otherwise the next free index above it, the
// search wrapping from 32767 to 1 (ids outside 1..32767 start at 1). 0 when every index is used.
int16_t chooseSessionIndex(int32_t requestId, const NetletArray& controls);

}  // namespace brevand
