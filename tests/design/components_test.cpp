// Geometry, motion and behaviour of the components, on the harness's clock and router.
#include <gtest/gtest.h>

#include <algorithm>

#include "design/button.h"
#include "design/container.h"
#include "design/draw.h"
#include "design/label.h"
#include "design/navigation.h"
#include "design/selection.h"
#include "design/snackbar.h"
#include "design/textfield.h"
#include "harness.h"

namespace ombrix::design {
namespace {

using gfx::detail::OpKind;
using testing::Collect;
using testing::Drawn;
using testing::Harness;
using testing::SharedTheme;
using namespace std::chrono_literals;

// Collects the filled shapes whose red, green and blue match `c`, in drawing order. Alpha is left
// out of the comparison, so a shape that is still fading in or out is found too; the tests check
// its alpha themselves where it matters.
std::vector<Drawn> FillsOf(const gfx::Ops& ops, gfx::Color c) {
  std::vector<Drawn> out;
  for (const Drawn& d : Collect(ops)) {
    if (d.kind == OpKind::kFill && d.color.r == c.r && d.color.g == c.g && d.color.b == c.b) {
      out.push_back(d);
    }
  }
  return out;
}

// A context that reads input from `r` (for reading a state's clicks after a frame).
gfx::Context InputOf(gfx::Router& r) {
  // Only the input source is set. That is enough to ask a state about its clicks or focus, but
  // this context has no op list to lay anything out into.
  gfx::Context gtx;
  gtx.source = gfx::Source(&r);
  return gtx;
}

// Returns the first node with the role, in the router's order; an empty label matches any label.
// The result points at a node the router lists, so the tests read it before they run another
// frame. Null means no node matched.
const gfx::Router::SemanticNode* FindSemantic(gfx::Router& r, gfx::Role role,
                                              const std::string& label = "") {
  for (const auto& n : r.semantics()) {
    if (n.semantic.role == role && (label.empty() || n.semantic.label == label)) return &n;
  }
  return nullptr;
}

// One Clickable lives through several frames while the test flips the captured `disabled` and
// `full` flags between them. Running at scales 1 and 2 shows that sizes are in dp: the 40 dp
// height must come out as 40 and then 80 pixels.
TEST(DesignButton, SizesAndDisabledState) {
  Theme& th = SharedTheme();
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    Clickable click;
    bool disabled = false, full = false;
    gfx::Dimensions got;
    Harness h(
        [&](const gfx::Context& gtx) {
          ButtonStyle b = Button(th, click, "Go");
          b.disabled = disabled;
          b.full_width = full;
          // The width limit is loose, so without full_width the button takes its own width, and
          // with it the whole 300 dp: 300 pixels at scale 1 and 600 at scale 2.
          got = b.Layout(gtx.WithConstraints(gfx::Constraints::Loose({int(300 * scale), 400})));
        },
        {800, 600}, scale);
    h.Frame();
    EXPECT_EQ(got.size.h, int(40 * scale));
    EXPECT_GE(got.size.w, int(40 * scale));
    full = true;
    h.Frame();
    EXPECT_EQ(got.size.w, int(300 * scale));

    disabled = true;
    full = false;
    h.Frame();
    // Hover, click and Tab are queued together against the disabled button, so none of the three
    // may leave a state layer, a pointer cursor or a click.
    h.Move({5 * scale, 5 * scale});
    h.Click({5 * scale, 5 * scale});
    h.Key(gfx::Key::kTab);
    h.Frame();
    // The frame before this would start a state layer's tween and this step would let it run;
    // without the wait, a layer still at its starting value could go unnoticed.
    h.Advance(200ms);
    h.Frame();
    EXPECT_FALSE(click.Clicked(gfx::Context{}));
    EXPECT_EQ(h.router().cursor(), gfx::Cursor::kDefault);
    std::vector<Drawn> drawn = Collect(h.ops());
    ASSERT_FALSE(drawn.empty());
    // Each drawn shape carries the same factor, so the button is dimmed as a whole and the 0.4 is
    // not multiplied in twice for nested parts.
    for (const Drawn& d : drawn) EXPECT_FLOAT_EQ(d.opacity, 0.4f);
    EXPECT_TRUE(FillsOf(h.ops(), th.colors.on_primary).empty()) << "no state layer";
  }
}

TEST(DesignIconButton, SmallButtonOffersA48dpTargetAndLayersOnlyItsContainer) {
  Theme& th = SharedTheme();
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    Clickable click;
    gfx::Dimensions got;
    Harness h(
        [&](const gfx::Context& gtx) {
          IconButtonStyle b = IconButton(th, click, "close", "Close");
          b.size = Size::kSmall;
          b.variant = IconVariant::kFilled;
          got = b.Layout(gtx);
        },
        {400, 300}, scale);
    h.Frame();
    // The reported size is the touch target of 48 dp, not the visible container of 32 dp. The
    // container sits in the middle, so it starts at (48 − 32) ÷ 2 = 8 dp; at scale 2 that is pixel
    // 16 of 96.
    EXPECT_EQ(got.size, (gfx::Size{int(48 * scale), int(48 * scale)}));
    h.Move({2 * scale, 2 * scale});  // the transparent margin
    h.Frame();
    h.Advance(100ms);
    h.Frame();
    // The pointer is outside the container, yet its layer must show, and must cover only the
    // container: 32 dp wide from 8 dp, not the full target.
    auto layers = FillsOf(h.ops(), th.colors.on_surface_variant);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_FLOAT_EQ(layers[0].shape.rect.x0, 8 * scale);
    EXPECT_FLOAT_EQ(layers[0].shape.rect.w(), 32 * scale);
    EXPECT_NE(h.router().cursor(), gfx::Cursor::kDefault);
  }
}

