// Layout building blocks: flex rows and columns, insets, spacers, stacks and centring.
// A widget lays itself out within the context's constraints, records its drawing at the
// current origin, and returns its size and baseline.
#pragma once

#include <initializer_list>
#include <span>

#include "gfx/context.h"
#include "gfx/function.h"

namespace ombrix::gfx {

struct Dimensions {
  Size size;
  // Distance from the bottom edge up to the baseline of the text inside (0 when none).
  int baseline = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// Lays a widget out. Captures of up to 64 bytes (eight references) are held without a heap
// allocation.
using Widget = InlineFunction<Dimensions(const Context&)>;

enum class Axis : uint8_t { kHorizontal, kVertical };

// Cross-axis alignment.
enum class Alignment : uint8_t { kStart, kEnd, kMiddle, kBaseline };

// Where free space on the main axis goes.
enum class Spacing : uint8_t { kEnd, kStart, kSides, kAround, kBetween, kEvenly };

enum class Direction : uint8_t { kNW, kN, kNE, kE, kSE, kS, kSW, kW, kCenter };

// Position of a `size` box inside an `outer` box.
Point Align(Direction d, Size size, Size outer);

struct FlexChild {
  bool flexed = false;
  float weight = 0;
  Widget widget;
};
// Laid out at its natural size, before the flexed children.
inline FlexChild Rigid(Widget w) { return {false, 0, std::move(w)}; }
// Takes `weight` parts of the space left by the rigid children (exactly that size).
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, std::move(w)}; }

struct Flex {
  Axis axis = Axis::kHorizontal;
  Spacing spacing = Spacing::kEnd;
  Alignment alignment = Alignment::kStart;
  float weight_sum = 0;  // 0: the sum of the children's weights

  Dimensions Layout(const Context& gtx, std::span<const FlexChild> children) const;
  Dimensions Layout(const Context& gtx, std::initializer_list<FlexChild> children) const {
    return Layout(gtx, std::span<const FlexChild>(children.begin(), children.size()));
  }
};

// Space around a widget, in dp.
struct Inset {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Inset Uniform(float v) { return {v, v, v, v}; }
  Dimensions Layout(const Context& gtx, const Widget& w) const;
};

// Empty space of a fixed size in dp.
struct Spacer {
  float width = 0, height = 0;
  Dimensions Layout(const Context& gtx) const;
};

struct StackChild {
  bool expanded = false;
  Widget widget;
};
// Measured at its natural size; the stack is as large as its largest stacked child.
inline StackChild Stacked(Widget w) { return {false, std::move(w)}; }
// Laid out with the stack's final size as its minimum.
inline StackChild Expanded(Widget w) { return {true, std::move(w)}; }

// Children drawn on top of each other, later on top.
struct Stack {
  Direction alignment = Direction::kNW;
  Dimensions Layout(const Context& gtx, std::span<const StackChild> children) const;
  Dimensions Layout(const Context& gtx, std::initializer_list<StackChild> children) const {
    return Layout(gtx, std::span<const StackChild>(children.begin(), children.size()));
  }
};

// Lays `w` out with no minimum and places it within the maximum constraints (or its minimum,
// when the maximum is unbounded) by `d`.
Dimensions Place(const Context& gtx, Direction d, const Widget& w);
inline Dimensions Center(const Context& gtx, const Widget& w) {
  return Place(gtx, Direction::kCenter, w);
}

}  // namespace ombrix::gfx
