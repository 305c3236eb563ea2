// The icons the program draws. The list lives in icons.txt beside this header; the build
// turns it into IconNames(), and tools/fonts/build-fonts.sh keeps exactly these ligatures in
// the icon fonts.
#pragma once

#include <span>
#include <string_view>

namespace ombrix::design::fonts {

std::span<const std::string_view> IconNames();

}  // namespace ombrix::design::fonts
