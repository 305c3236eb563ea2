/*
 * Lays out the checkbox, the switch, the theme switcher and the progress indicator, one frame at a
 * time. A builder fills a style with pointers to the caller's theme and state, the caller may set
 * further fields, and Layout draws from them, so both objects must outlive that call. Tweens in
 * the state drive the animations, so the state has to persist between frames while the style can
 * be rebuilt. The checkbox and the labelled switch share one row layout. The theme switcher
 * applies a new choice before drawing, because that choice changes the palette it draws with.
 */
#include "design/selection.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "design/button.h"
#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"
#include "design/navigation.h"

namespace ombrix::design {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// A control and its text block in one row at least 48 dp high. The checkbox puts the control
// first; the switch puts the text first and spans the width.
gfx::Dimensions SelectionRow(const gfx::Context& gtx, bool control_first, bool top,
                             const gfx::Widget& control, const gfx::Widget& text) {
  int min_h = gtx.Dp(48);
  gfx::Flex row{.alignment = top ? gfx::Alignment::kStart : gfx::Alignment::kMiddle};
  auto gap = [control_first](const gfx::Context& g) {
    // An empty spacer: 12 dp after a checkbox, 16 dp before a switch.
    return gfx::Dimensions{{g.Dp(control_first ? 12 : 16), 0}, 0};
  };
  int w = gtx.constraints.max.w;
  Recorded content = Record(gtx, [&](const gfx::Context& g) {
    // The switch row's minimum width equals its maximum, which keeps the track at the far edge;
    // the checkbox row may be narrower. Height is unbounded so that wrapped text can push the row
    // past 48 dp.
    gfx::Context rg = g.WithConstraints({{control_first ? 0 : w, 0}, {w, gfx::kUnbounded}});
    if (control_first) {
      return row.Layout(rg, {gfx::Rigid(control), gfx::Rigid(gap), gfx::Flexed(1, text)});
    }
    return row.Layout(rg, {gfx::Flexed(1, text), gfx::Rigid(gap), gfx::Rigid(control)});
  });
  // At one pixel per dp, content 20 high gives a row of 48 with the content 14 down; content 60
  // high gives 60 and offset 0. The offset can't go negative, since the row is never shorter than
  // its content.
  gfx::Size size{content.dims.size.w, std::max(min_h, content.dims.size.h)};
  At(gtx, content, {0, (size.h - content.dims.size.h) / 2});
  return {size, 0};
}

// Tests alpha alone, so a colour with other channels set but alpha 0 is also replaced by the
// primary.
gfx::Color IndicatorColor(const Theme& th, gfx::Color c) {
  return c.a != 0 ? c : th.colors.primary;
}

}  // namespace

CheckboxStyle Checkbox(const Theme& th, Bool& state, std::string label) {
  CheckboxStyle c;
  c.label = std::move(label);
  c.theme = &th;
  c.state = &state;
  return c;
}

gfx::Dimensions CheckboxStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  gfx::Context base = disabled ? gtx.Disabled() : gtx;
  return WithAlpha(base, disabled ? 0.5f : 1, [&](const gfx::Context& g) {
    return LayoutBool(g, *state, gfx::Role::kCheckBox, label, [&](const gfx::Context& g) {
      // An indeterminate box is drawn filled even when the value is false; the value itself is
      // left alone here.
      bool on = state->value() || indeterminate;
      float t = state->t.On(g, on, 150ms, tokens::kEaseStandard);
      bool focused = g.source.Enabled() && state->Focused(g);
      auto box = [&](const gfx::Context& g) {
        // With a description the row aligns to the top, so the box moves down 2 dp towards the
        // middle of the first text line. The returned height includes that shift.
        int side = g.Dp(20), dy = description.empty() ? 0 : g.Dp(2);
        gfx::Size s{side, side};
        gfx::Scope down = gfx::PushOffset(*g.ops, gfx::Point{0, dy});
        tokens::Corners corners = tokens::Round(4);
        // The fill fades with the tween, while the border and the glyph swap at once. Just after
        // unchecking, the border therefore sits over a fill that is still fading out.
        Fill(g, s, tokens::WithAlpha(c.primary, t), corners);
        if (!on) {
          Border(g, s, c.on_surface_variant, corners, 2);
        } else {
          Centered(g,
                   Record(g,
                          [&](const gfx::Context& g) {
                            return Icon(th, indeterminate ? "remove" : "check", false, c.on_primary,
                                        16)
                                .Layout(g);
                          }),
                   s);
        }
        if (focused) Outset(g, s, c.primary, corners, 2, 3);
        return gfx::Dimensions{{side, side + dy}, 0};
      };
      auto text = [&](const gfx::Context& g) {
        return TextBlock(th, g, th.typography.body_md, label, description);
      };
      return SelectionRow(g, true, !description.empty(), box, text);
    });
  });
}

