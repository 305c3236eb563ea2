/*
 * Turns UTF-8 text into positioned glyphs and answers caret questions about the result.
 * Shaper::Layout splits the text at newlines, shapes each paragraph whole with HarfBuzz, then
 * measures candidate lines from summed advances instead of shaping again for each break. Lines are
 * collected first and placed afterwards, because alignment needs the widest one. Byte offsets into
 * the source text tie glyphs, breaks and caret stops together. Finished layouts are cached and
 * shared, and Label::Layout feeds this path from a widget's constraints and paints the outcome.
 */
#include "gfx/text.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "gfx/face.h"

namespace ombrix::gfx {
namespace {

using detail::FaceData;

// Decodes one UTF-8 code point at `i` (invalid bytes read as U+FFFD) and advances `i`.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
  // sequence, such as a stray continuation byte. The caller must ensure that `i` is inside the
  // text.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + size_t(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For C3 A9, C3 & 1F is 3, and 3 << 6 | 29
  // gives E9.
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + size_t(k)]);
    if ((cc >> 6) != 2) {
      // Skips the lead byte alone, so the byte that broke the sequence is decoded on its own: C3
      // 41 reads as U+FFFD, then 'A'.
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (cc & 0x3F);
  }
  i += size_t(len);
  return cp;
}

// Used for choosing a fallback face. Trimming at line ends has its own, narrower test for space
// and tab.
bool IsSpace(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000 || c == 0xA0; }

// A glyph of a shaped paragraph before line breaking.
struct Shaped {
  // Index of the glyph within `face`, not a code point; it means nothing with another face.
  uint32_t id;
  float advance, dx, dy;  // pixels
  size_t cluster;         // byte offset into the text
  const FaceData* face;
};

struct CacheKey {
  TextParams params;
  std::string text;
  bool operator==(const CacheKey&) const = default;
};

// Style and locale are left out of the hash. Keys that differ just there share a hash value and
// are told apart by CacheKey's full comparison.
struct CacheHash {
  size_t operator()(const CacheKey& k) const {
    size_t h = std::hash<std::string>()(k.text);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    const TextParams& p = k.params;
    mix(std::hash<std::string>()(p.font.typeface));
    mix(size_t(p.font.weight));
    mix(std::hash<float>()(p.size));
    mix(std::hash<float>()(p.line_height));
    // Alignment and wrap are below 16, so each fits its four bits: max_lines 2 with kEnd and
    // kWords gives 512 + 16 + 0 = 528.
    mix(size_t(p.max_lines) << 8 | size_t(p.align) << 4 | size_t(p.wrap));
    mix(size_t(p.min_width));
    mix(size_t(p.max_width));
    return h;
  }
};

// Counts layouts, not bytes. Reaching it empties the whole cache.
constexpr size_t kCacheLimit = 4096;

}  // namespace

// State reused between calls: one HarfBuzz buffer, the ICU iterators and the finished layouts.
// Each use changes the buffer or an iterator's text, so two layouts cannot run at once.
struct Shaper::Impl {
  hb_buffer_t* buffer = hb_buffer_create();
  std::unordered_map<CacheKey, std::shared_ptr<const TextLayout>, CacheHash> cache;
  std::map<std::string, std::unique_ptr<icu::BreakIterator>> line_breakers;
  std::unique_ptr<icu::BreakIterator> graphemes;

  ~Impl() { hb_buffer_destroy(buffer); }

  icu::BreakIterator* LineBreaker(const std::string& locale) {
    auto it = line_breakers.find(locale);
    if (it != line_breakers.end()) return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(
        icu::BreakIterator::createLineInstance(icu::Locale(locale.c_str()), status));
    // A failure is stored as null, so this locale is not tried again; Boundaries then falls back
    // to code points. The map owns the iterator that is returned.
    if (U_FAILURE(status)) bi.reset();
    return line_breakers.emplace(locale, std::move(bi)).first->second.get();
  }

  // Created on first use. After a failure the pointer stays null and the next call tries again.
  icu::BreakIterator* Graphemes() {
    if (!graphemes) {
      UErrorCode status = U_ZERO_ERROR;
      graphemes.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) graphemes.reset();
    }
    return graphemes.get();
  }
};

