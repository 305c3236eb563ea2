/*
 * Draws the program's icon with cairo at each listed size, derives a grey variant from it, and
 * packs both sets into ICO containers. BuildIcons runs the whole path: DrawIcon yields PNG bytes,
 * Greyed decodes them, changes the pixels and encodes them again, and BuildIco puts the files
 * behind one directory. ParseIco and DecodePng go the opposite way, from a container back to
 * pixels. Between cairo and Pixels the colours change form: cairo holds them multiplied by alpha,
 * Pixels holds them straight.
 */
#include "tray/icons.h"

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>


namespace ombrix::tray {
namespace {

void Put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}
// Reads a little-endian number of up to four bytes; the caller has to make sure that they lie
// inside s.
uint32_t Get(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

struct Reader {
  std::string_view data;
  size_t at = 0;
};

cairo_status_t ReadChunk(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  // A chunk comes whole or not at all: a PNG cut short becomes a read error, which DecodePng finds
  // in the surface's status.
  if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t WriteChunk(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}


// The application icon at `size` pixels: a white shield with a padlock on a teal rounded
// square, drawn on a grid of 64 units.
base::Result<std::string> DrawIcon(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  // From here on coordinates are in grid units: at size 16 one unit is a quarter pixel, so the
  // tile from 2 to 62 covers 0.5 to 15.5.
  cairo_scale(cr, size / 64.0, size / 64.0);
  auto rounded = [cr](double x, double y, double w, double h, double r) {
    // Without a new sub-path the first arc would be joined by a line to any current point.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  };
  rounded(2, 2, 60, 60, 14);
  cairo_set_source_rgb(cr, 0x00 / 255.0, 0x6a / 255.0, 0x84 / 255.0);
  cairo_fill(cr);
  // Shield.
  cairo_move_to(cr, 32, 10);
  cairo_line_to(cr, 50, 16);
  cairo_curve_to(cr, 50, 34, 44, 46, 32, 54);
  cairo_curve_to(cr, 20, 46, 14, 34, 14, 16);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  // Padlock in the shield's colour of the tile.
  cairo_set_source_rgb(cr, 0x00 / 255.0, 0x6a / 255.0, 0x84 / 255.0);
  rounded(24, 29, 16, 13, 2.5);
  cairo_fill(cr);
  cairo_set_line_width(cr, 3.2);
  // The shackle: y grows downwards, so π to 2π is the upper half circle, standing on the body's
  // top edge at 29.
  cairo_arc(cr, 32, 29, 5, M_PI, 2 * M_PI);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_status_t st = cairo_surface_write_to_png_stream(s, WriteChunk, &out);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return base::Errorf("png: {}", cairo_status_to_string(st));
  return out;
}

}  // namespace

std::vector<IconImage> ProgramIcons() {
  std::vector<IconImage> out;
  for (int size : kIconSizes) {
    auto png = DrawIcon(size);
    if (!png.ok()) {
      std::fprintf(stderr, "tray: icon-%d.png: %s\n", size, png.error().text().c_str());
      std::abort();
    }
    out.push_back({size, std::move(png).value()});
  }
  return out;
}


std::string BuildIco(const std::vector<IconImage>& images) {
  std::string out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, uint16_t(images.size()));
  // Image data starts behind the 6-byte header and one 16-byte entry per image; with five images
  // that is 6 + 80 = 86.
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (const IconImage& im : images) {
    out += char(uint8_t(im.size));  // 256 is written as 0
    out += char(uint8_t(im.size));
    out += char(0);
    out += char(0);
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, uint32_t(im.png.size()));
    Put32(out, offset);
    offset += uint32_t(im.png.size());
  }
  for (const IconImage& im : images) out += im.png;
  return out;
}

base::Result<std::vector<IconImage>> ParseIco(std::string_view ico) {
  if (ico.size() < 6 || Get(ico, 0, 2) != 0 || Get(ico, 2, 2) != 1) {
    return base::Error::New("ico: not an icon file");
  }
  size_t count = Get(ico, 4, 2);
  // Covers the whole directory at once, so the reads of single entries in the loop need no check
  // of their own.
  if (ico.size() < 6 + 16 * count) return base::Error::New("ico: directory cut short");
  std::vector<IconImage> out;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    int size = int(uint8_t(ico[e]));
    uint32_t len = Get(ico, e + 8, 4), off = Get(ico, e + 12, 4);
    // off is tested first so that the subtraction can't go below zero; a sum of off and len could
    // wrap in 32 bits.
    if (off > ico.size() || len > ico.size() - off) return base::Error::New("ico: image cut short");
    out.push_back({size == 0 ? 256 : size, std::string(ico.substr(off, len))});
  }
  return out;
}

