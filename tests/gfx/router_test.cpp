/*
 * Feeds made-up pointer and key events to a Router and checks which handlers and widgets react. A
 * Harness plays the part of a window: each frame runs a layout that reads widget state and records
 * input areas, then hands the ops to the router. Events queued between frames are matched against
 * the areas recorded last, and widgets see them when the next layout runs. A test therefore needs
 * one frame before its first event and another before it looks at a widget's state.
 */
#include "gfx/router.h"

#include <gtest/gtest.h>

#include <functional>

#include "gfx/list.h"
#include "gfx/widget.h"

namespace ombrix::gfx {
namespace {

PointerEvent Pointer(PointerKind kind, PointF at, uint32_t modifiers = 0) {
  PointerEvent e;
  e.kind = kind;
  e.position = at;
  // Press and release carry the primary button; moves and scrolls carry none.
  e.buttons = kind == PointerKind::kPress || kind == PointerKind::kRelease ? uint32_t(kPrimary) : 0u;
  e.modifiers = modifiers;
  return e;
}

KeyEvent KeyPress(Key k, uint32_t modifiers = 0) {
  KeyEvent e;
  e.key = k;
  e.modifiers = modifiers;
  return e;
}

// Runs frames of a layout function against one router, like a window loop does.
class Harness {
 public:
  explicit Harness(std::function<void(const Context&)> layout) : layout_(std::move(layout)) {}

  // The order matters: the layout consumes events queued since the last frame and records new
  // areas, and only then does the router take over those areas. The ops are reset first so that
  // areas from the previous frame do not linger.
  void Frame() {
    ops_.Reset();
    Context gtx;
    gtx.constraints = Constraints::Exact({400, 300});
    gtx.ops = &ops_;
    gtx.source = Source(&router_);
    // Replaces the context before the layout sees it, so everything laid out in this frame is
    // disabled.
    if (disabled) gtx = gtx.Disabled();
    layout_(gtx);
    router_.Frame(ops_);
  }
  bool Queue(const Event& e) { return router_.Queue(e); }
  void Click(PointF at) {
    // Both events are matched against the areas of the previous frame; the Frame call that follows
    // lets the layout read the click.
    Queue(Pointer(PointerKind::kPress, at));
    Queue(Pointer(PointerKind::kRelease, at));
    Frame();
  }
  Router& router() { return router_; }
  bool disabled = false;

