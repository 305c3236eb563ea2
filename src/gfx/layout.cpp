/*
 * Turns constraints into sizes and positions for flex runs, insets, spacers, stacks and single
 * placed widgets. Where a child's position depends on sizes not yet known, the child is recorded
 * into a macro, and its call is replayed under an offset once the arithmetic is done. Measuring
 * order can therefore differ from drawing order, which in flexes and stacks is child order.
 * Without an operation list the same arithmetic runs and yields sizes alone.
 */
#include "gfx/layout.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ombrix::gfx {
namespace {

// Per-child working storage of one layout call: in place for the usual few children, on the
// heap only for long child lists.
template <class T, size_t kSmall = 12>
class Scratch {
 public:
  // data_ may point into this object's own small_, so a member-wise copy would refer to the
  // source's storage.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  explicit Scratch(size_t n) : n_(n) {
    if (n > kSmall) {
      big_.resize(n);
      data_ = big_.data();
    }
  }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + n_; }

 private:
  size_t n_;
  T small_[kSmall];
  std::vector<T> big_;
  T* data_ = small_;
};

// Lays out `widget` under `gtx`; with an operation list its operations are recorded into
// `call` for the caller to place, otherwise it is only measured.
Dimensions Recorded(const Widget& widget, const Context& gtx, CallOp& call) {
  if (gtx.ops == nullptr) return widget(gtx);
  Macro m = Record(*gtx.ops);
  Dimensions dims = widget(gtx);
  call = m.Stop();
  return dims;
}

// Main and cross components for an axis.
int Main(Axis a, Size s) { return a == Axis::kHorizontal ? s.w : s.h; }
int Cross(Axis a, Size s) { return a == Axis::kHorizontal ? s.h : s.w; }
// Inverse of Main and Cross: main 30, cross 10 is 30x10 in a row and 10x30 in a column.
Size Make(Axis a, int main, int cross) {
  return a == Axis::kHorizontal ? Size{main, cross} : Size{cross, main};
}
Point MakePoint(Axis a, int main, int cross) {
  return a == Axis::kHorizontal ? Point{main, cross} : Point{cross, main};
}

}  // namespace

// A box larger than `outer` gets negative free space and sticks out: 16 wide centred in 10 starts
// at x = -3.
Point Align(Direction d, Size size, Size outer) {
  int fx = outer.w - size.w, fy = outer.h - size.h;
  switch (d) {
    case Direction::kNW:
      return {0, 0};
    case Direction::kN:
      return {fx / 2, 0};
    case Direction::kNE:
      return {fx, 0};
    case Direction::kE:
      return {fx, fy / 2};
    case Direction::kSE:
      return {fx, fy};
    case Direction::kS:
      return {fx / 2, fy};
    case Direction::kSW:
      return {0, fy};
    case Direction::kW:
      return {0, fy / 2};
    case Direction::kCenter:
      return {fx / 2, fy / 2};
  }
  return {};
}