// `selected` stays true throughout and only `toggle` changes. With it the button is a switch that
// reports its selection and fills its container in the primary colour; without it the same button
// is a plain button and the selection is not drawn.
TEST(DesignIconButton, ToggleReportsItsStateOnlyAsAToggle) {
  Theme& th = SharedTheme();
  Clickable click;
  bool toggle = true;
  Harness h([&](const gfx::Context& gtx) {
    IconButtonStyle b = IconButton(th, click, "bolt", "Boost");
    b.variant = IconVariant::kFilled;
    b.toggle = toggle;
    b.selected = true;
    b.Layout(gtx);
  });
  h.Frame();
  const auto* node = FindSemantic(h.router(), gfx::Role::kSwitch, "Boost");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->semantic.selected, true);
  EXPECT_EQ(FillsOf(h.ops(), th.colors.primary).size(), 1u) << "a selected filled toggle";
  toggle = false;
  h.Frame();
  EXPECT_NE(FindSemantic(h.router(), gfx::Role::kButton, "Boost"), nullptr);
  EXPECT_TRUE(FillsOf(h.ops(), th.colors.primary).empty()) << "selected has no effect";
}

// The arithmetic behind the positions: 3 pixels at each end and 3 between neighbours take 12 of
// the 300, leaving 96 for each segment. The first thumb therefore starts at 3 and the second at 3
// + 96 + 3 = 102.
TEST(DesignSegmented, FullWidthSegmentsAndSelectionMotion) {
  Theme& th = SharedTheme();
  Enum choice;
  choice.set_value("a");
  gfx::Dimensions got;
  Harness h([&](const gfx::Context& gtx) {
    SegmentedButtonStyle s =
        SegmentedButton(th, choice, {{"a", "One", ""}, {"b", "Two", ""}, {"c", "Three", ""}});
    s.full_width = true;
    got = s.Layout(gtx.WithConstraints(gfx::Constraints::Loose({300, 300})));
  });
  h.Frame();
  EXPECT_EQ(got.size, (gfx::Size{300, 46}));
  auto thumbs = FillsOf(h.ops(), th.colors.surface_bright);
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_FLOAT_EQ(thumbs[0].shape.rect.w(), 96);  // (300 − 12) ÷ 3
  EXPECT_FLOAT_EQ(thumbs[0].shape.rect.x0, 3);

  // x is 150, the middle of the segment that runs from 102 to 198.
  h.Click({3 + 96 + 3 + 48, 20});  // the second segment
  h.Frame();
  EXPECT_EQ(choice.value(), "b");
  // The frame above applied the click and started the fade, so this samples it part-way. Both
  // thumbs have the same colour and differ only in alpha, which is why FillsOf returns both; the
  // first one drawn must be partly transparent.
  h.Advance(75ms);
  h.Frame();
  thumbs = FillsOf(h.ops(), th.colors.surface_bright);
  ASSERT_EQ(thumbs.size(), 2u) << "the old thumb fades out while the new fades in";
  EXPECT_GT(thumbs[0].color.a, 0);
  EXPECT_LT(thumbs[0].color.a, 255);
  // 155 ms after the change the old thumb is no longer drawn at all, not merely transparent, so a
  // single fill remains at the new place.
  h.Advance(80ms);
  h.Frame();
  thumbs = FillsOf(h.ops(), th.colors.surface_bright);
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_FLOAT_EQ(thumbs[0].shape.rect.x0, 3 + 96 + 3);
}

TEST(DesignBadge, UpperCasedOnTheNeutralBackgroundWhenOutOfRange) {
  Theme& th = SharedTheme();
  // 42 is cast to the tone on purpose as a value outside its list. The badge must still draw one
  // background, in the neutral colour.
  Harness h([&](const gfx::Context& gtx) { Badge(th, "beta", BadgeTone(42)).Layout(gtx); });
  h.Frame();
  EXPECT_EQ(FillsOf(h.ops(), th.colors.surface_container_highest).size(), 1u);
}

