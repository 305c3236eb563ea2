// Theme: what every component reads. It carries the text shaper, the user's theme choice, the
// language of the built-in strings, and the colours, type scale, layout class and elevation
// resolved for the current window width. One per window; used on the frame thread only.
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "design/theme/theme.h"
#include "design/tokens/tokens.h"
#include "gfx/context.h"
#include "gfx/text.h"

namespace ombrix::design {

class Theme {
 public:
  std::unique_ptr<gfx::Shaper> shaper;
  theme::State state;
  bool high_contrast = false;  // the seed's chroma becomes 0.16
  std::string lang = "en";     // language of the built-in strings

  tokens::Colors colors;
  tokens::Typography typography;
  tokens::Layout layout;
  tokens::Elevation elevation;

  // Resolves for the frame's width: the maximum width in pixels over the pixels per dp.
  void Frame(const gfx::Context& gtx);

  // Recomputes colours, type, layout and elevation when the mode, seed, dark flag, high
  // contrast or the whole-dp width differ from the last resolution. A "dynamic" mode starts
  // the system dark-mode watch and follows it.
  void Resolve(float width_dp);

  // The built-in string `key` in `Lang` ("en" when the language is unknown; empty when the key
  // is), formatted printf-style when arguments are given.
  std::string Str(std::string_view key) const;
  template <class... Args>
  std::string Str(std::string_view key, const Args&... args) const {
    std::string format = Str(key);
    try {
      return fmt::sprintf(format, args...);
    } catch (const fmt::format_error&) {
      return format;  // arguments that do not fit the string: show it as it stands
    }
  }

  std::string ModeLabel(std::string_view mode) const;
  std::string SeedLabel(std::string_view seed) const;

  float width_dp() const { return width_dp_; }

 private:
  struct ThemeKey {
    theme::State state;
    bool dark = false;
    bool high = false;
    int width_bucket = 0;
    friend bool operator==(const ThemeKey&, const ThemeKey&) = default;
  };

  float width_dp_ = 0;
  ThemeKey key_;
};

// A theme over the program's fonts with "en" strings, resolved for 360 dp.
Theme NewTheme(const theme::State& state);

// Fills the whole maximum constraint with the background colour; the first thing of a frame.
void Background(const Theme& th, const gfx::Context& gtx);

// Asks for a new frame whenever the system switches between light and dark. Returns the
// function that ends the subscription. `invalidate` runs on the watch task.
std::function<void()> FollowSystem(std::function<void()> invalidate);
template <class Invalidator>
std::function<void()> FollowSystem(Invalidator& window) {
  return FollowSystem(std::function<void()>([&window] { window.Invalidate(); }));
}

}  // namespace ombrix::design
