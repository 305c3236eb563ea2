/*
 * Keeps images of drawn shapes and fill-only calls, keyed by matrix, sub-pixel position and
 * content, and copies them instead of drawing again. DrawShape and DrawCall build the key in the
 * shared key_ and pass on to Draw, which looks it up, has MakeImage render a missing image, and
 * paints it. A false result means nothing was drawn and the caller has to draw. A new key is just
 * noted; its image is made in a later frame. EndFrame has to run once per frame, since it advances
 * the counter that this and ageing rely on.
 */
#include "gfx/raster_cache.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "gfx/op_key.h"
#include "gfx/render.h"

namespace ombrix::gfx::detail {
namespace {

struct Extents {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  void Add(double a0, double b0, double a1, double b1) {
    if (a1 <= a0 || b1 <= b0) return;
    x0 = std::min(x0, a0);
    y0 = std::min(y0, b0);
    x1 = std::max(x1, a1);
    y1 = std::max(y1, b1);
  }
  void AddPoint(double a, double b) {
    x0 = std::min(x0, a);
    y0 = std::min(y0, b);
    x1 = std::max(x1, a);
    y1 = std::max(y1, b);
  }
};

}  // namespace

RasterCache::~RasterCache() {
  for (auto& [key, e] : entries_) {
    if (e.image != nullptr) cairo_surface_destroy(e.image);
  }
  if (measure_ != nullptr) cairo_destroy(measure_);
  if (measure_surface_ != nullptr) cairo_surface_destroy(measure_surface_);
}

size_t RasterCache::images() const {
  return size_t(std::count_if(entries_.begin(), entries_.end(),
                              [](const auto& kv) { return kv.second.image != nullptr; }));
}

bool RasterCache::BeginKey(cairo_t* cr, double& ix, double& iy, cairo_matrix_t& at) {
  cairo_get_matrix(cr, &at);
  // A shape flattened to nothing draws nothing, and cairo refuses a matrix it cannot invert.
  cairo_matrix_t inverse = at;
  if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return false;
  // Splits the translation into whole pixels and a remainder from 0 up to 1: 12.25 gives 12 and
  // 0.25, -3.75 gives -4 and 0.25. Just the remainder enters the key, so a shape moved by whole
  // pixels reuses its image.
  ix = std::floor(at.x0);
  iy = std::floor(at.y0);
  at.x0 -= ix;
  at.y0 -= iy;
  key_.clear();
  AppendKey(key_, at.xx);
  AppendKey(key_, at.yx);
  AppendKey(key_, at.xy);
  AppendKey(key_, at.yy);
  AppendKey(key_, at.x0);
  AppendKey(key_, at.y0);
  return true;
}

bool RasterCache::DrawShape(cairo_t* cr, const Ops& ops, const Op& op) {
  double ix, iy;
  cairo_matrix_t at;
  if (!BeginKey(cr, ix, iy, at)) return false;
  AppendOpKey(key_, ops, op);
  return Draw(cr, ops, &op, 0, 0, ix, iy, at);
}

bool RasterCache::DrawCall(cairo_t* cr, const Ops& ops, size_t begin, size_t end) {
  double ix, iy;
  cairo_matrix_t at;
  if (!BeginKey(cr, ix, iy, at)) return false;
  end = std::min(end, ops.ops().size());
  // Without this byte, a call holding one fill would share the key of that fill drawn singly,
  // though the two have different size limits.
  AppendKey(key_, uint8_t(0xfe));  // a call, not a single operation
  for (size_t i = begin; i < end; ++i) {
    const Op& op = ops.ops()[i];
    if (op.kind != OpKind::kFill) return false;
    if (Visible(op)) AppendOpKey(key_, ops, op);
  }
  return Draw(cr, ops, nullptr, begin, end, ix, iy, at);
}

bool RasterCache::Draw(cairo_t* cr, const Ops& ops, const Op* op, size_t begin, size_t end,
                       double ix, double iy, const cairo_matrix_t& at) {
  auto it = entries_.find(key_);
  if (it == entries_.end()) {
    MakeRoom(0, 1, nullptr);
    entries_.emplace(key_, Entry{.used = frame_, .born = frame_});
    return false;
  }
  Entry& e = it->second;
  e.used = frame_;
  // `direct` marks a key whose image was refused, so it is not measured again every frame. The
  // born test also holds back a shape repeated within its first frame.
  if (e.direct || (e.image == nullptr && e.born == frame_)) return false;
  if (e.image == nullptr) {
    e.image = MakeImage(cr, ops, op, begin, end, at, e.x, e.y);
    if (e.image == nullptr) {
      e.direct = true;
      return false;
    }
    e.bytes = size_t(cairo_image_surface_get_stride(e.image)) *
              size_t(cairo_image_surface_get_height(e.image));
    // Runs before the new bytes are counted and spares this entry: evicting it would destroy the
    // image about to be drawn and subtract bytes not yet added.
    MakeRoom(e.bytes, 0, &e);
    bytes_ += e.bytes;
  }
  // Placed in device space, so that it lands on whole pixels and is copied without resampling.
  double dx = ix + e.x, dy = iy + e.y;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, e.image, dx, dy);
  // cairo_save does not cover the path, so the caller's current path is gone after this.
  cairo_new_path(cr);
  cairo_rectangle(cr, dx, dy, cairo_image_surface_get_width(e.image),
                  cairo_image_surface_get_height(e.image));
  cairo_fill(cr);
  cairo_restore(cr);
  return true;
}