TEST(DesignCard, PaddingCornersAndPressScale) {
  Theme& th = SharedTheme();
  Clickable click;
  gfx::Dimensions got;
  bool beak = false, clickable = false;
  Harness h([&](const gfx::Context& gtx) {
    CardStyle c = Card(th);
    c.beak = beak;
    if (clickable) c.click = &click;
    // The content has a fixed size of 100 × 60, so the card's own padding can be read off the
    // result: 100 + 2 × 20 = 140 wide and 60 + 2 × 20 = 100 high.
    got = c.Layout(gtx, [](const gfx::Context&) { return gfx::Dimensions{{100, 60}, 0}; });
  });
  h.Frame();
  EXPECT_EQ(got.size, (gfx::Size{140, 100})) << "padding 0 means 20 dp";
  beak = true;
  h.Frame();
  auto fills = FillsOf(h.ops(), th.colors.surface_container_low);
  ASSERT_EQ(fills.size(), 1u);
  // With the beak on, the corners differ: the top left keeps 28 while the bottom left drops to 8.
  EXPECT_EQ(fills[0].shape.nw, 28);
  EXPECT_EQ(fills[0].shape.sw, 8);
  EXPECT_TRUE(FillsOf(h.ops(), th.colors.on_surface).empty()) << "no layer without a Clickable";

  clickable = true;
  // This frame puts the card's click area in front of the router. A press queued before it would
  // find nothing to hit, because the earlier frames had no Clickable.
  h.Frame();
  h.Press({50, 50});
  h.Frame();
  h.Advance(100ms);
  h.Frame();
  fills = FillsOf(h.ops(), th.colors.surface_container_low);
  ASSERT_EQ(fills.size(), 1u);
  // Collect applies the pushed scale to the shape, so the pressed card measures 140 × 0.995 =
  // 139.3 although its layout size has not changed.
  EXPECT_NEAR(fills[0].shape.rect.w(), 140 * 0.995f, 0.01f);
}

TEST(DesignListItem, HeightsByLineCount) {
  Theme& th = SharedTheme();
  // Lays out a lone label into a scratch op list to learn its height. The expected row heights
  // then follow the fonts and theme in use instead of being fixed numbers.
  auto height = [&](const tokens::TextStyle& s) {
    gfx::Ops ops;
    gfx::Context gtx;
    gtx.constraints = gfx::Constraints::Loose({400, 400});
    gtx.ops = &ops;
    return Label(th, s, "X").Layout(gtx).size.h;
  };
  int over = height(th.typography.overline), head = height(th.typography.body_lg.WithWeight(500)),
      sub = height(th.typography.body_sm);
  struct Case {
    const char* overline;
    const char* supporting;
    int min;   // by line count
    int text;  // the text column
  };
  // The minimum goes by which texts are present: 56 for a headline, 72 with a supporting line, 88
  // with both extra lines. An overline alone keeps the 56.
  for (const Case& c : {Case{"", "", 56, head}, Case{"", "Sub", 72, head + 2 + sub},
                        Case{"Over", "Sub", 88, over + 2 + head + 2 + sub},
                        Case{"Over", "", 56, over + 2 + head}}) {
    gfx::Dimensions got;
    Harness h([&](const gfx::Context& gtx) {
      ListItemStyle l = ListItem(th, "Headline");
      l.overline = c.overline;
      l.supporting = c.supporting;
      got = l.Layout(gtx);
    });
    h.Frame();
    // The minimum applies only while the text column plus 24 is smaller. For example, a text
    // column of 40 gives 64, which beats a minimum of 56 but not one of 72. The width is that of
    // the harness's default window, 400.
    EXPECT_EQ(got.size, (gfx::Size{400, std::max(c.min, c.text + 24)}))
        << c.overline << "/" << c.supporting;
  }
}

TEST(DesignListItem, SelectedClickableReportsItsState) {
  Theme& th = SharedTheme();
  Clickable click;
  Harness h([&](const gfx::Context& gtx) {
    ListItemStyle l = ListItem(th, "Amsterdam");
    l.selected = true;
    l.click = &click;
    l.Layout(gtx);
  });
  h.Frame();
  // A row with a Clickable is exposed as a button named by its headline, and the selection must
  // reach that node as well as the background colour.
  const auto* node = FindSemantic(h.router(), gfx::Role::kButton, "Amsterdam");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->semantic.selected, true);
  EXPECT_EQ(FillsOf(h.ops(), th.colors.secondary_container).size(), 1u);
}

