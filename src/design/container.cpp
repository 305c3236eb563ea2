/*
 * Draws the card, the list row and the modal dialog around what the caller supplies. Card and row
 * put their drawing in one body callback and either run it directly or pass it to a Clickable, so
 * their look doesn't depend on being clickable. Contents are recorded before the background, which
 * takes its size from them but lies beneath. The dialog keeps its open flag, animation and scroll
 * position in DialogState. It handles closing before it draws, then measures the fixed parts so
 * that the scrolling content gets the height they leave.
 */
#include "design/container.h"

#include <algorithm>
#include <utility>

#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"

namespace ombrix::design {

CardStyle Card(const Theme& th) {
  CardStyle c;
  c.theme = &th;
  return c;
}

gfx::Dimensions CardStyle::Layout(const gfx::Context& gtx, const gfx::Widget& content) const {
  const Theme& th = *theme;
  tokens::Corners corners = beak ? tokens::kShapeBeakLarge : tokens::Round(20);
  float pad = padding > 0 ? padding : 20;
  gfx::Color surface =
      variant == CardVariant::kOutlined ? th.colors.surface : th.colors.surface_container_low;
  auto body = [&](const gfx::Context& g) {
    // The inset is inside the recording, so `size` covers the padding too and the surface reaches
    // the card's outer edge.
    Recorded inner = Record(
        g, [&](const gfx::Context& g) { return gfx::Inset::Uniform(pad).Layout(g, content); });
    gfx::Size size = inner.dims.size;
    if (variant == CardVariant::kElevated) Shadow(th, g, size, 1, corners);
    Fill(g, size, surface, corners);
    if (variant == CardVariant::kOutlined) Border(g, size, th.colors.outline_variant, corners, 1);
    At(g, inner, {0, 0});
    return inner.dims;
  };
  // Without a Clickable the card registers no input of its own; widgets within the content can
  // still have theirs.
  if (click == nullptr) return body(gtx);
  ClickStyle cs;
  cs.corners = corners;
  cs.layer_color = th.colors.on_surface;
  // The shrink is a share of the size, so a wide card needs a gentler factor than a button: 400 px
  // loses 2 px here, but would lose 12 at 0.97.
  cs.press_scale = 0.995f;
  cs.theme = &th;
  return click->Layout(gtx, cs, body);
}

ListItemStyle ListItem(const Theme& th, std::string headline) {
  ListItemStyle l;
  l.headline = std::move(headline);
  l.theme = &th;
  return l;
}

gfx::Dimensions ListItemStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  int lines = !supporting.empty() && !overline.empty() ? 3 : !supporting.empty() ? 2 : 1;
  float min_dp = lines == 3 ? 88 : lines == 2 ? 72 : 56;
  gfx::Color content_color = selected ? c.on_secondary_container : c.on_surface;
  tokens::Corners corners = tokens::Round(12);

