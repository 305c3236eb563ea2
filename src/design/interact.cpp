/*
 * Draws the interaction feedback of controls and hands their input areas to the toolkit.
 * Clickable::Layout records the content, lays the state layer and focus ring over it and replays
 * the whole at the press scale. LayoutBool and LayoutEnum set the cursor and semantics and leave
 * the feedback to the content they are given. The tweens sit in the caller's objects and advance
 * when drawn, so each control needs its own object, kept across frames.
 */
#include "design/interact.h"

#include "design/draw.h"

namespace ombrix::design {

void Overlay(const gfx::Context& gtx, Tween& layer, gfx::Size size, gfx::Color color, bool hovered,
             bool focused, bool pressed, tokens::Corners corners) {
  // Pressed and focused outrank hovered: a control that is both hovered and pressed gets 0.10, not
  // a sum.
  float target = pressed || focused ? 0.10f : hovered ? 0.08f : 0.0f;
  // The direction is judged from the current opacity, so going from pressed (0.10) to hovered
  // (0.08) is a fade out and takes 120 ms.
  Duration dur = target > layer.value() ? 70ms : 120ms;
  float opacity = layer.Animate(gtx, target, dur, tokens::kEaseStandard);
  if (opacity > 0) Fill(gtx, size, tokens::WithAlpha(color, opacity), corners);
}

void FocusRing(const Theme& th, const gfx::Context& gtx, gfx::Size size, tokens::Corners corners,
               float gap_dp, float width_dp) {
  Outset(gtx, size, th.colors.primary, corners, gap_dp, width_dp);
}

gfx::Dimensions Clickable::Layout(const gfx::Context& gtx, const ClickStyle& style,
                                  const gfx::Widget& content) {
  bool enabled = gtx.source.Enabled();
  gfx::AreaOptions opts;
  opts.cursor = enabled ? gfx::Cursor::kPointer : gfx::Cursor::kDefault;
  opts.semantic.role = style.role;
  opts.semantic.label = style.label;
  opts.semantic.selected = style.selected;
  return area.Layout(
      gtx,
      [&](const gfx::Context& g) {
        Recorded rec = Record(g, content);
        // A pure measuring pass ends here, before either tween is advanced.
        if (g.ops == nullptr) return rec.dims;
        gfx::Size size = rec.dims.size;
        bool focused = enabled && Focused(g);
        float scale = 1;
        if (style.press_scale > 0) {
          scale =
              press.Animate(g, Pressed() ? style.press_scale : 1.0f, 70ms, tokens::kEaseStandard);
        }
        gfx::Macro m = gfx::Record(*g.ops);
        rec.call.Add(*g.ops);
        gfx::Rect bounds =
            style.layer_bounds.Empty() ? gfx::Rect::FromSize(size) : style.layer_bounds;
        gfx::Size bsize{bounds.w(), bounds.h()};
        {
          // Overlay and FocusRing draw from the origin, so the origin moves to the corner of the
          // layer bounds first.
          gfx::Scope at = gfx::PushOffset(*g.ops, gfx::Point{bounds.x0, bounds.y0});
          Overlay(g, layer, bsize, style.layer_color, enabled && Hovered(), focused,
                  enabled && Pressed(), style.corners);
          if (focused && style.theme != nullptr) FocusRing(*style.theme, g, bsize, style.corners);
        }
        // Content, layer and ring share one macro, so they shrink together about the centre of the
        // content.
        gfx::CallOp drawn = m.Stop();
        Scaled(g, drawn, size, scale);
        // The unscaled size is reported, so a press does not shift the neighbours.
        return rec.dims;
      },
      opts);
}

gfx::Dimensions LayoutBool(const gfx::Context& gtx, Bool& b, gfx::Role role,
                           const std::string& label, const gfx::Widget& content) {
  gfx::AreaOptions opts;
  opts.cursor = gtx.source.Enabled() ? gfx::Cursor::kPointer : gfx::Cursor::kDefault;
  opts.semantic.role = role;
  opts.semantic.label = label;
  return b.toggle.Layout(gtx, content, opts);
}

gfx::Dimensions LayoutEnum(const gfx::Context& gtx, Enum& e, const std::string& key,
                           const std::string& label, const gfx::Widget& content) {
  gfx::AreaOptions opts;
  opts.cursor = gtx.source.Enabled() ? gfx::Cursor::kPointer : gfx::Cursor::kDefault;
  opts.semantic.role = gfx::Role::kRadioButton;
  opts.semantic.label = label;
  gfx::Dimensions d = e.choice.Layout(gtx, key, content, opts);
  (void)e.choice.Update(gtx);
  return d;
}

}  // namespace ombrix::design