// A dialog over a 400 × 780 window with one action button.
struct DialogCase {
  // The harness's layout function holds `this`, so a DialogCase must stay where it was created; in
  // a copy it would still lay out the first object's state. Tests change `sheet` or the state
  // between frames and the next frame picks it up.
  DialogState state;
  Clickable ok;
  bool sheet = false;
  Harness h{[this](const gfx::Context& gtx) {
              DialogStyle d = Dialog(SharedTheme(), state, "Title");
              d.sheet = sheet;
              auto button = [this](const gfx::Context& g) {
                return Button(SharedTheme(), ok, "OK").Layout(g);
              };
              d.actions = {button};
              // The body takes the width the dialog imposes and claims to be 2000 high, more than
              // the window, so the dialog's height limits decide the result.
              d.Layout(gtx, [](const gfx::Context& g) {
                return gfx::Dimensions{{g.constraints.min.w, 2000}, 0};
              });
            },
            {400, 780}};
  // Takes the last fill in the card's colour. When the dialog is closed it returns an empty Drawn,
  // whose opacity is 1, so a check for opacity 0 also fails if no card was drawn.
  Drawn Card() {
    auto fills = FillsOf(h.ops(), SharedTheme().colors.surface_container_high);
    return fills.empty() ? Drawn{} : fills.back();
  }
};

TEST(DesignDialog, WidthsHeightsAndEntry) {
  DialogCase d;
  d.state.Open();
  d.h.Frame();
  EXPECT_FLOAT_EQ(d.Card().opacity, 0) << "the entry starts at 0";
  // 400 ms is enough to finish the entry, so the sizes below are measured on the settled, fully
  // opaque card.
  d.h.Advance(400ms);
  d.h.Frame();
  Drawn card = d.Card();
  EXPECT_FLOAT_EQ(card.shape.rect.w(), 352);  // min(400 − 48, 420)
  EXPECT_FLOAT_EQ(card.opacity, 1);
  // In numbers, the body gets 780 − 96 = 684 and the card is 684 + 48 = 732 high.
  EXPECT_FLOAT_EQ(card.shape.rect.h(), 780 - 96 + 48) << "the body is limited to H − 96 dp";

  d.sheet = true;
  d.h.Frame();
  card = d.Card();
  EXPECT_FLOAT_EQ(card.shape.rect.w(), 400);
  // A sheet spans the window's width and 0.9 of its height, 702 here. The body gets 702 − 48 − 28
  // = 626, truncated to whole pixels before the 76 is added back.
  EXPECT_FLOAT_EQ(card.shape.rect.h(), float(int(0.9f * 780) - 48 - 28) + 48 + 28);
}

TEST(DesignDialog, DismissalByScrimAndEscapeButNotByTheCard) {
  DialogCase d;
  d.state.Open();
  d.h.Frame();
  // The entry is over before the click, so the card is at its final place and (200, 390), the
  // window's centre, lies inside it.
  d.h.Advance(400ms);
  d.h.Frame();
  d.h.Click({200, 390});  // inside the card
  d.h.Frame();
  EXPECT_TRUE(d.state.IsOpen());
  d.h.Key(gfx::Key::kTab);  // focus on the OK button: Escape still reaches the dialog
  d.h.Frame();
  d.h.Key(gfx::Key::kEscape);
  d.h.Frame();
  EXPECT_FALSE(d.state.IsOpen());
  EXPECT_TRUE(d.state.Dismissed());
  // The frame that handles Escape already draws nothing, so a dismissed dialog never lingers for
  // another frame.
  EXPECT_TRUE(Collect(d.h.ops()).empty()) << "no exit animation";

  d.state.Open();
  d.h.Frame();
  EXPECT_FLOAT_EQ(d.Card().opacity, 0) << "reopening plays the entry again";
  d.h.Advance(400ms);
  d.h.Frame();
  // The card is 352 wide in a window of 400, which leaves 24 at each side, so (5, 5) can hit only
  // the scrim.
  d.h.Click({5, 5});  // the scrim
  d.h.Frame();
  EXPECT_FALSE(d.state.IsOpen());
  EXPECT_TRUE(d.state.Dismissed());
}

