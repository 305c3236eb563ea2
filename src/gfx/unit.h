// Geometry in pixels and the conversion from device-independent units (dp for sizes, sp for
// text) to pixels. Layout works in whole pixels (Point, Size, Rect, Constraints); drawing works
// in fractional pixels (PointF, RectF, Affine).
#pragma once

#include <algorithm>
#include <cmath>

namespace ombrix::gfx {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  Point operator+(Point o) const { return {x + o.x, y + o.y}; }
  Point operator-(Point o) const { return {x - o.x, y - o.y}; }
};

struct Size {
  int w = 0;
  int h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Half-open rectangle [x0, x1) × [y0, y1).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  static Rect FromSize(Size s) { return {0, 0, s.w, s.h}; }
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  bool Contains(Point p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
};

struct PointF {
  float x = 0;
  float y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
  PointF operator+(PointF o) const { return {x + o.x, y + o.y}; }
  PointF operator-(PointF o) const { return {x - o.x, y - o.y}; }
};

struct RectF {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const RectF&, const RectF&) = default;
  static RectF FromSize(Size s) { return {0, 0, float(s.w), float(s.h)}; }
  static RectF From(Rect r) { return {float(r.x0), float(r.y0), float(r.x1), float(r.y1)}; }
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  bool Contains(PointF p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
};

// A 2D affine map: x' = a·x + b·y + c, y' = d·x + e·y + f.
struct Affine {
  float a = 1, b = 0, c = 0;
  float d = 0, e = 1, f = 0;
  friend bool operator==(const Affine&, const Affine&) = default;

  static Affine Offset(PointF by) { return {1, 0, by.x, 0, 1, by.y}; }
  // Uniform scale by `factor` that keeps `origin` in place.
  static Affine Scale(PointF origin, float factor) {
    return {factor, 0, origin.x * (1 - factor), 0, factor, origin.y * (1 - factor)};
  }
  // The map that applies `inner` first and then this one.
  Affine Then(const Affine& inner) const {
    return {a * inner.a + b * inner.d, a * inner.b + b * inner.e, a * inner.c + b * inner.f + c,
            d * inner.a + e * inner.d, d * inner.b + e * inner.e, d * inner.c + e * inner.f + f};
  }
  PointF Apply(PointF p) const { return {a * p.x + b * p.y + c, d * p.x + e * p.y + f}; }
  // The inverse map; the identity when this map is singular.
  Affine Invert() const {
    float det = a * e - b * d;
    if (det == 0) return {};
    float ia = e / det, ib = -b / det, id = -d / det, ie = a / det;
    return {ia, ib, -(ia * c + ib * f), id, ie, -(id * c + ie * f)};
  }
};

// A maximum constraint at or above this is unbounded (lists along their axis).
constexpr int kUnbounded = 1 << 24;

// Minimum and maximum size a widget may take, in pixels.
struct Constraints {
  Size min;
  Size max;
  friend bool operator==(const Constraints&, const Constraints&) = default;

  static Constraints Exact(Size s) { return {s, s}; }
  static Constraints Loose(Size max) { return {{}, max}; }
  // `s` clamped into [min, max] per axis.
  Size Constrain(Size s) const {
    return {std::clamp(s.w, min.w, std::max(min.w, max.w)),
            std::clamp(s.h, min.h, std::max(min.h, max.h))};
  }
};

// Pixels per dp and per sp. Conversions round to the nearest pixel.
struct Metric {
  float px_per_dp = 1;
  float px_per_sp = 1;

  int Dp(float v) const { return int(std::lround(v * px_per_dp)); }
  int Sp(float v) const { return int(std::lround(v * px_per_sp)); }
  float DpF(float v) const { return v * px_per_dp; }
  float SpF(float v) const { return v * px_per_sp; }
  float PxToDp(float px) const { return px_per_dp == 0 ? px : px / px_per_dp; }
};

}  // namespace ombrix::gfx