base::Result<Pixels> DecodePng(std::string_view png) {
  Reader r{png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadChunk, &r);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    base::Error err = base::Errorf("png: {}", cairo_status_to_string(cairo_surface_status(s)));
    cairo_surface_destroy(s);
    return err;
  }
  cairo_surface_t* argb = s;
  // A PNG without alpha loads in another format; painting it onto an ARGB32 surface leaves one
  // pixel layout to read.
  if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                      cairo_image_surface_get_height(s));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  cairo_surface_flush(argb);
  Pixels p;
  p.width = cairo_image_surface_get_width(argb);
  p.height = cairo_image_surface_get_height(argb);
  int stride = cairo_image_surface_get_stride(argb);
  const unsigned char* data = cairo_image_surface_get_data(argb);
  p.rgba.resize(size_t(p.width) * size_t(p.height) * 4);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      uint32_t v;
      // cairo stores a pixel as one 32-bit number in native byte order, so the shifts find the
      // channels on any machine.
      std::memcpy(&v, data + y * stride + x * 4, 4);
      uint32_t a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
      if (a != 0 && a != 255) {
        // Undoes the multiplication by alpha, rounded to nearest: 64 at alpha 128 gives (16320 +
        // 64) / 128 = 128. Alpha 0 is skipped, as it would divide by zero.
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      uint8_t* o = &p.rgba[(size_t(y) * size_t(p.width) + size_t(x)) * 4];
      o[0] = uint8_t(std::min(r, 255u));
      o[1] = uint8_t(std::min(g, 255u));
      o[2] = uint8_t(std::min(b, 255u));
      o[3] = uint8_t(a);
    }
  }
  cairo_surface_destroy(argb);
  return p;
}

base::Result<std::string> EncodePng(const Pixels& p) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return base::Error::New("png: cannot make an image");
  }
  int stride = cairo_image_surface_get_stride(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* i = &p.rgba[(size_t(y) * size_t(p.width) + size_t(x)) * 4];
      uint32_t a = i[3];
      // Multiplies by alpha, the form cairo expects: 128 at alpha 128 gives (16384 + 127) / 255 =
      // 64.
      uint32_t r = (i[0] * a + 127) / 255, g = (i[1] * a + 127) / 255, b = (i[2] * a + 127) / 255;
      uint32_t v = a << 24 | r << 16 | g << 8 | b;
      std::memcpy(data + y * stride + x * 4, &v, 4);
    }
  }
  // The pixels were written directly into the surface's memory, which cairo has to be told before
  // it uses the surface again.
  cairo_surface_mark_dirty(s);
  std::string out;
  cairo_status_t st = cairo_surface_write_to_png_stream(s, WriteChunk, &out);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return base::Errorf("png: {}", cairo_status_to_string(st));
  return out;
}

base::Result<std::string> Greyed(std::string_view png) {
  OMBRIX_ASSIGN_OR_RETURN(Pixels p, DecodePng(png));
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    uint32_t l = (299 * p.rgba[i] + 587 * p.rgba[i + 1] + 114 * p.rgba[i + 2]) / 1000;
    // Grey stays within 96 to 255: white gives 96 + 159 = 255, while the tile's 0, 106, 132 has L
    // = 77 and gives 96 + 48 = 144.
    auto grey = uint8_t(96 + l * 5 / 8);
    p.rgba[i] = p.rgba[i + 1] = p.rgba[i + 2] = grey;
    p.rgba[i + 3] = uint8_t(p.rgba[i + 3] * 7 / 8);
  }
  return EncodePng(p);
}

Icons BuildIcons() {
  std::vector<IconImage> normal = ProgramIcons();
  std::vector<IconImage> grey;
  for (const IconImage& im : normal) {
    auto g = Greyed(im.png);
    if (!g.ok()) {
      std::fprintf(stderr, "tray: icon-%d.png: %s\n", im.size, g.error().text().c_str());
      std::abort();
    }
    grey.push_back({im.size, std::move(g).value()});
  }
  return {BuildIco(normal), BuildIco(grey)};
}

}  // namespace ombrix::tray
