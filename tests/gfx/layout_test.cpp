/*
 * Checks the layout containers by giving them small widgets of known size, then comparing the size
 * returned and the places where the widgets drew. Widgets mark their place by recording a Fill,
 * and FillOrigins replays the ops to turn those marks into positions. Sizes and positions are in
 * pixels, while insets and spacers are given in dp and scaled by the context's metric. The last
 * test is about InlineFunction and checks that captured state is kept and released through copies
 * and moves.
 */
#include "gfx/layout.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gfx/list.h"

namespace ombrix::gfx {
namespace {

// A widget of a fixed size that records where it was placed and with which constraints.
struct Box {
  Size size;
  int baseline = 0;
  Constraints seen;
  Size got;
  // The closure holds a pointer to this Box, so the Box must stay at its address until the layout
  // has run.
  Widget W() {
    return [this](const Context& gtx) {
      seen = gtx.constraints;
      got = gtx.constraints.Constrain(size);
      return Dimensions{got, baseline};
    };
  }
};

// The context keeps a pointer to `ops`, which must outlive it. The metric stays at its default
// unless a test sets it afterwards.
Context MakeContext(Ops& ops, Constraints cs) {
  Context gtx;
  gtx.constraints = cs;
  gtx.ops = &ops;
  return gtx;
}

// Sums the offsets of the transform stack at each Fill, replaying macros like the renderer.
std::vector<Point> FillOrigins(const Ops& ops) {
  std::vector<Point> out;
  std::vector<PointF> stack;
  PointF cur;
  // A lambda cannot name itself, so it is passed in as `self` to allow the recursion into calls.
  auto walk = [&](auto& self, size_t b, size_t e) -> void {
    const auto& l = ops.ops();
    for (size_t i = b; i < e; ++i) {
      const auto& op = l[i];
      switch (op.kind) {
        case detail::OpKind::kMacroBegin:
          // Skips the body where it was recorded: the loop's increment then lands on `op.end`. The
          // body counts when a call op replays it.
          i = op.end - 1;
          break;
        case detail::OpKind::kCall:
          // The position and stack are shared with the caller, so a macro's fills are placed
          // relative to where it is called.
          self(self, op.begin, op.end);
          break;
        case detail::OpKind::kTransform:
          stack.push_back(cur);
          // For a pure offset this is a sum: {0, 20} moved by {100, 0} becomes {100, 20}.
          cur = op.transform.Apply(cur);
          cur = {cur.x, cur.y};
          break;
        case detail::OpKind::kClip:
        case detail::OpKind::kArea:
        case detail::OpKind::kOpacity:
          // These scopes do not move anything, but a pop op does not say what it closes. Without
          // this entry their pop would remove the one belonging to an outer transform.
          stack.push_back(cur);
          break;
        case detail::OpKind::kPop:
          cur = stack.back();
          stack.pop_back();
          break;
        case detail::OpKind::kFill:
          // Records the origin and ignores the filled shape, which is why widgets may fill an
          // empty rectangle just to mark their place.
          out.push_back({int(cur.x), int(cur.y)});
          break;
        default:
          break;
      }
    }
  };
  walk(walk, 0, ops.ops().size());
  return out;
}

TEST(GfxFlex, DistributesSpaceBetweenRigidAndFlexedChildren) {
  struct Case {
    const char* name;
    Flex flex;
    Constraints cs;
    std::vector<Size> rigid;  // laid out first, in order
    std::vector<float> weights;
    Size want_size;
    std::vector<int> want_main;  // sizes along the main axis, children in order
    std::vector<Point> want_at;
  };
  // Rigid children take their size first and flexed ones share the rest by weight: 400 split 1:3
  // gives 100 and 300. Between two 50 px children in 300 the gap is 200, so the second starts at
  // 250. When two 80 px children meet a 100 px row, the second is cut to 20 and the flexed child
  // gets 0.
  std::vector<Case> cases = {
      {"rigid then flexed fills the row",
       {Axis::kHorizontal},
       {{0, 0}, {300, 100}},
       {{100, 20}},
       {1},
       {300, 20},
       {100, 200},
       {{0, 0}, {100, 0}}},
      {"weights split the rest 1:3",
       {Axis::kHorizontal},
       {{0, 0}, {400, 50}},
       {},
       {1, 3},
       {400, 0},
       {100, 300},
       {{0, 0}, {100, 0}}},
      {"column with rigid children and end alignment",
       {Axis::kVertical, Spacing::kEnd, Alignment::kEnd},
       {{0, 0}, {200, 500}},
       {{50, 10}, {80, 30}},
       {},
       {80, 40},
       {10, 30},
       {{30, 0}, {0, 10}}},
      {"spacing between with a minimum",
       {Axis::kHorizontal, Spacing::kBetween},
       {{300, 0}, {300, 40}},
       {{50, 10}, {50, 10}},
       {},
       {300, 10},
       {50, 50},
       {{0, 0}, {250, 0}}},
      {"middle alignment centres across",
       {Axis::kHorizontal, Spacing::kEnd, Alignment::kMiddle},
       {{0, 0}, {500, 500}},
       {{10, 10}, {10, 30}},
       {},
       {20, 30},
       {10, 10},
       {{0, 10}, {10, 0}}},
      {"rigid children overflowing leave flexed children nothing",
       {Axis::kHorizontal},
       {{0, 0}, {100, 10}},
       {{80, 10}, {80, 10}},
       {1},
       {100, 10},
       {80, 20, 0},
       {{0, 0}, {80, 0}, {100, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops;
    Context gtx = MakeContext(ops, c.cs);
    // Sized once and never grown, because the children below keep pointers into it.
    std::vector<Box> boxes(c.rigid.size() + c.weights.size());
    std::vector<FlexChild> children;
    for (size_t i = 0; i < c.rigid.size(); ++i) {
      boxes[i].size = c.rigid[i];
      Box* b = &boxes[i];
      children.push_back(Rigid([b](const Context& g) {
        Dimensions d = b->W()(g);
        Fill(*g.ops, RectF::FromSize(d.size), Rgb(0));
        return d;
      }));
    }
    for (size_t i = 0; i < c.weights.size(); ++i) {
      Box* b = &boxes[c.rigid.size() + i];
      b->size = {1, 0};  // takes what it is given
      children.push_back(Flexed(c.weights[i], [b](const Context& g) {
        b->seen = g.constraints;
        Fill(*g.ops, RectF{}, Rgb(0));
        // Taking the minimum shows exactly what the container imposed: the main size is fixed,
        // while the cross size may be 0, as in the expected {400, 0}.
        return Dimensions{g.constraints.min, 0};
      }));
    }
    Dimensions d = c.flex.Layout(gtx, std::span<const FlexChild>(children));
    EXPECT_EQ(d.size, c.want_size);
    std::vector<int> mains;
    for (size_t i = 0; i < c.rigid.size(); ++i) {
      mains.push_back(c.flex.axis == Axis::kHorizontal ? boxes[i].got.w : boxes[i].got.h);
    }
    for (size_t i = 0; i < c.weights.size(); ++i) {
      const Box& b = boxes[c.rigid.size() + i];
      // Width stands for the main axis here, as all the cases with weights are rows.
      EXPECT_EQ(b.seen.min.w, b.seen.max.w) << "a flexed child gets an exact main size";
      mains.push_back(b.seen.min.w);
    }
    EXPECT_EQ(mains, c.want_main);
    EXPECT_EQ(FillOrigins(ops), c.want_at);
  }
}

TEST(GfxFlex, BaselineAlignmentLinesUpBaselines) {
  Ops ops;
  Context gtx = MakeContext(ops, {{0, 0}, {500, 500}});
  // Heights 20 (baseline 5 from the bottom) and 40 (baseline 10).
  auto child = [](Size s, int baseline) {
    return Rigid([s, baseline](const Context& g) {
      Fill(*g.ops, RectF::FromSize(s), Rgb(0));
      return Dimensions{s, baseline};
    });
  };
  Dimensions d = Flex{Axis::kHorizontal, Spacing::kEnd, Alignment::kBaseline}.Layout(
      gtx, {child({10, 20}, 5), child({10, 40}, 10)});
  // Baselines 15 and 30 from the top: the first child moves down by 15.
  EXPECT_EQ(FillOrigins(ops), (std::vector<Point>{{0, 15}, {10, 0}}));
  EXPECT_EQ(d.size, (Size{20, 40}));
  // Baselines are measured up from the bottom: the row is 40 high with its shared baseline 30 from
  // the top, which leaves 10.
  EXPECT_EQ(d.baseline, 10);
}

TEST(GfxInset, ShrinksConstraintsAndGrowsTheResult) {
  struct Case {
    float scale;
    Inset inset;
    Constraints cs;
    Constraints want_child;
    Size want_size;
    Point want_at;
  };
  // The four insets are top, right, bottom, left, so the first child sits at {4, 1} and loses 6 in
  // width and 4 in height. In the second case 8 dp at scale 2 is 16 px a side: the height 20 - 32
  // stops at 0, and the result is 32 high although the maximum was 20.
  std::vector<Case> cases = {
      {1, {1, 2, 3, 4}, {{50, 50}, {100, 100}}, {{44, 46}, {94, 96}}, {100, 100}, {4, 1}},
      {2, Inset::Uniform(8), {{0, 0}, {100, 20}}, {{0, 0}, {68, 0}}, {100, 32}, {16, 16}},
  };
  for (const Case& c : cases) {
    Ops ops;
    Context gtx = MakeContext(ops, c.cs);
    gtx.metric = {c.scale, c.scale};
    Constraints seen;
    Dimensions d = c.inset.Layout(gtx, [&](const Context& g) {
      seen = g.constraints;
      Fill(*g.ops, RectF{}, Rgb(0));
      // The child takes all it is offered, so the result is its maximum plus the insets.
      return Dimensions{g.constraints.max, 3};
    });
    EXPECT_EQ(seen, c.want_child);
    EXPECT_EQ(d.size, c.want_size);
    EXPECT_EQ(FillOrigins(ops), (std::vector<Point>{c.want_at}));
  }
}

TEST(GfxSpacer, IsItsSizeInDp) {
  Ops ops;
  Context gtx = MakeContext(ops, {{0, 0}, {1000, 1000}});
  gtx.metric = {1.5f, 1.5f};
  EXPECT_EQ((Spacer{8, 4}.Layout(gtx).size), (Size{12, 6}));
}

TEST(GfxStack, ExpandedChildrenTakeTheLargestStackedSize) {
  Ops ops;
  Context gtx = MakeContext(ops, {{0, 0}, {300, 300}});
  Constraints expanded_seen;
  auto fixed = [](Size s) {
    return [s](const Context& g) {
      Fill(*g.ops, RectF::FromSize(s), Rgb(0));
      return Dimensions{s, 0};
    };
  };
  Dimensions d =
      Stack{Direction::kCenter}.Layout(gtx, {Expanded([&](const Context& g) {
                                              // This child comes first in the list yet sees the
                                              // size of the stacked ones, so it has to be laid out
                                              // after them.
                                              expanded_seen = g.constraints;
                                              Fill(*g.ops, RectF{}, Rgb(0));
                                              return Dimensions{g.constraints.min, 0};
                                            }),
                                            Stacked(fixed({100, 40})), Stacked(fixed({20, 80}))});
  EXPECT_EQ(d.size, (Size{100, 80}));
  EXPECT_EQ(expanded_seen.min, (Size{100, 80}));
  // The order is that of the list, not of the layout, so an expanded background stays beneath the
  // rest. Centring puts the others at (80 - 40) / 2 = 20 down and (100 - 20) / 2 = 40 across.
  EXPECT_EQ(FillOrigins(ops), (std::vector<Point>{{0, 0}, {0, 20}, {40, 0}}));
}

TEST(GfxPlace, CentresWithinTheMaximum) {
  Ops ops;
  Context gtx = MakeContext(ops, {{0, 0}, {100, 50}});
  Dimensions d = Center(gtx, [](const Context& g) {
    Fill(*g.ops, RectF{}, Rgb(0));
    return Dimensions{{20, 10}, 0};
  });
  EXPECT_EQ(d.size, (Size{100, 50}));
  // The result fills the maximum, leaving (100 - 20) / 2 = 40 across and (50 - 10) / 2 = 20 down.
  EXPECT_EQ(FillOrigins(ops), (std::vector<Point>{{40, 20}}));
}

TEST(GfxList, ScrollsAndStopsAtTheEnds) {
  // Ten elements of 30 px in a 100 px viewport: content 300 px, scroll range 0..200.
  struct Step {
    int scroll;
    int want_first;
    int want_offset;
    bool want_before_end;
  };
  // Scrolls add up over the steps. From 0, scrolling 45 passes one whole element and 15 px of the
  // next; 190 gives 6 * 30 + 10. At 200 the last element touches the bottom, so `before_end` turns
  // false and a further 500 changes nothing.
  std::vector<Step> steps = {
      {0, 0, 0, true},    {45, 1, 15, true},  {-30, 0, 15, true},  {-100, 0, 0, true},
      {190, 6, 10, true}, {10, 6, 20, false}, {500, 6, 20, false},
  };
  List list;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.scroll);
    // The position is checked after Layout, because the element sizes that limit scrolling come
    // from the callback there.
    list.ScrollBy(s.scroll);
    Ops ops;
    Context gtx = MakeContext(ops, {{0, 0}, {50, 100}});
    std::vector<int> laid;
    Dimensions d = list.Layout(gtx, 10, [&](const Context& g, int i) {
      laid.push_back(i);
      Fill(*g.ops, RectF{0, 0, 50, 30}, Rgb(0));
      return Dimensions{{50, 30}, 0};
    });
    EXPECT_EQ(d.size, (Size{50, 100}));
    EXPECT_EQ(list.position.first, s.want_first);
    EXPECT_EQ(list.position.offset, s.want_offset);
    EXPECT_EQ(list.position.before_end, s.want_before_end);
    // A 100 px view can touch at most five 30 px elements, with parts of the first and last cut
    // off.
    EXPECT_LE(list.position.count, 5) << "only visible elements are kept";
  }
}

TEST(GfxList, ShortContentIsNotScrollable) {
  List list;
  // Two elements make 60 px, less than the 100 px view, so this scroll must be dropped and the
  // list shrinks to its content.
  list.ScrollBy(40);
  Ops ops;
  Context gtx = MakeContext(ops, {{0, 0}, {50, 100}});
  Dimensions d = list.Layout(gtx, 2, [&](const Context& g, int) {
    Fill(*g.ops, RectF{0, 0, 50, 30}, Rgb(0));
    return Dimensions{{50, 30}, 0};
  });
  EXPECT_EQ(d.size, (Size{50, 60}));
  EXPECT_EQ(list.position.first, 0);
  EXPECT_EQ(list.position.offset, 0);
  EXPECT_FALSE(list.position.before_end);
  EXPECT_EQ(FillOrigins(ops), (std::vector<Point>{{0, 0}, {0, 30}}));
}

}  // namespace
}  // namespace ombrix::gfx

namespace ombrix::gfx {
namespace {

// Small captures live in place and large ones on the heap; both must survive copies and moves
// with their captured state, and release it exactly once (the leak checker sees the rest).
TEST(GfxInlineFunction, KeepsCapturesThroughCopiesAndMoves) {
  auto counter = std::make_shared<int>(0);
  struct Big {
    std::shared_ptr<int> n;
    // Padding makes the capture too big to be stored in place, so `large` takes the heap path.
    char pad[200] = {};
  };
  InlineFunction<int(int)> small = [counter](int x) { return x + ++*counter; };
  InlineFunction<int(int)> large = [big = Big{counter}](int x) { return x + ++*big.n; };
  for (InlineFunction<int(int)>* f : {&small, &large}) {
    InlineFunction<int(int)> copy = *f;
    InlineFunction<int(int)> moved = std::move(copy);
    EXPECT_FALSE(copy);
    ASSERT_TRUE(moved);
    // The count goes on across rounds, as both functions share it: the first round starts from 0
    // and the second from 2.
    int before = *counter;
    EXPECT_EQ(moved(10), 10 + before + 1);
    // Assigns to the object just moved from, which must be usable again and share the same
    // counter.
    copy = moved;
    EXPECT_EQ(copy(0), before + 2);
  }
  // The copies made in the loop died with their round; one that leaked its capture would raise
  // this count.
  EXPECT_EQ(counter.use_count(), 3);  // ours, small's, large's
  // Assigning null and assigning an empty function must both destroy the held capture.
  small = nullptr;
  large = InlineFunction<int(int)>();
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace ombrix::gfx