namespace {

// Boundaries of `bi` over text[begin, end), as byte offsets into text, including both ends.
std::vector<size_t> Boundaries(icu::BreakIterator* bi, std::string_view text, size_t begin,
                               size_t end) {
  std::vector<size_t> out;
  out.push_back(begin);
  if (bi != nullptr && end > begin) {
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data() + begin, int64_t(end - begin), &status);
    if (U_SUCCESS(status)) {
      bi->setText(ut, status);
      if (U_SUCCESS(status)) {
        // ICU reports byte offsets from the start of the slice, so `begin` is added: in "ab cd"
        // with begin 3, offset 2 becomes 5.
        for (int32_t b = bi->next(); b != icu::BreakIterator::DONE; b = bi->next()) {
          if (size_t(b) > 0) out.push_back(begin + size_t(b));
        }
      }
      // The iterator keeps a shallow clone of the UText; hand it a dummy text before closing.
      bi->setText(icu::UnicodeString());
      utext_close(ut);
    }
  } else if (end > begin) {
    // Without an iterator, each code point counts as a unit. The cap is needed because the decoder
    // sees the whole text and could read a sequence that crosses `end`.
    for (size_t i = begin; i < end;) {
      NextCodePoint(text, i);
      out.push_back(std::min(i, end));
    }
  }
  // Keeps the promise that `end` is included even when ICU fails, which leaves the range as one
  // unit. An empty range yields a single entry.
  if (out.back() != end) out.push_back(end);
  return out;
}

bool HasGlyph(const FaceData* f, char32_t c) {
  hb_codepoint_t g;
  return hb_font_get_nominal_glyph(f->hb_font, c, &g);
}

}  // namespace

Shaper::Shaper(std::vector<FontFace> collection)
    : faces_(std::move(collection)), impl_(std::make_unique<Impl>()) {}

Shaper::~Shaper() = default;

const FontFace* Shaper::Select(const Font& font) const {
  if (faces_.empty()) return nullptr;
  // The requested typeface, or the first face's when no face carries that name.
  bool named = std::any_of(faces_.begin(), faces_.end(),
                           [&](const FontFace& f) { return f.font.typeface == font.typeface; });
  const std::string& typeface = named ? font.typeface : faces_.front().font.typeface;
  const FontFace* best = nullptr;
  int best_score = 0;
  for (const FontFace& f : faces_) {
    if (f.font.typeface != typeface) continue;
    // A wrong style costs more than ordinary weight differences: for 600 regular, 400 regular
    // scores 200 and 600 italic 10000. Ties keep the earlier face.
    int score = std::abs(f.font.weight - font.weight) + (f.font.style != font.style ? 10000 : 0);
    if (best == nullptr || score < best_score) {
      best = &f;
      best_score = score;
    }
  }
  return best;
}

namespace {

// Shapes text[begin, end) with `primary`, taking characters it lacks from `fallbacks`.
void ShapeParagraph(hb_buffer_t* buf, std::string_view text, size_t begin, size_t end,
                    const FaceData* primary, const std::vector<FontFace>& fallbacks, float size,
                    const std::string& locale, std::vector<Shaped>& out) {
  // Split into runs of one face.
  struct Run {
    size_t begin, end;
    const FaceData* face;
  };
  std::vector<Run> runs;
  for (size_t i = begin; i < end;) {
    size_t at = i;
    char32_t c = NextCodePoint(text, i);
    const FaceData* face = primary;
    if (!HasGlyph(primary, c)) {
      // Spaces, controls, zero-width characters, variation selectors and combining marks stay with
      // the preceding run's face. Moving them to another face would split a base character from
      // its mark, and the two would be shaped apart.
      bool keep = IsSpace(c) || c < 0x20 || (c >= 0x200B && c <= 0x200F) ||
                  (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x300 && c <= 0x36F);
      if (keep && !runs.empty()) {
        face = runs.back().face;
      } else {
        // The first face in collection order that has the character wins. If none has it, the run
        // stays with `primary` and shows its missing glyph.
        for (const FontFace& f : fallbacks) {
          if (f.data.get() != primary && HasGlyph(f.data.get(), c)) {
            face = f.data.get();
            break;
          }
        }
      }
    }
    if (!runs.empty() && runs.back().face == face) {
      runs.back().end = i;
    } else {
      runs.push_back({at, i, face});
    }
  }
  hb_language_t lang =
      locale.empty() ? hb_language_get_default() : hb_language_from_string(locale.c_str(), -1);
  for (const Run& r : runs) {
    hb_buffer_clear_contents(buf);
    // Passing the whole text with a range, not a substring, makes the cluster values byte offsets
    // into `text` and lets HarfBuzz see the neighbouring characters.
    hb_buffer_add_utf8(buf, text.data(), int(text.size()), unsigned(r.begin), int(r.end - r.begin));
    // Set before the guess below, which fills in just what is unset, here the script.
    // Left-to-right output also keeps clusters in ascending order, as the binary search in Measure
    // needs.
    hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
    hb_buffer_set_language(buf, lang);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(r.face->hb_font, buf, nullptr, 0);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    // Font units to pixels: with 1000 units per em at size 16, an advance of 500 becomes 8 pixels.
    float scale = size / r.face->upem;
    for (unsigned k = 0; k < n; ++k) {
      out.push_back({info[k].codepoint, float(pos[k].x_advance) * scale,
                     float(pos[k].x_offset) * scale, float(pos[k].y_offset) * scale,
                     size_t(info[k].cluster), r.face});
    }
  }
}

// Pen position at the start of each glyph and at the end, over one paragraph.
struct Measure {
  // Points at the caller's vector, which must stay in place and unchanged while this Measure is
  // used.
  const std::vector<Shaped>* glyphs;
  std::vector<float> pen;  // pen[i] = sum of advances of glyphs [0, i)

