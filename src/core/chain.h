// Failure chains: each step names itself in front of its cause, joined by " > ", so the
// innermost (most specific) message is last.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ombrix::core {

// "ctx > cause"; a success stays a success.
base::Error Chain(std::string_view ctx, const base::Error& cause);

}  // namespace ombrix::core