// This test runs its own harness, with a button behind the dialog, and borrows only the state and
// the OK button from DialogCase; that object's own harness draws no frame here. Focus is compared
// by the address of a Clickable's `area`.
TEST(DesignDialog, TabStaysInsideTheOpenDialog) {
  Clickable behind;
  DialogCase d;
  Harness h(
      [&](const gfx::Context& gtx) {
        Button(SharedTheme(), behind, "Behind").Layout(gtx);
        DialogStyle dlg = Dialog(SharedTheme(), d.state, "Title");
        auto ok = [&](const gfx::Context& g) {
          return Button(SharedTheme(), d.ok, "OK").Layout(g);
        };
        dlg.actions = {ok};
        dlg.Layout(gtx, [](const gfx::Context& g) {
          return gfx::Dimensions{{g.constraints.min.w, 10}, 0};
        });
      },
      {400, 780});
  h.Frame();
  h.Key(gfx::Key::kTab);
  h.Frame();
  EXPECT_EQ(h.router().focused(), &behind.area);
  d.state.Open();
  h.Frame();
  EXPECT_EQ(h.router().focused(), nullptr) << "the focus leaves the screen behind";
  // OK is the only thing to focus while the dialog is open. The first Tab enters it and the next
  // two must come back to it instead of moving on to the button behind.
  for (int i = 0; i < 3; ++i) {
    h.Key(gfx::Key::kTab);
    h.Frame();
    EXPECT_EQ(h.router().focused(), &d.ok.area);
  }
  d.state.Close();
  h.Frame();
  h.Key(gfx::Key::kTab);
  h.Frame();
  EXPECT_EQ(h.router().focused(), &behind.area) << "closed, Tab reaches the screen again";
}

TEST(DesignNavigation, BarItemsRailWidthsAndFlow) {
  Theme& th = SharedTheme();
  Enum choice;
  choice.set_value("a");
  bool extended = false;
  gfx::Dimensions rail;
  std::vector<NavigationItem> items{{"a", "A", "home"}, {"b", "B", "settings"}, {"c", "C", "apps"}};
  Harness bar([&](const gfx::Context& gtx) {
    // The width is held to 360 although the window is wider. The margins of 8 and the two gaps of
    // 4 leave 336, so the items start at 8, 124 and 240 and the last one ends at 352.
    NavigationBar(th, choice, items)
        .Layout(gtx.WithConstraints(gfx::Constraints::Loose({360, 800})));
  });
  bar.Frame();
  int radios = 0;
  for (const auto& n : bar.router().semantics()) {
    // The bar may expose other nodes, so only the radio buttons are measured; `radios` doubles as
    // the index that gives the expected position.
    if (n.semantic.role != gfx::Role::kRadioButton) continue;
    EXPECT_FLOAT_EQ(n.bounds.w(), 112);  // (360 − 16 − 8) ÷ 3
    EXPECT_FLOAT_EQ(n.bounds.x0, 8 + 116 * radios);
    ++radios;
  }
  EXPECT_EQ(radios, 3);

  Harness rail_h(
      [&](const gfx::Context& gtx) {
        NavigationRailStyle r = NavigationRail(th, choice, items);
        r.extended = extended;
        rail = r.Layout(gtx);
      },
      {1000, 600});
  // Collapsed, an item is as wide as the 80 pixel rail. Extended, the rail grows to 240 and its
  // items to 216, which leaves 24 of the width free.
  for (bool ext : {false, true}) {
    extended = ext;
    rail_h.Frame();
    EXPECT_EQ(rail.size.w, ext ? 240 : 80);
    const auto* node = FindSemantic(rail_h.router(), gfx::Role::kRadioButton, "A");
    ASSERT_NE(node, nullptr);
    EXPECT_FLOAT_EQ(node->bounds.w(), ext ? 216 : 80);
  }

  struct FlowCase {
    int width, count, item;
    gfx::Size want;
  };
  // Three items of 44 with two gaps of 12 take 156, and a fourth would need 212, over the limit of
  // 200. Six items thus make two rows, 44 + 12 + 44 = 100 high. An item wider than the limit still
  // gets a row and keeps its 44, and no items give a size of zero, without stray gaps.
  for (const FlowCase& c : {FlowCase{200, 6, 44, {156, 100}}, FlowCase{30, 1, 44, {44, 44}},
                            FlowCase{200, 0, 44, {0, 0}}}) {
    gfx::Dimensions got;
    Harness h([&](const gfx::Context& gtx) {
      Flow flow{12, 12};
      got = flow.Layout(gtx.WithConstraints(gfx::Constraints::Loose({c.width, 500})), c.count,
                        [&](const gfx::Context&, int) {
                          return gfx::Dimensions{{c.item, c.item}, 0};
                        });
    });
    h.Frame();
    EXPECT_EQ(got.size, c.want) << c.width << " " << c.count;
  }
}

TEST(DesignAppBar, ScrolledBarTintsOverItsDuration) {
  Theme& th = SharedTheme();
  AppBarState state;
  bool scrolled = false;
  Harness h([&](const gfx::Context& gtx) {
    TopAppBarStyle b = TopAppBar(th, state, "Title");
    b.scrolled = scrolled;
    b.Layout(gtx);
  });
  h.Frame();
  EXPECT_TRUE(FillsOf(h.ops(), th.colors.outline_variant).empty()) << "no line at the top";
  scrolled = true;
  // The tween starts in the frame that first sees the new flag. Advancing the clock without this
  // frame would start it late, and the line would not have reached full alpha below.
  h.Frame();
  h.Advance(150ms);
  h.Frame();
  auto line = FillsOf(h.ops(), th.colors.outline_variant);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].color.a, 255);
  EXPECT_EQ(FillsOf(h.ops(), th.colors.surface_container).size(), 1u);
}

