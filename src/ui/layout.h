// Layout functions every page shares. Distances are in dp.
#pragma once

#include <string>
#include <vector>

#include "design/button.h"
#include "design/theme.h"
#include "design/tokens/tokens.h"
#include "gfx/layout.h"

namespace ombrix::ui {

using gfx::Context;
using gfx::Dimensions;
using gfx::Widget;

struct Insets {
  float top = 0, bottom = 0, left = 0, right = 0;
};

// Fills the rounded rectangle of `size` pixels.
void FillShape(const Context& gtx, gfx::Size size, gfx::Color color, design::tokens::Corners c);
// Fills the circle whose bounding square starts `offset` pixels right and down.
void FillCircle(const Context& gtx, float offset, float diameter, gfx::Color color);
// `content` inset, with the rounded rectangle of the result's size painted behind it.
Dimensions Surface(const Context& gtx, gfx::Color color, const Widget& content,
                   design::tokens::Corners corners, Insets insets);
// A full-width column of the present widgets, `gap` apart.
Dimensions Stack(const Context& gtx, const std::vector<Widget>& widgets, float gap);
// A full-width row, vertically centred: `main` takes the spare width, `trailing` (if any)
// follows after 12.
Dimensions RowOf(const Context& gtx, const Widget& main, const Widget& trailing);
// An 18 dp muted icon, 6 of space, then `w`.
Dimensions WithIcon(const design::Theme& th, const Context& gtx, const std::string& icon,
                    const Widget& w);
// Two stacked columns (gap 16) 24 apart, the left one `weight` parts wide to the right's 1.
Dimensions ColumnsWeighted(const Context& gtx, const std::vector<Widget>& left,
                           const std::vector<Widget>& right, float weight);
// Two equal cells `gap` apart.
Dimensions Pair(const Context& gtx, const Widget& a, float gap, const Widget& b);
// A filled square with `content` centred.
Dimensions Tile(const Context& gtx, float size, design::tokens::Corners corners, gfx::Color color,
                const Widget& content);
// `w` centred horizontally in the full width.
Dimensions Centered(const Context& gtx, const Widget& w);
// A card titled in the overline style, with an optional trailing widget at the title's right.
Dimensions Section(const design::Theme& th, const Context& gtx, const std::string& title,
                   const Widget& trailing, const std::vector<Widget>& widgets, bool outlined);
// The application mark: the filled "hub" symbol on a primary tile.
Dimensions Mark(const design::Theme& th, const Context& gtx, float size);
// `w` with its maximum width limited to `max_dp` and its minimum to the same (full width up
// to that size).
Dimensions MaxWidth(const Context& gtx, float max_dp, const Widget& w);
// Text helpers.
Dimensions Text(const design::Theme& th, const Context& gtx, const design::tokens::TextStyle& st,
                const std::string& text, gfx::Color color, int max_lines = 0);
Dimensions MutedText(const design::Theme& th, const Context& gtx,
                     const design::tokens::TextStyle& st, const std::string& text);
// Monospaced text at `size` sp.
Dimensions Mono(const design::Theme& th, const Context& gtx, float size, const std::string& text,
                gfx::Color color, int weight = 400);

}  // namespace ombrix::ui

namespace ombrix::ui {
// `w` laid out with no minimum width (a button at its natural size inside a full-width stack).
inline Widget Loose(Widget w) {
  return [w = std::move(w)](const Context& g) {
    return w(g.WithConstraints({{0, g.constraints.min.h}, g.constraints.max}));
  };
}
}  // namespace ombrix::ui