cairo_surface_t* RasterCache::MakeImage(cairo_t* cr, const Ops& ops, const Op* op, size_t begin,
                                        size_t end, const cairo_matrix_t& at, int& x,
                                        int& y) {
  if (measure_ == nullptr) {
    measure_surface_ = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    measure_ = cairo_create(measure_surface_);
  }
  cairo_set_tolerance(measure_, cairo_get_tolerance(cr));
  auto each = [&](auto&& f) {
    if (op != nullptr) {
      f(*op);
      return;
    }
    for (size_t i = begin; i < end; ++i) {
      if (Visible(ops.ops()[i])) f(ops.ops()[i]);
    }
  };
  // The ink of every shape where it lands, grown to whole pixels. The extents come back in user
  // space; under a rotation their corners bound the ink loosely, which only costs some memory.
  cairo_set_matrix(measure_, &at);
  Extents ink;
  each([&](const Op& o) {
    SetShapePath(measure_, ops, o);
    double a0, b0, a1, b1;
    if (o.kind == OpKind::kStroke) {
      cairo_stroke_extents(measure_, &a0, &b0, &a1, &b1);
    } else {
      cairo_fill_extents(measure_, &a0, &b0, &a1, &b1);
    }
    if (a1 <= a0 || b1 <= b0) return;
    // All four corners are needed, since a rotation can put the leftmost point at any of them.
    for (auto [cx, cy] : {std::pair{a0, b0}, {a1, b0}, {a0, b1}, {a1, b1}}) {
      cairo_user_to_device(measure_, &cx, &cy);
      ink.AddPoint(cx, cy);
    }
  });
  cairo_new_path(measure_);
  cairo_identity_matrix(measure_);
  if (ink.x1 <= ink.x0) return nullptr;
  double x0 = std::floor(ink.x0), y0 = std::floor(ink.y0);
  double w = std::ceil(ink.x1) - x0, h = std::ceil(ink.y1) - y0;
  size_t limit = op != nullptr ? kMaxShapeImageBytes : kMaxImageBytes;
  // Four bytes per pixel, worked out in double so that a huge shape cannot overflow. Ink from 0.3
  // to 10.2 across and 2.5 to 7 down makes 11 by 5 pixels, or 220 bytes.
  if (w * h * 4 > double(limit)) return nullptr;

  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h));
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return nullptr;
  }
  cairo_t* ic = cairo_create(image);
  cairo_set_tolerance(ic, cairo_get_tolerance(cr));
  cairo_set_antialias(ic, cairo_get_antialias(cr));
  cairo_set_fill_rule(ic, cairo_get_fill_rule(cr));
  cairo_matrix_t in_image = at;
  // A whole-pixel shift brings the first inked pixel to the image's corner and keeps the sub-pixel
  // position; x and y hand the shift back to Draw, which adds it to ix and iy.
  in_image.x0 -= x0;
  in_image.y0 -= y0;
  cairo_set_matrix(ic, &in_image);
  each([&](const Op& o) { gfx::DrawShape(ic, ops, o); });
  cairo_destroy(ic);
  cairo_surface_flush(image);
  x = int(x0);
  y = int(y0);
  return image;
}

void RasterCache::EndFrame() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    // An entry last used in frame 10 goes at the end of frame 10 + kMaxAge.
    if (frame_ - it->second.used >= kMaxAge) Erase(it);
    it = next;
  }
  ++frame_;
}

void RasterCache::Erase(Map::iterator it) {
  bytes_ -= it->second.bytes;
  if (it->second.image != nullptr) cairo_surface_destroy(it->second.image);
  entries_.erase(it);
}

void RasterCache::MakeRoom(size_t bytes, size_t keys, const Entry* keep) {
  while (bytes_ + bytes > kMaxBytes || entries_.size() + keys > kMaxEntries) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (&it->second != keep &&
          (oldest == entries_.end() || it->second.used < oldest->second.used)) {
        oldest = it;
      }
    }
    // Nothing but `keep` is left to evict, so the limit gives way rather than loop forever.
    if (oldest == entries_.end()) return;
    Erase(oldest);
  }
}

}  // namespace ombrix::gfx::detail
