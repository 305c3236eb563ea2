/*
 * Lays out a text field: a box with a floating label, the editor, optional icons, and a line below
 * for help or an error and a counter. The style is a description that can be rebuilt, while the
 * text, the focus and the tweens live in the Editor it points to. Layout passes its settings to
 * the editor, handles input, and then measures the text, whose height decides the box. Drawing
 * follows from back to front: box, label or placeholder, then text.
 */
#include "design/textfield.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"

namespace ombrix::design {
namespace {

// Linear blend; t is not clamped.
float Mix(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace

TextFieldStyle TextField(const Theme& th, Editor& editor, std::string label) {
  TextFieldStyle f;
  f.label = std::move(label);
  f.theme = &th;
  f.editor = &editor;
  return f;
}

gfx::Dimensions TextFieldStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  Editor& ed = *editor;
  gfx::Context base = disabled ? gtx.Disabled() : gtx;
  return WithAlpha(base, disabled ? 0.55f : 1, [&](const gfx::Context& g) {
    // Set before Update, so that input handled in this frame already follows the current limits.
    ed.edit.single_line = !multiline;
    ed.edit.mask = mask;
    ed.edit.max_len = max_length;
    ed.edit.accessible_label = label;
    // The box area covers the padding around the text too, so a click there also focuses the
    // editor.
    if (ed.box.Clicked(g)) ed.edit.Focus(g);
    // The editor's own events first, so this frame already shows a focus its press gave it.
    if (ed.edit.Update(g)) ed.changed_ = true;
    bool focused = g.source.Enabled() && ed.edit.Focused(g);
    // An empty, unfocused field shows its label at rest in the place of the text. Focus or any
    // text moves it up.
    bool floating = focused || ed.edit.Len() > 0;
    float fl = ed.float_tween.On(g, floating, 150ms, tokens::kEaseDecelerate);
    // Kept apart from the label's tween: a filled field that loses focus fades its outline back
    // while the label stays up.
    float fo = ed.focus_tween.On(g, focused, 150ms, tokens::kEaseStandard);
    bool err = !error.empty();
    gfx::Color indicator = err ? c.error : tokens::Lerp(c.outline, c.primary, fo);
    gfx::Color label_color = err ? c.error : focused ? c.primary : c.on_surface_variant;
    gfx::Color trailing_color = err ? c.error : c.on_surface_variant;

    const tokens::TextStyle& body = th.typography.body_md;
    int w = g.constraints.max.w;
    // Room for a 20 dp icon: on the left 12 + 20 + 12 = 44, on the right 16 + 20 + 12 = 48.
    int left = g.Dp(leading_icon.empty() ? 16 : 44), right = g.Dp(trailing_icon.empty() ? 16 : 48);
    int top = g.Dp(multiline ? 24 : 22), bottom = g.Dp(8);
    int editor_w = std::max(0, w - left - right);
    float line_sp = body.size * body.line_height;
    int line_px = int(std::lround(g.metric.SpF(line_sp)));
    int lines = multiline ? (min_lines > 0 ? min_lines : 3) : 1;
    // The maximum never falls below the minimum: min_lines 3 with max_lines 2 gives three lines.
    // With 20 pixel lines, 3 and 5 give a height of 60 to 100. Single-line fields and a max_lines
    // of 0 have no upper limit.
    int max_h = multiline && max_lines > 0 ? std::max(lines, max_lines) * line_px : gfx::kUnbounded;
    gfx::Font font{std::string(TypefaceOf(body.family)), body.weight, gfx::FontStyle::kRegular};
    // Recorded now for its height, but placed after the box, label and placeholder so that it lies
    // over them.
    Recorded editor_r = Record(g.WithConstraints({{editor_w, lines * line_px}, {editor_w, max_h}}),
                               [&](const gfx::Context& g) {
                                 return ed.edit.Layout(g, *th.shaper, font, body.size, c.on_surface,
                                                       tokens::WithAlpha(c.primary, 0.3f), line_sp);
                               });
    // At one pixel per dp, one 20 pixel line needs 22 + 20 + 8 = 50 and gets the minimum 56; three
    // lines in a multiline field need 24 + 60 + 8 = 92.
    int box_h = std::max(g.Dp(56), top + editor_r.dims.size.h + bottom);
    gfx::Size box{w, box_h};

    // The box: its container, and one area that focuses the editor with the text cursor.
    gfx::AreaOptions area;
    area.cursor = g.source.Enabled() ? gfx::Cursor::kText : gfx::Cursor::kDefault;
    // The box itself takes no focus; its click is handed to the editor above.
    area.focusable = false;
    (void)ed.box.Layout(
        g,
        [&](const gfx::Context& g) {
          if (variant == TextFieldVariant::kFilled) {
            Fill(g, box, c.surface_container_high, tokens::Corners{4, 4, 0, 0});
            int strip = g.Dp(2);
            FillRect(g, {0, box_h - strip, w, box_h}, indicator);
          } else {
            Border(g, box, indicator, tokens::Round(12), 2);
          }
          return gfx::Dimensions{box, 0};
        },
        area);

    if (!leading_icon.empty()) {
      Recorded icon = Record(g, [&](const gfx::Context& g) {
        return Icon(th, leading_icon, false, c.on_surface_variant, 20).Layout(g);
      });
      At(g, icon, {g.Dp(12), (box_h - icon.dims.size.h) / 2});
    }

    if (!label.empty()) {
      tokens::TextStyle floating_style = th.typography.label_sm.WithFamily(tokens::Family::kMono);
      floating_style.tracking = 0.04f;
      // The typeface can't be blended, so it switches halfway while the size and the line height
      // change smoothly.
      tokens::TextStyle style = fl < 0.5f ? body : floating_style;
      style.size = Mix(body.size, floating_style.size, fl);
      // line_height is a ratio, so the blended height is divided by the blended size, which must
      // be set first. Styles of 14 x 1.5 and 10 x 1.6 give, halfway, 18.5 / 12, about 1.54.
      style.line_height =
          Mix(body.size * body.line_height, floating_style.size * floating_style.line_height, fl) /
          style.size;
      LabelStyle l = Label(th, style, label);
      l.color = label_color;
      l.max_lines = 1;
      Recorded lr = Record(g.WithConstraints(gfx::Constraints::Loose({editor_w, box_h})),
                           [&](const gfx::Context& g) { return l.Layout(g); });
      // At rest, a single-line label is centred in the box and a multiline one sits on the first
      // text line.
      float rest = multiline ? float(top) : float(box_h - lr.dims.size.h) / 2;
      float y = Mix(rest, g.metric.DpF(6), fl);
      gfx::Scope at = gfx::PushOffset(*g.ops, gfx::PointF{float(left), std::round(y)});
      lr.call.Add(*g.ops);
    }

    // Waits until the label has a reason to float, as both would otherwise occupy the same place.
    // With no text, that means focus.
    if (ed.edit.Len() == 0 && floating && !placeholder.empty()) {
      LabelStyle p = Label(th, body, placeholder);
      p.color = tokens::WithAlpha(c.on_surface_variant, 0.7f);
      p.max_lines = multiline ? 0 : 1;
      Recorded pr = Record(g.WithConstraints(gfx::Constraints::Loose({editor_w, box_h})),
                           [&](const gfx::Context& g) { return p.Layout(g); });
      At(g, pr, {left, top});
    }
    At(g, editor_r, {left, top});

    if (!trailing_icon.empty()) {
      auto glyph = [&](const gfx::Context& g) {
        return Icon(th, trailing_icon, false, trailing_color, 20).Layout(g);
      };
      Recorded tr;
      if (trailing_action) {
        ClickStyle cs;
        cs.corners = tokens::kShapeFull;
        cs.layer_color = trailing_color;
        cs.label = trailing_label;
        cs.theme = &th;
        tr = Record(g, [&](const gfx::Context& g) { return ed.trailing.Layout(g, cs, glyph); });
      } else {
        tr = Record(g, glyph);
      }
      At(g, tr, {w - g.Dp(16) - tr.dims.size.w, (box_h - tr.dims.size.h) / 2});
    }

    int height = box_h;
    // An error replaces the helper text rather than joining it.
    const std::string& below = err ? error : helper;
    if (!below.empty() || max_length > 0) {
      int inner = std::max(0, w - 2 * g.Dp(16));
      Recorded counter;
      if (max_length > 0) {
        counter = Record(
            g.WithConstraints(gfx::Constraints::Loose({inner, gfx::kUnbounded})),
            [&](const gfx::Context& g) {
              return Muted(th, th.typography.body_sm,
                           std::to_string(ed.edit.Len()) + " / " + std::to_string(max_length))
                  .Layout(g);
            });
      }
      // The counter is measured first and the text gets what remains: with w 320, inner is 288,
      // and a counter 40 wide leaves 232 after the 16 dp gap.
      int text_w = std::max(0, inner - counter.dims.size.w - (max_length > 0 ? g.Dp(16) : 0));
      Recorded text = Record(g.WithConstraints(gfx::Constraints::Loose({text_w, gfx::kUnbounded})),
                             [&](const gfx::Context& g) {
                               LabelStyle l = Label(th, th.typography.body_sm, below);
                               l.color = err ? c.error : c.on_surface_variant;
                               return l.Layout(g);
                             });
      int y = box_h + g.Dp(4);
      At(g, text, {g.Dp(16), y});
      At(g, counter, {w - g.Dp(16) - counter.dims.size.w, y});
      // The line below counts towards the field's height: a box of 56, a gap of 4 and text 16 high
      // give 76.
      height = y + std::max(text.dims.size.h, counter.dims.size.h);
    }
    return gfx::Dimensions{{w, height}, 0};
  });
}

}  // namespace ombrix::design
