// Off-screen rendering: an image surface that rasterises an Ops list without a window or a
// display, and PNG reading and writing for screenshots and reference images.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "gfx/color.h"
#include "gfx/ops.h"
#include "gfx/unit.h"

namespace ombrix::gfx {

// Pixels in straight-alpha sRGB, row by row.
struct Image {
  Size size;
  std::vector<Color> pixels;
  Color At(int x, int y) const { return pixels[size_t(y) * size_t(size.w) + size_t(x)]; }
};

base::Error WritePng(const Image& image, const std::string& path);
base::Result<Image> ReadPng(const std::string& path);

// How far two images differ: the largest per-channel difference and the number of pixels that
// differ by more than `tolerance` in some channel. Images of different sizes differ everywhere.
struct ImageDiff {
  int max_delta = 0;
  size_t pixels_over = 0;
};
ImageDiff Compare(const Image& a, const Image& b, int tolerance);

class Renderer;

class Surface {
 public:
  explicit Surface(Size size);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  Size size() const { return size_; }
  // Why the surface could not be created (an empty size, too large, out of memory); success
  // otherwise. A failed surface draws nothing.
  base::Error status() const;
  // Fills every pixel with `c` (transparent black by default).
  void Clear(Color c = {});
  // Draws `ops` over the current content. Images of the curved shapes and cached calls it
  // draws are kept for the next Render (see CallOp::AddCached).
  void Render(const Ops& ops);
  // Draws `ops` as a window draws its next frame: only where they differ from the frame drawn
  // by the last call (all of the surface after Clear or Render), over transparent black where
  // the frame has no opaque background of its own. Returns the rectangles drawn.
  std::vector<Rect> Frame(const Ops& ops);
  // Memory the kept images hold.
  size_t cache_bytes() const;
  Color Pixel(int x, int y) const;
  Image Snapshot() const;
  base::Error WritePng(const std::string& path) const { return gfx::WritePng(Snapshot(), path); }

 private:
  Size size_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::gfx
