// Two-state controls (checkbox, switch), the theme switcher and the progress indicator.
#pragma once

#include <functional>
#include <string>

#include "design/interact.h"
#include "design/theme.h"

namespace ombrix::design {

struct CheckboxStyle {
  std::string label;
  std::string description;
  bool indeterminate = false;  // shows a dash whatever the value; clicks still toggle it
  bool disabled = false;
  const Theme* theme = nullptr;
  Bool* state = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
CheckboxStyle Checkbox(const Theme& th, Bool& state, std::string label);

struct SwitchStyle {
  std::string label;  // empty: only the track is drawn
  std::string description;
  std::string accessible_name;
  bool disabled = false;
  const Theme* theme = nullptr;
  Bool* state = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
SwitchStyle Switch(const Theme& th, Bool& state, std::string label);

struct ThemeSwitcherState {
  Enum mode;
  Enum seed;
  Tweens round;  // per seed: the top-left, top-right and bottom-right radius
  Tweens tight;  // per seed: the bottom-left radius
};

// Writes the chosen mode and seed straight into the theme and resolves it in the same frame.
struct ThemeSwitcherStyle {
  bool compact = false;
  std::function<void(const theme::State&)> on_change;
  Theme* theme = nullptr;
  ThemeSwitcherState* state = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
ThemeSwitcherStyle ThemeSwitcher(Theme& th, ThemeSwitcherState& state);

struct ProgressState {
  Tween t;  // the shown value
};

struct ProgressStyle {
  float value = -1;  // 0..100; negative: indeterminate
  bool circular = false;
  float size = 40;      // dp, circular diameter
  float thickness = 4;  // dp
  std::string label;
  gfx::Color color = {};  // alpha 0: the primary colour
  const Theme* theme = nullptr;
  ProgressState* state = nullptr;  // without one the value is shown without animation

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
ProgressStyle Progress(const Theme& th, ProgressState* state);

}  // namespace ombrix::design
