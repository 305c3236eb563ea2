// Interaction states shared by every control: the state layer that fades in on hover, press
// and keyboard focus, the press shrink, the focus ring, the hand cursor and the accessibility
// semantics. The states live with the caller across frames.
#pragma once

#include <optional>
#include <string>

#include "design/motion.h"
#include "design/theme.h"
#include "gfx/widget.h"

namespace ombrix::design {

// Interaction states drawn whatever the input: the gallery's and screenshots' frames show
// hovered, pressed and focused controls with them.
struct PreviewState {
  bool hovered = false;
  bool pressed = false;
  bool focused = false;
};

// How a control wants its clickable area to behave.
struct ClickStyle {
  tokens::Corners corners = {};  // of the state layer and the focus ring
  gfx::Color layer_color = {};   // usually the content colour
  float press_scale = 0;         // 0: no shrink while pressed
  gfx::Role role = gfx::Role::kButton;
  std::string label = {};  // accessible name; empty when the visible text serves
  std::optional<bool> selected = {};
  const Theme* theme = nullptr;  // the focus ring's colour
  gfx::Rect layer_bounds = {};   // pixels; empty: the whole content
};

class Clickable {
 public:
  gfx::Clickable area;
  Tween layer;
  Tween press;
  PreviewState preview;

  // Consumes one click (pointer, Enter or Space) of this or the last frame.
  bool Clicked(const gfx::Context& gtx) { return area.Clicked(gtx); }
  // A click seen by the next Clicked.
  void Click() { area.Click(); }
  bool Hovered() const { return area.Hovered() || preview.hovered; }
  bool Pressed() const { return area.Pressed() || preview.pressed; }
  bool Focused(const gfx::Context& gtx) const { return area.Focused(gtx) || preview.focused; }

  // Lays out `content` as one clickable area with the style's layer, scale and ring.
  gfx::Dimensions Layout(const gfx::Context& gtx, const ClickStyle& style,
                         const gfx::Widget& content);
};

// A boolean toggle with its position and thumb tweens.
class Bool {
 public:
  gfx::Bool toggle;
  Tween t;
  Tween thumb;
  PreviewState preview;

  bool value() const { return toggle.value; }
  void set_value(bool v) { toggle.value = v; }
  bool Hovered() const { return toggle.Hovered() || preview.hovered; }
  bool Pressed() const { return toggle.Pressed() || preview.pressed; }
  bool Focused(const gfx::Context& gtx) const { return toggle.Focused(gtx) || preview.focused; }
};

// A single choice among keys with per-option selection and layer tweens.
class Enum {
 public:
  gfx::Enum choice;
  Tweens t;
  Tweens layer;
  // Options shown hovered, pressed or focused whatever the input (empty: none).
  std::string preview_hovered, preview_pressed, preview_focused;

  const std::string& value() const { return choice.value; }
  void set_value(std::string v) { choice.value = std::move(v); }
  bool Hovered(const std::string& key) const {
    return choice.Hovered() == key || preview_hovered == key;
  }
  bool Focused(const gfx::Context& gtx, const std::string& key) const {
    return choice.Focused(gtx) == key || preview_focused == key;
  }
  bool Pressed(const std::string& key) const {
    return choice.Pressed(key) || preview_pressed == key;
  }
};

// The toggle updated from input first, then `content` as its area with `role`.
gfx::Dimensions LayoutBool(const gfx::Context& gtx, Bool& b, gfx::Role role,
                           const std::string& label, const gfx::Widget& content);
// The option `key` of `e` (role radio button), with `content` as its area.
gfx::Dimensions LayoutEnum(const gfx::Context& gtx, Enum& e, const std::string& key,
                           const std::string& label, const gfx::Widget& content);

// The state layer: 0.10 pressed or focused, 0.08 hovered, fading in 70 ms and out in 120 ms.
void Overlay(const gfx::Context& gtx, Tween& layer, gfx::Size size, gfx::Color color, bool hovered,
             bool focused, bool pressed, tokens::Corners corners);

// The focus ring of the components: 3 dp in the primary colour, 2 dp outside the edge.
void FocusRing(const Theme& th, const gfx::Context& gtx, gfx::Size size, tokens::Corners corners,
               float gap_dp = 2, float width_dp = 3);

}  // namespace ombrix::design