  auto body = [&](const gfx::Context& g) {
    // The row takes the whole maximum width whatever its contents, so the parent has to offer a
    // bounded one.
    int w = g.constraints.max.w;
    int side = g.Dp(16);
    int inner_w = std::max(0, w - 2 * side);
    auto tile = [&](const gfx::Context& g) {
      gfx::Size s{g.Dp(40), g.Dp(40)};
      Fill(g, s, c.surface_container_high, corners);
      Recorded glyph = Record(g, [&](const gfx::Context& g) {
        return Icon(th, leading_icon, false, c.on_surface_variant, 20).Layout(g);
      });
      Centered(g, glyph, s);
      return gfx::Dimensions{s, 0};
    };
    auto gap = [](const gfx::Context& g) { return gfx::Dimensions{{g.Dp(16), 0}, 0}; };
    auto line = [&](const std::string& text, const tokens::TextStyle& style, gfx::Color color) {
      // The text is captured by reference, so it must be a string that lives through the layout,
      // as the style's members do. The text style is copied because WithWeight's result is a
      // temporary.
      return [&text, style, color, &th](const gfx::Context& g) {
        LabelStyle l = Label(th, style, text);
        l.color = color;
        l.max_lines = 1;
        return l.Layout(g);
      };
    };
    auto over = line(overline, th.typography.overline, c.on_surface_variant);
    auto head = line(headline, th.typography.body_lg.WithWeight(500), content_color);
    auto support = line(supporting, th.typography.body_sm, c.on_surface_variant);
    auto text = [&](const gfx::Context& g) {
      return Column(g, 2,
                    {overline.empty() ? gfx::Widget() : gfx::Widget(over), head,
                     supporting.empty() ? gfx::Widget() : gfx::Widget(support)});
    };
    auto trailing_glyph = [&](const gfx::Context& g) {
      return Icon(th, trailing_icon, false, c.on_surface_variant, 20).Layout(g);
    };
    bool lead = !leading_icon.empty(), trail = static_cast<bool>(trailing),
         trail_icon = !trailing_icon.empty();
    // A three-line row aligns its parts to the top, in step with the fixed top offset used for `y`
    // below; shorter rows are centred.
    gfx::Flex row{.alignment = lines == 3 ? gfx::Alignment::kStart : gfx::Alignment::kMiddle};
    Recorded content =
        Record(g.WithConstraints(gfx::Constraints::Loose({inner_w, gfx::kUnbounded})),
               [&](const gfx::Context& g) {
                 // The text is the one flexed child and takes the width the rigid parts leave,
                 // which puts trailing parts at the right edge. Each gap depends on the same flag
                 // as its neighbour, so an absent part leaves no space.
                 return row.Layout(
                     g, {gfx::Rigid(lead ? gfx::Widget(tile) : gfx::Widget()),
                         gfx::Rigid(lead ? gfx::Widget(gap) : gfx::Widget()), gfx::Flexed(1, text),
                         gfx::Rigid(trail ? gfx::Widget(gap) : gfx::Widget()),
                         gfx::Rigid(trail ? trailing : gfx::Widget()),
                         gfx::Rigid(trail_icon ? gfx::Widget(gap) : gfx::Widget()),
                         gfx::Rigid(trail_icon ? gfx::Widget(trailing_glyph) : gfx::Widget())});
               });
    // The minimum gives way when contents plus 12 dp above and below need more. At 1 px per dp, a
    // two-line row with 44 px of content stays at 72 and is offset by 14; with 60 px it grows to
    // 84 and is offset by 12.
    int h = std::max(g.Dp(min_dp), content.dims.size.h + 2 * g.Dp(12));
    gfx::Size size{w, h};
    // An unselected row paints no background, so its parent's surface shows through.
    if (selected) Fill(g, size, c.secondary_container, corners);
    int y = lines == 3 ? g.Dp(12) : (h - content.dims.size.h) / 2;
    At(g, content, {side, y});
    if (divider) {
      // Repeats HLine's own rule of at least one pixel, so the line ends exactly at the row's
      // bottom edge. The two must stay in step.
      float t = std::max(1.0f, g.metric.DpF(1));
      HLine(g, float(h) - t, float(w), c.outline_variant, 1);
    }
    return gfx::Dimensions{size, 0};
  };
  if (click == nullptr) return body(gtx);
  ClickStyle cs;
  cs.corners = corners;
  cs.layer_color = c.on_surface;
  cs.selected = selected;
  cs.label = headline;
  cs.theme = &th;
  return click->Layout(gtx, cs, body);
}

DialogStyle Dialog(const Theme& th, DialogState& state, std::string title) {
  DialogStyle d;
  d.title = std::move(title);
  d.theme = &th;
  d.state = &state;
  return d;
}

