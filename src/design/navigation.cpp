/*
 * Lays out and paints the top app bar, the bottom navigation bar, the navigation rail and a
 * wrapping flow of items. The builder functions store pointers to the theme and to caller-held
 * state, and Layout reads through them, so both must outlive the style. Backgrounds are painted
 * first, and parts whose size decides a position are recorded, measured and then placed. Both
 * navigation layouts keep selection and tweens in one Enum, keyed by item value, so items with
 * equal values would be selected together and share their animations.
 */
#include "design/navigation.h"

#include <algorithm>
#include <utility>

#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"

namespace ombrix::design {
namespace {

// Sets the colour after Label because Label fills in the on-surface one. Callers that centre the
// text pass equal minimum and maximum widths, so there is a full slot to centre it in.
gfx::Dimensions OneLine(const Theme& th, const gfx::Context& gtx, const tokens::TextStyle& style,
                        const std::string& text, gfx::Color color,
                        gfx::TextAlign align = gfx::TextAlign::kStart) {
  LabelStyle l = Label(th, style, text);
  l.color = color;
  l.max_lines = 1;
  l.alignment = align;
  return l.Layout(gtx);
}

// The pill of a destination with its state layer and icon, `size` large at the origin.
void Pill(const Theme& th, const gfx::Context& gtx, Enum& e, const NavigationItem& item,
          gfx::Size size, float shown, gfx::Color content) {
  // Fades the fill in with `shown`, from 0 for an unselected item to 1 for the selected one. The
  // state layer goes on top of it, and the caller draws the icon afterwards.
  Fill(gtx, size, tokens::WithAlpha(th.colors.secondary_container, shown), tokens::kShapeFull);
  Overlay(gtx, e.layer.Get(item.value), size, content, e.Hovered(item.value),
          e.Focused(gtx, item.value), e.Pressed(item.value), tokens::kShapeFull);
}

}  // namespace

TopAppBarStyle TopAppBar(const Theme& th, AppBarState& state, std::string title) {
  TopAppBarStyle b;
  b.title = std::move(title);
  b.theme = &th;
  b.state = &state;
  return b;
}

gfx::Dimensions TopAppBarStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  // Runs from 0 at rest to 1 when scrolled; the background colour and the bottom line both follow
  // it.
  float s = state->t.On(gtx, scrolled, 150ms, tokens::kEaseStandard);
  int w = gtx.constraints.max.w;
  int pad = gtx.Dp(th.layout.gutter);
  int top = gtx.Dp(large ? 16 : 8), bottom = gtx.Dp(large ? 20 : 8);
  // Clamped because a bar narrower than its two gutters would give a negative width.
  int inner_w = std::max(0, w - 2 * pad);
  gfx::Context inner = gtx.WithConstraints(gfx::Constraints::Loose({inner_w, gfx::kUnbounded}));

