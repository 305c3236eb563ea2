/*
 * Records drawing and input as operations appended to a flat list, with shapes, glyphs and
 * semantics in side lists that operations refer to by index, so growing a list breaks no
 * reference. Each push function returns a Scope that appends the matching pop when it ends, so
 * scopes must end innermost first. A Macro brackets a stretch of the same list, which a CallOp
 * later replays by its index range. Reset drops everything at once, which makes earlier indices
 * and CallOps meaningless.
 */
#include "gfx/ops.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace ombrix::gfx {

using detail::Op;
using detail::OpKind;

namespace {
Op Make(OpKind kind) {
  Op o;
  o.kind = kind;
  return o;
}
}  // namespace

Path& Path::MoveTo(PointF p) {
  segs_.push_back({Verb::kMove, {p}});
  return *this;
}
Path& Path::LineTo(PointF p) {
  segs_.push_back({Verb::kLine, {p}});
  return *this;
}
Path& Path::QuadTo(PointF ctrl, PointF to) {
  segs_.push_back({Verb::kQuad, {ctrl, to}});
  return *this;
}
Path& Path::CubeTo(PointF c1, PointF c2, PointF to) {
  segs_.push_back({Verb::kCube, {c1, c2, to}});
  return *this;
}
Path& Path::Arc(PointF center, float radius, float start, float sweep) {
  Segment s{Verb::kArc, {center}};
  s.radius = radius;
  s.start = start;
  s.sweep = sweep;
  segs_.push_back(s);
  return *this;
}
Path& Path::Close() {
  segs_.push_back({Verb::kClose, {}});
  return *this;
}

RectF Path::Bounds() const {
  RectF r{INFINITY, INFINITY, -INFINITY, -INFINITY};
  auto add = [&r](PointF p) {
    r.x0 = std::min(r.x0, p.x);
    r.y0 = std::min(r.y0, p.y);
    r.x1 = std::max(r.x1, p.x);
    r.y1 = std::max(r.y1, p.y);
  };
  for (const Segment& s : segs_) {
    switch (s.verb) {
      case Verb::kMove:
      case Verb::kLine:
        add(s.p[0]);
        break;
      case Verb::kQuad:
        // A Bezier curve stays within the hull of its points, so adding the control points gives a
        // box that may be loose but holds the curve; its start comes from earlier segments.
        add(s.p[0]);
        add(s.p[1]);
        break;
      case Verb::kCube:
        add(s.p[0]);
        add(s.p[1]);
        add(s.p[2]);
        break;
      case Verb::kArc:
        add({s.p[0].x - s.radius, s.p[0].y - s.radius});
        add({s.p[0].x + s.radius, s.p[0].y + s.radius});
        break;
      case Verb::kClose:
        break;
    }
  }
  // No point was added, as in an empty path or one holding just Close, so the box is still inside
  // out.
  if (r.x0 > r.x1) return {};
  return r;
}

void Ops::Reset() {
  ops_.clear();
  shapes_.clear();
  glyphs_.clear();
  semantics_.clear();
  redraw_.reset();
}

void Ops::RequestRedraw(Time at) {
  // Keeps the earliest wish: requests for 5, 3 and 8 seconds from now leave 3.
  if (!redraw_ || at < *redraw_) redraw_ = at;
}

size_t Ops::Add(Op op) {
  ops_.push_back(op);
  return ops_.size() - 1;
}

int Ops::AddShape(Shape s) {
  shapes_.push_back(std::move(s));
  return int(shapes_.size() - 1);
}

size_t Ops::AddGlyphs(const Glyph* g, size_t n) {
  size_t at = glyphs_.size();
  glyphs_.insert(glyphs_.end(), g, g + n);
  return at;
}

size_t Ops::AddSemantic(Semantic s) {
  semantics_.push_back(std::move(s));
  return semantics_.size() - 1;
}

Scope& Scope::operator=(Scope&& o) noexcept {
  if (this != &o) {
    // Ends the state held so far before taking over the other's; emptying the source keeps its
    // destructor from recording a second pop for the same push.
    Pop();
    ops_ = o.ops_;
    o.ops_ = nullptr;
  }
  return *this;
}

void Scope::Pop() {
  if (ops_ == nullptr) return;
  ops_->Add([&] {
    Op o = Make(OpKind::kPop);
    return o;
  }());
  // A later call, such as the destructor's, then finds nothing to pop, so a push gets one pop.
  ops_ = nullptr;
}

Scope PushOffset(Ops& ops, Point by) { return PushOffset(ops, PointF{float(by.x), float(by.y)}); }

Scope PushOffset(Ops& ops, PointF by) { return PushTransform(ops, Affine::Offset(by)); }