// Handles closing first, then draws the scrim, measures the parts, and finally places the panel
// with the parts stacked inside.
gfx::Dimensions DialogStyle::Layout(const gfx::Context& gtx, const gfx::Widget& content) const {
  DialogState& st = *state;
  // Closing has no exit animation. Resetting the tween here makes the next opening start from the
  // beginning, also after Close() was called.
  if (!st.open_) {
    st.t_.Reset();
    return {};
  }
  bool escape = false;
  // `&st` is the tag under which the scrim area below asks for Escape; the two must match or the
  // key never arrives here.
  for (const gfx::Event& e : gtx.source.Events(&st)) {
    if (const auto* k = std::get_if<gfx::KeyEvent>(&e)) {
      escape = escape || (k->pressed && k->key == gfx::Key::kEscape);
    }
  }
  // Only this path sets dismissed_, which lets the caller tell the user's closing from its own
  // Close(). Nothing is drawn in the frame that closes.
  if (st.scrim_.Clicked(gtx) || escape) {
    st.open_ = false;
    st.dismissed_ = true;
    st.t_.Reset();
    return {};
  }
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  // After a reset the tween first gets the value 0 with no duration, so that the next call has a
  // start from which to run to 1.
  if (!st.t_.initialized()) (void)st.t_.Animate(gtx, 0, {}, tokens::kEaseEmphasized);
  float a = st.t_.Animate(gtx, 1, 380ms, tokens::kEaseEmphasized);

  gfx::Size win = gtx.constraints.max;
  int dp24 = gtx.Dp(24), dp48 = gtx.Dp(48);
  // At 1 px per dp, a 1000 px window and width 420 give 420 - 48 = 372, and the panel adds the 48
  // back. In a 400 px window the panel is 352 wide, leaving 24 on each side.
  int content_w = std::max(0, (sheet ? win.w : std::min(win.w - dp48, gtx.Dp(width))) - dp48);
  // In an 800 px window the dialog's body may take 704, so its panel ends at 752. A sheet's body
  // gets 720 - 48 - 28 = 644, and its panel stops at 720, nine tenths of the window.
  int max_h = sheet ? std::max(0, int(0.9f * float(win.h)) - dp48 - gtx.Dp(28))
                    : std::max(0, win.h - gtx.Dp(96));
  gfx::Ops& ops = *gtx.ops;

  if (gtx.source.Enabled()) gfx::TrapFocus(*gtx.ops);
  // Scrim: dims the screen, takes every click beneath the card and closes on one.
  Fill(gtx, win, tokens::WithAlpha(c.scrim, 0.4f * a), tokens::Round(0));
  {
    gfx::AreaOptions scrim;
    // Keeps the scrim out of keyboard focus while it still takes clicks.
    scrim.focusable = false;
    scrim.cursor = gfx::Cursor::kDefault;
    (void)st.scrim_.Layout(
        gtx,
        [&](const gfx::Context& g) {
          if (g.source.Enabled()) gfx::PointerInput(*g.ops, &st, gfx::kEscape);
          return gfx::Dimensions{win, 0};
        },
        scrim);
  }

  // Body: icon, title, the scrolling content, actions.
  gfx::Context body_gtx = gtx.WithConstraints({{content_w, 0}, {content_w, max_h}});
  Recorded icon_r, title_r, actions_r;
  // `used` sums the heights of the fixed parts and `parts` counts them. As the list is always
  // present, that count is also the number of gaps.
  int used = 0, parts = 0;
  if (!icon.empty()) {
    icon_r = Record(body_gtx, [&](const gfx::Context& g) {
      return Icon(th, icon, false, c.primary, 24).Layout(g);
    });
    used += icon_r.dims.size.h;
    ++parts;
  }
  if (!title.empty()) {
    title_r = Record(body_gtx, [&](const gfx::Context& g) {
      return Label(th, th.typography.headline_sm, title).Layout(g);
    });
    used += title_r.dims.size.h;
    ++parts;
  }
  if (!actions.empty()) {
    actions_r = Record(body_gtx, [&](const gfx::Context& g) {
      // Measured at its natural width first, so that it can then be moved to the right edge.
      Recorded row =
          Record(g.WithConstraints(gfx::Constraints::Loose({content_w, max_h})),
                 [&](const gfx::Context& g) {
                   return FlexLine(g, gfx::Axis::kHorizontal, gfx::Alignment::kMiddle, actions, 8);
                 });
      At(g, row, {content_w - row.dims.size.w, g.Dp(8)});
      return gfx::Dimensions{{content_w, row.dims.size.h + g.Dp(8)}, 0};
    });
    used += actions_r.dims.size.h;
    ++parts;
  }
  int gap = gtx.Dp(16);
  // With max_h 704, 104 px used and three parts, the list gets 704 - 104 - 48 = 552. It is held at
  // 0 when the fixed parts already fill the height.
  int list_max = std::max(0, max_h - used - gap * parts);
  Recorded list_r = Record(
      gtx.WithConstraints({{content_w, 0}, {content_w, list_max}}), [&](const gfx::Context& g) {
        // The content is the list's single item, so it scrolls as a whole when it is taller than
        // list_max.
        return st.body_.Layout(g, 1, [&](const gfx::Context& g, int) { return content(g); });
      });
  int body_h = used + list_r.dims.size.h + gap * parts;

  // The sheet's extra 28 dp makes room for the handle: its body starts at 52 dp instead of 24,
  // with 24 left below.
  gfx::Size panel = sheet ? gfx::Size{win.w, body_h + dp48 + gtx.Dp(28)}
                          : gfx::Size{content_w + dp48, body_h + dp48};
  tokens::Corners corners = sheet ? tokens::Corners{28, 28, 0, 0} : tokens::Round(28);
  // The sheet slides up with `a`: a 500 px panel in an 800 px window has its top at 800, 550 and
  // 300 for 0, 0.5 and 1. The dialog stays centred and is scaled and faded instead.
  gfx::Point origin = sheet ? gfx::Point{0, win.h - int(float(panel.h) * a)}
                            : gfx::Point{(win.w - panel.w) / 2, (win.h - panel.h) / 2};
  gfx::Point body_at = sheet ? gfx::Point{dp24, gtx.Dp(52)} : gfx::Point{dp24, dp24};

  // The scopes are declared in the order they are pushed. Destruction runs in reverse, so they are
  // popped correctly nested; an unused one stays empty.
  gfx::Scope at = gfx::PushOffset(ops, origin);
  gfx::Scope scale;
  gfx::Scope fade;
  if (!sheet) {
    float s = 0.94f + 0.06f * a;
    if (s != 1) {
      scale =
          gfx::PushTransform(ops, gfx::Affine::Scale({float(panel.w) / 2, float(panel.h) / 2}, s));
    }
    if (a < 1) fade = gfx::PushOpacity(ops, std::max(0.0f, a));
  }
  {
    // Lies over the scrim and takes presses and scrolling on the panel under its own tag. Without
    // it a click on the dialog's background would reach the scrim and close it.
    gfx::Scope area = gfx::PushArea(ops, gfx::RectF::FromSize(panel));
    if (gtx.source.Enabled()) gfx::PointerInput(ops, &st.card_, gfx::kPress | gfx::kScroll);
    gfx::Semantic sem;
    sem.role = gfx::Role::kDialog;
    sem.label = title;
    gfx::AddSemantic(ops, std::move(sem));
  }
  (void)gtx.source.Events(&st.card_);  // absorbed
  if (!sheet) Shadow(th, gtx, panel, 5, corners);
  Fill(gtx, panel, c.surface_container_high, corners);
  if (sheet) {
    gfx::Size handle{gtx.Dp(32), gtx.Dp(4)};
    gfx::Scope h = gfx::PushOffset(ops, gfx::Point{(panel.w - handle.w) / 2, dp24});
    Fill(gtx, handle, c.outline_variant, tokens::kShapeFull);
  }
  int y = body_at.y;
  // The same emptiness tests as in the measuring above, so a part that was not recorded adds
  // neither height nor gap.
  for (const Recorded* r : {icon.empty() ? nullptr : &icon_r, title.empty() ? nullptr : &title_r,
                            &list_r, actions.empty() ? nullptr : &actions_r}) {
    if (r == nullptr) continue;
    At(gtx, *r, {body_at.x, y});
    y += r->dims.size.h + gap;
  }
  return {win, 0};
}

}  // namespace ombrix::design
