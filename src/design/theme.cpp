/*
 * Keeps a Theme's derived values in step with its state and the window width. NewTheme resolves
 * once at 360 dp; later, Frame converts the maximum width to dp and calls Resolve, which rebuilds
 * everything only when its key differs. In dynamic mode the dark flag is read anew on each call,
 * so a system switch shows at the next Frame.
 */
#include "design/theme.h"

#include <algorithm>
#include <utility>

#include "design/fonts/fonts.h"
#include "design/theme/system_dark.h"

namespace ombrix::design {

Theme NewTheme(const theme::State& state) {
  Theme th;
  th.shaper = std::make_unique<gfx::Shaper>(fonts::Collection());
  th.state = state;
  th.lang = "en";
  th.Resolve(360);
  return th;
}

void Theme::Frame(const gfx::Context& gtx) {
  // A density of zero or less counts as 1 to keep the division valid; 1080 px at 3 px per dp gives
  // 360.
  float per_dp = gtx.metric.px_per_dp > 0 ? gtx.metric.px_per_dp : 1;
  Resolve(float(gtx.constraints.max.w) / per_dp);
}

void Theme::Resolve(float w) {
  bool dark = false;
  if (state.mode == theme::kModeDynamic) {
    theme::StartSystemDarkWatch();
    dark = theme::SystemDark();
  }
  if (state.mode == theme::kModeDark) dark = true;
  if (state.mode == theme::kModeLight) dark = false;

  // Whole dp; a width outside any real window (or not a number) must not overflow the cast.
  int bucket = w > 0 ? int(std::min(w, 1e6f)) : 0;
  ThemeKey key{state, dark, high_contrast, bucket};
  // Widths 360.2 and 360.9 share bucket 360, so the second returns here. A surface alpha of 0
  // forces a resolution even when the key matches.
  if (key == key_ && colors.surface.a != 0) return;

  key_ = std::move(key);
  width_dp_ = w;
  colors = state.Colors(dark, high_contrast);
  typography = tokens::TypographyForWidth(w);
  layout = tokens::LayoutForWidth(w);
  elevation = dark ? tokens::DarkElevation() : tokens::LightElevation();
}

std::string Theme::ModeLabel(std::string_view mode) const {
  if (mode == theme::kModeDark) return Str("theme_dark");
  if (mode == theme::kModeLight) return Str("theme_light");
  return Str("theme_auto");
}

std::string Theme::SeedLabel(std::string_view seed) const {
  return Str(std::string("seed_") + std::string(seed));
}

void Background(const Theme& th, const gfx::Context& gtx) {
  if (gtx.ops == nullptr) return;
  gfx::Fill(*gtx.ops, gfx::RectF::FromSize(gtx.constraints.max), th.colors.background);
}

std::function<void()> FollowSystem(std::function<void()> invalidate) {
  return theme::OnSystemDarkChange([invalidate = std::move(invalidate)](bool) { invalidate(); });
}

}  // namespace ombrix::design
