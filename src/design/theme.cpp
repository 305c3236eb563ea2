#include "design/theme.h"

#include <algorithm>
#include <utility>

#include "design/fonts/fonts.h"
#include "design/theme/system_dark.h"

namespace ombrix::design {

Theme NewTheme(const theme::State& state) {
  Theme th;
  th.Shaper = std::make_unique<gfx::Shaper>(fonts::Collection());
  th.State = state;
  th.Lang = "en";
  th.resolve(360);
  return th;
}

void Theme::Frame(const gfx::Context& gtx) {
  float perDp = gtx.metric.px_per_dp > 0 ? gtx.metric.px_per_dp : 1;
  resolve(float(gtx.constraints.max.w) / perDp);
}

void Theme::resolve(float w) {
  bool dark = false;
  if (State.Mode == theme::ModeDynamic) {
    theme::StartSystemDarkWatch();
    dark = theme::SystemDark();
  }
  if (State.Mode == theme::ModeDark) dark = true;
  if (State.Mode == theme::ModeLight) dark = false;

  // Whole dp; a width outside any real window (or not a number) must not overflow the cast.
  int bucket = w > 0 ? int(std::min(w, 1e6f)) : 0;
  themeKey key{State, dark, HighContrast, bucket};
  if (key == key_ && Colors.Surface.a != 0) return;

  key_ = std::move(key);
  widthDp_ = w;
  Colors = State.Colors(dark, HighContrast);
  Typography = tokens::TypographyForWidth(w);
  Layout = tokens::LayoutForWidth(w);
  Elevation = dark ? tokens::DarkElevation() : tokens::LightElevation();
}

std::string Theme::ModeLabel(std::string_view mode) const {
  if (mode == theme::ModeDark) return str("theme_dark");
  if (mode == theme::ModeLight) return str("theme_light");
  return str("theme_auto");
}

std::string Theme::SeedLabel(std::string_view seed) const {
  return str(std::string("seed_") + std::string(seed));
}

void Background(const Theme& th, const gfx::Context& gtx) {
  if (gtx.ops == nullptr) return;
  gfx::Fill(*gtx.ops, gfx::RectF::FromSize(gtx.constraints.max), th.Colors.Background);
}

std::function<void()> FollowSystem(std::function<void()> invalidate) {
  return theme::OnSystemDarkChange([invalidate = std::move(invalidate)](bool) { invalidate(); });
}

}  // namespace ombrix::design
