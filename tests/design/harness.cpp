/*
 * Runs layout code frame by frame without a window and turns the resulting op list into shapes a
 * test can measure. Input calls only queue events in the router. Frame then lays everything out
 * with that router as its source and hands the new ops back to it, so a later event is matched
 * against the areas of the last frame. Hence a test needs one frame before its first input and
 * another after it.
 */
#include "harness.h"

#include <algorithm>
#include <variant>

#include "gfx/walk.h"

namespace ombrix::design::testing {

Theme& SharedTheme() {
  // The theme is deliberately never destroyed, so no destructor runs at exit. Tests share this one
  // object and must not change it; those that need to build their own.
  static Theme* th = new Theme(NewTheme({"light", "velor"}));
  return *th;
}

namespace {

using gfx::detail::Op;
using gfx::detail::OpKind;

struct Collector {
  const gfx::Ops& ops;
  std::vector<Drawn> out;
  struct Level {
    gfx::Affine t;
    float opacity;
  };
  std::vector<Level> stack;
  gfx::Affine t;
  float opacity = 1;

  void Push(const Op& op) {
    // Saved for every kind of push, not only transforms and opacities, so each Pop restores
    // exactly the state its own Push saw.
    stack.push_back({t, opacity});
    if (op.kind == OpKind::kTransform) t = t.Then(op.transform);
    if (op.kind == OpKind::kOpacity) opacity *= op.value;
  }
  void Pop() {
    t = stack.back().t;
    opacity = stack.back().opacity;
    stack.pop_back();
  }
  void Visit(const Op& op) {
    if (op.kind != OpKind::kFill && op.kind != OpKind::kStroke) return;
    Drawn d;
    d.kind = op.kind;
    d.color = op.color;
    // `t.a` stands for the scale in both directions, so widths and radii are right only for
    // offsets and uniform scales.
    d.width = op.value * t.a;
    d.opacity = opacity;
    const gfx::Shape& s = ops.shape(op.shape);
    gfx::RRect rr;
    if (const auto* r = std::get_if<gfx::RectF>(&s)) rr.rect = *r;
    if (const auto* r = std::get_if<gfx::RRect>(&s)) rr = *r;
    if (const auto* e = std::get_if<gfx::Ellipse>(&s)) {
      rr.rect = e->rect;
      d.ellipse = true;
    }
    if (const auto* p = std::get_if<gfx::Path>(&s)) {
      rr.rect = p->Bounds();
      d.path = true;
    }
    gfx::PointF a = t.Apply({rr.rect.x0, rr.rect.y0}), b = t.Apply({rr.rect.x1, rr.rect.y1});
    rr.rect = {a.x, a.y, b.x, b.y};
    rr.nw *= t.a;
    rr.ne *= t.a;
    rr.se *= t.a;
    rr.sw *= t.a;
    d.shape = rr;
    out.push_back(d);
  }
};

gfx::PointerEvent Pointer(gfx::PointerKind kind, gfx::PointF at) {
  gfx::PointerEvent e;
  e.kind = kind;
  e.position = at;
  if (kind == gfx::PointerKind::kPress || kind == gfx::PointerKind::kRelease) {
    e.buttons = gfx::kPrimary;
  }
  return e;
}

}  // namespace

std::vector<Drawn> Collect(const gfx::Ops& ops) {
  Collector c{ops, {}, {}, {}, 1};
  gfx::detail::WalkOps(ops, c);
  return c.out;
}

bool Harness::Frame() {
  ops_.Reset();
  gfx::Context gtx;
  gtx.constraints = gfx::Constraints::Exact(size_);
  gtx.metric = {scale_, scale_};
  gtx.now = now;
  gtx.ops = &ops_;
  gtx.source = gfx::Source(&router_);
  if (disabled) gtx = gtx.Disabled();
  layout_(gtx);
  router_.Frame(ops_);
  // A request for a later time, such as a timeout, gives false; only one that is already due
  // counts.
  return ops_.redraw().has_value() && *ops_.redraw() <= now;
}

void Harness::Run(std::chrono::milliseconds total) {
  // The clock moves before each frame, so Run(130ms) draws 13 frames and ends exactly 130 ms
  // later. A total that is not a multiple of 10 is rounded up.
  for (auto t = std::chrono::milliseconds(0); t < total; t += std::chrono::milliseconds(10)) {
    Advance(std::chrono::milliseconds(10));
    Frame();
  }
}

void Harness::Move(gfx::PointF at) { (void)router_.Queue(Pointer(gfx::PointerKind::kMove, at)); }
void Harness::Press(gfx::PointF at) { (void)router_.Queue(Pointer(gfx::PointerKind::kPress, at)); }
void Harness::Release(gfx::PointF at) {
  (void)router_.Queue(Pointer(gfx::PointerKind::kRelease, at));
}
void Harness::Click(gfx::PointF at) {
  Press(at);
  Release(at);
}
void Harness::Key(gfx::Key k, uint32_t modifiers) {
  gfx::KeyEvent e;
  e.key = k;
  e.modifiers = modifiers;
  (void)router_.Queue(e);
}
void Harness::Leave() { (void)router_.CancelPointer(); }

}  // namespace ombrix::design::testing
