// The program's fonts: the faces of the files held in the program, under the typeface names
// the design system selects them by.
#pragma once

#include <string_view>
#include <vector>

#include "gfx/text.h"

namespace ombrix::design::fonts {

inline constexpr std::string_view kTypefaceDisplay = "Ombrix Display";
inline constexpr std::string_view kTypefaceSans = "Ombrix Sans";
inline constexpr std::string_view kTypefaceMono = "Ombrix Mono";
inline constexpr std::string_view kTypefaceSymbols = "Ombrix Symbols";
inline constexpr std::string_view kTypefaceSymbolsFilled = "Ombrix Symbols Filled";

// Every face, built once per process (later calls return the same list; any thread). A file
// that is missing or not a font stops the program: it is a fault of the build.
const std::vector<gfx::FontFace>& Collection();

}  // namespace ombrix::design::fonts
