// The "xtls-rprx-vision" flow as a stream layer over a VLESS stream: it pads the first
// packets each way and, once the user's inner TLS 1.3 carries application data, takes the
// outer TLS out of the path in each direction on its own (see raw_switch.h).
#pragma once

#include <string>

#include "core/raw_switch.h"
#include "core/stream.h"

namespace ombrix::core {

// `lower` is the VLESS stream, its response head already taken off; `raw` is the outer TLS
// under it (nullptr: never switch), `uuid` the user's 16 bytes, `what` the name failures
// begin with ("vless 127.0.0.1:443").
StreamPtr MakeVisionStream(StreamPtr lower, RawSwitch* raw, std::string uuid, std::string what);

}  // namespace ombrix::core
