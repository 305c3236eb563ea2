/*
 * Reduces a frame to a list of hashed device boxes and compares it with the previous frame's list
 * to find the rectangles to redraw. WalkOps drives a Recorder whose stack follows the nesting of
 * transforms, clips and opacities: Push derives a state from the one around it, and Visit emits
 * records under the topmost. FrameDamage::Update fills next_, compares it with last_ and swaps the
 * two, so frames have to be passed in the order they are drawn.
 */
#include "gfx/damage.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "gfx/op_bounds.h"
#include "gfx/op_key.h"
#include "gfx/render.h"
#include "gfx/walk.h"

namespace ombrix::gfx::detail {
namespace {

class Recorder {
 public:
  Recorder(const Ops& ops, Size size, std::vector<FrameDamage::Record>& out)
      : ops_(ops), out_(out) {
    State root;
    root.clip = Rect::FromSize(size);
    stack_.push_back(root);
  }

  void Push(const Op& op) {
    State s = stack_.back();
    switch (op.kind) {
      case OpKind::kTransform:
        s.matrix = s.matrix.Then(op.transform);
        break;
      case OpKind::kClip:
        // The clip box shrinks with nesting and only bounds the damage. The exact shape goes into
        // the context hash, with the matrix that places it, so a changed outline with an equal box
        // still counts as a difference.
        s.clip = Intersect(s.clip, DeviceBox(s.matrix, ShapeBounds(ops_.shape(op.shape)), 0));
        key_.clear();
        AppendKey(key_, s.context);
        AppendKey(key_, s.matrix);
        AppendShapeKey(key_, ops_.shape(op.shape));
        s.context = Hash();
        break;
      case OpKind::kOpacity:
        key_.clear();
        AppendKey(key_, s.context);
        // Opacities above 1 hash like 1, so 1.5 and 1 give equal records.
        AppendKey(key_, std::min(op.value, 1.0f));
        s.context = Hash();
        break;
      default:  // an input area draws nothing
        break;
    }
    stack_.push_back(s);
  }

  void Pop() { stack_.pop_back(); }

  void Visit(const Op& op) {
    State& s = stack_.back();
    switch (op.kind) {
      case OpKind::kColor:
        s.color = op.color;
        break;
      case OpKind::kPaint:
        if (s.color.a == 0) break;
        Begin(op);
        AppendKey(key_, s.color);
        // A paint has no shape of its own, so it covers the whole current clip.
        Emit(s.clip);
        break;
      case OpKind::kFill:
      case OpKind::kStroke:
        if (!Visible(op)) break;
        Begin(op);
        AppendOpKey(key_, ops_, op);
        Emit(Intersect(s.clip, ShapeOpBox(s.matrix, ops_, op)));
        break;
      case OpKind::kGlyphs: {
        if (op.color.a == 0 || op.face == nullptr || op.end <= op.begin) break;
        Begin(op);
        AppendKey(key_, op.face);
        AppendKey(key_, op.value);
        AppendKey(key_, op.color);
        const auto& glyphs = ops_.glyphs();
        for (size_t k = op.begin; k < op.end && k < glyphs.size(); ++k) AppendKey(key_, glyphs[k]);
        Emit(Intersect(s.clip, GlyphsBox(s.matrix, ops_, op)));
        break;
      }
      default:
        break;  // input operations
    }
  }

 private:
  struct State {
    Affine matrix;
    Rect clip;
    uint64_t context = 0;  // the clips and opacities around
    Color color;
  };

  // Starts a record's key with what surrounds the operation. The matrix is added here because a
  // transform alone does not alter the context hash.
  void Begin(const Op& op) {
    const State& s = stack_.back();
    key_.clear();
    AppendKey(key_, s.context);
    AppendKey(key_, s.matrix);
    AppendKey(key_, uint8_t(op.kind));
  }
  uint64_t Hash() const { return std::hash<std::string_view>{}(key_); }
  void Emit(const Rect& box) {
    // An operation clipped away entirely leaves no record, so scrolling one in or out changes the
    // record count.
    if (!box.Empty()) out_.push_back({Hash(), box});
  }

  const Ops& ops_;
  std::vector<FrameDamage::Record>& out_;
  std::vector<State> stack_;
  std::string key_;
};

// Adds `r` to `rects`, merging it with every rectangle it touches.
void AddRect(std::vector<Rect>& rects, Rect r) {
  if (r.Empty()) return;
  for (size_t i = 0; i < rects.size();) {
    if (Touch(rects[i], r)) {
      r = Union(rects[i], r);
      rects.erase(rects.begin() + std::ptrdiff_t(i));
      i = 0;  // the grown rectangle may now touch one passed before
    } else {
      ++i;
    }
  }
  rects.push_back(r);
}

}  // namespace

void RecordPaint(const Ops& ops, Size size, std::vector<FrameDamage::Record>& out) {
  out.clear();
  Recorder recorder(ops, size, out);
  WalkOps(ops, recorder);
}

std::vector<Rect> FrameDamage::Update(const Ops& ops, Size size) {
  // Recorded even when the whole surface will be redrawn, since the next call compares against
  // this list.
  RecordPaint(ops, size, next_);
  std::vector<Rect> rects;
  if (!valid_ || size != size_) {
    if (size.w > 0 && size.h > 0) rects.push_back(Rect::FromSize(size));
  } else if (next_.size() == last_.size()) {
    for (size_t i = 0; i < next_.size(); ++i) {
      if (next_[i] == last_[i]) continue;
      // The old box has to be redrawn to erase what was there, the new one to show what is there
      // now.
      AddRect(rects, last_[i].box);
      AddRect(rects, next_[i].box);
    }
  } else {
    // Operations came or went: what lies between the common start and the common end.
    size_t n = std::min(next_.size(), last_.size());
    size_t head = 0;
    while (head < n && next_[head] == last_[head]) ++head;
    size_t tail = 0;
    // The bound n - head keeps the common end from overlapping the common start. With A B C before
    // and A X B C now, head is 1 and tail is 2, so only X is damaged.
    while (tail < n - head && next_[next_.size() - 1 - tail] == last_[last_.size() - 1 - tail]) {
      ++tail;
    }
    for (size_t i = head; i < last_.size() - tail; ++i) AddRect(rects, last_[i].box);
    for (size_t i = head; i < next_.size() - tail; ++i) AddRect(rects, next_[i].box);
  }
  if (rects.size() > kMaxRects) {
    Rect all = rects.front();
    for (const Rect& r : rects) all = Union(all, r);
    rects.assign(1, all);
  }
  std::swap(last_, next_);
  size_ = size;
  valid_ = true;
  return rects;
}

}  // namespace ombrix::gfx::detail