  explicit Measure(const std::vector<Shaped>& g) : glyphs(&g), pen(g.size() + 1, 0) {
    // Advances 5, 7, 6 give pen positions 0, 5, 12, 18, so any width is one subtraction.
    for (size_t i = 0; i < g.size(); ++i) pen[i + 1] = pen[i] + g[i].advance;
  }
  // Index of the first glyph whose cluster is at or after byte `b`.
  size_t GlyphAt(size_t b) const {
    return size_t(std::lower_bound(glyphs->begin(), glyphs->end(), b,
                                   [](const Shaped& s, size_t v) { return s.cluster < v; }) -
                  glyphs->begin());
  }
  // A byte inside a ligature maps to the glyph after it: with clusters 0 and 2, X(1) equals X(2).
  // Past the last cluster it gives the full width, and without glyphs 0.
  float X(size_t b) const { return pen[GlyphAt(b)]; }
  float Width(size_t a, size_t b) const { return X(b) - X(a); }
};

}  // namespace

std::shared_ptr<const TextLayout> Shaper::Layout(const TextParams& params, std::string_view text) {
  // The key owns a copy of the text, since the caller's view may not outlive the cache entry.
  CacheKey key{params, std::string(text)};
  if (auto it = impl_->cache.find(key); it != impl_->cache.end()) return it->second;

  auto layout = std::make_shared<TextLayout>();
  layout->size = params.size;
  const FontFace* selected = Select(params.font);
  const FaceData* primary = selected != nullptr ? selected->data.get() : nullptr;
  // Without a face no glyphs are made, but lines still get a height: at size 16 the ascent is 12.8
  // and the descent 3.2.
  float ascent = primary ? primary->ascent * params.size : params.size * 0.8f;
  float descent = primary ? primary->descent * params.size : params.size * 0.2f;
  float gap = primary ? primary->line_gap * params.size : 0;
  float line_h = params.line_height > 0 ? params.line_height : ascent + descent + gap;
  float max_w = float(std::max(params.max_width, 0));

  icu::BreakIterator* graphemes = impl_->Graphemes();
  icu::BreakIterator* breaker =
      params.wrap == Wrap::kWords ? impl_->LineBreaker(params.locale) : graphemes;

  // Each produced line before alignment.
  struct Pending {
    // `end` is where the next line may start, trailing blanks included; `visible_end` stops before
    // them, so they take no part in width or alignment.
    size_t begin, end, visible_end;
    const std::vector<Shaped>* glyphs;
    const Measure* measure;
    bool truncated;
  };
  std::vector<std::vector<Shaped>> paragraph_glyphs;
  // Held by pointer so that the addresses kept in Pending survive growth of this vector.
  std::vector<std::unique_ptr<Measure>> measures;
  std::vector<Pending> pending;

  // Hard breaks.
  std::vector<std::pair<size_t, size_t>> paragraphs;
  // A carriage return before the newline is dropped. "a\r\nb\n" gives (0,1), (3,4) and an empty
  // last paragraph (5,5); empty text gives one empty paragraph.
  for (size_t s = 0;;) {
    size_t nl = text.find('\n', s);
    size_t e = nl == std::string_view::npos ? text.size() : nl;
    size_t ce = (e > s && text[e - 1] == '\r') ? e - 1 : e;
    paragraphs.emplace_back(s, ce);
    if (nl == std::string_view::npos) break;
    s = nl + 1;
  }
  // Pending and Measure keep pointers to these elements, so the vector must not reallocate while
  // paragraphs are added.
  paragraph_glyphs.reserve(paragraphs.size());

  bool limit_hit = false;
  for (size_t pi = 0; pi < paragraphs.size() && !limit_hit; ++pi) {
    auto [pb, pe] = paragraphs[pi];
    bool more_paragraphs = pi + 1 < paragraphs.size();
    paragraph_glyphs.emplace_back();
    auto& glyphs = paragraph_glyphs.back();
    if (primary != nullptr) {
      ShapeParagraph(impl_->buffer, text, pb, pe, primary, faces_, params.size, params.locale,
                     glyphs);
    }
    measures.push_back(std::make_unique<Measure>(glyphs));
    const Measure& m = *measures.back();

    // Without trailing white space.
    auto visible_end = [&](size_t a, size_t b) {
      while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
      return b;
    };
    std::vector<size_t> breaks;
    if (params.wrap != Wrap::kNone) breaks = Boundaries(breaker, text, pb, pe);

    size_t start = pb;
    size_t bi = 1;
    // Each pass emits one line. An empty paragraph still passes once and yields an empty line.
    while (true) {
      size_t end = pe;
      // Trailing blanks are left out of the test, so a line is not wrapped merely because of the
      // spaces at its end.
      if (params.wrap != Wrap::kNone && m.Width(start, visible_end(start, pe)) > max_w) {
        // Greedy: the last break opportunity that fits.
        size_t fit = start;
        while (bi < breaks.size() && breaks[bi] <= start) ++bi;
        size_t k = bi;
        for (; k < breaks.size(); ++k) {
          // With 10-pixel characters and a limit of 50, "aa bb cc" may break at 3, 6 and 8. Up to
          // 6 the visible part is 50 and fits, up to 8 it is 80, so the line ends at 6.
          if (m.Width(start, visible_end(start, breaks[k])) > max_w) break;
          fit = breaks[k];
        }
        if (fit == start) {
          // Nothing fits: break the first unit between graphemes.
          size_t unit_end = k < breaks.size() ? breaks[k] : pe;
          std::vector<size_t> gs = Boundaries(graphemes, text, start, unit_end);
          // At least one grapheme is taken even when it is too wide. Otherwise `start` would not
          // advance and the loop would not end, for example at width 0.
          fit = gs.size() > 1 ? gs[1] : unit_end;
          for (size_t g = 1; g < gs.size(); ++g) {
            if (m.Width(start, gs[g]) > max_w) break;
            fit = gs[g];
          }
        }
        end = fit;
      }
      // Applies when this line is the last one allowed and text remains, in this paragraph or a
      // later one. "a\nb" with one line is thus cut, although "a" fits.
      if (params.max_lines > 0 && int(pending.size()) + 1 == params.max_lines &&
          (end < pe || more_paragraphs)) {
        // The last allowed line with more text after it.
        pending.push_back({start, pe, pe, &glyphs, &m, true});
        limit_hit = true;
        break;
      }
      pending.push_back({start, end, visible_end(start, end), &glyphs, &m, false});
      if (end >= pe) break;
      start = end;
    }
  }

  // Ellipsis for a cut last line.
  std::vector<Shaped> ellipsis;
  if (limit_hit && primary != nullptr) {
    static constexpr std::string_view kEllipsis = "\u2026";
    // Shaped as a text of its own, so its clusters do not refer to the source text and must not be
    // looked up in a Measure.
    ShapeParagraph(impl_->buffer, kEllipsis, 0, kEllipsis.size(), primary, faces_, params.size,
                   params.locale, ellipsis);
  }
  float ellipsis_w = 0;
  for (const Shaped& s : ellipsis) ellipsis_w += s.advance;

  float widest = 0;
  std::vector<float> widths;
  for (Pending& p : pending) {
    const Measure& m = *p.measure;
    if (p.truncated) {
      // Keep the graphemes that fit beside the ellipsis.
      std::vector<size_t> gs = Boundaries(graphemes, text, p.begin, p.end);
      size_t keep = p.begin;
      for (size_t g = 1; g < gs.size(); ++g) {
        // With a limit of 50, an ellipsis of 10 and 10-pixel graphemes, four are kept. When not
        // even one fits, the line is the ellipsis alone.
        if (m.Width(p.begin, gs[g]) + ellipsis_w > max_w) break;
        keep = gs[g];
      }
      size_t kv = keep;
      while (kv > p.begin && (text[kv - 1] == ' ' || text[kv - 1] == '\t')) --kv;
      // Blanks before the ellipsis are hidden but still belong to the line's byte range.
      p.end = keep;
      p.visible_end = kv;
    }
    float w = m.Width(p.begin, p.visible_end) + (p.truncated ? ellipsis_w : 0);
    widths.push_back(w);
    widest = std::max(widest, w);
  }
  if (pending.empty()) widths.push_back(0);

  // The small allowance keeps rounding noise from adding a pixel: 40.004 becomes 40, while 40.2
  // becomes 41.
  int box_w = std::max(params.min_width, int(std::ceil(widest - 0.01f)));
  layout->bounds = {box_w,
                    int(std::ceil(line_h * float(std::max<size_t>(pending.size(), 1)) - 0.01f))};
  layout->truncated = limit_hit;

  // Centres ascent plus descent in the line box: height 24 with ascent 13 and descent 3 puts the
  // baseline at 4 + 13 = 17. A line gap is thereby split above and below.
  float baseline_in_line = (line_h - (ascent + descent)) / 2 + ascent;
  layout->baseline = int(std::lround(baseline_in_line));
  for (size_t li = 0; li < pending.size(); ++li) {
    const Pending& p = pending[li];
    const Measure& m = *p.measure;
    TextLine line;
    line.begin = p.begin;
    line.end = p.end;
    line.width = widths[li];
    line.height = line_h;
    line.top = line_h * float(li);
    line.baseline = line.top + baseline_in_line;
    line.truncated = p.truncated;
    float free = float(box_w) - line.width;
    switch (params.align) {
      case TextAlign::kStart:
        line.x = 0;
        break;
      case TextAlign::kEnd:
        line.x = std::floor(free);
        break;
      case TextAlign::kMiddle:
        // Rounded down so that lines start on whole pixels: 13.5 pixels left over give an x of 6.
        line.x = std::floor(free / 2);
        break;
    }
    line.glyph_begin = layout->glyphs.size();
    // Pen positions run through the whole paragraph, so the line's start is subtracted: if it
    // begins at 60, a glyph at 80 lands 20 from the line's left edge.
    float origin = m.X(p.begin);
    size_t g0 = m.GlyphAt(p.begin), g1 = m.GlyphAt(p.visible_end);
    for (size_t g = g0; g < g1; ++g) {
      const Shaped& s = (*p.glyphs)[g];
      // The vertical offset is subtracted because HarfBuzz's y axis points up and the layout's
      // points down.
      layout->glyphs.push_back({s.id, line.x + m.pen[g] - origin + s.dx, line.baseline - s.dy});
      // Must grow in step with `glyphs`; Paint reads both by the same index.
      layout->faces.push_back(s.face);
    }
    if (p.truncated) {
      float x = line.x + m.Width(p.begin, p.visible_end);
      for (const Shaped& s : ellipsis) {
        layout->glyphs.push_back({s.id, x + s.dx, line.baseline - s.dy});
        layout->faces.push_back(s.face);
        x += s.advance;
      }
    }
    line.glyph_end = layout->glyphs.size();
    // Covers the range to `end`, not `visible_end`, so a caret can stand among trailing blanks,
    // beyond the line's width. Stops inside a ligature share the x of the glyph after it.
    for (size_t b : Boundaries(graphemes, text, p.begin, p.end)) {
      line.stops.emplace_back(b, line.x + m.X(b) - origin);
    }
    layout->lines.push_back(std::move(line));
  }
  if (layout->lines.empty()) {
    TextLine line;
    line.height = line_h;
    line.baseline = baseline_in_line;
    line.stops.emplace_back(0, 0);
    layout->lines.push_back(line);
  }

  // Layouts already handed out survive, since callers hold shared pointers to them.
  if (impl_->cache.size() >= kCacheLimit) impl_->cache.clear();
  impl_->cache.emplace(std::move(key), layout);
  return layout;
}