TEST(DesignSwitch, ThumbTravelsAndGrowsOver220ms) {
  Theme& th = SharedTheme();
  Bool state;
  Harness h([&](const gfx::Context& gtx) { Switch(th, state, "").Layout(gtx); });
  // The thumb is found as the first ellipse among the drawn shapes. An empty rectangle is returned
  // if there is none, which then fails the position checks.
  auto thumb = [&] {
    for (const Drawn& d : Collect(h.ops())) {
      if (d.ellipse) return d.shape.rect;
    }
    return gfx::RectF{};
  };
  h.Frame();
  EXPECT_FLOAT_EQ((thumb().x0 + thumb().x1) / 2, 14);
  EXPECT_FLOAT_EQ(thumb().w(), 16);
  h.Click({26, 16});
  h.Frame();
  EXPECT_TRUE(state.value());
  h.Advance(110ms);
  h.Frame();
  float mid = (thumb().x0 + thumb().x1) / 2;
  // The thumb's centre runs from 14 to 35. Half-way through the time it must be past 20 but short
  // of the end, which rules out a jump and leaves room for the easing curve.
  EXPECT_GT(mid, 20);
  EXPECT_LT(mid, 35);
  h.Advance(110ms);
  h.Frame();
  EXPECT_FLOAT_EQ((thumb().x0 + thumb().x1) / 2, 35);
  EXPECT_FLOAT_EQ(thumb().w(), 24);
  // A stroke may still be in the op list, as long as its alpha is 0.
  for (const Drawn& d : Collect(h.ops())) {
    EXPECT_FALSE(d.kind == OpKind::kStroke && d.color.a != 0) << "the outline has faded out";
  }
  EXPECT_EQ(FindSemantic(h.router(), gfx::Role::kSwitch)->semantic.checked, true);
}

// `indeterminate` is set again in each frame and changes only the drawing: the box looks on while
// the value is false. A click must still flip the value underneath.
TEST(DesignCheckbox, IndeterminateStillTogglesAndRowIsAtLeast48dp) {
  Theme& th = SharedTheme();
  Bool state;
  gfx::Dimensions got;
  Harness h([&](const gfx::Context& gtx) {
    CheckboxStyle c = Checkbox(th, state, "Label");
    c.indeterminate = true;
    got = c.Layout(gtx);
  });
  h.Frame();
  EXPECT_GE(got.size.h, 48);
  EXPECT_EQ(FillsOf(h.ops(), th.colors.primary).size(), 1u) << "drawn as on";
  h.Click({10, 24});
  h.Frame();
  EXPECT_TRUE(state.value());
}

TEST(DesignThemeSwitcher, PickingASeedRepaintsAtOnceAndReportsOnce) {
  // The test needs a theme of its own, because picking a seed changes the theme in place. Done to
  // the shared one, it would alter the colours other tests in the process rely on.
  Theme th = NewTheme({"light", "velor"});
  ThemeSwitcherState state;
  int changes = 0;
  theme::State last;
  tokens::Colors seen;
  Harness h(
      [&](const gfx::Context& gtx) {
        ThemeSwitcherStyle s = ThemeSwitcher(th, state);
        s.on_change = [&](const theme::State& st) {
          ++changes;
          last = st;
        };
        s.Layout(gtx);
        // Read after the switcher's layout but within the same frame, so it shows what components
        // laid out after the switcher would use.
        seen = th.colors;
      },
      {600, 400});
  h.Frame();
  tokens::Colors before = th.colors;
  const auto* ember = FindSemantic(h.router(), gfx::Role::kRadioButton, th.SeedLabel("ember"));
  ASSERT_NE(ember, nullptr);
  // The click aims at the middle of the bounds the router reports, so the test does not depend on
  // how the switcher arranges its choices.
  h.Click({(ember->bounds.x0 + ember->bounds.x1) / 2, (ember->bounds.y0 + ember->bounds.y1) / 2});
  h.Frame();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(last.seed, theme::Seed("ember"));
  EXPECT_EQ(th.state.seed, theme::Seed("ember"));
  EXPECT_NE(seen.primary, before.primary) << "the same frame already uses the new scheme";
  // A further frame without input must not report the same choice again.
  h.Frame();
  EXPECT_EQ(changes, 1);
}

