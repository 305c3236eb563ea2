// The one traversal of an operation list, shared by the rasteriser and the input router.
// Recorded macros are skipped where they were recorded and replayed where they are called;
// every push (Transform, Clip, Opacity, Area) is matched by exactly one Pop call, also when a
// list or a called macro leaves some open.
#pragma once

#include <algorithm>
#include <cstddef>

#include "gfx/ops.h"

namespace ombrix::gfx::detail {

// The visitor provides Push(const Op&), Pop() and Visit(const Op&) for every other operation.
// A visitor with `bool Cached(const Op&)` is offered each cached call first and replays it only
// when that returns false; others replay it like any call. A visitor with `void CachedEnd()`
// hears where such a replay ends.
template <class Visitor>
class OpWalker {
 public:
  OpWalker(const Ops& ops, Visitor& visitor) : list_(ops.ops()), visitor_(visitor) {}

  void Run() { Run(0, list_.size()); }

 private:
  void Run(size_t begin, size_t end) {
    size_t depth = 0;
    end = std::min(end, list_.size());
    for (size_t i = begin; i < end; ++i) {
      const Op& op = list_[i];
      switch (op.kind) {
        case OpKind::kMacroBegin:
          i = std::max(i, op.end - 1);
          break;
        case OpKind::kCall:
          Run(op.begin, op.end);
          break;
        case OpKind::kCachedCall:
          if constexpr (requires { visitor_.Cached(op); }) {
            if (visitor_.Cached(op)) break;
          }
          Run(op.begin, op.end);
          if constexpr (requires { visitor_.CachedEnd(); }) visitor_.CachedEnd();
          break;
        case OpKind::kTransform:
        case OpKind::kClip:
        case OpKind::kOpacity:
        case OpKind::kArea:
          visitor_.Push(op);
          ++depth;
          break;
        case OpKind::kPop:
          if (depth > 0) {
            visitor_.Pop();
            --depth;
          }
          break;
        default:
          visitor_.Visit(op);
          break;
      }
    }
    for (; depth > 0; --depth) visitor_.Pop();
  }

  const std::vector<Op>& list_;
  Visitor& visitor_;
};

template <class Visitor>
void WalkOps(const Ops& ops, Visitor& visitor) {
  OpWalker<Visitor>(ops, visitor).Run();
}

}  // namespace ombrix::gfx::detail
