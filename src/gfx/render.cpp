/*
 * Replays an Ops list onto a cairo context. Painter mirrors the list's pushes and pops on a stack
 * and turns shapes into cairo paths, trying the raster cache first for curved ones. DrawBands
 * prepares the context, then walks the list once, or builds a tape and replays it for each
 * horizontal band under that band's clip. DrawFrame asks the damage tracker which rectangles
 * changed, clips to them and draws through DrawBands, with a background unless the frame starts by
 * covering everything.
 */
#include "gfx/render.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gfx/band_edges.h"
#include "gfx/face.h"
#include "gfx/op_bounds.h"
#include "gfx/op_tape.h"
#include "gfx/walk.h"

namespace ombrix::gfx {
namespace {

using detail::Op;
using detail::OpKind;

void SetSource(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Radii are clamped to half the shorter side so that neighbouring corners cannot overlap: a 100 by
// 20 rectangle with radius 30 gets 10 and becomes a pill. cairo_arc joins each arc to the one
// before with a straight line, which makes the sides.
void AddRRect(cairo_t* cr, const RRect& rr) {
  const RectF& r = rr.rect;
  double limit = std::max(0.0, std::min(double(r.w()), double(r.h())) / 2);
  auto clampr = [limit](float v) { return std::clamp(double(v), 0.0, limit); };
  double nw = clampr(rr.nw), ne = clampr(rr.ne), se = clampr(rr.se), sw = clampr(rr.sw);
  constexpr double kPi = M_PI;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x1 - ne, r.y0 + ne, ne, -kPi / 2, 0);
  cairo_arc(cr, r.x1 - se, r.y1 - se, se, 0, kPi / 2);
  cairo_arc(cr, r.x0 + sw, r.y1 - sw, sw, kPi / 2, kPi);
  cairo_arc(cr, r.x0 + nw, r.y0 + nw, nw, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

struct ShapePath {
  cairo_t* cr;
  void operator()(const RectF& r) const { cairo_rectangle(cr, r.x0, r.y0, r.w(), r.h()); }
  void operator()(const RRect& r) const { AddRRect(cr, r); }
  void operator()(const Ellipse& e) const {
    const RectF& r = e.rect;
    // A zero width or height would make the scale below singular, which puts the cairo context in
    // an error state and stops later drawing on it.
    if (r.w() <= 0 || r.h() <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, (r.x0 + r.x1) / 2.0, (r.y0 + r.y1) / 2.0);
    cairo_scale(cr, r.w() / 2.0, r.h() / 2.0);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(cr);
    // The path survives the restore, as cairo stores it already transformed. Undoing the scale
    // gives a later stroke an even width instead of one stretched with the ellipse.
    cairo_restore(cr);
  }
  void operator()(const Path& p) const {
    for (const Path::Segment& s : p.segments()) {
      switch (s.verb) {
        case Path::Verb::kMove:
          cairo_move_to(cr, s.p[0].x, s.p[0].y);
          break;
        case Path::Verb::kLine:
          cairo_line_to(cr, s.p[0].x, s.p[0].y);
          break;
        case Path::Verb::kQuad: {
          double x0 = 0, y0 = 0;
          if (cairo_has_current_point(cr)) cairo_get_current_point(cr, &x0, &y0);
          // cairo has no quadratic curve, so this is the cubic with the same course: its control
          // points lie two thirds of the way from either end to the quadratic one. With x running
          // from 0 over 3 to 6 they land on 2 and 4.
          double c1x = x0 + 2.0 / 3 * (s.p[0].x - x0), c1y = y0 + 2.0 / 3 * (s.p[0].y - y0);
          double c2x = s.p[1].x + 2.0 / 3 * (s.p[0].x - s.p[1].x);
          double c2y = s.p[1].y + 2.0 / 3 * (s.p[0].y - s.p[1].y);
          cairo_curve_to(cr, c1x, c1y, c2x, c2y, s.p[1].x, s.p[1].y);
          break;
        }
        case Path::Verb::kCube:
          cairo_curve_to(cr, s.p[0].x, s.p[0].y, s.p[1].x, s.p[1].y, s.p[2].x, s.p[2].y);
          break;
        case Path::Verb::kArc:
          if (s.sweep >= 0) {
            cairo_arc(cr, s.p[0].x, s.p[0].y, s.radius, s.start, s.start + s.sweep);
          } else {
            cairo_arc_negative(cr, s.p[0].x, s.p[0].y, s.radius, s.start, s.start + s.sweep);
          }
          break;
        case Path::Verb::kClose:
          cairo_close_path(cr);
          break;
      }
    }
  }
};

// Curves cost cairo a coverage mask each time; straight-edged rectangles are filled directly.
bool Curved(const Shape& shape) {
  if (std::holds_alternative<RectF>(shape)) return false;
  if (const auto* rr = std::get_if<RRect>(&shape)) {
    return rr->nw > 0 || rr->ne > 0 || rr->se > 0 || rr->sw > 0;
  }
  return true;
}

enum class Pushed : uint8_t { kSaved, kGroup, kNone };

struct Frame {
  Pushed kind;
  float opacity;
  Color color;
};

class Painter {
 public:
  Painter(cairo_t* cr, const Ops& ops, detail::RasterCache* cache)
      : cr_(cr), ops_(ops), cache_(cache) {}

  bool Cached(const Op& op) {
    return cache_ != nullptr && cache_->DrawCall(cr_, ops_, op.begin, op.end);
  }

  // Draws what of `tape` reaches the device rectangle `band`, which the caller has clipped to.
  void DrawBand(const std::vector<detail::TapeItem>& tape, const Rect& band) {
    using Kind = detail::TapeItem::Kind;
    // The same painter replays the tape for each band, so a colour left over from the band before
    // must not reach this one.
    color_ = {};
    for (size_t i = 0; i < tape.size(); ++i) {
      const detail::TapeItem& item = tape[i];
      switch (item.kind) {
        case Kind::kPush:
          if (!detail::Touch(item.box, band)) {
            // The matching pop has to be skipped with the push, or it would take another push's
            // frame off stack_. The loop's ++i then resumes after item.end.
            i = item.end;
          } else {
            Push(*item.op);
          }
          break;
        case Kind::kPop:
          Pop();
          break;
        case Kind::kCachedCall:
          // A call that misses the band or was copied from its image is skipped as a whole;
          // otherwise the loop runs on into its operations and draws them singly.
          if (!detail::Touch(item.box, band) || Cached(*item.op)) i = item.end;
          break;
        case Kind::kCachedEnd:
          break;
        case Kind::kVisit:
          if (item.always || detail::Touch(item.box, band)) Visit(*item.op);
          break;
      }
    }
  }

  void Push(const Op& op) {
    switch (op.kind) {
      case OpKind::kTransform: {
        cairo_save(cr_);
        const Affine& t = op.transform;
        // cairo_matrix_t lists its fields by column (xx, yx, xy, yy, x0, y0) while Affine goes by
        // row, hence this order. Matrix() does the reverse.
        cairo_matrix_t m{t.a, t.d, t.b, t.e, t.c, t.f};
        cairo_transform(cr_, &m);
        stack_.push_back({Pushed::kSaved, 1, color_});
        break;
      }
      case OpKind::kClip:
        cairo_save(cr_);
        cairo_new_path(cr_);
        AddShapePath(cr_, ops_.shape(op.shape));
        cairo_clip(cr_);
        stack_.push_back({Pushed::kSaved, 1, color_});
        break;
      case OpKind::kOpacity:
        // A group is blended as one picture: two opaque fills overlapping under opacity 0.5 stay
        // at 0.5 in the overlap, where blending each alone would give 0.75. Full opacity needs no
        // group but still pushes a frame, so that Pop stays balanced.
        if (op.value >= 1) {
          stack_.push_back({Pushed::kNone, 1, color_});
        } else {
          cairo_push_group(cr_);
          stack_.push_back({Pushed::kGroup, op.value, color_});
        }
        break;
      default:  // an input area draws nothing
        stack_.push_back({Pushed::kNone, 1, color_});
        break;
    }
  }

  void Pop() {
    Frame f = stack_.back();
    stack_.pop_back();
    switch (f.kind) {
      case Pushed::kSaved:
        cairo_restore(cr_);
        break;
      case Pushed::kGroup:
        cairo_pop_group_to_source(cr_);
        cairo_paint_with_alpha(cr_, f.opacity);
        break;
      case Pushed::kNone:
        break;
    }
    color_ = f.color;
  }

  void Visit(const Op& op) {
    switch (op.kind) {
      case OpKind::kColor:
        color_ = op.color;
        break;
      case OpKind::kPaint:
        if (color_.a == 0) break;
        SetSource(cr_, color_);
        cairo_paint(cr_);
        break;
      case OpKind::kFill:
      case OpKind::kStroke:
        // Invisible operations leave before the cache sees them, so they take up no key there.
        if (!Visible(op)) break;
        if (cache_ != nullptr && Curved(ops_.shape(op.shape)) && cache_->DrawShape(cr_, ops_, op)) {
          break;
        }
        DrawShape(cr_, ops_, op);
        break;
      case OpKind::kGlyphs:
        DrawGlyphs(op);
        break;
      default:
        break;  // input operations
    }
  }

 private:
  void DrawGlyphs(const Op& op) {
    if (op.color.a == 0 || op.face == nullptr || op.end <= op.begin) return;
    const auto& all = ops_.glyphs();
    glyphs_.resize(op.end - op.begin);
    for (size_t k = op.begin; k < op.end; ++k) {
      glyphs_[k - op.begin] = {all[k].id, all[k].x, all[k].y};
    }
    SetSource(cr_, op.color);
    cairo_set_font_face(cr_, op.face->cairo_face);
    cairo_set_font_size(cr_, op.value);
    cairo_show_glyphs(cr_, glyphs_.data(), int(glyphs_.size()));
  }

  cairo_t* cr_;
  const Ops& ops_;
  detail::RasterCache* cache_;
  std::vector<Frame> stack_;
  std::vector<cairo_glyph_t> glyphs_;
  Color color_;
};

}  // namespace

void AddShapePath(cairo_t* cr, const Shape& shape) { std::visit(ShapePath{cr}, shape); }

bool Visible(const detail::Op& op) {
  return op.color.a != 0 && (op.kind == OpKind::kFill || op.value > 0);
}

void SetShapePath(cairo_t* cr, const Ops& ops, const detail::Op& op) {
  cairo_new_path(cr);
  AddShapePath(cr, ops.shape(op.shape));
  if (op.kind != OpKind::kStroke) return;
  cairo_set_line_width(cr, op.value);
  cairo_set_line_cap(cr, op.cap == LineCap::kRound    ? CAIRO_LINE_CAP_ROUND
                         : op.cap == LineCap::kSquare ? CAIRO_LINE_CAP_SQUARE
                                                     : CAIRO_LINE_CAP_BUTT);
}

void DrawShape(cairo_t* cr, const Ops& ops, const detail::Op& op) {
  SetSource(cr, op.color);
  SetShapePath(cr, ops, op);
  if (op.kind == OpKind::kStroke) {
    cairo_stroke(cr);
  } else {
    cairo_fill(cr);
  }
}

// Errs on the side of false: a clip, a transform or a rounded rectangle in first place means no,
// and the background is laid anyway. On an 800 by 600 surface a rectangle ending at 799.5 fails
// too, as it covers the last column only partly.
bool StartsOpaque(const Ops& ops, Size size) {
  if (ops.size() == 0) return false;
  const Op& first = ops.ops().front();
  if (first.kind != OpKind::kFill || first.color.a != 255) return false;
  const auto* r = std::get_if<RectF>(&ops.shape(first.shape));
  return r != nullptr && r->x0 <= 0 && r->y0 <= 0 && r->x1 >= float(size.w) &&
         r->y1 >= float(size.h);
}

namespace {

Affine Matrix(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  return {float(m.xx), float(m.xy), float(m.x0), float(m.yx), float(m.yy), float(m.y0)};
}

// The device pixels the current clip of `cr` lets through.
Rect DeviceClip(cairo_t* cr) {
  double x0, y0, x1, y1;
  cairo_save(cr);
  // Clip extents come back in user space, so the transform is dropped to get device pixels.
  // Rounding goes outwards: 10.2 to 20.5 becomes 10 to 21.
  cairo_identity_matrix(cr);
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  cairo_restore(cr);
  auto to_int = [](double v) { return int(std::clamp(v, -16777216.0, 16777216.0)); };
  return {to_int(std::floor(x0)), to_int(std::floor(y0)), to_int(std::ceil(x1)),
          to_int(std::ceil(y1))};
}

// Narrows the clip of `cr` to the device rectangle `r`, leaving it with an identity transform.
void ClipTo(cairo_t* cr, const Rect& r) {
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, r.x0, r.y0, r.w(), r.h());
  cairo_clip(cr);
}

void ClearTo(cairo_t* cr, Color background) {
  // SOURCE replaces what lies in the clip, alpha included; OVER would let the old frame show
  // through a translucent background.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  SetSource(cr, background);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

}  // namespace

void Renderer::Draw(cairo_t* cr, const Ops& ops, detail::RasterCache* cache, int band_rows) {
  DrawBands(cr, ops, cache, band_rows, nullptr);
}

void Renderer::DrawBands(cairo_t* cr, const Ops& ops, detail::RasterCache* cache, int band_rows,
                         const Color* background) {
  cairo_save(cr);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr, fo);
  cairo_set_tolerance(cr, 0.25);
  cairo_font_options_destroy(fo);
  Painter painter(cr, ops, cache);
  cairo_matrix_t start;
  cairo_get_matrix(cr, &start);
  Rect all = DeviceClip(cr);
  if (band_rows == kAutoBands) {
    // At 4 bytes per pixel, 1024 by 1024 is exactly kWholeBytes and is drawn at once, while 1920
    // by 1080 takes 8294400 bytes and goes in bands. The max keeps a negative size from wrapping
    // to a huge one.
    bool fits = size_t(std::max(0, all.w())) * size_t(std::max(0, all.h())) * 4 <= kWholeBytes;
    band_rows = fits ? 0 : kBandRows;
  }
  if (band_rows <= 0 || all.h() <= band_rows) {
    if (background != nullptr) ClearTo(cr, *background);
    detail::WalkOps(ops, painter);
  } else {
    // Each band is finished before the next begins, so the pixels that every layer of the frame
    // paints over stay in the processor's cache between layers. A band's clip lies on whole
    // pixels, which leaves the coverage of shapes as it is, and its edges pass between the rows
    // of text: every pixel gets the value drawing the frame at once gives.
    thread_local detail::Tape tape;
    thread_local std::vector<int> edges;
    detail::BuildTape(ops, Matrix(cr), all, tape);
    detail::BandEdges(ops, all, band_rows, tape.text, edges);
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
      Rect band{all.x0, edges[i], all.x1, edges[i + 1]};
      // A cairo clip can only be narrowed, so this band's has to be undone before the next is set.
      // ClipTo also drops the transform, which is why the starting one is put back after it.
      cairo_save(cr);
      ClipTo(cr, band);
      cairo_set_matrix(cr, &start);
      if (background != nullptr) ClearTo(cr, *background);
      // Touch() counts a shared edge; the band holds the pixels [x0, x1) × [y0, y1).
      painter.DrawBand(tape.items, {band.x0, band.y0, band.x1 - 1, band.y1 - 1});
      cairo_restore(cr);
    }
  }
  cairo_restore(cr);
  // Called once, after the last band: inside the loop each band would count as a frame, and a
  // shape crossing two bands would get an image after being drawn in a single frame.
  if (cache != nullptr) cache->EndFrame();
}

std::vector<Rect> Renderer::DrawFrame(cairo_t* cr, const Ops& ops, Size size, FrameState& state,
                                      Color background) {
  std::vector<Rect> rects = state.damage.Update(ops, size);
  // An unchanged frame returns here without touching the surface or ageing the cache, since it is
  // DrawBands that ends the cache's frame.
  if (rects.empty()) return rects;
  cairo_save(cr);
  cairo_new_path(cr);
  for (const Rect& r : rects) cairo_rectangle(cr, r.x0, r.y0, r.w(), r.h());
  cairo_clip(cr);
  DrawBands(cr, ops, &state.cache, kAutoBands, StartsOpaque(ops, size) ? nullptr : &background);
  cairo_restore(cr);
  return rects;
}

}  // namespace ombrix::gfx
