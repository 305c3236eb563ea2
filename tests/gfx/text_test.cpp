/*
 * Checks text layout against real font files: choosing a face, shaping, wrapping, cutting,
 * aligning, painting and caret positions. The fixture loads two weights of one typeface once and
 * shares a single Shaper among its tests, which mostly lay out a string and inspect the resulting
 * lines and glyphs. Expected widths are measured with the same shaper instead of being written as
 * numbers, so the tests do not depend on the exact metrics of a font. Offsets into text count
 * UTF-8 bytes.
 */
#include "gfx/text.h"

#include <gtest/gtest.h>

#include "gfx/surface.h"

namespace ombrix::gfx {
namespace {

class GfxTextTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto regular = LoadFont({"Test Sans", 400}, OMBRIX_TEST_FONT);
    auto bold = LoadFont({"Test Sans", 700}, OMBRIX_TEST_FONT_BOLD);
    ASSERT_TRUE(regular.ok()) << regular.error().text();
    ASSERT_TRUE(bold.ok()) << bold.error().text();
    // The order is relied on later: faces[0] is the regular weight and faces[1] the bold one.
    shaper_ = new Shaper({*regular, *bold});
  }
  static void TearDownTestSuite() {
    delete shaper_;
    shaper_ = nullptr;
  }

  static TextParams Params(int max_width = kUnbounded) {
    TextParams p;
    p.font = {"Test Sans", 400};
    p.size = 20;
    p.max_width = max_width;
    return p;
  }
  static float Width(std::string_view text) {
    // Reads the first line alone, so the text must hold no hard break; the default width is
    // unbounded and nothing wraps.
    return shaper_->Layout(Params(), text)->lines[0].width;
  }

  static Shaper* shaper_;
};
Shaper* GfxTextTest::shaper_ = nullptr;

TEST_F(GfxTextTest, RejectsDataThatIsNotAFont) {
  EXPECT_FALSE(ParseFont({"x", 400}, "not a font at all").ok());
  EXPECT_FALSE(LoadFont({"x", 400}, "/nonexistent/font.ttf").ok());
}

TEST_F(GfxTextTest, SelectsByTypefaceAndNearestWeight) {
  const auto& faces = shaper_->collection();
  // 600 is 100 away from bold and 200 from regular; for 500 it is the other way round.
  EXPECT_EQ(shaper_->Select({"Test Sans", 600}), &faces[1]);
  EXPECT_EQ(shaper_->Select({"Test Sans", 500}), &faces[0]);
  EXPECT_EQ(shaper_->Select({"Unknown", 700}), &faces[1]) << "unknown names fall back by weight";
  TextParams bold = Params();
  bold.font.weight = 700;
  EXPECT_GT(shaper_->Layout(bold, "Wide")->lines[0].width, Width("Wide"))
      << "the bold face is used and is wider";
}

TEST_F(GfxTextTest, ShapesLatinAndCyrillicWithLigatures) {
  auto latin = shaper_->Layout(Params(), "Hello");
  ASSERT_EQ(latin->glyphs.size(), 5u);
  auto cyr = shaper_->Layout(Params(), "Привет");
  // Six letters take twelve bytes in UTF-8, so this also shows that glyphs are not made per byte.
  ASSERT_EQ(cyr->glyphs.size(), 6u);
  // Glyph 0 is the one a font shows for characters it lacks.
  for (const Glyph& g : cyr->glyphs) EXPECT_NE(g.id, 0u) << "no missing glyphs";
  // Standard ligatures are on: "ffi" becomes fewer glyphs than letters.
  EXPECT_LT(shaper_->Layout(Params(), "ffi")->glyphs.size(), 3u);
  // Glyph positions increase along the line and the baseline sits inside the line box.
  for (size_t i = 1; i < latin->glyphs.size(); ++i) {
    EXPECT_GT(latin->glyphs[i].x, latin->glyphs[i - 1].x);
  }
  EXPECT_GT(latin->baseline, 0);
  EXPECT_LT(latin->baseline, latin->bounds.h);
}

