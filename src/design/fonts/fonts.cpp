/*
 * Parses the embedded font files named in a fixed table into font faces and keeps the list for the
 * life of the process. The first call to Collection runs Build, which reads, checks and parses one
 * row at a time in table order. A row that fails ends the process, so callers never see a partial
 * list.
 */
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
    {"onest-400.ttf", kTypefaceDisplay, 400},
    {"onest-500.ttf", kTypefaceDisplay, 500},
    {"onest-600.ttf", kTypefaceDisplay, 600},
    {"onest-700.ttf", kTypefaceDisplay, 700},
    {"plex-sans-400.ttf", kTypefaceSans, 400},
    {"plex-sans-500.ttf", kTypefaceSans, 500},
    {"plex-sans-600.ttf", kTypefaceSans, 600},
    {"plex-sans-700.ttf", kTypefaceSans, 700},
    {"plex-mono-regular.ttf", kTypefaceMono, 400},
    {"plex-mono-medium.ttf", kTypefaceMono, 500},
    {"plex-mono-semibold.ttf", kTypefaceMono, 600},
    {"symbols-outlined.ttf", kTypefaceSymbols, 400},
    {"symbols-filled.ttf", kTypefaceSymbolsFilled, 400},
}};

[[noreturn]] void Fatal(std::string_view file, std::string_view err) {
  std::fputs(fmt::format("fonts: {}: {}\n", file, err).c_str(), stderr);
  std::abort();
}

std::vector<gfx::FontFace> Build() {
  std::vector<gfx::FontFace> faces;
  faces.reserve(kRows.size());
  for (const Row& row : kRows) {
    // Table names carry no directory: "onest-400.ttf" is looked up as "files/onest-400.ttf".
    std::string_view bytes = ReadEmbedded(fmt::format("files/{}", row.file));
    // An unknown name and a zero-length file both give an empty view, and neither reaches the
    // parser.
    if (bytes.empty()) Fatal(row.file, "not held in the program");
    gfx::Font font{std::string(row.typeface), row.weight, gfx::FontStyle::kRegular};
    base::Result<gfx::FontFace> face = gfx::ParseFont(font, bytes);
    if (!face.ok()) Fatal(row.file, face.error().text());
    faces.push_back(std::move(*face));
  }
  return faces;
}

}  // namespace

const std::vector<gfx::FontFace>& Collection() {
  // The function-local static makes concurrent first callers wait for a single Build.
  static const std::vector<gfx::FontFace> faces = Build();
  return faces;
}

}  // namespace ombrix::design::fonts