// Emits one op for each stretch of glyphs with the same face, since an op carries a single face:
// faces A, A, B give two ops, of 2 and 1 glyphs.
void TextLayout::Paint(Ops& ops, Color color) const {
  size_t i = 0;
  while (i < glyphs.size()) {
    size_t j = i + 1;
    while (j < glyphs.size() && faces[j] == faces[i]) ++j;
    detail::Op op;
    op.kind = detail::OpKind::kGlyphs;
    op.color = color;
    op.value = size;
    op.face = faces[i];
    op.begin = ops.AddGlyphs(glyphs.data() + i, j - i);
    op.end = op.begin + (j - i);
    ops.Add(op);
    i = j;
  }
}

// Needs at least one line, which Layout provides. With lines [0,6) and [6,8), offset 6 belongs to
// the second. In "ab\ncd" the next line begins at 3, so offset 2 stays at the end of the first.
std::pair<float, int> TextLayout::CaretAt(size_t at) const {
  for (size_t li = 0; li < lines.size(); ++li) {
    const TextLine& l = lines[li];
    bool last = li + 1 == lines.size();
    // A caret at a soft break belongs to the next line.
    if (at < l.end || (at == l.end && (last || lines[li + 1].begin != l.end))) {
      float x = l.stops.empty() ? l.x : l.stops.front().second;
      // Takes the last stop at or before `at`, so an offset inside a grapheme snaps to its start.
      for (const auto& [b, sx] : l.stops) {
        if (b > at) break;
        x = sx;
      }
      return {x, int(li)};
    }
  }
  // Offsets beyond the text land on the final stop.
  const TextLine& l = lines.back();
  return {l.stops.empty() ? l.x : l.stops.back().second, int(lines.size() - 1)};
}