TEST_F(GfxTextTest, WrapsAtWordsAndBreaksLongWords) {
  float word = Width("alpha beta");
  // Converting to int drops the fraction, so a little is added back to make sure the two measured
  // words still fit.
  auto l = shaper_->Layout(Params(int(word) + 2), "alpha beta gamma delta");
  ASSERT_GE(l->lines.size(), 2u);
  std::string text = "alpha beta gamma delta";
  // The space at the break belongs to the line it ends, so the byte ranges of the lines leave no
  // gap.
  EXPECT_EQ(text.substr(l->lines[0].begin, l->lines[0].end - l->lines[0].begin), "alpha beta ");
  for (const TextLine& line : l->lines) EXPECT_LE(line.width, word + 2);
  EXPECT_EQ(l->lines.back().end, text.size());

  // A word wider than the line is split between letters.
  auto split = shaper_->Layout(Params(int(Width("abc")) + 1), "abcdefghij");
  EXPECT_GE(split->lines.size(), 3u);
  for (const TextLine& line : split->lines) EXPECT_LE(line.width, Width("abc") + 1);

  // Without wrapping only hard breaks end lines.
  TextParams none = Params(10);
  none.wrap = Wrap::kNone;
  auto hard = shaper_->Layout(none, "one two\nthree");
  ASSERT_EQ(hard->lines.size(), 2u);
  // The first line with its newline takes eight bytes, so the second starts at 8 even though the
  // maximum width of 10 is far exceeded.
  EXPECT_EQ(hard->lines[1].begin, 8u);
}

TEST_F(GfxTextTest, MaxLinesCutsWithAnEllipsis) {
  std::string text = "one two three four five six seven eight nine ten";
  int w = int(Width("one two three"));
  TextParams p = Params(w);
  p.max_lines = 2;
  auto l = shaper_->Layout(p, text);
  ASSERT_EQ(l->lines.size(), 2u);
  EXPECT_TRUE(l->truncated);
  EXPECT_TRUE(l->lines[1].truncated);
  // The ellipsis has to fit as well, so text gives way to it rather than the line growing past the
  // limit.
  EXPECT_LE(l->lines[1].width, float(w));
  // The ellipsis glyph ends the last line.
  auto ell = shaper_->Layout(Params(), "\u2026");
  EXPECT_EQ(l->glyphs.back().id, ell->glyphs[0].id);

  p.max_lines = 5;
  auto fits = shaper_->Layout(p, "one two");
  EXPECT_FALSE(fits->truncated);
  // A cut that falls on a hard break also shows the ellipsis.
  p.max_lines = 1;
  // The word "one" fits easily; the cut comes from the newline and the limit of one line.
  auto hard = shaper_->Layout(p, "one\ntwo");
  EXPECT_TRUE(hard->truncated);
  EXPECT_EQ(hard->lines.size(), 1u);
}

TEST_F(GfxTextTest, AlignsWithinTheMinimumWidth) {
  float w = Width("mid");
  // The room left over is 200 minus the text's width. Positions are rounded down to whole pixels,
  // so a text 31.5 wide would start at 84 in the middle and at 168 at the end.
  for (auto [align, want] : {std::pair{TextAlign::kStart, 0.0f},
                             {TextAlign::kMiddle, std::floor((200 - w) / 2)},
                             {TextAlign::kEnd, std::floor(200 - w)}}) {
    TextParams p = Params();
    p.min_width = 200;
    p.align = align;
    auto l = shaper_->Layout(p, "mid");
    EXPECT_EQ(l->bounds.w, 200);
    EXPECT_FLOAT_EQ(l->lines[0].x, want);
  }
}

