// A scrollable list of elements laid out one after another; only the visible elements are laid
// out. Pointer wheel events over the list scroll it.
#pragma once

#include "gfx/layout.h"

namespace ombrix::gfx {

// Scroll position: the first visible element and how many pixels of it are scrolled away.
struct Position {
  int first = 0;
  int offset = 0;
  // Set by Layout: visible element count, and whether the list's end is below the viewport.
  int count = 0;
  bool before_end = false;
  // Set by Layout: the viewport length and an estimate of the whole content's length.
  int viewport = 0;
  int length = 0;
};

class List {
 public:
  using Element = InlineFunction<Dimensions(const Context&, int index)>;

  Axis axis = Axis::kVertical;
  Alignment alignment = Alignment::kStart;  // cross axis
  Position position;

  // Lays out elements [0, len) from the current position, clipped to the constraints.
  Dimensions Layout(const Context& gtx, int len, const Element& element);

  // Scrolls by `px` pixels (positive = towards the end) at the next layout.
  void ScrollBy(int px) { pending_ += px; }
  // Makes `index` the first element at the next layout.
  void ScrollTo(int index) {
    position.first = index;
    position.offset = 0;
    pending_ = 0;
  }
  bool Scrolled() const { return pending_ != 0; }

 private:
  int pending_ = 0;
};

}  // namespace ombrix::gfx