// Works in three passes: rigid children, flexed children, then placement, since cross size,
// baseline and free space depend on the sizes of all children. `laid` is indexed like `children`;
// a child without a widget keeps its default entry.
Dimensions Flex::Layout(const Context& gtx, std::span<const FlexChild> children) const {
  const Constraints& cs = gtx.constraints;
  int main_min = Main(axis, cs.min), main_max = Main(axis, cs.max);
  int cross_min = Cross(axis, cs.min), cross_max = Cross(axis, cs.max);
  Ops* ops = gtx.ops;

  struct Child {
    CallOp call;
    Dimensions dims;
  };
  Scratch<Child> laid(children.size());

  int size = 0;
  float total_weight = 0;
  for (const FlexChild& c : children) {
    // A flexed child without a widget still counts here: beside one of equal weight it leaves that
    // one only half the space.
    if (c.flexed) total_weight += c.weight;
  }
  // Rigid children first, each with what is left.
  for (size_t i = 0; i < children.size(); ++i) {
    const FlexChild& c = children[i];
    if (c.flexed || !c.widget) continue;
    Context cgtx = gtx.WithConstraints(
        {Make(axis, 0, cross_min), Make(axis, std::max(0, main_max - size), cross_max)});
    laid[i].dims = Recorded(c.widget, cgtx, laid[i].call);
    size += Main(axis, laid[i].dims.size);
  }
  int rigid_size = size;
  int remaining = std::max(0, main_max - size);
  // A weight_sum above the real total leaves space unassigned: a single child of weight 1 with
  // weight_sum 4 gets a quarter.
  float weight_total = weight_sum > 0 ? weight_sum : total_weight;
  float frac = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const FlexChild& c = children[i];
    if (!c.flexed || !c.widget) continue;
    int flex_size = 0;
    if (weight_total > 0 && remaining > 0) {
      // The fraction lost to floor is carried to the next child so the shares add up: 101 pixels
      // for two equal weights give 50.5, kept as 50, then 50.5 + 0.5 = 51.
      float exact = float(std::max(0, main_max - rigid_size)) * c.weight / weight_total + frac;
      flex_size = int(std::floor(exact));
      frac = exact - float(flex_size);
      // Weights that add up to more than weight_sum would overrun main_max without this cap.
      flex_size = std::min(flex_size, std::max(0, main_max - size));
    }
    Context cgtx =
        gtx.WithConstraints({Make(axis, flex_size, cross_min), Make(axis, flex_size, cross_max)});
    laid[i].dims = Recorded(c.widget, cgtx, laid[i].call);
    // A flexed child occupies its share even when it drew less.
    laid[i].dims.size = Make(axis, flex_size, Cross(axis, laid[i].dims.size));
    size += flex_size;
  }

  int cross = cross_min;
  int max_baseline = 0;  // tallest distance from the top to a baseline
  for (const Child& c : laid) {
    cross = std::max(cross, Cross(axis, c.dims.size));
    if (alignment == Alignment::kBaseline && axis == Axis::kHorizontal) {
      max_baseline = std::max(max_baseline, c.dims.size.h - c.dims.baseline);
    }
  }
  if (alignment == Alignment::kBaseline && axis == Axis::kHorizontal) {
    int below = 0;
    for (const Child& c : laid) below = std::max(below, c.dims.baseline);
    // Sharing a baseline can need more height than the tallest child: 20 high with baseline 12 (8
    // above it) beside 30 high with baseline 5 (25 above it) needs 25 + 12 = 37.
    cross = std::max(cross, max_baseline + below);
  }
  cross = std::min(cross, std::max(cross_min, cross_max));

  // Free space comes from the main-axis minimum alone; with a minimum of 0 the children are packed
  // whatever `spacing` says.
  int space = std::max(0, main_min - size);
  int n = 0;
  for (const FlexChild& c : children) n += c.widget ? 1 : 0;
  int main_pos = 0;
  // With 60 free pixels and 3 children, the first starts at 60 for kStart, 30 for kSides, 10 for
  // kAround and 15 for kEvenly; the gaps added later are 20 for kAround, 15 for kEvenly and 30 for
  // kBetween.
  switch (spacing) {
    case Spacing::kStart:
      main_pos = space;
      break;
    case Spacing::kSides:
      main_pos = space / 2;
      break;
    case Spacing::kAround:
      main_pos = n > 0 ? space / (n * 2) : 0;
      break;
    case Spacing::kEvenly:
      main_pos = space / (n + 1);
      break;
    case Spacing::kEnd:
    case Spacing::kBetween:
      break;
  }
  int placed = 0;
  int last_end = 0;
  size_t last = children.size();
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].widget) continue;
    const Child& c = laid[i];
    int cpos = 0;
    switch (alignment) {
      case Alignment::kEnd:
        cpos = cross - Cross(axis, c.dims.size);
        break;
      case Alignment::kMiddle:
        cpos = (cross - Cross(axis, c.dims.size)) / 2;
        break;
      case Alignment::kBaseline:
        // Lowers the child until its baseline meets the shared one: with 8 above its own baseline
        // and max_baseline 25, it moves down 17. In a column the position stays 0, as for kStart.
        if (axis == Axis::kHorizontal) cpos = max_baseline - (c.dims.size.h - c.dims.baseline);
        break;
      case Alignment::kStart:
        break;
    }
    if (ops != nullptr && !c.call.empty()) {
      Scope s = PushOffset(*ops, MakePoint(axis, main_pos, cpos));
      c.call.Add(*ops);
    }
    main_pos += Main(axis, c.dims.size);
    last_end = main_pos;
    last = i;
    ++placed;
    if (placed < n) {
      switch (spacing) {
        case Spacing::kAround:
          main_pos += space / n;
          break;
        case Spacing::kEvenly:
          main_pos += space / (n + 1);
          break;
        case Spacing::kBetween:
          main_pos += n > 1 ? space / (n - 1) : 0;
          break;
        default:
          break;
      }
    }
  }
  switch (spacing) {
    case Spacing::kStart:
    case Spacing::kSides:
    case Spacing::kAround:
    case Spacing::kEvenly:
    case Spacing::kBetween:
      // Takes in the trailing share and whatever the integer divisions dropped.
      main_pos = std::max(main_pos, main_min);
      break;
    case Spacing::kEnd:
      main_pos += space;
      break;
  }
  main_pos = std::max(main_pos, size);
  // Children that overran main_max keep their positions; the reported size is capped, and nothing
  // here clips them.
  Size sz = Make(axis, std::min(std::max(main_pos, main_min), std::max(main_min, main_max)), cross);
  int baseline = 0;
  if (axis == Axis::kHorizontal) {
    if (alignment == Alignment::kBaseline) {
      baseline = sz.h - max_baseline;
    } else {
      for (const Child& c : laid) {
        if (c.dims.baseline != 0) {
          baseline = c.dims.baseline;
          break;
        }
      }
    }
  } else {
    // The last child's baseline, measured from the column's bottom.
    if (last < children.size()) baseline = laid[last].dims.baseline + (sz.h - last_end);
  }
  return {sz, baseline};
}

