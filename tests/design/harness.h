// Frames of design components against one router and a clock the test moves, and a reader of
// what a frame drew (shapes with their window positions, colours and stroke widths).
#pragma once

#include <functional>
#include <vector>

#include "design/theme.h"
#include "gfx/ops.h"
#include "gfx/router.h"

namespace ombrix::design::testing {

// The program's fonts and a light theme; built once (fonts are parsed once per process).
Theme& SharedTheme();

struct Drawn {
  gfx::detail::OpKind kind;  // Fill or Stroke
  gfx::RRect shape;          // window pixels (offsets and uniform scales applied); ellipses and
                             // paths by their bounds
  bool ellipse = false;
  bool path = false;
  gfx::Color color;
  float width = 0;    // stroke width
  float opacity = 1;  // product of the pushed opacities
};
std::vector<Drawn> Collect(const gfx::Ops& ops);

class Harness {
 public:
  using Layout = std::function<void(const gfx::Context&)>;
  explicit Harness(Layout layout, gfx::Size size = {400, 300}, float scale = 1)
      : layout_(std::move(layout)), size_(size), scale_(scale) {}

  // One frame at the current time; returns whether the frame asked for another one now.
  bool Frame();
  void Advance(std::chrono::milliseconds by) { now += by; }
  // Frames every 10 ms for `total`.
  void Run(std::chrono::milliseconds total);

  void Move(gfx::PointF at);
  void Press(gfx::PointF at);
  void Release(gfx::PointF at);
  void Click(gfx::PointF at);
  void Key(gfx::Key k, uint32_t modifiers = 0);
  void Leave();

  const gfx::Ops& ops() const { return ops_; }
  gfx::Router& router() { return router_; }
  std::optional<gfx::Time> redraw() const { return ops_.redraw(); }

  gfx::Time now = gfx::Time(std::chrono::seconds(1'700'000'000));
  bool disabled = false;

 private:
  Layout layout_;
  gfx::Size size_;
  float scale_;
  gfx::Ops ops_;
  gfx::Router router_;
};

}  // namespace ombrix::design::testing
