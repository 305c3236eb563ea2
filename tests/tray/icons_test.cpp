// The tray's icon images: the ICO container's layout, and the grey filter's arithmetic.
#include "tray/icons.h"

#include <gtest/gtest.h>

namespace ombrix::tray {
namespace {

// Reads a little-endian number from the highest byte down: the bytes 38, 0, 0, 0 give 38. The cast
// to uint8_t keeps a char above 127 from being sign-extended into the upper bits.
uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

TEST(Ico, HeaderDirectoryAndImagesInOrder) {
  std::vector<IconImage> images = {{16, std::string(10, 'a')}, {32, std::string(7, 'b')}};
  std::string ico = BuildIco(images);
  // The header takes 6 bytes, the two directory entries 16 each, and the images 10 + 7, which
  // makes 55.
  ASSERT_EQ(ico.size(), 6 + 2 * 16 + 17u);
  EXPECT_EQ(Le(ico, 0, 2), 0u);
  EXPECT_EQ(Le(ico, 2, 2), 1u);
  EXPECT_EQ(Le(ico, 4, 2), 2u);
  struct Entry {
    // The first image starts behind the header and directory, at 6 + 2 * 16 = 38, and the second
    // at 38 + 10 = 48.
    uint32_t size, bytes, offset;
  } want[] = {{16, 10, 38}, {32, 7, 48}};
  for (size_t i = 0; i < 2; ++i) {
    size_t e = 6 + 16 * i;
    EXPECT_EQ(Le(ico, e, 1), want[i].size);
    EXPECT_EQ(Le(ico, e + 1, 1), want[i].size);
    EXPECT_EQ(Le(ico, e + 2, 1), 0u);
    EXPECT_EQ(Le(ico, e + 3, 1), 0u);
    EXPECT_EQ(Le(ico, e + 4, 2), 1u);
    EXPECT_EQ(Le(ico, e + 6, 2), 32u);
    EXPECT_EQ(Le(ico, e + 8, 4), want[i].bytes);
    EXPECT_EQ(Le(ico, e + 12, 4), want[i].offset);
  }
  EXPECT_EQ(ico.substr(38, 10), images[0].png);
  EXPECT_EQ(ico.substr(48), images[1].png);
  auto back = ParseIco(ico);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].size, 32);
  EXPECT_EQ((*back)[1].png, images[1].png);
}

TEST(Ico, CutShortIsAnError) {
  std::string ico = BuildIco({{16, std::string(10, 'a')}});
  // The first cut takes the last byte of the image data. The second ends inside the directory
  // entry, which runs from byte 6 to 22.
  EXPECT_FALSE(ParseIco(ico.substr(0, ico.size() - 1)).ok());
  EXPECT_FALSE(ParseIco(ico.substr(0, 10)).ok());
  EXPECT_FALSE(ParseIco("not an icon").ok());
}

TEST(Grey, LuminanceMapsTo96To255AndAlphaSevenEighths) {
  struct Case {
    uint8_t r, g, b, a;
    // The grey level is 96 + L * 5 / 8 in whole numbers, so L = 255 gives 96 + 159 = 255 and L =
    // 76 gives 96 + 47 = 143. Alpha 255 becomes 255 * 7 / 8 = 223.
    uint8_t grey, alpha;
  } cases[] = {
      {0, 0, 0, 255, 96, 223},       {255, 255, 255, 255, 255, 223},
      {255, 0, 0, 255, 96 + 76 * 5 / 8, 223},  // L = 299*255/1000 = 76
      {0, 106, 132, 255, 96 + 77 * 5 / 8, 223},  // L = (587*106 + 114*132)/1000 = 77
      {10, 20, 30, 0, 0, 0},  // fully transparent stays transparent
  };
  Pixels p{int(std::size(cases)), 1, {}};
  for (const auto& c : cases) p.rgba.insert(p.rgba.end(), {c.r, c.g, c.b, c.a});
  auto png = EncodePng(p);
  ASSERT_TRUE(png.ok());
  auto grey = Greyed(*png);
  ASSERT_TRUE(grey.ok()) << grey.error().text();
  auto out = DecodePng(*grey);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->width, p.width);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const uint8_t* px = &out->rgba[i * 4];
    EXPECT_EQ(px[3], cases[i].alpha) << i;
    // A fully transparent pixel keeps no meaningful colour once premultiplied, so its channels are
    // not compared.
    if (cases[i].alpha == 0) continue;
    // Stored premultiplied in between: one level of rounding either way.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], cases[i].grey, 1) << i;
  }
  EXPECT_FALSE(Greyed("not a png").ok());
}

TEST(ProgramIcons, FiveSizesThatDecode) {
  auto icons = ProgramIcons();
  ASSERT_EQ(icons.size(), 5u);
  for (size_t i = 0; i < icons.size(); ++i) {
    EXPECT_EQ(icons[i].size, kIconSizes[i]);
    auto p = DecodePng(icons[i].png);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->width, kIconSizes[i]);
    EXPECT_EQ(p->height, kIconSizes[i]);
  }
  Icons both = BuildIcons();
  auto grey = ParseIco(both.greyed);
  ASSERT_TRUE(grey.ok());
  ASSERT_EQ(grey->size(), 5u);
  EXPECT_NE((*grey)[4].png, icons[4].png);
}

}  // namespace
}  // namespace ombrix::tray