// The position is known up front, so the child records directly under the offset, without a macro.
Dimensions Inset::Layout(const Context& gtx, const Widget& w) const {
  int t = gtx.Dp(top), r = gtx.Dp(right), b = gtx.Dp(bottom), l = gtx.Dp(left);
  Constraints cs = gtx.constraints;
  cs.max.w = std::max(0, cs.max.w - l - r);
  cs.max.h = std::max(0, cs.max.h - t - b);
  // The maximum is floored at 0 first because std::clamp needs its low bound no higher than its
  // high one. With 8 on both sides, a minimum of 10 becomes 0.
  cs.min.w = std::clamp(cs.min.w - l - r, 0, cs.max.w);
  cs.min.h = std::clamp(cs.min.h - t - b, 0, cs.max.h);
  Dimensions d;
  if (gtx.ops != nullptr) {
    Scope s = PushOffset(*gtx.ops, Point{l, t});
    d = w(gtx.WithConstraints(cs));
  } else {
    d = w(gtx.WithConstraints(cs));
  }
  return {{d.size.w + l + r, d.size.h + t + b}, d.baseline + b};
}

Dimensions Spacer::Layout(const Context& gtx) const {
  return {gtx.constraints.Constrain({gtx.Dp(width), gtx.Dp(height)}), 0};
}

Dimensions Stack::Layout(const Context& gtx, std::span<const StackChild> children) const {
  Ops* ops = gtx.ops;
  Scratch<CallOp> calls(children.size());
  Scratch<Dimensions> dims(children.size());
  Size max_sz = gtx.constraints.min;
  Constraints loose = {{}, gtx.constraints.max};
  int baseline = 0;
  // Lays out child i (recorded for later placement) and grows the stack to hold it.
  auto lay = [&](size_t i, Constraints cs) {
    dims[i] = Recorded(children[i].widget, gtx.WithConstraints(cs), calls[i]);
    max_sz.w = std::max(max_sz.w, dims[i].size.w);
    max_sz.h = std::max(max_sz.h, dims[i].size.h);
  };
  // Stacked children first, at their own size; expanded ones then fill what they span.
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].expanded && children[i].widget) lay(i, loose);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    // max_sz is read at each call, so an expanded child that comes out larger raises the minimum
    // of those after it.
    if (children[i].expanded && children[i].widget) lay(i, {max_sz, gtx.constraints.max});
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].widget) continue;
    Point p = Align(alignment, dims[i].size, max_sz);
    if (ops != nullptr && !calls[i].empty()) {
      Scope s = PushOffset(*ops, p);
      calls[i].Add(*ops);
    }
    if (baseline == 0 && dims[i].baseline != 0) {
      // Adds the gap under the child: 20 high with baseline 4, centred in 50, sits at y = 15 and
      // gives 4 + 50 - 20 - 15 = 19.
      baseline = dims[i].baseline + max_sz.h - dims[i].size.h - p.y;
    }
  }
  return {max_sz, baseline};
}

Dimensions Place(const Context& gtx, Direction d, const Widget& w) {
  Constraints loose{{}, gtx.constraints.max};
  Dimensions dims;
  CallOp call;
  if (gtx.ops != nullptr) {
    Macro m = Record(*gtx.ops);
    dims = w(gtx.WithConstraints(loose));
    call = m.Stop();
  } else {
    dims = w(gtx.WithConstraints(loose));
  }
  Size outer = gtx.constraints.max;
  // An unbounded axis has no far edge to align to, so the box shrinks to the widget or the
  // minimum, whichever is larger. A bounded axis takes the full maximum.
  if (outer.w >= kUnbounded) outer.w = std::max(gtx.constraints.min.w, dims.size.w);
  if (outer.h >= kUnbounded) outer.h = std::max(gtx.constraints.min.h, dims.size.h);
  Point p = Align(d, dims.size, outer);
  if (gtx.ops != nullptr) {
    Scope s = PushOffset(*gtx.ops, p);
    call.Add(*gtx.ops);
  }
  return {outer, dims.baseline + (outer.h - dims.size.h - p.y)};
}

}  // namespace ombrix::gfx