// The line is chosen by y alone: points above the text use the first line, points below it the
// last.
size_t TextLayout::OffsetAt(PointF p) const {
  if (lines.empty()) return 0;
  size_t li = 0;
  while (li + 1 < lines.size() && p.y >= lines[li].top + lines[li].height) ++li;
  const TextLine& l = lines[li];
  if (l.stops.empty()) return l.begin;
  size_t best = l.stops.front().first;
  float best_d = INFINITY;
  for (const auto& [b, x] : l.stops) {
    float d = std::abs(x - p.x);
    // The strict comparison keeps the earlier stop on a tie, so stops that share an x resolve to
    // the lowest offset.
    if (d < best_d) {
      best_d = d;
      best = b;
    }
  }
  return best;
}

// The result can differ in length, as "ß" becomes "SS", so byte offsets into the input do not
// carry over to it.
std::string UpperCase(std::string_view text, std::string_view locale) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  // The view is copied to a string because ICU needs a terminated name. The locale matters:
  // Turkish maps "i" to a dotted capital.
  u.toUpper(icu::Locale(std::string(locale).c_str()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

Dimensions Label::Layout(const Context& gtx, Shaper& shaper, const Font& font, float size,
                         std::string_view text, Color color) const {
  TextParams p;
  p.font = font;
  p.size = gtx.metric.SpF(size);
  // Zero is passed on unscaled, as it selects the font's own line height.
  p.line_height = line_height > 0 ? gtx.metric.SpF(line_height) : 0;
  p.max_lines = max_lines;
  p.align = alignment;
  p.wrap = wrap;
  p.min_width = gtx.constraints.min.w;
  p.max_width = gtx.constraints.max.w;
  p.locale = std::string(gtx.locale);
  auto layout = shaper.Layout(p, text);
  // Without an op list the label is just measured; the returned size is the same.
  if (gtx.ops != nullptr) layout->Paint(*gtx.ops, color);
  Size s = gtx.constraints.Constrain(layout->bounds);
  // Measured from the constrained height: 48 with a baseline at 17 gives 31. If the constraints
  // enlarge the box, the text stays at the top and this distance grows.
  return {s, s.h - layout->baseline};
}

}  // namespace ombrix::gfx
