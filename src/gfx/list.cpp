/*
 * Lays out just enough elements to cover the viewport, correcting the stored position on the way.
 * Wheel and requested scrolling gather in pending_ and are applied once per layout; a negative
 * offset then pulls in earlier elements, a forward run fills the view, and a shortfall at the end
 * moves the start back. Only then is anything drawn. Events are looked up and registered under the
 * list's own address, so the object must stay in place between frames.
 */
#include "gfx/list.h"

#include <algorithm>
#include <vector>

namespace ombrix::gfx {
namespace {

int Main(Axis a, Size s) { return a == Axis::kHorizontal ? s.w : s.h; }
int Cross(Axis a, Size s) { return a == Axis::kHorizontal ? s.h : s.w; }
Size Make(Axis a, int main, int cross) {
  return a == Axis::kHorizontal ? Size{main, cross} : Size{cross, main};
}

}  // namespace

Dimensions List::Layout(const Context& gtx, int len, const Element& element) {
  Ops* ops = gtx.ops;
  const Constraints& cs = gtx.constraints;
  int view = Main(axis, cs.max);
  int cross_min = Cross(axis, cs.min), cross_max = Cross(axis, cs.max);

  // Wheel events over the list.
  for (const Event& e : gtx.source.Events(this)) {
    if (const auto* p = std::get_if<PointerEvent>(&e); p && p->kind == PointerKind::kScroll) {
      pending_ += int(axis == Axis::kVertical ? p->scroll.y : p->scroll.x);
    }
  }

  Position& pos = position;
  if (len <= 0) {
    pos = Position{};
    pending_ = 0;
  }
  pos.first = std::clamp(pos.first, 0, std::max(0, len - 1));
  pos.offset += pending_;
  pending_ = 0;

  Context child =
      gtx.WithConstraints({Make(axis, 0, cross_min), Make(axis, kUnbounded, cross_max)});
  struct Laid {
    int index;
    Dimensions dims;
    CallOp call;
  };
  auto lay = [&](int i) {
    Laid l{i, {}, {}};
    if (ops != nullptr) {
      Macro m = Record(*ops);
      l.dims = element(child, i);
      l.call = m.Stop();
    } else {
      l.dims = element(child, i);
    }
    return l;
  };

  // Scrolled backwards past the first element: pull earlier elements in.
  std::vector<Laid> before;
  // With 20-pixel elements, scrolling by -30 from the top of element 5 lays out 4 (offset -10) and
  // then 3 (offset 10), so the list starts 10 pixels into element 3.
  while (pos.offset < 0 && pos.first > 0) {
    Laid l = lay(pos.first - 1);
    pos.first--;
    pos.offset += Main(axis, l.dims.size);
    before.push_back(std::move(l));
  }
  if (pos.offset < 0) pos.offset = 0;

  std::vector<Laid> shown;
  std::reverse(before.begin(), before.end());
  // Elements laid out while pulling back start the visible run.
  int total = 0;
  size_t reuse = 0;
  int i = pos.first;
  for (; i < len; ++i) {
    // Reusing what the backward pass recorded avoids calling `element` twice for one index.
    Laid l =
        reuse < before.size() && before[reuse].index == i ? std::move(before[reuse++]) : lay(i);
    total += Main(axis, l.dims.size);
    shown.push_back(std::move(l));
    if (total - pos.offset >= view) break;
  }
  int last_index = pos.first + int(shown.size()) - 1;
  bool at_end = last_index >= len - 1 && total - pos.offset < view;
  // Scrolled beyond the end: move back so the last element ends at the viewport's end.
  if (at_end) {
    int overshoot = view - (total - pos.offset);
    // With a view of 100 and ten 20-pixel elements, starting at 7 shows 60 and overshoots by 40;
    // elements 6 and 5 are pulled in and the list starts at 5. Content shorter than the view ends
    // at element 0, offset 0.
    while (overshoot > 0 && (pos.offset > 0 || pos.first > 0)) {
      if (pos.offset >= overshoot) {
        pos.offset -= overshoot;
        overshoot = 0;
        break;
      }
      overshoot -= pos.offset;
      pos.offset = 0;
      if (pos.first == 0) break;
      Laid l = lay(pos.first - 1);
      pos.first--;
      int m = Main(axis, l.dims.size);
      total += m;
      pos.offset = m;
      shown.insert(shown.begin(), std::move(l));
    }
  }
  // Drop leading elements scrolled entirely out.
  while (shown.size() > 1 && Main(axis, shown.front().dims.size) <= pos.offset) {
    // Offset and total shrink by the same amount, so the visible length, total - pos.offset, is
    // unchanged.
    pos.offset -= Main(axis, shown.front().dims.size);
    total -= Main(axis, shown.front().dims.size);
    shown.erase(shown.begin());
    pos.first++;
  }

  int cross = cross_min;
  for (const Laid& l : shown) cross = std::max(cross, Cross(axis, l.dims.size));
  cross = std::min(cross, std::max(cross_min, cross_max));
  int content = total - pos.offset;
  int main = std::clamp(content, Main(axis, cs.min), std::max(Main(axis, cs.min), view));
  Size size = Make(axis, main, cross);

  if (ops != nullptr) {
    Scope clip = PushClip(*ops, RectF::FromSize(size));
    PointerInput(*ops, this, kScroll);
    // Starts negative so that the scrolled-away part of the first element falls outside the clip.
    int at = -pos.offset;
    for (const Laid& l : shown) {
      int c = 0;
      int lc = Cross(axis, l.dims.size);
      if (alignment == Alignment::kEnd) c = cross - lc;
      if (alignment == Alignment::kMiddle) c = (cross - lc) / 2;
      Point p = axis == Axis::kVertical ? Point{c, at} : Point{at, c};
      Scope off = PushOffset(*ops, p);
      l.call.Add(*ops);
      at += Main(axis, l.dims.size);
    }
  }

  pos.count = int(shown.size());
  pos.before_end = !(pos.first + pos.count >= len && content <= view);
  pos.viewport = main;
  if (!shown.empty()) {
    // Extrapolates from the elements laid out: 5 of them totalling 100 in a list of 50 give 1000.
    int avg = total / int(shown.size());
    pos.length = avg * len;
  } else {
    pos.length = 0;
  }
  return {size, 0};
}

}  // namespace ombrix::gfx