Scope PushTransform(Ops& ops, const Affine& t) {
  ops.Add([&] {
    Op o = Make(OpKind::kTransform);
    o.transform = t;
    return o;
  }());
  return Scope(&ops);
}

Scope PushClip(Ops& ops, const Shape& shape) {
  ops.Add([&] {
    Op o = Make(OpKind::kClip);
    o.shape = ops.AddShape(shape);
    return o;
  }());
  return Scope(&ops);
}

Scope PushOpacity(Ops& ops, float opacity) {
  ops.Add([&] {
    Op o = Make(OpKind::kOpacity);
    o.value = std::clamp(opacity, 0.0f, 1.0f);
    return o;
  }());
  return Scope(&ops);
}

Scope PushArea(Ops& ops, const Shape& shape) {
  ops.Add([&] {
    Op o = Make(OpKind::kArea);
    o.shape = ops.AddShape(shape);
    return o;
  }());
  return Scope(&ops);
}

void SetColor(Ops& ops, Color c) {
  ops.Add([&] {
    Op o = Make(OpKind::kColor);
    o.color = c;
    return o;
  }());
}

void Paint(Ops& ops) {
  ops.Add([&] {
    Op o = Make(OpKind::kPaint);
    return o;
  }());
}

void Paint(Ops& ops, Color c) {
  // The colour stays set for what follows in the same scope, whereas Fill and Stroke carry theirs
  // in their own operation and change nothing for others.
  SetColor(ops, c);
  Paint(ops);
}

void Fill(Ops& ops, const Shape& shape, Color c) {
  ops.Add([&] {
    Op o = Make(OpKind::kFill);
    o.color = c;
    o.shape = ops.AddShape(shape);
    return o;
  }());
}

void Stroke(Ops& ops, const Shape& shape, float width, Color c, LineCap cap) {
  ops.Add([&] {
    Op o = Make(OpKind::kStroke);
    o.cap = cap;
    o.color = c;
    o.value = width;
    o.shape = ops.AddShape(shape);
    return o;
  }());
}

void PointerInput(Ops& ops, Tag tag, uint32_t kinds, Cursor cursor) {
  ops.Add([&] {
    Op o = Make(OpKind::kPointer);
    o.cursor = cursor;
    o.kinds = kinds;
    o.tag = tag;
    return o;
  }());
}

void FocusInput(Ops& ops, Tag tag) {
  ops.Add([&] {
    Op o = Make(OpKind::kFocus);
    o.tag = tag;
    return o;
  }());
}

void TextInputArea(Ops& ops, Tag tag, RectF caret) {
  ops.Add([&] {
    Op o = Make(OpKind::kTextInput);
    o.rect = caret;
    o.tag = tag;
    return o;
  }());
}

void BlockPointer(Ops& ops) {
  ops.Add([&] {
    Op o = Make(OpKind::kBlock);
    return o;
  }());
}

void PassPointer(Ops& ops) {
  ops.Add([&] {
    Op o = Make(OpKind::kPass);
    return o;
  }());
}

void TrapFocus(Ops& ops) { ops.Add(Make(OpKind::kFocusTrap)); }

void AddSemantic(Ops& ops, Semantic s) {
  ops.Add([&] {
    Op o = Make(OpKind::kSemantic);
    o.begin = ops.AddSemantic(std::move(s));
    return o;
  }());
}

Macro::Macro(Ops& ops)
    : ops_(&ops), at_(ops.Add([&] {
        Op o = Make(OpKind::kMacroBegin);
        return o;
      }())) {}

CallOp Macro::Stop() {
  size_t end = ops_->size();
  // With the begin marker at 10 and three operations after it, the size is 14: the marker's end
  // becomes 14, so normal traversal jumps there, and the call covers [11, 14). Scopes opened while
  // recording need to end before this, or their pops fall outside the range.
  ops_->Patch(at_, end);
  return CallOp(ops_, at_ + 1, end);
}

namespace {
void AddCall(Ops& ops, const Ops* recorded, OpKind kind, size_t begin, size_t end) {
  assert(&ops == recorded && "a macro replays only into the Ops it was recorded in");
  (void)recorded;
  ops.Add([&] {
    Op o = Make(kind);
    o.begin = begin;
    o.end = end;
    return o;
  }());
}
}  // namespace

void CallOp::Add(Ops& ops) const {
  // An empty call adds nothing; the test also stops a default CallOp, whose list is null, from
  // reaching the assertion.
  if (!empty()) AddCall(ops, ops_, OpKind::kCall, begin_, end_);
}

void CallOp::AddCached(Ops& ops) const {
  if (!empty()) AddCall(ops, ops_, OpKind::kCachedCall, begin_, end_);
}

}  // namespace ombrix::gfx