  auto actions_row = [&](const gfx::Context& g) {
    return FlexLine(g, gfx::Axis::kHorizontal, gfx::Alignment::kMiddle, actions, 4);
  };
  auto gap8 = [](const gfx::Context& g) { return gfx::Dimensions{{g.Dp(8), 0}, 0}; };
  bool nav = static_cast<bool>(navigation), acts = !actions.empty();
  Recorded content;
  if (!large) {
    auto title_block = [&](const gfx::Context& g) {
      // An empty subtitle becomes an empty widget, which Column skips, so the title then stands
      // alone in the block.
      return Column(g, 0,
                    {[&](const gfx::Context& g) {
                       return OneLine(th, g, th.typography.title_lg, title, c.on_surface);
                     },
                     subtitle.empty() ? gfx::Widget() : gfx::Widget([&](const gfx::Context& g) {
                       return OneLine(th, g, th.typography.body_sm, subtitle, c.on_surface_variant);
                     })});
    };
    content = Record(inner, [&](const gfx::Context& g) {
      gfx::Flex row{.alignment = gfx::Alignment::kMiddle};
      // The row is at least 56 dp high, so with 8 dp above and below the small bar measures at
      // least 72 dp; a taller title block makes it grow.
      gfx::Context rg = g.WithConstraints({{0, g.Dp(56)}, {inner_w, gfx::kUnbounded}});
      // The title takes the width left over by the rigid children. Each 8 dp gap appears together
      // with its neighbour, so a bar without navigation or actions leaves no blank space there.
      return row.Layout(
          rg, {gfx::Rigid(nav ? navigation : gfx::Widget()),
               gfx::Rigid(nav ? gfx::Widget(gap8) : gfx::Widget()), gfx::Flexed(1, title_block),
               gfx::Rigid(acts ? gfx::Widget(gap8) : gfx::Widget()),
               gfx::Rigid(acts ? gfx::Widget(actions_row) : gfx::Widget())});
    });
  } else {
    auto top_row = [&](const gfx::Context& g) {
      gfx::Flex row{.alignment = gfx::Alignment::kMiddle};
      // Equal minimum and maximum widths stretch the row over the full inner width, and the flexed
      // spacer between the two ends pushes the actions to the far side.
      return row.Layout(g.WithConstraints({{inner_w, 0}, {inner_w, gfx::kUnbounded}}),
                        {gfx::Rigid(nav ? navigation : gfx::Widget()),
                         gfx::Flexed(1,
                                     [](const gfx::Context& g) {
                                       return gfx::Dimensions{{g.constraints.min.w, 0}, 0};
                                     }),
                         gfx::Rigid(acts ? gfx::Widget(actions_row) : gfx::Widget())});
    };
    auto big_title = [&](const gfx::Context& g) {
      return Column(g, 4,
                    {[&](const gfx::Context& g) {
                       return Label(th, th.typography.headline_md, title).Layout(g);
                     },
                     subtitle.empty() ? gfx::Widget() : gfx::Widget([&](const gfx::Context& g) {
                       return Muted(th, th.typography.body_md, subtitle).Layout(g);
                     })});
    };
    // The row of navigation and actions stands 12 dp above the large title, which may wrap, unlike
    // the title of the small bar.
    content = Record(inner, [&](const gfx::Context& g) {
      return Column(g, 12, {top_row, big_title});
    });
  }
  // The height follows from the measured content, which is why the content is recorded before the
  // background is filled.
  gfx::Size size{w, top + content.dims.size.h + bottom};
  Fill(gtx, size, tokens::Lerp(c.surface, c.surface_container, s), tokens::Round(0));
  // Same minimum of one pixel as the line itself, so the line ends at the bottom edge of the bar
  // instead of below it.
  float t = std::max(1.0f, gtx.metric.DpF(1));
  HLine(gtx, float(size.h) - t, float(w), tokens::WithAlpha(c.outline_variant, s), 1);
  At(gtx, content, {pad, top});
  return {size, 0};
}

NavigationBarStyle NavigationBar(const Theme& th, Enum& choice, std::vector<NavigationItem> items) {
  NavigationBarStyle b;
  b.items = std::move(items);
  b.theme = &th;
  b.choice = &choice;
  return b;
}

gfx::Dimensions NavigationBarStyle::Layout(const gfx::Context& gtx) const {
  // Also keeps the division by the item count below from dividing by zero.
  if (items.empty()) return {};
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  int n = int(items.size());
  int width = gtx.constraints.max.w;
  gfx::Size size{width, gtx.Dp(84)};
  Fill(gtx, size, c.surface_container, tokens::Round(0));
  HLine(gtx, 0, float(width), c.outline_variant, 1);
  // Takes off 8 dp at each end and 4 dp between neighbours. At 1 px per dp, a width of 400 with 4
  // items gives (400 − 16 − 12) / 4 = 93; the remainder of the division stays as extra space at
  // the right.
  int item_w = std::max(0, (width - 2 * gtx.Dp(8) - gtx.Dp(4) * (n - 1)) / n);
  gfx::Size item_size{item_w, gtx.Dp(64)};
  gfx::Size pill{gtx.Dp(56), gtx.Dp(32)};
  for (int i = 0; i < n; ++i) {
    const NavigationItem& item = items[size_t(i)];
    // The scope ends with each pass of the loop, so offsets are measured from the bar's origin and
    // do not add up.
    gfx::Scope at =
        gfx::PushOffset(*gtx.ops, gfx::Point{gtx.Dp(8) + (item_w + gtx.Dp(4)) * i, gtx.Dp(8)});
    LayoutEnum(
        gtx.WithConstraints(gfx::Constraints::Exact(item_size)), *choice, item.value, item.label,
        [&](const gfx::Context& g) {
          bool selected = choice->value() == item.value;
          gfx::Color content = selected ? c.on_secondary_container : c.on_surface_variant;
          // Advanced for selected and unselected items alike, so the old pill fades out while the
          // new one fades in.
          float shown = choice->t.Get(item.value).On(g, selected, 200ms, tokens::kEaseStandard);
          {
            // The vertical layout fills the 64 dp item: the pill takes 4 to 36 dp, then a 4 dp
            // gap, then the label from 40 dp with at most 24 dp of height.
            gfx::Scope p = gfx::PushOffset(*g.ops, gfx::Point{(item_w - pill.w) / 2, g.Dp(4)});
            Pill(th, g, *choice, item, pill, shown, content);
            // The icon is the filled variant when selected; this switches at once, while the pill
            // fades.
            Recorded icon = Record(g, [&](const gfx::Context& g) {
              return Icon(th, item.icon, selected, content, 22).Layout(g);
            });
            Centered(g, icon, pill);
          }
          gfx::Scope l = gfx::PushOffset(*g.ops, gfx::Point{0, g.Dp(40)});
          OneLine(th, g.WithConstraints({{item_w, 0}, {item_w, g.Dp(24)}}),
                  th.typography.label_md.WithWeight(selected ? 600 : 500), item.label, content,
                  gfx::TextAlign::kMiddle);
          return gfx::Dimensions{item_size, 0};
        });
  }
  return {size, 0};
}

