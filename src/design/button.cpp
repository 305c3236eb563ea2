/*
 * Lays out and paints the buttons, the segmented choice and the badge from style values filled in
 * by the caller. The factory functions keep the theme and the interaction state by address, so
 * both must outlive the style's Layout call. Each Layout derives its colours from the variant,
 * tone or selection. Where a container's size depends on its contents, the contents are recorded
 * first, the container is painted, and the recording is replayed on top. Clicks go through
 * Clickable or LayoutEnum, which receive the drawing code as a callback.
 */
#include "design/button.h"

#include <algorithm>
#include <utility>

#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"

namespace ombrix::design {
namespace {

// Sizes in dp for both kinds of button: Button reads height, padding and icon, while IconButton
// reads container and glyph.
struct SizeSpec {
  float height, padding, icon, container, glyph;
};

// kMedium has no case of its own. It takes the default row, as would a value outside the enum, so
// every input yields a full set of sizes.
SizeSpec SpecOf(design::Size s) {
  switch (s) {
    case Size::kSmall:
      return {32, 12, 20, 32, 18};
    case Size::kLarge:
      return {56, 24, 22, 48, 24};
    default:
      return {40, 20, 20, 40, 20};
  }
}

// The two colours are chosen together so that content stays readable on its container. Content
// also becomes the layer colour passed to the Clickable.
struct Paint {
  gfx::Color container;  // alpha 0: none
  gfx::Color content;
};

// A `{}` container leaves the surface behind visible, because Fill skips a colour with alpha 0.
// kFilled is handled by the default case.
Paint ButtonPaint(const tokens::Colors& c, ButtonVariant v) {
  switch (v) {
    case ButtonVariant::kTonal:
      return {c.secondary_container, c.on_secondary_container};
    case ButtonVariant::kElevated:
      return {c.surface_container_low, c.primary};
    case ButtonVariant::kOutlined:
      return {{}, c.on_surface};
    case ButtonVariant::kText:
      return {{}, c.primary};
    case ButtonVariant::kDanger:
      return {c.error, c.on_error};
    default:
      return {c.primary, c.on_primary};
  }
}

// Only kFilled and kOutlined change colour with `selected`. For the other variants the caller
// still passes the flag to Icon.
Paint IconPaint(const tokens::Colors& c, IconVariant v, bool selected) {
  switch (v) {
    case IconVariant::kFilled:
      return selected ? Paint{c.primary, c.on_primary}
                      : Paint{c.surface_container_highest, c.on_surface_variant};
    case IconVariant::kTonal:
      return {c.secondary_container, c.on_secondary_container};
    case IconVariant::kOutlined:
      return {{}, selected ? c.primary : c.on_surface_variant};
    case IconVariant::kDanger:
      return {c.error, c.on_error};
    default:
      return {{}, c.on_surface_variant};
  }
}

// `w` with its input disabled and drawn at `alpha` when `disabled`.
gfx::Dimensions MaybeDisabled(const gfx::Context& gtx, bool disabled, float alpha,
                              const gfx::Widget& w) {
  // An enabled widget gets the context unchanged, so it costs no recording and no opacity layer.
  if (!disabled) return w(gtx);
  return WithAlpha(gtx.Disabled(), alpha, w);
}

}  // namespace

ButtonStyle Button(const Theme& th, Clickable& click, std::string text) {
  ButtonStyle b;
  b.text = std::move(text);
  b.theme = &th;
  b.click = &click;
  return b;
}

// The body is drawn inside click->Layout, which itself runs inside MaybeDisabled. A disabled
// button therefore hands the disabled context to the Clickable as well as to the drawing.
gfx::Dimensions ButtonStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  SizeSpec spec = SpecOf(size);
  Paint paint = ButtonPaint(th.colors, variant);
  tokens::Corners corners = beak ? tokens::kShapeBeak : tokens::kShapeFull;
  tokens::TextStyle style = th.typography.label_lg;
  // `style` is a copy, so enlarging the text here leaves the theme's typography as it was.
  if (size == Size::kLarge) {
    style.size = 16;
    style.line_height = 1.5f;
  }
  auto body = [&](const gfx::Context& g) {
    // Both paddings come off the width offered to the row. With 20 px padding, a 100 px maximum
    // leaves 60; a 30 px maximum would give -10 and is held at 0.
    int h = g.Dp(spec.height), p = g.Dp(spec.padding);
    gfx::Context inner =
        g.WithConstraints(gfx::Constraints::Loose({std::max(0, g.constraints.max.w - 2 * p), h}));
    auto leading = [&](const gfx::Context& c) {
      return Icon(th, icon, false, paint.content, spec.icon).Layout(c);
    };
    auto trailing = [&](const gfx::Context& c) {
      return Icon(th, trailing_icon, false, paint.content, spec.icon).Layout(c);
    };
    auto label = [&](const gfx::Context& c) {
      LabelStyle l = Label(th, style, text);
      l.color = paint.content;
      l.max_lines = 1;
      return l.Layout(c);
    };
    // With neither content nor text, `middle` stays empty. Row skips empty widgets and their gaps,
    // so a button with just an icon has no stray space beside it.
    gfx::Widget middle;
    if (content) {
      middle = content;
    } else if (!text.empty()) {
      middle = label;
    }
    Recorded row = Record(inner, [&](const gfx::Context& c) {
      return Row(c, 8,
                 {icon.empty() ? gfx::Widget() : gfx::Widget(leading), middle,
                  trailing_icon.empty() ? gfx::Widget() : gfx::Widget(trailing)});
    });
    // The height is also the least width, so a short label can't make the button narrower than it
    // is tall. At 1 px per dp, a small button with a 4 px row needs 4 + 24 = 28 and gets 32. With
    // full_width the parent's maximum is used as it is, so it has to be bounded.
    int w = full_width ? g.constraints.max.w
                       : std::max({row.dims.size.w + 2 * p, h, g.constraints.min.w});
    gfx::Size box{w, h};
    // Painting goes from back to front: shadow, fill, border, then the recorded row.
    if (variant == ButtonVariant::kElevated) Shadow(th, g, box, 1, corners);
    Fill(g, box, paint.container, corners);
    if (variant == ButtonVariant::kOutlined) Border(g, box, th.colors.outline, corners, 2);
    Centered(g, row, box);
    return gfx::Dimensions{box, 0};
  };
  return MaybeDisabled(gtx, disabled, 0.4f, [&](const gfx::Context& g) {
    ClickStyle cs;
    cs.corners = corners;
    cs.layer_color = paint.content;
    cs.press_scale = 0.97f;
    cs.role = gfx::Role::kButton;
    // The label is the text even when `content` is drawn in its place.
    cs.label = text;
    cs.theme = &th;
    return click->Layout(g, cs, body);
  });
}

