/*
 * Decides which tag receives an input event. Frame walks an Ops list once to rebuild areas,
 * handlers, focus order, text input rectangles and semantic nodes, then settles grabs, focus and
 * hover against them. Queue takes a window event, picks receivers by hit test, grab or focus, and
 * puts copies into a queue per tag, which Events hands out. Grabs, hover and focus are held as
 * tags because handlers are rebuilt with each frame; pointers from HitTest must not be kept past
 * the next one.
 */
#include "gfx/router.h"

#include <algorithm>
#include <cmath>

#include "gfx/walk.h"

namespace ombrix::gfx {

using detail::Op;
using detail::OpKind;

// Areas form a tree through parent, an index into areas_ lower than the area's own, with -1 at the
// top. With pass set, a hit on a handler directly in the area does not end the search for handlers
// below it.
struct Router::Area {
  Shape shape;     // local coordinates (paths hit-test by their bounds)
  Affine inverse;  // window → local
  int parent = -1;
  bool pass = false;
};

struct Router::Handler {
  Tag tag = nullptr;
  uint32_t kinds = 0;
  Cursor cursor = Cursor::kDefault;
  int area = -1;
  Affine inverse;
  bool block = false;
};

namespace {

bool InShape(const Shape& s, PointF p) {
  if (const auto* r = std::get_if<RectF>(&s)) return r->Contains(p);
  if (const auto* e = std::get_if<Ellipse>(&s)) {
    float rx = e->rect.w() / 2, ry = e->rect.h() / 2;
    if (rx <= 0 || ry <= 0) return false;
    float dx = (p.x - (e->rect.x0 + rx)) / rx, dy = (p.y - (e->rect.y0 + ry)) / ry;
    return dx * dx + dy * dy <= 1;
  }
  if (const auto* rr = std::get_if<RRect>(&s)) {
    const RectF& r = rr->rect;
    if (!r.Contains(p)) return false;
    float limit = std::max(0.0f, std::min(r.w(), r.h()) / 2);
    // Just the square between a corner and its arc's centre is tested against the circle; other
    // points pass. With radius 10 and a top left corner at 0, 0, the point 1, 1 is 9 from the
    // centre on both axes and 162 exceeds 100, so it misses, while 4, 4 gives 72 and hits.
    auto corner = [&](float rad, float cx, float cy, bool left, bool top) {
      rad = std::clamp(rad, 0.0f, limit);
      float ox = left ? cx + rad : cx - rad, oy = top ? cy + rad : cy - rad;
      bool in_x = left ? p.x < ox : p.x > ox;
      bool in_y = top ? p.y < oy : p.y > oy;
      if (!in_x || !in_y) return true;
      float dx = p.x - ox, dy = p.y - oy;
      return dx * dx + dy * dy <= rad * rad;
    };
    return corner(rr->nw, r.x0, r.y0, true, true) && corner(rr->ne, r.x1, r.y0, false, true) &&
           corner(rr->se, r.x1, r.y1, false, false) && corner(rr->sw, r.x0, r.y1, true, false);
  }
  return std::get<Path>(s).Bounds().Contains(p);
}

RectF ShapeBounds(const Shape& s) {
  if (const auto* r = std::get_if<RectF>(&s)) return *r;
  if (const auto* e = std::get_if<Ellipse>(&s)) return e->rect;
  if (const auto* rr = std::get_if<RRect>(&s)) return rr->rect;
  return std::get<Path>(s).Bounds();
}

// All four corners are needed: when a 10 by 10 square is turned by 45 degrees, its corners 0, 0
// and 10, 10 land at the same x, and the other two give the width.
RectF MapBounds(const Affine& t, RectF r) {
  PointF a = t.Apply({r.x0, r.y0}), b = t.Apply({r.x1, r.y1});
  PointF c = t.Apply({r.x0, r.y1}), d = t.Apply({r.x1, r.y0});
  return {std::min({a.x, b.x, c.x, d.x}), std::min({a.y, b.y, c.y, d.y}),
          std::max({a.x, b.x, c.x, d.x}), std::max({a.y, b.y, c.y, d.y})};
}

constexpr size_t kQueueLimit = 256;

PointerEvent Pointer(PointerKind kind, PointF position = {}, uint32_t modifiers = 0) {
  PointerEvent e;
  e.kind = kind;
  e.position = position;
  e.modifiers = modifiers;
  return e;
}

}  // namespace

// Builds the router's areas, handlers, focus order and semantics from one walk of a frame.
struct Router::AreaCollector {
  Router& router;
  const Ops& ops;
  struct Level {
    Affine transform;
    int area;
  };
  std::vector<Level> stack;
  Affine transform;
  int area = -1;
  bool trapped = false;

