// The operation list of one frame. Layout code records operations into an Ops; the rasteriser
// (Surface, Window) turns them into pixels and the input Router derives the frame's input areas
// from them. Nothing is drawn while recording.
//
// State is scoped with push/pop: PushOffset, PushTransform, PushClip, PushOpacity and PushArea
// return a Scope that pops on Pop() or when it goes out of scope, innermost first.
//
// A clip also bounds input: handlers registered inside a clip receive pointer events only
// inside it. PushArea bounds input without clipping what is drawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gfx/color.h"
#include "gfx/unit.h"

namespace ombrix::gfx {

using Time = std::chrono::system_clock::time_point;

// The identity of an input handler: the address of the widget state that reads its events.
using Tag = const void*;

// A rectangle with four corner radii in pixels (clockwise from the top-left corner).
struct RRect {
  RectF rect;
  float nw = 0, ne = 0, se = 0, sw = 0;
  static RRect Uniform(RectF r, float radius) { return {r, radius, radius, radius, radius}; }
};

// The ellipse inscribed in a rectangle.
struct Ellipse {
  RectF rect;
};

// An outline made of straight lines, curves and circular arcs, in pixels.
class Path {
 public:
  enum class Verb : uint8_t { kMove, kLine, kQuad, kCube, kArc, kClose };
  struct Segment {
    Verb verb;
    PointF p[3];       // end point(s); Arc: p[0] centre
    float radius = 0;  // Arc only
    float start = 0;   // Arc only: start angle, radians, clockwise from +x (y downward)
    float sweep = 0;   // Arc only: signed turn, radians, positive = clockwise
  };

  Path& MoveTo(PointF p);
  Path& LineTo(PointF p);
  Path& QuadTo(PointF ctrl, PointF to);
  Path& CubeTo(PointF c1, PointF c2, PointF to);
  // A circular arc around `center`; a line joins the current point to the arc's start.
  Path& Arc(PointF center, float radius, float start, float sweep);
  Path& Close();

  const std::vector<Segment>& segments() const { return segs_; }
  bool empty() const { return segs_.empty(); }
  // Bounding box of the end and control points (arcs by their full circle's box).
  RectF Bounds() const;

 private:
  std::vector<Segment> segs_;
};

using Shape = std::variant<RectF, RRect, Ellipse, Path>;

enum class LineCap : uint8_t { kButt, kRound, kSquare };

// Mouse cursor shown over an input area.
enum class Cursor : uint8_t { kDefault, kPointer, kText, kGrab, kNotAllowed };

// Pointer event kinds a handler asks for (bit mask).
enum PointerKinds : uint32_t {
  kPress = 1 << 0,  // press, release and cancel
  kHover = 1 << 1,  // enter and leave
  kDrag = 1 << 2,   // moves while the handler holds a press
  kScroll = 1 << 3,
  kMove = 1 << 4,  // moves over the area without a press
  kAllPointer = kPress | kHover | kDrag | kScroll | kMove,
  // Not a pointer kind: the topmost handler asking for it receives Escape presses wherever the
  // keyboard focus is (dialogs and sheets dismiss themselves with it).
  kEscape = 1 << 5,
};

// Accessibility semantics of an input area: what a screen reader announces and can act on.
enum class Role : uint8_t {
  kNone,
  kButton,
  kCheckBox,
  kRadioButton,
  kSwitch,
  kEditor,
  kProgressBar,
  kDialog,
  kLabel,
};
struct Semantic {
  Role role = Role::kNone;
  std::string label;  // the accessible name
  std::string value;  // text of an editor, percentage of a progress bar
  std::optional<bool> selected;
  std::optional<bool> checked;
  std::string description;
  bool disabled = false;
  bool focused = false;
  bool multi_line = false;  // editors
  // The widget state that reads the area's events; assistive tools activate it through this.
  Tag tag = nullptr;
};

// One positioned glyph of a shaped text; coordinates in pixels, y at the baseline.
struct Glyph {
  uint32_t id = 0;
  float x = 0;
  float y = 0;
};

class Ops;
class Scope;
class CallOp;

namespace detail {
struct FaceData;

enum class OpKind : uint8_t {
  kTransform,  // push
  kClip,       // push
  kOpacity,    // push
  kArea,       // push
  kPop,
  kMacroBegin,  // skipped in normal traversal up to `end`
  kCall,        // replays [begin, end)
  kCachedCall,  // replays [begin, end), which the rasteriser may keep as an image
  kColor,       // sets the paint colour
  kPaint,       // paints the current clip with the paint colour
  kFill,        // fills `shape` with the paint colour
  kStroke,      // strokes `shape` with the paint colour
  kGlyphs,      // glyphs[begin, end) of `face` at `size`
  kPointer,     // input handler for `tag`
  kFocus,       // focusable `tag` (Tab order is recording order)
  kTextInput,   // `tag` wants text input; `rect` is the caret for the input method
  kBlock,       // stops every pointer event in the current area
  kPass,        // the current area lets events through to what lies beneath
  kSemantic,    // semantics[index] for the current area
  kFocusTrap,   // Tab cycles only through what is focusable after this in the frame
};

struct Op {
  OpKind kind = OpKind::kPop;
  LineCap cap = LineCap::kButt;
  Cursor cursor = Cursor::kDefault;
  uint32_t kinds = 0;
  Color color;
  float value = 0;  // opacity, stroke width, glyph size
  size_t begin = 0, end = 0;
  Affine transform;
  RectF rect;
  int shape = -1;  // index into Ops::shapes_
  Tag tag = nullptr;
  const FaceData* face = nullptr;
};
}  // namespace detail

class Ops {
 public:
  Ops() = default;
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  // Empties the list for the next frame (keeps the allocated memory).
  void Reset();