IconButtonStyle IconButton(const Theme& th, Clickable& click, std::string icon,
                           std::string description) {
  IconButtonStyle b;
  b.icon = std::move(icon);
  b.description = std::move(description);
  b.theme = &th;
  b.click = &click;
  return b;
}

gfx::Dimensions IconButtonStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  SizeSpec spec = SpecOf(size);
  // `selected` counts only for a toggle; a plain button with it set is still painted as
  // unselected.
  bool on = toggle && selected;
  Paint paint = IconPaint(th.colors, variant, on);
  return MaybeDisabled(gtx, disabled, 0.4f, [&](const gfx::Context& g) {
    int c = g.Dp(spec.container);
    // The returned square is at least 48 dp and the circle is centred in it. At 1 px per dp, a 32
    // px container gives side 48 and offset 8, and the large 48 px one gives offset 0.
    int side = std::max(g.Dp(48), c);
    int at = (side - c) / 2;
    gfx::Size box{c, c};
    ClickStyle cs;
    cs.corners = tokens::kShapeFull;
    cs.layer_color = paint.content;
    cs.press_scale = 0.95f;
    cs.role = toggle ? gfx::Role::kSwitch : gfx::Role::kButton;
    cs.label = description;
    if (toggle) cs.selected = selected;
    cs.theme = &th;
    // Limits the layer to the visible circle's box instead of the whole 48 dp square.
    cs.layer_bounds = {at, at, at + c, at + c};
    return click->Layout(g, cs, [&](const gfx::Context& g) {
      {
        // The offset applies to the container alone. It has to end with this block, since the
        // glyph below is centred in the full square from its own origin.
        gfx::Scope s = gfx::PushOffset(*g.ops, gfx::Point{at, at});
        Fill(g, box, paint.container, tokens::kShapeFull);
        if (variant == IconVariant::kOutlined) {
          Border(g, box, th.colors.outline, tokens::kShapeFull, 1);
        }
      }
      Recorded glyph = Record(g, [&](const gfx::Context& c) {
        return Icon(th, icon, on, paint.content, spec.glyph).Layout(c);
      });
      Centered(g, glyph, {side, side});
      return gfx::Dimensions{{side, side}, 0};
    });
  });
}

SegmentedButtonStyle SegmentedButton(const Theme& th, Enum& choice,
                                     std::vector<SegmentedOption> options) {
  SegmentedButtonStyle s;
  s.options = std::move(options);
  s.theme = &th;
  s.choice = &choice;
  return s;
}

