// A connected pair of local stream sockets: one end for the caller of Dial, one for the
// engine to relay.
#pragma once

#include <utility>

#include "base/result.h"

namespace ombrix::core {

base::Result<std::pair<int, int>> MakeSocketPair();

}  // namespace ombrix::core