  // Earliest time a redraw was asked for while recording, if any.
  std::optional<Time> redraw() const { return redraw_; }
  // Asks for a redraw at `at` (now or earlier = as soon as possible).
  void RequestRedraw(Time at);

  size_t size() const { return ops_.size(); }

  // Low-level access for the rasteriser and the router.
  const std::vector<detail::Op>& ops() const { return ops_; }
  const Shape& shape(int i) const { return shapes_[size_t(i)]; }
  const std::vector<Glyph>& glyphs() const { return glyphs_; }
  const Semantic& semantic(size_t i) const { return semantics_[i]; }

  // Appends an operation (used by the recording functions below).
  size_t Add(detail::Op op);
  int AddShape(Shape s);
  size_t AddGlyphs(const Glyph* g, size_t n);
  size_t AddSemantic(Semantic s);
  void Patch(size_t at, size_t end) { ops_[at].end = end; }

 private:
  std::vector<detail::Op> ops_;
  std::vector<Shape> shapes_;
  std::vector<Glyph> glyphs_;
  std::vector<Semantic> semantics_;
  std::optional<Time> redraw_;
};

// A pushed state; pops itself at the end of its scope unless popped earlier.
class [[nodiscard]] Scope {
 public:
  Scope() = default;
  explicit Scope(Ops* ops) : ops_(ops) {}
  Scope(Scope&& o) noexcept : ops_(o.ops_) { o.ops_ = nullptr; }
  Scope& operator=(Scope&& o) noexcept;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { Pop(); }
  void Pop();

 private:
  Ops* ops_ = nullptr;
};

Scope PushOffset(Ops& ops, Point by);
Scope PushOffset(Ops& ops, PointF by);
Scope PushTransform(Ops& ops, const Affine& t);
Scope PushClip(Ops& ops, const Shape& shape);
// Everything drawn inside is composited with this opacity (0..1) as one layer.
Scope PushOpacity(Ops& ops, float opacity);
// An input area (no clipping of drawing).
Scope PushArea(Ops& ops, const Shape& shape);

// Sets the colour that Paint, Fill, Stroke and text use from here on (scoped by the enclosing
// stack like every other state).
void SetColor(Ops& ops, Color c);
// Paints the current clip with the current colour.
void Paint(Ops& ops);
// Shorthands that set the colour first.
void Paint(Ops& ops, Color c);
void Fill(Ops& ops, const Shape& shape, Color c);
void Stroke(Ops& ops, const Shape& shape, float width, Color c, LineCap cap = LineCap::kButt);

// Input handlers, bound to the innermost area or clip.
void PointerInput(Ops& ops, Tag tag, uint32_t kinds = kAllPointer, Cursor cursor = Cursor::kDefault);
void FocusInput(Ops& ops, Tag tag);
void TextInputArea(Ops& ops, Tag tag, RectF caret);
// Filters every pointer event of the current area so nothing beneath it receives it.
void BlockPointer(Ops& ops);
// Lets the current area's pointer events also reach the areas beneath it.
void PassPointer(Ops& ops);
void AddSemantic(Ops& ops, Semantic s);
// Keeps the keyboard focus within what is recorded after this (a modal dialog over a screen):
// Tab skips everything before it, and a focus held there is dropped.
void TrapFocus(Ops& ops);

// A recorded sequence. Replaying adds a call to the same Ops the macro was recorded into.
class CallOp {
 public:
  CallOp() = default;
  void Add(Ops& ops) const;
  // Replays the call as one image: once a frame has drawn it, the rasteriser keeps the image
  // and copies it while the call draws the same shapes in the same colours at the same sub-pixel
  // position. For fills that repeat every frame and cost much to rasterise (the layers of a
  // shadow); a call holding anything but fills is drawn plainly.
  void AddCached(Ops& ops) const;
  bool empty() const { return ops_ == nullptr || begin_ == end_; }

 private:
  friend class Macro;
  CallOp(const Ops* ops, size_t begin, size_t end) : ops_(ops), begin_(begin), end_(end) {}
  const Ops* ops_ = nullptr;
  size_t begin_ = 0, end_ = 0;
};

// Records what follows into a macro instead of the frame until Stop.
class [[nodiscard]] Macro {
 public:
  explicit Macro(Ops& ops);
  CallOp Stop();

 private:
  Ops* ops_;
  size_t at_;
};

inline Macro Record(Ops& ops) { return Macro(ops); }

}  // namespace ombrix::gfx