NavigationRailStyle NavigationRail(const Theme& th, Enum& choice,
                                   std::vector<NavigationItem> items) {
  NavigationRailStyle r;
  r.items = std::move(items);
  r.theme = &th;
  r.choice = &choice;
  return r;
}

gfx::Dimensions NavigationRailStyle::Layout(const gfx::Context& gtx) const {
  const Theme& th = *theme;
  const tokens::Colors& c = th.colors;
  int rail_w = gtx.Dp(extended ? 240 : 80);
  int r = extended ? gtx.Dp(12) : 0;
  // The extended rail insets its items by 12 dp on each side, 240 − 24 = 216 dp; the collapsed
  // rail gives them its full 80 dp.
  int item_w = rail_w - 2 * r;
  // The rail takes all the height it is offered, and the footer is placed from that height, so the
  // caller has to pass a bounded maximum.
  int height = gtx.constraints.max.h;
  gfx::Size size{rail_w, height};
  Fill(gtx, size, c.surface_container_low, tokens::Round(0));
  float line = std::max(1.0f, gtx.metric.DpF(1));
  // Starts one line thickness inside the right edge, so the divider lies within the rail's width.
  VLine(gtx, float(rail_w) - line, float(height), c.outline_variant, 1);

  int y = gtx.Dp(16);
  if (header) {
    Recorded h = Record(
        gtx.WithConstraints(gfx::Constraints::Loose({std::max(0, item_w - gtx.Dp(16)), height})),
        header);
    // Extended, the header starts 8 dp inside the left edge of the items; collapsed, it is centred
    // by its measured width.
    int x = extended ? r + gtx.Dp(8) : (rail_w - h.dims.size.w) / 2;
    At(gtx, h, {x, y});
    y += h.dims.size.h + gtx.Dp(16);
  }
  gfx::Size pill{gtx.Dp(56), gtx.Dp(32)};
  for (const NavigationItem& item : items) {
    gfx::Size item_size{item_w, gtx.Dp(extended ? 56 : 64)};
    // Items start at the running y, which already includes the header and its 16 dp gap when there
    // is one.
    gfx::Scope at = gfx::PushOffset(*gtx.ops, gfx::Point{r, y});
    LayoutEnum(
        gtx.WithConstraints(gfx::Constraints::Exact(item_size)), *choice, item.value, item.label,
        [&](const gfx::Context& g) {
          bool selected = choice->value() == item.value;
          gfx::Color content = selected ? c.on_secondary_container : c.on_surface_variant;
          float shown = choice->t.Get(item.value).On(g, selected, 150ms, tokens::kEaseStandard);
          auto icon = [&](const gfx::Context& g) {
            return Icon(th, item.icon, selected, content, 22).Layout(g);
          };
          int weight = selected ? 600 : 500;
          if (extended) {
            // In the extended rail the pill covers the whole item, with icon and label in a row on
            // it.
            Pill(th, g, *choice, item, item_size, shown, content);
            Recorded row = Record(g, [&](const gfx::Context& g) {
              return Row(g, 12, {icon, [&](const gfx::Context& g) {
                                   return OneLine(th, g, th.typography.body_md.WithWeight(weight),
                                                  item.label, content);
                                 }});
            });
            At(g, row, {g.Dp(16), (item_size.h - row.dims.size.h) / 2});
          } else {
            // The label is measured before the pill is drawn, because its height decides where the
            // pill goes.
            Recorded label = Record(
                g.WithConstraints({{item_w, 0}, {item_w, g.Dp(24)}}), [&](const gfx::Context& g) {
                  return OneLine(th, g, th.typography.label_md.WithWeight(weight), item.label,
                                 content, gfx::TextAlign::kMiddle);
                });
            // Centres pill, 4 dp gap and label as one group. At 1 px per dp with a label 16 high,
            // (64 − 32 − 4 − 16) / 2 = 6: the pill takes 6 to 38 and the label 42 to 58.
            int pill_y = (item_size.h - pill.h - g.Dp(4) - label.dims.size.h) / 2;
            {
              gfx::Scope p = gfx::PushOffset(*g.ops, gfx::Point{(item_w - pill.w) / 2, pill_y});
              Pill(th, g, *choice, item, pill, shown, content);
              Centered(g, Record(g, icon), pill);
            }
            At(g, label, {0, pill_y + pill.h + g.Dp(4)});
          }
          return gfx::Dimensions{item_size, 0};
        });
    y += item_size.h + gtx.Dp(8);
  }
  if (footer) {
    // Recorded first because its height sets its top: it ends 16 dp above the bottom of the rail,
    // whatever y the items reached.
    Recorded f = Record(gtx.WithConstraints(gfx::Constraints::Loose({item_w, height})), footer);
    int x = extended ? r : (rail_w - f.dims.size.w) / 2;
    At(gtx, f, {x, height - gtx.Dp(16) - f.dims.size.h});
  }
  return {size, 0};
}

