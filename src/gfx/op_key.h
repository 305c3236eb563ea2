// Byte keys of what a painting operation draws, shared by the kept images (which reuse an image
// for an equal key) and frame damage (which redraws where keys differ). Internal to gfx.
#pragma once

#include <string>

#include "gfx/ops.h"

namespace ombrix::gfx::detail {

template <class T>
void AppendKey(std::string& key, const T& v) {
  key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void AppendShapeKey(std::string& key, const Shape& shape);
// A Fill or Stroke operation: kind, colour, stroke width and cap, and shape.
void AppendOpKey(std::string& key, const Ops& ops, const Op& op);

}  // namespace ombrix::gfx::detail
