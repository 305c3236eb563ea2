// Text: fonts parsed from in-memory OpenType/TrueType files, shaping with HarfBuzz (standard
// ligatures on, which the icon fonts rely on), line breaking with ICU, and the Label widget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gfx/color.h"
#include "gfx/layout.h"
#include "gfx/ops.h"

namespace ombrix::gfx {

enum class FontStyle : uint8_t { kRegular, kItalic };

// How a face is selected: typeface name, CSS weight (400 regular, 500 medium, 600 semibold,
// 700 bold) and style.
struct Font {
  std::string typeface;
  int weight = 400;
  FontStyle style = FontStyle::kRegular;
  friend bool operator==(const Font&, const Font&) = default;
};

// A parsed font file registered under a Font key (the names inside the file are ignored).
struct FontFace {
  Font font;
  std::shared_ptr<const detail::FaceData> data;
};

// Parses a font file held in memory; the bytes are copied. Fails when the data is not a font.
base::Result<FontFace> ParseFont(Font font, std::string_view bytes);
// Reads and parses a font file (tests and tools).
base::Result<FontFace> LoadFont(Font font, const std::string& path);

enum class TextAlign : uint8_t { kStart, kEnd, kMiddle };
enum class Wrap : uint8_t {
  kWords,      // at line-break opportunities; a word longer than the line breaks anywhere
  kGraphemes,  // anywhere between grapheme clusters
  kNone,       // only at hard line breaks
};

struct TextParams {
  Font font;
  float size = 16;        // pixels
  float line_height = 0;  // pixels; 0 = the font's ascent + descent (+ line gap)
  int max_lines = 0;      // 0 = unlimited; cut text ends with "…"
  TextAlign align = TextAlign::kStart;
  Wrap wrap = Wrap::kWords;
  int min_width = 0;  // pixels; alignment is relative to max(min_width, widest line)
  int max_width = kUnbounded;
  std::string locale;  // for line breaking; empty = root
  friend bool operator==(const TextParams&, const TextParams&) = default;
};

// One laid-out line. Byte offsets refer to the text given to Shaper::Layout.
struct TextLine {
  size_t begin = 0, end = 0;  // bytes of the source text on this line (end excludes the break)
  float x = 0;                // left edge after alignment
  float top = 0;              // top of the line box
  float baseline = 0;         // baseline y
  float width = 0;            // advance width of the visible glyphs
  float height = 0;           // line box height
  size_t glyph_begin = 0, glyph_end = 0;  // into TextLayout::glyphs
  // Caret stops: for each grapheme boundary on the line, its byte offset and x position.
  std::vector<std::pair<size_t, float>> stops;
  bool truncated = false;
};

struct TextLayout {
  std::vector<TextLine> lines;
  std::vector<Glyph> glyphs;  // positioned relative to the layout's top-left
  // One entry per glyph: the face it is drawn with.
  std::vector<const detail::FaceData*> faces;
  float size = 0;
  Size bounds;       // whole pixels: width = max(min_width, widest line), height = all lines
  int baseline = 0;  // first line's baseline, from the top
  bool truncated = false;

  // Records the glyphs at the current origin in `color`.
  void Paint(Ops& ops, Color color) const;
  // Caret position (x, line index) of byte offset `at` (clamped to the nearest stop).
  std::pair<float, int> CaretAt(size_t at) const;
  // The byte offset of the caret stop nearest to `p`.
  size_t OffsetAt(PointF p) const;
};

// Shapes and lays out text from a font collection. Faces are chosen by typeface name (the
// first face when no name matches) and the nearest weight; characters the chosen face lacks
// are taken from the other faces of the collection when one has them.
//
// Not thread-safe; keep it on the frame thread. It must outlive every Ops that draws its text.
class Shaper {
 public:
  explicit Shaper(std::vector<FontFace> collection);
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // Lays `text` out; repeated calls with the same arguments are served from a cache.
  std::shared_ptr<const TextLayout> Layout(const TextParams& params, std::string_view text);

  const std::vector<FontFace>& collection() const { return faces_; }
  // The face a Font selects (nullptr for an empty collection).
  const FontFace* Select(const Font& font) const;

 private:
  struct Impl;
  std::vector<FontFace> faces_;
  std::unique_ptr<Impl> impl_;
};

// Upper-cases `text` with Unicode case mapping for `locale`.
std::string UpperCase(std::string_view text, std::string_view locale = {});

// A text label. Sizes are in sp; the label takes the minimum width of the constraints as the
// box its lines are aligned in, and wraps at the maximum width.
struct Label {
  int max_lines = 0;
  TextAlign alignment = TextAlign::kStart;
  Wrap wrap = Wrap::kWords;
  float line_height = 0;  // sp; 0 = the font's own

  // Returns the laid-out size and the first line's baseline (as distance from the bottom).
  Dimensions Layout(const Context& gtx, Shaper& shaper, const Font& font, float size,
                    std::string_view text, Color color) const;
};

}  // namespace ombrix::gfx