// Works in three passes: record the items in index order, split them into runs by their measured
// widths, then place the recordings run by run. A zero or negative count skips the loops and
// returns an empty size.
gfx::Dimensions Flow::Layout(const gfx::Context& gtx, int count, const Item& item) const {
  int max_w = gtx.constraints.max.w;
  int g = gtx.Dp(spacing), rg = gtx.Dp(run_spacing);
  // Drops the minimum size, so items are measured at the size they choose, up to the maximum.
  gfx::Context loose = gtx.WithConstraints(gfx::Constraints::Loose(gtx.constraints.max));
  std::vector<Recorded> laid(size_t(std::max(0, count)));
  for (int i = 0; i < count; ++i) {
    laid[size_t(i)] = Record(loose, [&](const gfx::Context& c) { return item(c, i); });
  }
  // Runs as [begin, end) with their widths and heights.
  struct Run {
    int begin, end, width, height;
  };
  std::vector<Run> runs;
  int run_w = 0;  // including one gap after each item
  for (int i = 0; i < count; ++i) {
    gfx::Size s = laid[size_t(i)].dims.size;
    // An item that does not fit opens a new run, but the first of a run is accepted at any width.
    // With a maximum of 100 and a gap of 8, widths 40, 40 and 30 give 88 for the first two, then
    // 96 + 30 exceeds 100 and the third starts a run of its own.
    if (runs.empty() || (runs.back().end > runs.back().begin && run_w + s.w > max_w)) {
      runs.push_back({i, i, 0, 0});
      run_w = 0;
    }
    Run& r = runs.back();
    r.end = i + 1;
    // run_w holds the gaps after earlier items but not one after this item, so the width of a run
    // has no trailing gap.
    r.width = run_w + s.w;
    r.height = std::max(r.height, s.h);
    run_w += s.w + g;
  }
  int y = 0, width = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const Run& r = runs[k];
    int x = 0;
    for (int i = r.begin; i < r.end; ++i) {
      const Recorded& rec = laid[size_t(i)];
      // Shorter items are centred on the tallest one of their run.
      At(gtx, rec, {x, y + (r.height - rec.dims.size.h) / 2});
      x += rec.dims.size.w + g;
    }
    width = std::max(width, r.width);
    // The run gap goes between runs, not after the last, so the reported height ends at the last
    // run's bottom.
    y += r.height + (k + 1 < runs.size() ? rg : 0);
  }
  return {{width, y}, 0};
}

}  // namespace ombrix::design
