/*
 * Walks an operation list once and flattens it into items, keeping a stack of the matrix, clip box
 * and ink box in force. WalkOps drives the recorder: Push and Cached open a state, Visit adds a
 * drawn box to the innermost one, and Pop and CachedEnd close it, merging its box into its
 * parent's. Painting operations whose box misses the clip are dropped. The tape points into the
 * list, which must therefore outlive it unchanged.
 */
#include "gfx/op_tape.h"

#include "gfx/op_bounds.h"
#include "gfx/render.h"
#include "gfx/walk.h"

namespace ombrix::gfx::detail {
namespace {

class TapeRecorder {
 public:
  TapeRecorder(const Ops& ops, const Affine& matrix, Rect clip, Tape& out)
      : ops_(ops), out_(out.items), text_(out.text) {
    stack_.push_back({matrix, clip, 0, {}});
  }

  void Push(const Op& op) {
    Open(op, TapeItem::Kind::kPush);
    State& s = stack_.back();
    if (op.kind == OpKind::kTransform) {
      s.matrix = s.matrix.Then(op.transform);
    } else if (op.kind == OpKind::kClip) {
      // The clip is held as an upright box: one rotated by 45 degrees becomes its bounding box, so
      // more may be kept but no ink is lost.
      s.clip = Intersect(s.clip, DeviceBox(s.matrix, ShapeBounds(ops_.shape(op.shape)), 0));
    }
  }

  void Pop() { Close(TapeItem::Kind::kPop); }

  bool Cached(const Op& op) {
    Open(op, TapeItem::Kind::kCachedCall);
    return false;  // its operations are recorded too, for bands where the image cannot be used
  }

  void CachedEnd() { Close(TapeItem::Kind::kCachedEnd); }

  void Visit(const Op& op) {
    const State& s = stack_.back();
    Rect box;
    switch (op.kind) {
      case OpKind::kColor:
        // Has no ink, so it leaves the enclosing box alone, and it is recorded even where the clip
        // is empty.
        out_.push_back({TapeItem::Kind::kVisit, true, &op, {}, 0});
        return;
      case OpKind::kPaint:
        box = s.clip;
        break;
      case OpKind::kFill:
      case OpKind::kStroke:
        if (!Visible(op)) return;
        box = Intersect(s.clip, ShapeOpBox(s.matrix, ops_, op));
        break;
      case OpKind::kGlyphs:
        if (op.color.a == 0 || op.face == nullptr || op.end <= op.begin) return;
        box = Intersect(s.clip, GlyphsBox(s.matrix, ops_, op));
        break;
      default:
        return;  // input operations
    }
    if (box.Empty()) return;
    if (op.kind == OpKind::kGlyphs) text_.push_back({&op, s.matrix, box});
    out_.push_back({TapeItem::Kind::kVisit, false, &op, box, 0});
    stack_.back().box = Union(stack_.back().box, box);
  }

 private:
  struct State {
    Affine matrix;
    Rect clip;
    size_t item = 0;  // the item that opened this state
    Rect box;         // the pixels of what was recorded inside so far
  };

  void Open(const Op& op, TapeItem::Kind kind) {
    State s = stack_.back();
    s.item = out_.size();
    s.box = {};
    out_.push_back({kind, false, &op, {}, 0});
    stack_.push_back(s);
  }

  void Close(TapeItem::Kind kind) {
    State s = stack_.back();
    stack_.pop_back();
    out_[s.item].box = s.box;
    // The closing item lands at this index: a push at 3 holding items 4 and 5 gets end 6.
    out_[s.item].end = uint32_t(out_.size());
    out_.push_back({kind, false, nullptr, {}, 0});
    stack_.back().box = Union(stack_.back().box, s.box);
  }

  const Ops& ops_;
  std::vector<TapeItem>& out_;
  std::vector<TextRun>& text_;
  std::vector<State> stack_;
};

}  // namespace

void BuildTape(const Ops& ops, const Affine& matrix, Rect clip, Tape& out) {
  out.items.clear();
  out.text.clear();
  TapeRecorder recorder(ops, matrix, clip, out);
  WalkOps(ops, recorder);
}

}  // namespace ombrix::gfx::detail