TEST(DesignProgress, ValuesClampAndIndeterminateHasNoPercentage) {
  Theme& th = SharedTheme();
  struct Case {
    float value;
    const char* want_value;
    bool full_bar;
  };
  // 150 is held to 100 and fills the whole 200 pixels. A negative value means indeterminate: the
  // node has no percentage text and the bar in motion does not span the width. 40 is the ordinary
  // case in between.
  for (const Case& c : {Case{150, "100%", true}, Case{-5, "", false}, Case{40, "40%", false}}) {
    Harness h([&](const gfx::Context& gtx) {
      ProgressStyle p = Progress(th, nullptr);
      p.value = c.value;
      p.Layout(gtx.WithConstraints(gfx::Constraints::Loose({200, 100})));
    });
    h.Frame();
    const auto* node = FindSemantic(h.router(), gfx::Role::kProgressBar);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->semantic.value, c.want_value);
    EXPECT_EQ(node->semantic.label, th.Str("loading"));
    auto bars = FillsOf(h.ops(), th.colors.primary);
    ASSERT_EQ(bars.size(), 1u) << c.value;
    EXPECT_EQ(bars[0].shape.rect.w() == 200, c.full_bar) << c.value;
  }
  // A circular indicator at 0 draws its track only.
  Harness zero([&](const gfx::Context& gtx) {
    ProgressStyle p = Progress(th, nullptr);
    p.value = 0;
    p.circular = true;
    p.Layout(gtx);
  });
  zero.Frame();
  EXPECT_EQ(Collect(zero.ops()).size(), 1u);
}

TEST(DesignSnackbar, TimingsAndQueue) {
  Theme& th = SharedTheme();
  SnackbarHost host;
  Harness h([&](const gfx::Context& gtx) { host.Layout(th, gtx); });
  // Gives "-" when no message is current, so an empty host can be compared like any other text.
  auto text = [&] { return host.Current() ? host.Current()->text : std::string("-"); };

  // All three are queued before the first frame and must show one at a time, in this order. They
  // cover the default duration, the longer one that comes with an action, and an explicit one.
  host.Show({.text = "plain"});
  int actions = 0;
  host.Show({.text = "with action", .action = "Undo", .on_action = [&] { ++actions; }});
  host.Show({.text = "one second", .duration = 1s});
  h.Frame();
  EXPECT_EQ(text(), "plain");
  ASSERT_TRUE(h.redraw());
  EXPECT_EQ(*h.redraw() - h.now, 0ms) << "entering";
  h.Run(300ms);
  ASSERT_TRUE(h.redraw());
  // 300 ms have passed since the first frame, so 300 + 3700 puts the default timeout at 4 s. While
  // the message rests, the host asks for a frame at that moment instead of continuously.
  EXPECT_EQ(*h.redraw(), h.now + 3700ms) << "a frame is asked for at the timeout";
  h.Advance(3700ms);
  h.Frame();
  // 13 frames of 10 ms play the exit; the next message is taken somewhere within them.
  h.Run(130ms);
  EXPECT_EQ(text(), "with action") << "taken in the frame after the exit";

  // The second message appeared at most 130 ms before this run, so it is now between 9.8 and 9.93
  // s old, still under its 10 s. The next 400 ms take it past the limit and through its exit.
  h.Run(9800ms);
  EXPECT_EQ(text(), "with action") << "10 s with an action";
  h.Run(400ms);
  EXPECT_EQ(text(), "one second");
  EXPECT_EQ(actions, 0);
  h.Run(1200ms);
  EXPECT_EQ(text(), "-");
  // With the queue empty the host must ask for no more frames, or an idle window would keep
  // redrawing.
  EXPECT_FALSE(h.Frame());
}

TEST(DesignSnackbar, ActionCallsOnceThenLeaves) {
  Theme& th = SharedTheme();
  SnackbarHost host;
  Harness h([&](const gfx::Context& gtx) { host.Layout(th, gtx); }, {400, 300});
  int actions = 0;
  host.Show({.text = "x", .action = "Undo", .on_action = [&] { ++actions; }});
  h.Run(300ms);
  const auto* undo = FindSemantic(h.router(), gfx::Role::kButton, "Undo");
  ASSERT_NE(undo, nullptr);
  // A bar of 368 centred in 400 ends at 384, and the button inside it cannot reach further. The
  // half pixel allows for rounding.
  EXPECT_LE(undo->bounds.x1 - 0, 400 - 16 + 0.5f) << "at most 368 dp wide, centred";
  h.Click({(undo->bounds.x0 + undo->bounds.x1) / 2, (undo->bounds.y0 + undo->bounds.y1) / 2});
  // These 20 frames handle the click and play the exit. A count of one shows that the frames after
  // the click do not run the action again.
  h.Run(200ms);
  EXPECT_EQ(actions, 1);
  EXPECT_FALSE(host.Showing());
}