TEST_F(GfxTextTest, LabelReturnsSizeAndBaseline) {
  Ops ops;
  Context gtx;
  gtx.ops = &ops;
  // Two pixels per unit turn the size of 10 below into 20 pixels, the size Params uses, which
  // makes the two layouts comparable.
  gtx.metric = {2, 2};
  gtx.constraints = {{0, 0}, {1000, 1000}};
  Label label;
  label.line_height = 20;  // sp: 40 px lines
  Dimensions one = label.Layout(gtx, *shaper_, {"Test Sans", 400}, 10, "Label", Rgb(0));
  EXPECT_EQ(one.size.h, 40);
  TextParams p = Params(1000);
  p.line_height = 40;
  auto l = shaper_->Layout(p, "Label");
  EXPECT_EQ(one.size.w, l->bounds.w);
  // Dimensions measures the baseline up from the bottom, while the text layout measures it down
  // from the top, hence the subtraction.
  EXPECT_EQ(one.baseline, 40 - l->baseline);
  // The baseline sits below the line's middle (ascent is larger than descent).
  EXPECT_GT(l->baseline, 20);

  label.max_lines = 2;
  // Two words fit on a line, so six would take three lines and the limit of two cuts them to 80
  // pixels in height.
  gtx.constraints.max.w = int(Width("word word"));
  Dimensions two =
      label.Layout(gtx, *shaper_, {"Test Sans", 400}, 10, "word word word word word word", Rgb(0));
  EXPECT_EQ(two.size.h, 80);
  EXPECT_LE(two.size.w, gtx.constraints.max.w);
  EXPECT_EQ(two.baseline, 80 - l->baseline) << "the first line's baseline";
}

TEST_F(GfxTextTest, PaintsGlyphsInTheirColour) {
  Surface surface({120, 40});
  surface.Clear(Rgb(0xffffff));
  Ops ops;
  auto l = shaper_->Layout(Params(), "Hg");
  l->Paint(ops, Rgb(0xff0000));
  surface.Render(ops);
  int red = 0, outside = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120; ++x) {
      Color c = surface.Pixel(x, y);
      // Red ink on white lowers green from 255 towards 0, so a pixel counts as ink once it is
      // about half covered.
      bool ink = c.g < 128;
      if (ink && c.r > 200) ++red;
      // One extra pixel is allowed for soft glyph edges.
      if (ink && (x > l->bounds.w + 1 || y > l->bounds.h + 1)) ++outside;
    }
  }
  EXPECT_GT(red, 30);
  EXPECT_EQ(outside, 0);
}

TEST_F(GfxTextTest, CaretStopsFollowGraphemes) {
  auto l = shaper_->Layout(Params(), "e\u0301x");  // e + combining acute, then x
  const auto& stops = l->lines[0].stops;
  // The letter and its accent take 1 + 2 bytes and x takes one, so the stops are at 0, 3 and 4,
  // with none between the letter and its accent.
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_EQ(stops[1].first, 3u);
  // A point beyond the last stop gives the end of the text.
  EXPECT_EQ(l->OffsetAt({stops[2].second + 50, 5}), 4u);
  EXPECT_EQ(l->CaretAt(3).first, stops[1].second);
}

TEST(GfxFallback, TakesMissingCharactersFromOtherFaces) {
  auto mono = LoadFont({"Mono", 400}, OMBRIX_TEST_FONT_MONO);
  auto sans = LoadFont({"Sans", 400}, OMBRIX_TEST_FONT);
  ASSERT_TRUE(mono.ok() && sans.ok());
  Shaper shaper({*mono, *sans});
  TextParams p;
  p.font = {"Mono", 400};
  auto l = shaper.Layout(p, "a\u01C4b");  // the mono face has no U+01C4
  ASSERT_EQ(l->glyphs.size(), 3u);
  // Faces run parallel to glyphs and are compared by their font data. The middle glyph alone comes
  // from the second face; the text returns to the first one afterwards.
  EXPECT_EQ(l->faces[0], mono->data.get());
  EXPECT_EQ(l->faces[1], sans->data.get());
  EXPECT_EQ(l->faces[2], mono->data.get());
  EXPECT_NE(l->glyphs[1].id, 0u);
}

TEST(GfxUpperCase, MapsUnicodeCase) {
  EXPECT_EQ(UpperCase("Loading"), "LOADING");
  EXPECT_EQ(UpperCase("Загрузка"), "ЗАГРУЗКА");
  // One letter becomes two here, which a mapping from character to character could not give.
  EXPECT_EQ(UpperCase("straße"), "STRASSE");
}

}  // namespace
}  // namespace ombrix::gfx
