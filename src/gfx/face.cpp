#include "gfx/face.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>

#include "base/file.h"
#include "gfx/text.h"

namespace ombrix::gfx {
namespace {

std::mutex ft_mu;

FT_Library Library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    FT_Init_FreeType(&l);
    return l;
  }();
  return lib;
}

// Owned by the cairo font face: the font bytes and the FreeType face over them live as long as
// cairo keeps the face (which may be longer than the FaceData).
struct FtHolder {
  std::string bytes;
  FT_Face face = nullptr;
};

void DestroyHolder(void* p) {
  auto* h = static_cast<FtHolder*>(p);
  {
    std::lock_guard lock(ft_mu);
    if (h->face != nullptr) FT_Done_Face(h->face);
  }
  delete h;
}

const cairo_user_data_key_t holder_key{};

}  // namespace

detail::FaceData::~FaceData() {
  if (hb_font != nullptr) hb_font_destroy(hb_font);
  if (hb_face != nullptr) hb_face_destroy(hb_face);
  if (cairo_face != nullptr) cairo_font_face_destroy(cairo_face);
}

base::Result<FontFace> ParseFont(Font font, std::string_view bytes) {
  auto holder = std::make_unique<FtHolder>();
  holder->bytes.assign(bytes);
  FT_Error err;
  {
    std::lock_guard lock(ft_mu);
    FT_Library lib = Library();
    if (lib == nullptr) return base::Error::New("freetype: initialisation failed");
    err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(holder->bytes.data()),
                             FT_Long(holder->bytes.size()), 0, &holder->face);
  }
  if (err != 0) {
    holder->face = nullptr;
    return base::Errorf("not a font file (freetype error {})", int(err));
  }
  auto data = std::make_shared<detail::FaceData>();
  FT_Face ft = holder->face;
  hb_blob_t* blob = hb_blob_create(holder->bytes.data(), unsigned(holder->bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  data->hb_face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  data->upem = float(hb_face_get_upem(data->hb_face));
  data->hb_font = hb_font_create(data->hb_face);
  hb_font_set_scale(data->hb_font, int(data->upem), int(data->upem));

  hb_font_extents_t ext{};
  hb_font_get_h_extents(data->hb_font, &ext);
  data->ascent = float(ext.ascender) / data->upem;
  data->descent = float(-ext.descender) / data->upem;
  data->line_gap = float(ext.line_gap) / data->upem;

  data->cairo_face = cairo_ft_font_face_create_for_ft_face(ft, 0);
  FtHolder* raw = holder.release();
  if (cairo_font_face_set_user_data(data->cairo_face, &holder_key, raw, DestroyHolder) !=
      CAIRO_STATUS_SUCCESS) {
    DestroyHolder(raw);
    return base::Error::New("cairo: cannot attach the font face");
  }
  // The hb blob points into the holder's bytes, which cairo keeps until its face goes, and the
  // cairo face is released last in ~FaceData.
  return FontFace{std::move(font), std::move(data)};
}

base::Result<FontFace> LoadFont(Font font, const std::string& path) {
  OMBRIX_ASSIGN_OR_RETURN(auto bytes, base::ReadFile(path));
  auto face = ParseFont(std::move(font), bytes);
  if (!face.ok()) return base::Error::Wrap(path, face.error());
  return face;
}

}  // namespace ombrix::gfx