 private:
  std::function<void(const Context&)> layout_;
  Ops ops_;
  Router router_;
};

// A button of a fixed size at an offset.
Dimensions Button(const Context& gtx, Clickable& c, Point at, Size size,
                  const AreaOptions& opts = {}) {
  // The offset must stay in force during the Layout call below, and it is undone when the function
  // returns.
  Scope off = PushOffset(*gtx.ops, at);
  return c.Layout(
      gtx,
      [size](const Context&) {
        return Dimensions{size, 0};
      },
      opts);
}

TEST(GfxRouter, ClickNeedsPressAndReleaseInside) {
  Clickable button;
  int clicks = 0;
  Harness h([&](const Context& gtx) {
    while (button.Clicked(gtx)) ++clicks;
    Button(gtx, button, {10, 10}, {50, 20});
  });
  // Records the button's area; without this frame the press would have nothing to hit.
  h.Frame();
  h.Click({20, 15});
  // One more frame shows that the same click is not reported twice.
  h.Frame();
  EXPECT_EQ(clicks, 1);

  // Released outside: no click, and the press ends.
  h.Queue(Pointer(PointerKind::kPress, {20, 15}));
  h.Frame();
  EXPECT_TRUE(button.Pressed());
  h.Queue(Pointer(PointerKind::kRelease, {200, 200}));
  h.Frame();
  EXPECT_FALSE(button.Pressed());
  EXPECT_EQ(clicks, 1);

  // A press that is cancelled (the window lost focus) never clicks.
  h.Queue(Pointer(PointerKind::kPress, {20, 15}));
  h.Frame();
  EXPECT_TRUE(h.router().CancelPointer());
  h.Queue(Pointer(PointerKind::kRelease, {20, 15}));
  h.Frame();
  EXPECT_FALSE(button.Pressed());
  EXPECT_EQ(clicks, 1);

  // Outside any area nothing happens.
  h.Click({300, 200});
  EXPECT_EQ(clicks, 1);
}

TEST(GfxRouter, TopmostAreaWinsUnlessItPassesOrBlocks) {
  struct Case {
    const char* name;
    bool pass;
    bool block;
    bool want_under;
    bool want_over;
  };
  for (const Case& c : std::vector<Case>{{"topmost only", false, false, false, true},
                                         {"pass lets it through", true, false, true, true},
                                         {"block filters everything", false, true, false, false}}) {
    SCOPED_TRACE(c.name);
    Clickable under;
    int over = 0;  // a raw handler's tag
    bool under_clicked = false, over_clicked = false;
    // The button is recorded first and the raw area after it, so the raw area lies on top wherever
    // the two overlap.
    Harness h([&](const Context& gtx) {
      under_clicked |= under.Clicked(gtx);
      Button(gtx, under, {0, 0}, {100, 100});
      if (c.block) {
        Scope a = PushArea(*gtx.ops, RectF{0, 0, 50, 50});
        // The blocking area has no handler of its own. It still hides the button, so neither side
        // receives the press.
        BlockPointer(*gtx.ops);
        return;
      }
      Scope a = PushArea(*gtx.ops, RectF{0, 0, 50, 50});
      // Asking for kPress brings releases as well, which the count of two below relies on.
      PointerInput(*gtx.ops, &over, kPress | kHover);
      if (c.pass) PassPointer(*gtx.ops);
    });
    h.Frame();
    h.Queue(Pointer(PointerKind::kPress, {10, 10}));
    h.Queue(Pointer(PointerKind::kRelease, {10, 10}));
    // The raw handler has no widget to read its events, so the test takes them from the router
    // directly, before the next frame.
    auto over_events = h.router().Events(&over);
    int presses = 0;
    for (const Event& e : over_events) {
      auto k = std::get<PointerEvent>(e).kind;
      // Hover was asked for too, so enter events may be among these; just the press and the
      // release are counted.
      presses += k == PointerKind::kPress || k == PointerKind::kRelease;
    }
    over_clicked = presses == 2;
    // The button learns of its click here, when the layout calls Clicked.
    h.Frame();
    EXPECT_EQ(under_clicked, c.want_under);
    EXPECT_EQ(over_clicked, c.want_over);
  }
}

TEST(GfxRouter, HoverEntersAndLeavesAndSetsTheCursor) {
  Clickable button;
  Harness h([&](const Context& gtx) { Button(gtx, button, {0, 0}, {50, 50}); });
  h.Frame();
  // Queue returns whether the event calls for a new frame. The cursor already changes on queueing,
  // while the button's hover state is checked after a frame.
  EXPECT_TRUE(h.Queue(Pointer(PointerKind::kMove, {10, 10}))) << "entering needs a frame";
  EXPECT_EQ(h.router().cursor(), Cursor::kPointer);
  EXPECT_FALSE(h.Queue(Pointer(PointerKind::kMove, {12, 10}))) << "moving inside does not";
  h.Frame();
  EXPECT_TRUE(button.Hovered());
  EXPECT_TRUE(h.Queue(Pointer(PointerKind::kMove, {100, 100})));
  EXPECT_EQ(h.router().cursor(), Cursor::kDefault);
  h.Frame();
  EXPECT_FALSE(button.Hovered());
}

TEST(GfxRouter, LayoutMovingUnderThePointerChangesHover) {
  Clickable button;
  int x = 0;
  Harness h([&](const Context& gtx) { Button(gtx, button, {x, 0}, {50, 50}); });
  h.Frame();
  h.Queue(Pointer(PointerKind::kMove, {10, 10}));
  h.Frame();
  EXPECT_TRUE(button.Hovered());
  x = 200;  // the button moves away (say, the list scrolled)
  // No pointer event is sent after the move. The first frame records the button at its new place,
  // which makes the router notice that the pointer is no longer over it; the second lets the
  // button read that.
  h.Frame();
  h.Frame();
  EXPECT_FALSE(button.Hovered());
}

TEST(GfxRouter, TabMovesFocusInRecordingOrderAndKeysActivate) {
  Clickable a, b, c;
  int b_clicks = 0;
  Harness h([&](const Context& gtx) {
    while (b.Clicked(gtx)) ++b_clicks;
    Button(gtx, a, {0, 0}, {10, 10});
    Button(gtx, b, {20, 0}, {10, 10});
    AreaOptions unfocusable;
    unfocusable.focusable = false;
    Button(gtx, c, {40, 0}, {10, 10}, unfocusable);
  });
  h.Frame();
  EXPECT_EQ(h.router().focused(), nullptr);
  struct Step {
    KeyEvent key;
    Tag want;
  };
  // Focus goes a, b, then wraps to a because c is skipped; Shift and Tab from a wraps backwards to
  // b. The router moves the focus while queueing, so no frame is needed between steps.
  for (const Step& s : std::vector<Step>{{KeyPress(Key::kTab), &a},
                                         {KeyPress(Key::kTab), &b},
                                         {KeyPress(Key::kTab), &a},  // c is not focusable
                                         {KeyPress(Key::kTab, kShift), &b}}) {
    EXPECT_TRUE(h.Queue(s.key));
    EXPECT_EQ(h.router().focused(), s.want);
  }
  h.Frame();
  // Focused needs just a source that leads to the router, so this context has no ops or
  // constraints.
  Context probe;
  probe.source = Source(&h.router());
  EXPECT_TRUE(b.Focused(probe));
  // Enter and Space each count as one click on the focused button, giving two.
  h.Queue(KeyPress(Key::kEnter));
  h.Queue(KeyPress(Key::kSpace));
  h.Frame();
  h.Frame();
  EXPECT_EQ(b_clicks, 2);

  // A press elsewhere takes the focus away.
  h.Queue(Pointer(PointerKind::kPress, {300, 200}));
  EXPECT_EQ(h.router().focused(), nullptr);
}

TEST(GfxRouter, ScrollReachesTheListThroughItsButtons) {
  List list;
  std::vector<Clickable> rows(20);
  int clicked = -1;
  Harness h([&](const Context& gtx) {
    // The list is 100 high and its rows are 25 high, so about four show at a time.
    list.Layout(gtx.WithConstraints({{0, 0}, {100, 100}}), 20, [&](const Context& g, int i) {
      if (rows[size_t(i)].Clicked(g)) clicked = i;
      return rows[size_t(i)].Layout(g, [](const Context&) { return Dimensions{{100, 25}, 0}; });
    });
  });
  h.Frame();
  PointerEvent wheel = Pointer(PointerKind::kScroll, {50, 50});
  wheel.scroll = {0, 60};
  EXPECT_TRUE(h.Queue(wheel));
  h.Frame();
  // Scrolling by 60 passes two whole rows of 25 and goes 10 into the third, so row 2 is first with
  // an offset of 10.
  EXPECT_EQ(list.position.first, 2);
  EXPECT_EQ(list.position.offset, 10);
  h.Frame();
  // Rows are hit in their scrolled place: y 10 is row 2 (starting at -10).
  h.Click({50, 10});
  h.Frame();
  EXPECT_EQ(clicked, 2);
  // Below the list's clip nothing is hit even though row 6 would be laid out there.
  clicked = -1;
  h.Click({50, 150});
  h.Frame();
  EXPECT_EQ(clicked, -1);
}

TEST(GfxRouter, PositionsAreLocalToTransformedAreas) {
  // The tag serves purely as an identity for the handler, so any distinct value will do and
  // nothing needs to live at that address.
  Tag tag = reinterpret_cast<Tag>(0x1);
  Harness h([&](const Context& gtx) {
    Scope off = PushOffset(*gtx.ops, Point{100, 50});
    Scope sc = PushTransform(*gtx.ops, Affine::Scale({0, 0}, 2));
    Scope a = PushArea(*gtx.ops, RectF{0, 0, 10, 10});
    PointerInput(*gtx.ops, tag, kPress);
  });
  h.Frame();
  // The area of 10 by 10 is doubled and then moved, so it covers x 100 to 120 and y 50 to 70; x
  // 125 is outside.
  EXPECT_FALSE(h.Queue(Pointer(PointerKind::kPress, {125, 55}))) << "outside the scaled area";
  EXPECT_TRUE(h.Queue(Pointer(PointerKind::kPress, {110, 60})));
  auto ev = h.router().Events(tag);
  ASSERT_EQ(ev.size(), 1u);
  // The handler gets the position with the offset and scale undone: (110 - 100) / 2 and (60 - 50)
  // / 2 are both 5.
  EXPECT_EQ(std::get<PointerEvent>(ev[0]).position, (PointF{5, 5}));
}

TEST(GfxRouter, RoundedAndEllipticAreasHitOnlyInside) {
  Tag round = reinterpret_cast<Tag>(0x1), disc = reinterpret_cast<Tag>(0x2);
  Harness h([&](const Context& gtx) {
    {
      // A radius of 20 on a 40 pixel square makes a circle about (20, 20). The point (2, 2) is
      // inside the square but about 25.5 from the centre, so it misses.
      Scope a = PushArea(*gtx.ops, RRect::Uniform({0, 0, 40, 40}, 20));
      PointerInput(*gtx.ops, round, kPress);
    }
    // A clip can hold a pointer handler just as an area can, and it bounds hits by the same
    // ellipse.
    Scope a = PushClip(*gtx.ops, Ellipse{{100, 0, 140, 40}});
    PointerInput(*gtx.ops, disc, kPress);
  });
  h.Frame();
  EXPECT_FALSE(h.Queue(Pointer(PointerKind::kPress, {2, 2})));
  EXPECT_TRUE(h.Queue(Pointer(PointerKind::kPress, {20, 20})));
  EXPECT_FALSE(h.Queue(Pointer(PointerKind::kPress, {102, 38})));
  EXPECT_TRUE(h.Queue(Pointer(PointerKind::kPress, {120, 38})));
}

TEST(GfxRouter, DisabledInputReceivesNothingAndIsNotFocusable) {
  Clickable button;
  int clicks = 0;
  Harness h([&](const Context& gtx) {
    while (button.Clicked(gtx)) ++clicks;
    gtx.Invalidate();
    Button(gtx, button, {0, 0}, {50, 50});
  });
  // Set before the first frame, so the button is never laid out enabled and can take neither the
  // click nor the focus.
  h.disabled = true;
  h.Frame();
  h.Click({10, 10});
  h.Queue(KeyPress(Key::kTab));
  EXPECT_EQ(h.router().focused(), nullptr);
  h.Frame();
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(button.Hovered());
}

TEST(GfxRouter, DisabledSourceIgnoresRedrawRequests) {
  Ops ops;
  Router router;
  Context gtx;
  gtx.ops = &ops;
  gtx.source = Source(&router);
  // Disabled gives back a separate context, so gtx itself stays enabled and its own request below
  // still gets through.
  gtx.Disabled().Invalidate();
  EXPECT_FALSE(ops.redraw().has_value());
  gtx.Invalidate();
  EXPECT_TRUE(ops.redraw().has_value());
}

TEST(GfxWidgets, BoolTogglesAndEnumSelects) {
  Bool toggle;
  Enum choice;
  choice.value = "a";
  bool toggled = false, chose = false;
  Harness h([&](const Context& gtx) {
    // Update reports a change in the frame that handles it, so the result is accumulated; plain
    // assignment would let a later frame erase it.
    toggled |= toggle.Update(gtx);
    {
      Scope o = PushOffset(*gtx.ops, Point{0, 0});
      toggle.Layout(gtx, [](const Context&) { return Dimensions{{20, 20}, 0}; });
    }
    for (int i = 0; i < 3; ++i) {
      std::string key(1, char('a' + i));
      // The choices a, b and c start at x 100, 130 and 160, each 20 wide, so the events at x 165
      // land on c.
      Scope o = PushOffset(*gtx.ops, Point{100 + 30 * i, 0});
      choice.Layout(gtx, key, [](const Context&) { return Dimensions{{20, 20}, 0}; });
    }
    chose |= choice.Update(gtx);
  });
  h.Frame();
  h.Click({5, 5});
  h.Frame();
  EXPECT_TRUE(toggle.value);
  EXPECT_TRUE(toggled);
  h.Queue(Pointer(PointerKind::kMove, {165, 5}));
  h.Frame();
  EXPECT_EQ(choice.Hovered(), std::optional<std::string>("c"));
  h.Click({165, 5});
  h.Frame();
  EXPECT_EQ(choice.value, "c");
  EXPECT_TRUE(chose);
  // Semantics carry the role and the selected state.
  const auto& nodes = h.router().semantics();
  int selected_radios = 0;
  // Each choice is a radio button, and exactly one of the three may be marked as selected.
  for (const auto& n : nodes) {
    if (n.semantic.role == Role::kRadioButton && n.semantic.selected == true) ++selected_radios;
  }
  EXPECT_EQ(selected_radios, 1);
}

}  // namespace
}  // namespace ombrix::gfx
