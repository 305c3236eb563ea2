// The user's appearance choice: a mode and a colour seed, its one-line text form, its file in
// the user's configuration folder, and the colour scheme it gives.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "design/tokens/color.h"
#include "design/tokens/scheme.h"

namespace ombrix::design::theme {

// "light", "dark" or "dynamic" (follows the system's dark-mode setting).
using Mode = std::string;
inline constexpr std::string_view kModeLight = "light";
inline constexpr std::string_view kModeDark = "dark";
inline constexpr std::string_view kModeDynamic = "dynamic";

// The name of a colour seed. A name outside the seed table reads as "velor" wherever the
// seed's values are looked up.
class Seed {
 public:
  Seed() = default;
  Seed(std::string name) : name_(std::move(name)) {}  // NOLINT: implicit, a seed is a name
  Seed(const char* name) : name_(name) {}             // NOLINT

  const std::string& name() const { return name_; }
  operator const std::string&() const { return name_; }  // NOLINT

  double Hue() const;
  double Chroma() const;
  // The colour of the seed's swatch in the theme switcher.
  tokens::Color Swatch() const;
  // Whether the name is in the seed table.
  bool valid() const;

  friend bool operator==(const Seed&, const Seed&) = default;

 private:
  std::string name_;
};

// The seeds in the order the theme switcher shows them.
inline const std::array<Seed, 6> kSeeds{"velor", "citrus", "ember", "orchid", "pond", "graphite"};

struct State {
  theme::Mode mode = std::string(kModeDynamic);
  theme::Seed seed = "velor";

  // Mode + "." + Seed.
  std::string String() const;
  // The scheme for this choice: dark when the mode is "dark", or when it is not "light" and
  // the system is dark. A high-contrast flag raises the seed's chroma to 0.16.
  tokens::Colors Colors(bool system_dark, bool high_contrast) const;

  friend bool operator==(const State&, const State&) = default;
};

// Reads the text form; never fails: an unknown mode becomes "dynamic", an unknown seed "velor".
State Parse(std::string_view text);

// The theme file: $XDG_CONFIG_HOME/ombrix/theme, or ~/.config/ombrix/theme.
base::Result<std::filesystem::path> Path();
// The saved choice, or the default state when there is none or it cannot be read.
State Load();
// Writes the choice atomically (a temporary ".theme-*" file renamed over the old one); the old
// file stays intact on failure. The state is written as it is, unvalidated.
base::Error Save(const State& state);

}  // namespace ombrix::design::theme