gfx::Dimensions SegmentedButtonStyle::Layout(const gfx::Context& gtx) const {
  // Also protects the division by `n` below.
  if (options.empty()) return {};
  const Theme& th = *theme;
  const tokens::Colors& colors = th.colors;
  int n = int(options.size());
  int g = gtx.Dp(3), seg_h = gtx.Dp(small ? 32 : 40), p = gtx.Dp(small ? 12 : 16);
  tokens::TextStyle style = small ? th.typography.label_md : th.typography.label_lg;
  // There is a gap before, between and after the segments, hence n + 1. With 300 px, a gap of 3
  // and three options, each gets (300 - 12) / 3 = 96. A remainder is not handed out, so the track
  // may end a few pixels short. -1 means each segment is sized by its row.
  int fixed = full_width ? std::max(0, (gtx.constraints.max.w - g * (n + 1)) / n) : -1;

  // Recorded because the track lies beneath the segments but its width is known only after the
  // last one.
  Recorded segments = Record(gtx, [&](const gfx::Context& gtx) {
    int x = g;
    for (const SegmentedOption& o : options) {
      gfx::Scope at = gfx::PushOffset(*gtx.ops, gfx::Point{x, g});
      gfx::Dimensions d = LayoutEnum(
          gtx, *choice, o.value, o.label, [&](const gfx::Context& c) {
            bool selected = choice->value() == o.value;
            // The animation state is looked up by the option's value, so values must be distinct
            // or two segments would share one fade.
            float s = choice->t.Get(o.value).On(c, selected, 150ms, tokens::kEaseStandard);
            gfx::Color content = tokens::Lerp(colors.on_surface_variant, colors.primary, s);
            auto icon = [&](const gfx::Context& c) {
              return Icon(th, o.icon, selected, content, 18).Layout(c);
            };
            auto label = [&](const gfx::Context& c) {
              LabelStyle l = Label(th, style, o.label);
              l.color = content;
              l.max_lines = 1;
              return l.Layout(c);
            };
            // The unbounded width lets the row report its natural size, from which a segment
            // without a fixed width is computed.
            Recorded row =
                Record(c.WithConstraints(gfx::Constraints::Loose({gfx::kUnbounded, seg_h})),
                       [&](const gfx::Context& c) {
                         return Row(c, 6,
                                    {o.icon.empty() ? gfx::Widget() : gfx::Widget(icon),
                                     icon_only ? gfx::Widget() : gfx::Widget(label)});
                       });
            gfx::Size box{fixed >= 0 ? fixed : row.dims.size.w + 2 * p, seg_h};
            // Tied to the fade and not to `selected`, so the pill of the option just left stays
            // visible until its `s` reaches 0.
            if (s > 0) {
              Shadow(th, c, box, 1, tokens::kShapeFull);
              Fill(c, box, tokens::WithAlpha(colors.surface_bright, s), tokens::kShapeFull);
            }
            Overlay(c, choice->layer.Get(o.value), box, content,
                    choice->Hovered(o.value) && !selected, false, choice->Pressed(o.value),
                    tokens::kShapeFull);
            if (choice->Focused(c, o.value)) {
              Outset(c, box, colors.primary, tokens::kShapeFull, 0, 2);
            }
            Centered(c, row, box);
            return gfx::Dimensions{box, 0};
          });
      // The gap added after the last segment is the track's right margin, which makes the final
      // `x` the full track width.
      x += d.size.w + g;
    }
    return gfx::Dimensions{{x, seg_h + 2 * g}, 0};
  });
  gfx::Size track = segments.dims.size;
  Fill(gtx, track, colors.surface_container_high, tokens::kShapeFull);
  At(gtx, segments, {0, 0});
  return {track, 0};
}

// Filled by position, so the order must match BadgeStyle's fields: text, tone, theme.
BadgeStyle Badge(const Theme& th, std::string text, BadgeTone tone) {
  return {std::move(text), tone, &th};
}

gfx::Dimensions BadgeStyle::Layout(const gfx::Context& gtx) const {
  const tokens::Colors& c = theme->colors;
  Paint paint;
  switch (tone) {
    case BadgeTone::kPrimary:
      paint = {c.primary_container, c.on_primary_container};
      break;
    case BadgeTone::kSuccess:
      paint = {c.success_container, c.on_success_container};
      break;
    case BadgeTone::kWarning:
      paint = {c.warning_container, c.on_warning_container};
      break;
    case BadgeTone::kError:
      paint = {c.error_container, c.on_error_container};
      break;
    default:
      paint = {c.surface_container_highest, c.on_surface_variant};
      break;
  }
  // Uppercasing is asked for in a copy of the style; the badge's own string keeps its case.
  tokens::TextStyle style = theme->typography.label_sm;
  style.uppercase = true;
  LabelStyle l = Label(*theme, style, text);
  l.color = paint.content;
  l.max_lines = 1;
  // Loose constraints keep a parent's minimum from stretching the badge. The inset is part of the
  // recording, so the measured size already includes the padding and the fill matches it.
  Recorded text_box = Record(
      gtx.WithConstraints(gfx::Constraints::Loose(gtx.constraints.max)),
      [&](const gfx::Context& g) {
        return gfx::Inset{2, 8, 2, 8}.Layout(g, [&](const gfx::Context& g) { return l.Layout(g); });
      });
  Fill(gtx, text_box.dims.size, paint.container, tokens::Round(4));
  At(gtx, text_box, {0, 0});
  return text_box.dims;
}

}  // namespace ombrix::design
