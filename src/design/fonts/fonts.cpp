#include "design/fonts/fonts.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "design/fonts/embedded.h"

namespace ombrix::design::fonts {
namespace {

struct Row {
  std::string_view file;
  std::string_view typeface;
  int weight;
};

constexpr std::array<Row, 13> kRows{{
    {"onest-400.ttf", TypefaceDisplay, 400},
    {"onest-500.ttf", TypefaceDisplay, 500},
    {"onest-600.ttf", TypefaceDisplay, 600},
    {"onest-700.ttf", TypefaceDisplay, 700},
    {"plex-sans-400.ttf", TypefaceSans, 400},
    {"plex-sans-500.ttf", TypefaceSans, 500},
    {"plex-sans-600.ttf", TypefaceSans, 600},
    {"plex-sans-700.ttf", TypefaceSans, 700},
    {"plex-mono-regular.ttf", TypefaceMono, 400},
    {"plex-mono-medium.ttf", TypefaceMono, 500},
    {"plex-mono-semibold.ttf", TypefaceMono, 600},
    {"symbols-outlined.ttf", TypefaceSymbols, 400},
    {"symbols-filled.ttf", TypefaceSymbolsFilled, 400},
}};

[[noreturn]] void Fatal(std::string_view file, std::string_view err) {
  std::fputs(fmt::format("fonts: {}: {}\n", file, err).c_str(), stderr);
  std::abort();
}

std::vector<gfx::FontFace> Build() {
  std::vector<gfx::FontFace> faces;
  faces.reserve(kRows.size());
  for (const Row& row : kRows) {
    std::string_view bytes = ReadEmbedded(fmt::format("files/{}", row.file));
    if (bytes.empty()) Fatal(row.file, "not held in the program");
    gfx::Font font{std::string(row.typeface), row.weight, gfx::FontStyle::Regular};
    base::Result<gfx::FontFace> face = gfx::ParseFont(font, bytes);
    if (!face.ok()) Fatal(row.file, face.error().text());
    faces.push_back(std::move(*face));
  }
  return faces;
}

}  // namespace

const std::vector<gfx::FontFace>& Collection() {
  static const std::vector<gfx::FontFace> faces = Build();
  return faces;
}

}  // namespace ombrix::design::fonts