SwitchStyle Switch(const Theme& th, Bool& state, std::string label) {
  SwitchStyle s;
  s.label = std::move(label);
  // Copied from the member, because the parameter has already been moved from. A switch without a
  // label needs its accessible name set by the caller.
  s.accessible_name = s.label;
  s.theme = &th;
  s.state = &state;
  return s;
}

gfx::Dimensions SwitchStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  gfx::Context base = disabled ? gtx.Disabled() : gtx;
  float alpha = !disabled ? 1 : label.empty() ? 0.4f : 0.5f;
  return WithAlpha(base, alpha, [&](const gfx::Context& g) {
    return LayoutBool(g, *state, gfx::Role::kSwitch, accessible_name, [&](const gfx::Context& g) {
      // One eased value moves the track colour, the border, the thumb size and the thumb position
      // together, so they can't drift apart.
      float e = state->t.On(g, state->value(), 220ms, tokens::kEaseEmphasized);
      bool focused = g.source.Enabled() && state->Focused(g);
      auto track = [&](const gfx::Context& g) {
        gfx::Size s{g.Dp(52), g.Dp(32)};
        Fill(g, s, tokens::Lerp(c.surface_container_highest, c.primary, e), tokens::kShapeFull);
        // The outline fades to a transparent colour as the primary fill comes in.
        Border(g, s, tokens::Lerp(c.outline, gfx::Color{}, e), tokens::kShapeFull, 2);
        // The thumb grows from 16 to 24 dp while its centre goes from 14 to 35 dp. Off, it spans 6
        // to 22 dp of the 52 dp track; on, it spans 23 to 47.
        float d = g.metric.DpF(16 + 8 * e);
        Circle(g, tokens::Lerp(c.outline, c.on_primary, e), g.metric.DpF(14 + 21 * e),
               float(s.h) / 2, d / 2);
        if (focused) Outset(g, s, c.primary, tokens::kShapeFull, 2, 3);
        return gfx::Dimensions{s, 0};
      };
      // Without a label the 48 dp row is skipped and the control measures just 52 by 32 dp.
      if (label.empty()) return track(g);
      auto text = [&](const gfx::Context& g) {
        return TextBlock(th, g, th.typography.body_md, label, description);
      };
      return SelectionRow(g, false, false, track, text);
    });
  });
}

ThemeSwitcherStyle ThemeSwitcher(Theme& th, ThemeSwitcherState& state) {
  ThemeSwitcherStyle s;
  s.theme = &th;
  s.state = &state;
  return s;
}

