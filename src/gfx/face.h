// A parsed font face as the shaper and the rasteriser use it (internal to gfx).
#pragma once

#include <hb.h>

#include <memory>
#include <string>

typedef struct _cairo_font_face cairo_font_face_t;

namespace ombrix::gfx::detail {

struct FaceData {
  FaceData() = default;
  ~FaceData();
  FaceData(const FaceData&) = delete;
  FaceData& operator=(const FaceData&) = delete;

  hb_face_t* hb_face = nullptr;
  hb_font_t* hb_font = nullptr;  // scaled to font units
  cairo_font_face_t* cairo_face = nullptr;
  float upem = 1000;
  // Vertical metrics in em.
  float ascent = 0.8f;
  float descent = 0.2f;
  float line_gap = 0;
};

}  // namespace ombrix::gfx::detail
