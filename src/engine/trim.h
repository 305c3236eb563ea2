#pragma once

#include "base/error.h"

namespace ombrix::engine {

// Keeps only the innermost message of the core's " > "-joined chain of causes.
base::Error Trim(const base::Error& err);

}  // namespace ombrix::engine
