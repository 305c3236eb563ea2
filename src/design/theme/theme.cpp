/*
 * Turns the appearance choice into colours and into a line of text on disk. Seed and State find
 * their numbers by name in one table. Save writes what String gives and Load passes the file's
 * text to Parse, so String and Parse must agree on the format.
 */
#include "design/theme/theme.h"

#include "base/file.h"
#include "base/strings.h"
#include "design/theme/platform.h"
#include "design/tokens/color.h"

namespace ombrix::design::theme {
namespace {

struct SeedSpec {
  std::string_view name;
  double hue;
  double chroma;
  double swatch_chroma;
};

// Keep velor first: Lookup falls back to row 0, and State's default seed has the same name.
constexpr std::array<SeedSpec, 6> kSeeds{{
    {"velor", 212, 0.125, 0.14},
    {"citrus", 82, 0.14, 0.14},
    {"ember", 38, 0.145, 0.14},
    {"orchid", 322, 0.12, 0.14},
    {"pond", 168, 0.115, 0.14},
    {"graphite", 250, 0.03, 0.03},
}};

const SeedSpec* Find(std::string_view name) {
  for (const SeedSpec& s : kSeeds) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const SeedSpec& Lookup(std::string_view name) {
  const SeedSpec* s = Find(name);
  return s != nullptr ? *s : kSeeds[0];
}

}  // namespace

double Seed::Hue() const { return Lookup(name_).hue; }
double Seed::Chroma() const { return Lookup(name_).chroma; }
bool Seed::valid() const { return Find(name_) != nullptr; }

tokens::Color Seed::Swatch() const {
  const SeedSpec& s = Lookup(name_);
  // Lightness is fixed and five seeds share chroma 0.14, so their swatches differ only in hue;
  // graphite stays near grey at 0.03.
  return tokens::OKLCH(0.58, s.swatch_chroma, s.hue);
}

std::string State::String() const { return mode + "." + seed.name(); }

tokens::Colors State::Colors(bool system_dark, bool high_contrast) const {
  // High contrast replaces the seed's own chroma, even graphite's 0.03; the neutral and status
  // palettes do not depend on it.
  double chroma = high_contrast ? 0.16 : seed.Chroma();
  tokens::Palettes palettes = tokens::NewPalettes(seed.Hue(), chroma);
  bool dark = mode == kModeDark || (mode != kModeLight && system_dark);
  return dark ? tokens::DarkColors(palettes) : tokens::LightColors(palettes);
}

State Parse(std::string_view text) {
  text = base::TrimSpace(text);
  // Without a dot the whole text is the mode and the seed is empty: "dark" gives dark with velor,
  // "dark.pond" gives dark with pond.
  size_t dot = text.find('.');
  std::string_view mode = text.substr(0, dot);
  std::string_view seed = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);

  State s;
  if (mode == kModeLight || mode == kModeDark || mode == kModeDynamic) s.mode = std::string(mode);
  if (Find(seed) != nullptr) s.seed = std::string(seed);
  return s;
}

base::Result<std::filesystem::path> Path() {
  base::Result<std::filesystem::path> dir = UserConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir / "ombrix" / "theme";
}

State Load() {
  base::Result<std::filesystem::path> path = Path();
  if (!path.ok()) return {};
  base::Result<std::string> text = base::ReadFile(*path);
  if (!text.ok()) return {};
  return Parse(*text);
}

base::Error Save(const State& state) {
  base::Result<std::filesystem::path> path = Path();
  if (!path.ok()) return path.error();
  if (base::Error err = MakePrivateFolders(path->parent_path()); !err.ok()) return err;
  return base::WriteFileAtomic(*path, state.String() + "\n", 0600, ".theme-");
}

}  // namespace ombrix::design::theme