// A text field in a 300 dp wide column.
struct FieldCase {
  Editor editor;
  // Tests set the style's fields directly and the next frame uses them. The layout function below
  // fills in the theme and the editor each time, and it holds `this`, so the object must not be
  // copied or moved.
  TextFieldStyle style;
  gfx::Dimensions got;
  Harness h{[this](const gfx::Context& gtx) {
    style.theme = &SharedTheme();
    style.editor = &editor;
    got = style.Layout(gtx.WithConstraints(gfx::Constraints::Loose({300, 600})));
  }};
};

TEST(DesignTextField, HeightsByLines) {
  struct Case {
    bool multiline;
    int min_lines;
    int lines;
  };
  const tokens::TextStyle& body = SharedTheme().typography.body_md;
  int line = int(std::lround(body.size * body.line_height));
  // A multiline field with min_lines 0 falls back to 3 lines; 1 and 5 are taken as given.
  for (const Case& c : {Case{false, 0, 1}, Case{true, 0, 3}, Case{true, 1, 1}, Case{true, 5, 5}}) {
    FieldCase f;
    f.style.label = "Label";
    f.style.multiline = c.multiline;
    f.style.min_lines = c.min_lines;
    f.h.Frame();
    // With a line of 20, for example, a single-line field needs 22 + 20 + 8 = 50 and is raised to
    // 56, while five lines need 24 + 100 + 8 = 132.
    EXPECT_EQ(f.got.size.h, std::max(56, (c.multiline ? 24 : 22) + c.lines * line + 8))
        << c.multiline << " " << c.min_lines;
  }
}

TEST(DesignTextField, FocusFloatsTheLabelAndKeepsTheErrorColour) {
  Theme& th = SharedTheme();
  FieldCase f;
  f.style.label = "Label";
  f.style.placeholder = "placeholder";
  f.style.error = "Wrong";
  f.h.Frame();
  // The point lies in the middle of the 300 wide field, at half of its minimum height of 56.
  f.h.Click({150, 28});
  f.h.Frame();
  EXPECT_TRUE(f.editor.edit.Focused(InputOf(f.h.router())));
  f.h.Advance(150ms);
  f.h.Frame();
  EXPECT_FLOAT_EQ(f.editor.float_tween.value(), 1);
  auto strokes = Collect(f.h.ops());
  bool error_outline = false;
  for (const Drawn& d : strokes) {
    // Each stroke overwrites the answer, so the last one drawn decides.
    if (d.kind == OpKind::kStroke) error_outline = d.color == th.colors.error;
  }
  EXPECT_TRUE(error_outline) << "the error colour wins over focus";
  const auto* node = FindSemantic(f.h.router(), gfx::Role::kEditor, "Label");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->semantic.focused);
}

TEST(DesignTextField, DisabledCannotBeFocused) {
  FieldCase f;
  f.style.label = "Label";
  f.style.disabled = true;
  f.h.Frame();
  // Pointer and keyboard are both tried before the next frame; neither may move the focus to a
  // disabled field.
  f.h.Click({150, 28});
  f.h.Key(gfx::Key::kTab);
  f.h.Frame();
  EXPECT_EQ(f.h.router().focused(), nullptr);
  for (const Drawn& d : Collect(f.h.ops())) EXPECT_FLOAT_EQ(d.opacity, 0.55f);
}

TEST(DesignKeyboard, TabWalksClickablesInLayoutOrderAndSpaceActivates) {
  Theme& th = SharedTheme();
  Clickable a, b, c;
  Harness h([&](const gfx::Context& gtx) {
    Row(gtx, 8,
        {[&](const gfx::Context& g) { return Button(th, a, "A").Layout(g); },
         [&](const gfx::Context& g) { return Button(th, b, "B").Layout(g); },
         [&](const gfx::Context& g) { return Button(th, c, "C").Layout(g); }});
  });
  h.Frame();
  // Both Tabs are queued without a frame between them. The router has to move the focus for each
  // event as it arrives, or B would not be reached.
  h.Key(gfx::Key::kTab);
  h.Key(gfx::Key::kTab);
  h.Frame();
  EXPECT_EQ(h.router().focused(), &b.area);
  // Shift+Tab returns to A, and the Space that follows must go to A, the button focused at that
  // moment, not to B, which was focused in the last frame.
  h.Key(gfx::Key::kTab, gfx::kShift);
  h.Key(gfx::Key::kSpace);
  h.Frame();
  // The context refers to the router, not to one frame, so it can be used again after the later
  // frame below.
  gfx::Context gtx = InputOf(h.router());
  EXPECT_TRUE(a.Clicked(gtx));
  EXPECT_FALSE(b.Clicked(gtx));
  h.Key(gfx::Key::kTab);
  h.Key(gfx::Key::kEnter);
  h.Frame();
  EXPECT_TRUE(b.Clicked(gtx));
}

}  // namespace
}  // namespace ombrix::design
