#include "core/chain.h"

#include <fmt/format.h>

namespace ombrix::core {

base::Error Chain(std::string_view ctx, const base::Error& cause) {
  if (cause.ok()) return cause;
  return base::Error::WithCause(fmt::format("{} > {}", ctx, cause.text()), cause);
}

}  // namespace ombrix::core
