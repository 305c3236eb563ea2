/*
 * Draws Ops into a Cairo image surface held in memory and moves pixels between that surface, Image
 * and PNG files. Cairo keeps colour channels multiplied by alpha while Image keeps them straight,
 * so pixels are converted on the way in and out. Render and Frame share one image cache. Frame
 * also relies on the damage record, which Clear and Render reset because they change the content
 * without updating it.
 */
#include "gfx/surface.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gfx/render.h"

namespace ombrix::gfx {
namespace {

// Divides by alpha, rounding to nearest: channel 64 at alpha 128 gives (64 * 255 + 64) / 128 =
// 128. Alpha 0 returns early, as it would divide by zero and holds no colour. The cap at 255
// covers a channel larger than its alpha.
Color Unpremultiply(uint32_t px) {
  uint8_t a = uint8_t(px >> 24);
  if (a == 0) return {};
  auto un = [a](uint32_t v) { return uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a)); };
  return {un((px >> 16) & 0xff), un((px >> 8) & 0xff), un(px & 0xff), a};
}

// Rounds to nearest, so 128 at alpha 128 is stored as 64 and reads back as 128. Low alpha loses
// detail: at alpha 1, a channel of 200 is stored as 1 and reads back as 255.
uint32_t Premultiply(Color c) {
  auto pm = [&c](uint32_t v) { return (v * c.a + 127) / 255; };
  return uint32_t(c.a) << 24 | pm(c.r) << 16 | pm(c.g) << 8 | pm(c.b);
}

Image FromCairo(cairo_surface_t* s) {
  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(s);
  Image img;
  img.size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  cairo_format_t fmt = cairo_image_surface_get_format(s);
  img.pixels.resize(size_t(img.size.w) * size_t(img.size.h));
  for (int y = 0; y < img.size.h; ++y) {
    // The stride counts bytes and may exceed four times the width, so each row is located from it
    // and not from the width.
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    for (int x = 0; x < img.size.w; ++x) {
      uint32_t px = row[x];
      // Cairo leaves the top byte of RGB24 undefined; without this, Unpremultiply would take it
      // for alpha.
      if (fmt == CAIRO_FORMAT_RGB24) px |= 0xff000000u;
      img.pixels[size_t(y) * size_t(img.size.w) + size_t(x)] = Unpremultiply(px);
    }
  }
  return img;
}

}  // namespace

base::Error WritePng(const Image& image, const std::string& path) {
  if (image.size.w <= 0 || image.size.h <= 0) return base::Error::New("png: empty image");
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.size.w, image.size.h);
  int stride = cairo_image_surface_get_stride(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < image.size.h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
    for (int x = 0; x < image.size.w; ++x) row[x] = Premultiply(image.At(x, y));
  }
  // Tells Cairo that the pixels were changed directly, so that it does not use older state when
  // writing.
  cairo_surface_mark_dirty(s);
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  // The surface is released before the status is examined, so both outcomes free it.
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    return base::Errorf("png: write {}: {}", path, cairo_status_to_string(st));
  }
  return {};
}

base::Result<Image> ReadPng(const std::string& path) {
  // Cairo returns an error surface on failure, not null, so the status tells whether it worked and
  // the surface is destroyed either way.
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  cairo_status_t st = cairo_surface_status(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return base::Errorf("png: read {}: {}", path, cairo_status_to_string(st));
  }
  Image img = FromCairo(s);
  cairo_surface_destroy(s);
  return img;
}

ImageDiff Compare(const Image& a, const Image& b, int tolerance) {
  ImageDiff d;
  if (a.size != b.size) {
    d.max_delta = 255;
    // The larger area counts as different whatever the tolerance: 10x10 against 10x12 reports 120
    // pixels.
    d.pixels_over = size_t(std::max(a.size.w * a.size.h, b.size.w * b.size.h));
    return d;
  }
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const Color &p = a.pixels[i], &q = b.pixels[i];
    // The worst channel decides for the pixel, alpha included. With tolerance 2, a pixel whose
    // largest difference is 3 is counted and one at exactly 2 is not.
    int m = std::max(
        {std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
    d.max_delta = std::max(d.max_delta, m);
    if (m > tolerance) ++d.pixels_over;
  }
  return d;
}

struct Surface::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  Renderer::FrameState frame;
  ~Impl() {
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

Surface::Surface(Size size) : size_(size), impl_(std::make_unique<Impl>()) {
  // An empty size still gets a 1x1 surface, so the context has something to draw on; size_ keeps
  // the requested value for status() to report.
  impl_->surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(size.w, 1), std::max(size.h, 1));
  impl_->cr = cairo_create(impl_->surface);
}

Surface::~Surface() = default;

base::Error Surface::status() const {
  // Checked first, because the 1x1 surface behind an empty size would itself report success.
  if (size_.w <= 0 || size_.h <= 0) {
    return base::Errorf("surface: empty size {}x{}", size_.w, size_.h);
  }
  cairo_status_t st = cairo_surface_status(impl_->surface);
  if (st != CAIRO_STATUS_SUCCESS) return base::Errorf("surface: {}", cairo_status_to_string(st));
  return {};
}

void Surface::Clear(Color c) {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  // SOURCE replaces the pixels instead of blending, so a transparent colour really erases. The
  // save and restore keep this operator and the colour from reaching later drawing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  cairo_paint(cr);
  cairo_restore(cr);
  impl_->frame.damage.Reset();
}

void Surface::Render(const Ops& ops) {
  // Takes the cache but not the damage record, so it draws without comparing against an earlier
  // frame.
  Renderer::Draw(impl_->cr, ops, &impl_->frame.cache);
  impl_->frame.damage.Reset();
}

std::vector<Rect> Surface::Frame(const Ops& ops) {
  return Renderer::DrawFrame(impl_->cr, ops, size_, impl_->frame, Color{});
}

size_t Surface::cache_bytes() const { return impl_->frame.cache.bytes(); }

Color Surface::Pixel(int x, int y) const {
  // Coordinates outside the requested size read as a default Color, as does a surface without
  // pixel data.
  if (x < 0 || y < 0 || x >= size_.w || y >= size_.h) return {};
  cairo_surface_flush(impl_->surface);
  const unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  if (data == nullptr) return {};
  int stride = cairo_image_surface_get_stride(impl_->surface);
  return Unpremultiply(reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride))[x]);
}

Image Surface::Snapshot() const { return FromCairo(impl_->surface); }

}  // namespace ombrix::gfx
