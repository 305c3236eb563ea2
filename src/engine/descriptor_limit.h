// The process's limit on open descriptors. Every proxied connection holds several (the client,
// the destination, the kernel-copy pipes), so the usual soft limit of 1024 is far too low.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace ombrix::engine {

// Raises the soft limit on open descriptors as far as the hard limit allows and returns the
// limit now in force.
base::Result<uint64_t> RaiseDescriptorLimit();

}  // namespace ombrix::engine