gfx::Dimensions ThemeSwitcherStyle::Layout(const gfx::Context& gtx) const {
  Theme& th = *theme;
  ThemeSwitcherState& st = *state;
  // The theme is the source of truth: its mode and seed are copied into the two choices each
  // frame, so a change made elsewhere shows up here. This must come before the Update calls, or it
  // would overwrite the user's new choice.
  st.mode.set_value(th.state.mode);
  st.seed.set_value(th.state.seed.name());
  bool mode_changed = st.mode.choice.Update(gtx);
  std::string seed_before = st.seed.value();
  bool seed_changed = st.seed.choice.Update(gtx);
  // If both choices change in one frame, the mode wins and the seed returns to its value from
  // before its update.
  if (mode_changed && seed_changed) st.seed.set_value(seed_before);
  theme::State chosen{st.mode.value(), st.seed.value()};
  if (!(chosen == th.state)) {
    th.state = chosen;
    // Resolving before the callback and before the drawing below lets both see the new colours.
    // Widgets laid out earlier in this frame used the old ones, hence the request for another
    // frame.
    th.Resolve(th.width_dp());
    if (on_change) on_change(chosen);
    gtx.Invalidate();
  }
  const tokens::Colors& c = th.colors;
  float x_dp = compact ? 32 : 44;

  auto modes = [&](const gfx::Context& g) {
    // The option keys are the theme's own mode constants, so the chosen key can go straight into
    // theme::State above.
    SegmentedButtonStyle seg = SegmentedButton(
        th, st.mode,
        {{std::string(theme::kModeLight), th.ModeLabel(theme::kModeLight), "light_mode"},
         {std::string(theme::kModeDark), th.ModeLabel(theme::kModeDark), "dark_mode"},
         {std::string(theme::kModeDynamic), th.ModeLabel(theme::kModeDynamic), "contrast"}});
    seg.full_width = true;
    seg.small = compact;
    seg.icon_only = compact;
    return seg.Layout(g);
  };
  auto swatches = [&](const gfx::Context& g) {
    Flow flow{compact ? 8.0f : 12.0f, compact ? 8.0f : 12.0f};
    return flow.Layout(g, int(theme::kSeeds.size()), [&](const gfx::Context& g, int i) {
      const theme::Seed& seed = theme::kSeeds[size_t(i)];
      const std::string& key = seed.name();
      // The key is the seed's name, the same string that set_value receives at the top, which is
      // how a swatch matches the current choice.
      return LayoutEnum(g, st.seed, key, th.SeedLabel(key), [&](const gfx::Context& g) {
        bool selected = th.state.seed == seed;
        float x = x_dp;
        // Unselected, all four radii are half the side, which makes a circle. Selected, a 44 dp
        // swatch goes from 22 to 20 and a compact 32 dp one stays at 16, while the bottom-left
        // radius shrinks to 4. Tweens are kept per seed, so the old and the new choice animate at
        // the same time.
        float round = st.round.Get(key).Animate(g, selected ? std::min(x / 2, 20.0f) : x / 2, 220ms,
                                                tokens::kEaseEmphasized);
        float tight =
            st.tight.Get(key).Animate(g, selected ? 4.0f : x / 2, 220ms, tokens::kEaseEmphasized);
        tokens::Corners corners{round, round, round, tight};
        gfx::Size s{g.Dp(x), g.Dp(x)};
        if (selected) {
          Outset(g, s, c.primary, corners, 2, 2);
          Outset(g, s, c.surface, corners, 0, 2);
        } else {
          Shadow(th, g, s, 1, corners);
        }
        Fill(g, s, seed.Swatch(), corners);
        // The selected swatch already has a primary ring, so the focus ring is left to the others.
        if (!selected && g.source.Enabled() && st.seed.Focused(g, key)) {
          Outset(g, s, c.primary, corners, 2, 3);
        }
        if (selected) {
          Centered(
              g,
              Record(
                  g,
                  [&](const gfx::Context& g) {
                    return Icon(th, "check", false, gfx::Rgb(0xffffff), x < 40 ? 16 : 20).Layout(g);
                  }),
              s);
        }
        return gfx::Dimensions{s, 0};
      });
    });
  };
  int w = gtx.constraints.max.w;
  return Column(gtx.WithConstraints({{w, 0}, {w, gtx.constraints.max.h}}), compact ? 12 : 16,
                {modes, swatches});
}

ProgressStyle Progress(const Theme& th, ProgressState* state) {
  ProgressStyle p;
  p.theme = &th;
  p.state = state;
  return p;
}

