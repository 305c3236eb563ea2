// Colours: 8-bit sRGB with straight (non-premultiplied) alpha. Every colour that crosses the
// toolkit's API is of this kind; premultiplication happens only inside the rasteriser.
#pragma once

#include <cstdint>

namespace ombrix::gfx {

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// 0xRRGGBBAA.
constexpr Color Rgba(uint32_t rgba) {
  return {uint8_t(rgba >> 24), uint8_t(rgba >> 16), uint8_t(rgba >> 8), uint8_t(rgba)};
}
// 0xRRGGBB, opaque.
constexpr Color Rgb(uint32_t rgb) { return Rgba(rgb << 8 | 0xff); }

}  // namespace ombrix::gfx
