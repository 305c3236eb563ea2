// The tray's icon images: the application icon held in the program as PNG files at five
// sizes, the grey filter for the disconnected state, and the ICO container both icons are
// handed over in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::tray {

struct IconImage {
  int size = 0;     // pixels, square
  std::string png;  // a PNG file
};

inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64};

// The program's icon images (icon-16.png … icon-64.png), in the order of kIconSizes. They are
// drawn at start; a failure is a fault of the build and ends the program.
std::vector<IconImage> ProgramIcons();

// An ICO file holding the PNG images unchanged, in the given order.
std::string BuildIco(const std::vector<IconImage>& images);
// The images of an ICO file made of PNG images.
base::Result<std::vector<IconImage>> ParseIco(std::string_view ico);

// The PNG passed through the grey filter: luminance L = (299 R + 587 G + 114 B) / 1000,
// grey 96 + L·5/8, alpha A·7/8 (integer arithmetic on straight alpha).
base::Result<std::string> Greyed(std::string_view png);

// Straight-alpha RGBA pixels of a PNG, row by row.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
base::Result<Pixels> DecodePng(std::string_view png);
base::Result<std::string> EncodePng(const Pixels& p);

struct Icons {
  std::string normal;  // ICO
  std::string greyed;  // ICO
};
// Builds both icons from the program's images; a failure is a fault of the build and ends the
// program.
Icons BuildIcons();

}  // namespace ombrix::tray
