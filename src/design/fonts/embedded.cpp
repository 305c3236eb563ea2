/*
 * Looks the name up by exact match; the returned view borrows the matched entry's data.
 */
#include "design/fonts/embedded.h"

namespace ombrix::design::fonts {

std::string_view ReadEmbedded(std::string_view name) {
  for (const EmbeddedFile* f : EmbeddedFiles()) {
    if (f->name == name) return f->bytes();
  }
  return {};
}

}  // namespace ombrix::design::fonts