gfx::Dimensions ProgressStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  gfx::Color ind = IndicatorColor(th, color);
  // A NaN value also fails this comparison and counts as indeterminate.
  bool determinate = value >= 0;
  // Values above 100 are shown as 100. The clamped 0 of a negative value is not displayed, since
  // the indeterminate branches ignore it.
  float target = std::clamp(value, 0.0f, 100.0f);
  gfx::Semantic sem;
  sem.role = gfx::Role::kProgressBar;
  sem.label = label.empty() ? th.Str("loading") : label;
  // Reports the rounded target rather than the animated value: 66.6 is announced as 67% from the
  // first frame.
  if (determinate) sem.value = std::to_string(int(std::lround(target))) + "%";

  gfx::Size size;
  if (circular) {
    // The local size is in pixels and hides the member, which is the diameter in dp.
    int side = gtx.Dp(this->size);
    size = {side, side};
    float t = gtx.metric.DpF(thickness);
    // Takes off half the stroke on each side, so a stroke centred on the radius stays inside the
    // square: side 40 and thickness 4 give 18, with the outer edge at 20.
    float r = (float(side) - t) / 2, cx = float(side) / 2;
    if (!determinate) {
      Arc(gtx, c.outline_variant, false, cx, cx, r, t, 0, 2 * kPi);
      float phase = Loop(gtx, 1s).phase;
      // A quarter turn that goes round once a second. At phase 0 it runs from -3/4 pi to -1/4 pi,
      // centred on the angle where the determinate arc starts.
      Arc(gtx, ind, false, cx, cx, r, t, phase * 2 * kPi - 3 * kPi / 4, kPi / 2);
    } else {
      // The tween holds a percentage here but a 0 to 1 fraction in the bar below, so a circle and
      // a bar must not share one ProgressState.
      float shown =
          state != nullptr ? state->t.Animate(gtx, target, 220ms, tokens::kEaseStandard) : target;
      Arc(gtx, c.surface_container_highest, false, cx, cx, r, t, 0, 2 * kPi);
      if (shown > 0) Arc(gtx, ind, true, cx, cx, r, t, -kPi / 2, shown / 100 * 2 * kPi);
    }
  } else {
    int w = gtx.constraints.max.w;
    auto header = [&](const gfx::Context& header_gtx) {
      gfx::Context g = header_gtx.WithConstraints(gfx::Constraints::Loose({w, gfx::kUnbounded}));
      Recorded right;
      // Measured before the label, because its width decides the label's room: with w 200, a
      // percentage 30 wide and a gap of 8, the label gets 162. When indeterminate, it stays empty
      // with zero width.
      if (determinate) {
        right = Record(g, [&](const gfx::Context& g) {
          return Muted(th, th.typography.mono, std::to_string(int(std::lround(target))) + "%")
              .Layout(g);
        });
      }
      // The label wraps before it reaches the percentage.
      int room = determinate ? std::max(0, w - right.dims.size.w - g.Dp(8)) : w;
      Recorded left = Record(
          g.WithConstraints(gfx::Constraints::Loose({room, gfx::kUnbounded})),
          [&](const gfx::Context& g) { return Muted(th, th.typography.body_sm, label).Layout(g); });
      int h = std::max(left.dims.size.h, right.dims.size.h);
      At(g, left, {0, (h - left.dims.size.h) / 2});
      At(g, right, {w - right.dims.size.w, (h - right.dims.size.h) / 2});
      return gfx::Dimensions{{w, h}, 0};
    };
    auto bar = [&](const gfx::Context& g) {
      int h = g.Dp(thickness);
      Fill(g, {w, h}, c.surface_container_highest, tokens::kShapeFull);
      if (determinate) {
        float shown = state != nullptr
                          ? state->t.Animate(g, target / 100, 200ms, tokens::kEaseDecelerate)
                          : target / 100;
        // A share that rounds to no pixels draws nothing: 0.2% of 200 pixels is 0.4, so the track
        // stays empty.
        int fill_w = int(std::lround(float(w) * shown));
        if (shown > 0 && fill_w > 0) Fill(g, {fill_w, h}, ind, tokens::kShapeFull);
      } else {
        float phase = Loop(g, 1200ms).phase;
        float e = tokens::kEaseInOut.Ease(phase);
        // The moving segment is a third of the track and starts at q, which runs from -1/3 to 1.
        // It begins just off the left end, covers 100 to 200 of a 300 pixel track at e = 0.5, and
        // ends just past the right, so the loop restarts unseen. The limits on x0 and x1 cut it at
        // the track's ends.
        float q = 4.0f / 3 * e - 1.0f / 3;
        float x0 = std::max(0.0f, q * float(w)), x1 = std::min(float(w), (q + 1.0f / 3) * float(w));
        if (x1 > x0) {
          gfx::Scope at = gfx::PushOffset(*g.ops, gfx::PointF{x0, 0});
          Fill(g, {int(std::lround(x1 - x0)), h}, ind, tokens::kShapeFull);
        }
      }
      return gfx::Dimensions{{w, h}, 0};
    };
    bool has_header = !label.empty() || determinate;
    size = Column(gtx, 8, {has_header ? gfx::Widget(header) : gfx::Widget(), bar}).size;
  }
  // Added last, because the area needs the final size. A context without an operation list gets no
  // semantics.
  if (gtx.ops != nullptr) {
    gfx::Scope area = gfx::PushArea(*gtx.ops, gfx::RectF::FromSize(size));
    gfx::AddSemantic(*gtx.ops, std::move(sem));
  }
  return {size, 0};
}

}  // namespace ombrix::design