  void Push(const Op& op) {
    stack.push_back({transform, area});
    switch (op.kind) {
      case OpKind::kTransform:
        transform = transform.Then(op.transform);
        break;
      case OpKind::kClip:
      case OpKind::kArea:
        // A clip becomes an area like any other, so handlers inside it cannot be hit where it
        // hides them.
        router.areas_.push_back({ops.shape(op.shape), transform.Invert(), area, false});
        area = int(router.areas_.size() - 1);
        break;
      default:
        break;
    }
  }

  void Pop() {
    transform = stack.back().transform;
    area = stack.back().area;
    stack.pop_back();
  }

  void Visit(const Op& op) {
    switch (op.kind) {
      case OpKind::kPointer:
        router.handlers_.push_back({op.tag, op.kinds, op.cursor, area, transform.Invert(), false});
        break;
      case OpKind::kBlock:
        router.handlers_.push_back({nullptr, 0, Cursor::kDefault, area, transform.Invert(), true});
        break;
      case OpKind::kPass:
        if (area >= 0) router.areas_[size_t(area)].pass = true;
        break;
      case OpKind::kFocus: {
        auto& order = router.focus_order_;
        if (std::find(order.begin(), order.end(), op.tag) == order.end()) order.push_back(op.tag);
        break;
      }
      case OpKind::kTextInput:
        router.text_inputs_[op.tag] = MapBounds(transform, op.rect);
        break;
      case OpKind::kFocusTrap:
        // Drops the focus stops declared before the trap, so Tab stays among those declared after
        // it.
        router.focus_order_.clear();
        trapped = true;
        break;
      case OpKind::kSemantic: {
        RectF bounds;
        if (area >= 0) {
          const Area& a = router.areas_[size_t(area)];
          // The stored inverse maps window to local, so inverting it again leads back to window
          // coordinates. Outside any area the bounds keep their default.
          bounds = MapBounds(a.inverse.Invert(), ShapeBounds(a.shape));
        }
        router.semantic_nodes_.push_back({ops.semantic(op.begin), bounds});
        break;
      }
      default:
        break;
    }
  }
};

Router::Router() = default;
Router::~Router() = default;

bool Router::Frame(const Ops& ops) {
  areas_.clear();
  handlers_.clear();
  focus_order_.clear();
  text_inputs_.clear();
  semantic_nodes_.clear();

  AreaCollector collector{*this, ops, {}, {}, -1, false};
  detail::WalkOps(ops, collector);
  // Under a trap the focus has to be in the trimmed order. The Present check further down would
  // not do, as it also accepts a tag that merely has a pointer handler.
  if (collector.trapped && focus_ != nullptr &&
      std::find(focus_order_.begin(), focus_order_.end(), focus_) == focus_order_.end()) {
    RequestFocus(nullptr);
  }

  // Handlers that vanished lose their grab; their state learns of it when they come back.
  std::vector<Tag> grabbed;
  for (Tag t : grabbed_) {
    if (Present(t)) {
      grabbed.push_back(t);
    } else {
      Deliver(t, Pointer(PointerKind::kCancel));
    }
  }
  grabbed_ = std::move(grabbed);
  if (focus_ != nullptr && !Present(focus_)) RequestFocus(nullptr);
  // Content may have moved under a resting pointer, so hover is worked out again from its last
  // position.
  if (last_pointer_) return UpdateHover(*last_pointer_, 0);
  hovered_.clear();
  cursor_ = Cursor::kDefault;
  return false;
}

bool Router::Present(Tag tag) const {
  if (std::find(focus_order_.begin(), focus_order_.end(), tag) != focus_order_.end()) {
    return true;
  }
  return std::any_of(handlers_.begin(), handlers_.end(),
                     [tag](const Handler& h) { return h.tag == tag && !h.block; });
}

// Runs from the last handler to the first, so what was declared later counts as on top. The point
// must lie in the handler's area and in all the areas around it. A block ends the search for any
// kind of event, while a handler that does not listen for this kind is passed over. A hit ends the
// search unless its own area has pass set, and a tag with several handlers is listed once, by its
// topmost.
std::vector<const Router::Handler*> Router::HitTest(PointF p, uint32_t kind) const {
  std::vector<const Handler*> out;
  for (size_t i = handlers_.size(); i-- > 0;) {
    const Handler& h = handlers_[i];
    bool inside = true;
    for (int a = h.area; a >= 0 && inside; a = areas_[size_t(a)].parent) {
      const Area& ar = areas_[size_t(a)];
      inside = InShape(ar.shape, ar.inverse.Apply(p));
    }
    if (!inside) continue;
    if (h.block) break;
    if ((h.kinds & kind) == 0) continue;
    if (std::none_of(out.begin(), out.end(), [&h](const Handler* o) { return o->tag == h.tag; })) {
      out.push_back(&h);
    }
    if (h.area < 0 || !areas_[size_t(h.area)].pass) break;
  }
  return out;
}

// A full queue loses its oldest event: the 257th pushes out the first, so a tag that never
// collects its events cannot pile them up without limit.
void Router::Deliver(Tag tag, Event e) {
  if (tag == nullptr) return;
  auto& q = queue_[tag];
  if (q.size() >= kQueueLimit) q.erase(q.begin());
  q.push_back(std::move(e));
}

bool Router::UpdateHover(PointF p, uint32_t modifiers) {
  std::vector<Tag> now;
  for (const Handler* h : HitTest(p, kHover)) now.push_back(h->tag);
  bool delivered = false;
  for (Tag t : hovered_) {
    if (std::find(now.begin(), now.end(), t) == now.end()) {
      Deliver(t, Pointer(PointerKind::kLeave, p, modifiers));
      delivered = true;
    }
  }
  for (const Handler* h : HitTest(p, kHover)) {
    if (std::find(hovered_.begin(), hovered_.end(), h->tag) == hovered_.end()) {
      Deliver(h->tag, Pointer(PointerKind::kEnter, h->inverse.Apply(p), modifiers));
      delivered = true;
    }
  }
  hovered_ = std::move(now);
  cursor_ = Cursor::kDefault;
  for (const Handler* h : HitTest(p, kAllPointer)) {
    if (h->cursor != Cursor::kDefault) {
      cursor_ = h->cursor;
      break;
    }
  }
  return delivered;
}

bool Router::Queue(const Event& e) {
  if (const auto* pe = std::get_if<PointerEvent>(&e)) {
    PointerEvent ev = *pe;
    auto local = [&ev](const Handler* h) {
      PointerEvent c = ev;
      c.position = h->inverse.Apply(ev.position);
      return c;
    };
    // Grabs are tags, so the handler and its transform are looked up in the current frame, topmost
    // first.
    auto handler_of = [this](Tag t) -> const Handler* {
      for (size_t i = handlers_.size(); i-- > 0;) {
        if (handlers_[i].tag == t && !handlers_[i].block) return &handlers_[i];
      }
      return nullptr;
    };
    switch (ev.kind) {
      case PointerKind::kMove: {
        last_pointer_ = ev.position;
        bool delivered = false;
        // While a press is held, moves go to the grabbing handlers that listen for drags, wherever
        // the pointer is, and not to others under it.
        if (!grabbed_.empty()) {
          for (Tag t : grabbed_) {
            const Handler* h = handler_of(t);
            if (h != nullptr && (h->kinds & kDrag) != 0) {
              Deliver(t, local(h));
              delivered = true;
            }
          }
        } else {
          for (const Handler* h : HitTest(ev.position, kMove)) {
            Deliver(h->tag, local(h));
            delivered = true;
          }
        }
        // UpdateHover stands first because || would skip it once a move was delivered, leaving
        // hover and cursor stale. The release below depends on the same order.
        return UpdateHover(ev.position, ev.modifiers) || delivered;
      }
      case PointerKind::kPress: {
        last_pointer_ = ev.position;
        auto hits = HitTest(ev.position, kPress);
        bool unfocused = false;
        if (focus_ != nullptr && std::none_of(hits.begin(), hits.end(), [this](const Handler* h) {
              return h->tag == focus_;
            })) {
          RequestFocus(nullptr);
          unfocused = true;
        }
        grabbed_.clear();
        for (const Handler* h : hits) {
          grabbed_.push_back(h->tag);
          Deliver(h->tag, local(h));
        }
        return !hits.empty() || unfocused;
      }
      case PointerKind::kRelease: {
        last_pointer_ = ev.position;
        bool delivered = false;
        for (Tag t : grabbed_) {
          if (const Handler* h = handler_of(t)) {
            Deliver(t, local(h));
            delivered = true;
          }
        }
        grabbed_.clear();
        return UpdateHover(ev.position, ev.modifiers) || delivered;
      }
      case PointerKind::kScroll: {
        auto hits = HitTest(ev.position, kScroll);
        if (hits.empty()) return false;
        // Scroll goes to the topmost hit alone, even where a pass area lets the hit test find
        // more.
        Deliver(hits.front()->tag, local(hits.front()));
        return true;
      }
      case PointerKind::kCancel:
      case PointerKind::kLeave:
        return CancelPointer();
      case PointerKind::kEnter:
        last_pointer_ = ev.position;
        return UpdateHover(ev.position, ev.modifiers);
    }
    return false;
  }
  if (const auto* ke = std::get_if<KeyEvent>(&e)) {
    // Tab with Ctrl, Alt or Super, and the release of Tab, fall through to the focused handler.
    if (ke->key == Key::kTab && ke->pressed && (ke->modifiers & (kCtrl | kAlt | kSuper)) == 0) {
      if (focus_order_.empty()) return false;
      MoveFocus((ke->modifiers & kShift) != 0 ? -1 : 1);
      return true;
    }
    if (ke->key == Key::kEscape) {
      // Escape goes to the topmost handler that asked for it, wherever the pointer is, and reaches
      // the focused one only when there is none.
      for (size_t i = handlers_.size(); i-- > 0;) {
        if ((handlers_[i].kinds & kEscape) != 0) {
          Deliver(handlers_[i].tag, e);
          return true;
        }
      }
    }
    if (focus_ == nullptr) return false;
    Deliver(focus_, e);
    return true;
  }
  if (const auto* fe = std::get_if<FocusEvent>(&e)) {
    // The window's own focus: losing it ends every press.
    return fe->focused ? false : CancelPointer();
  }
  // Text and composition go to the focused handler.
  if (focus_ == nullptr) return false;
  Deliver(focus_, e);
  return true;
}

bool Router::CancelPointer() {
  bool delivered = false;
  for (Tag t : grabbed_) {
    Deliver(t, Pointer(PointerKind::kCancel));
    delivered = true;
  }
  grabbed_.clear();
  for (Tag t : hovered_) {
    Deliver(t, Pointer(PointerKind::kLeave));
    delivered = true;
  }
  hovered_.clear();
  // Without this the next Frame would bring hover back at a position the pointer has left.
  last_pointer_.reset();
  cursor_ = Cursor::kDefault;
  return delivered;
}

// Hands over the events oldest first and removes the queue, so a second call returns nothing until
// more arrive.
std::vector<Event> Router::Events(Tag tag) {
  auto it = queue_.find(tag);
  if (it == queue_.end()) return {};
  std::vector<Event> out = std::move(it->second);
  queue_.erase(it);
  return out;
}

// The old tag hears of its loss before the new one of its gain. Null clears the focus, and asking
// for the tag that already has it queues nothing.
void Router::RequestFocus(Tag tag) {
  if (tag == focus_) return;
  if (focus_ != nullptr) Deliver(focus_, FocusEvent{false});
  focus_ = tag;
  if (focus_ != nullptr) Deliver(focus_, FocusEvent{true});
}

void Router::MoveFocus(int direction) {
  if (focus_order_.empty()) return;
  auto it = std::find(focus_order_.begin(), focus_order_.end(), focus_);
  int n = int(focus_order_.size());
  int i;
  if (it == focus_order_.end()) {
    i = direction > 0 ? 0 : n - 1;
  } else {
    // Adding n before the second modulo brings a negative index round: going back from 0 among 3
    // stops, -1 % 3 is -1, and (-1 + 3) % 3 is 2, the last.
    i = ((int(it - focus_order_.begin()) + direction) % n + n) % n;
  }
  RequestFocus(focus_order_[size_t(i)]);
}

void Router::Activate(Tag tag) {
  KeyEvent enter;
  enter.key = Key::kEnter;
  Deliver(tag, enter);
}

// Has a value only while the focused tag declared a text input in the latest frame; the rectangle
// is in window coordinates.
std::optional<RectF> Router::text_input() const {
  if (focus_ == nullptr) return std::nullopt;
  auto it = text_inputs_.find(focus_);
  if (it == text_inputs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ombrix::gfx
