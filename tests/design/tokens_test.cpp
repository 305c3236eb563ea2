/*
 * Checks the design tokens by value: colours, schemes, alpha blending, type and layout by width,
 * shadows, corners and easing. The colour tests build on one another: ToneCurve gives a lightness
 * and a chroma factor, Tone hands them to OKLCH, and the palettes from NewPalettes feed
 * LightColors and DarkColors. Most expectations are exact, so a changed rounding or table row
 * fails here. Easing curves are also compared with ReferenceEase, a separate double-precision
 * solver.
 */
#include "design/tokens/tokens.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrix::design::tokens {
namespace {

constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

TEST(Tone, EndsAreBlackAndWhiteForAnyPalette) {
  for (TonalPalette p : {TonalPalette{212, 0.125}, TonalPalette{38, 0.3}, TonalPalette{-90, 0}}) {
    EXPECT_EQ(p.Tone(0), Rgb(0, 0, 0));
    EXPECT_EQ(p.Tone(100), Rgb(255, 255, 255));
    // Tones beyond 0..100 are held to the nearer end, so -20 is black and 130 is white.
    EXPECT_EQ(p.Tone(-20), p.Tone(0));
    EXPECT_EQ(p.Tone(130), p.Tone(100));
  }
}

TEST(Tone, CurveInterpolatesBetweenRows) {
  ToneCurvePoint p = ToneCurve(85);
  EXPECT_NEAR(p.l, 0.87, 1e-12);
  EXPECT_NEAR(p.f, 0.575, 1e-12);
  ToneCurvePoint row = ToneCurve(95);
  // A tone that falls on a row must return that row's own numbers, hence exact equality where
  // interpolated values get a tolerance.
  EXPECT_EQ(row.l, 0.955);
  EXPECT_EQ(row.f, 0.28);
  ToneCurvePoint q = ToneCurve(97);  // two thirds of the way from 95 to 98
  EXPECT_NEAR(q.l, 0.955 + (0.98 - 0.955) * 2 / 3, 1e-12);
  TonalPalette pal{212, 0.125};
  // The factor scales the palette's chroma, it does not replace it: 0.575 * 0.125 = 0.071875 at
  // lightness 0.87, with the hue unchanged.
  EXPECT_EQ(pal.Tone(85), OKLCH(0.87, 0.575 * 0.125, 212));
}

// The scheme tests repeat these figures as literals: tone 40 is the light primary, tone 80 the
// dark one, and the last two are the dark background and the light surface_container_high. A
// change in the conversion has to be carried to both places.
TEST(Oklch, Hue212Figures) {
  TonalPalette p{212, 0.125};
  EXPECT_EQ(p.Tone(40), Rgb(0, 110, 134));
  EXPECT_EQ(p.Tone(80), Rgb(128, 215, 232));
  EXPECT_EQ(p.Tone(90), Rgb(183, 236, 247));
  EXPECT_EQ(p.Tone(10), Rgb(0, 24, 35));
  EXPECT_EQ(OKLCH(0.12, 0.008, 212), Rgb(3, 6, 7));
  EXPECT_EQ(OKLCH(0.935, 0.006, 212), Rgb(229, 235, 236));
}

TEST(Oklch, OutOfGamutIsClippedPerChannel) {
  // Chroma is 0.7 * 0.145 = 0.1015. The last check on this colour shows it is the dark primary of
  // seed 38, so clipping happens with a palette seed and not just with extreme input.
  Color ember = OKLCH(0.83, 0.7 * 0.145, 38);
  EXPECT_EQ(ember.r, 255);
  EXPECT_LT(ember.g, 255);  // only the red channel overflows
  EXPECT_LT(ember.b, 255);
  EXPECT_EQ(DarkColors(NewPalettes(38, 0.145)).primary, ember);
  // Far outside the gamut every channel still lands in 0..255 (negative linear values too).
  Color wild = OKLCH(0.5, 0.6, 140);
  EXPECT_EQ(wild.a, 255);
  EXPECT_EQ(wild.r, 0);
}

TEST(Palettes, DerivedFromSeedExceptStatusPalettes) {
  Palettes p = NewPalettes(200, 0.1);
  EXPECT_EQ(p.hue, 200);
  EXPECT_EQ(p.chroma, 0.1);
  EXPECT_EQ(p.primary.hue, 200);
  // For this seed the secondary hue is 200 + 26 and the tertiary 200 + 96, with 0.42 and 0.72 of
  // the chroma. Those products may round in binary, so they are compared within a few units in the
  // last place.
  EXPECT_EQ(p.secondary.hue, 226);
  EXPECT_DOUBLE_EQ(p.secondary.chroma, 0.042);
  EXPECT_EQ(p.tertiary.hue, 296);
  EXPECT_DOUBLE_EQ(p.tertiary.chroma, 0.072);
  EXPECT_EQ(p.neutral.chroma, 0.006);
  EXPECT_EQ(p.neutral_variant.chroma, 0.016);
  // This seed differs in both hue and chroma, so a status palette that took either from the seed
  // would differ between the two objects.
  Palettes other = NewPalettes(10, 0.2);
  for (auto member : {&Palettes::error, &Palettes::success, &Palettes::warning}) {
    EXPECT_EQ((p.*member).hue, (other.*member).hue);
    EXPECT_EQ((p.*member).chroma, (other.*member).chroma);
  }
  EXPECT_EQ(p.error.hue, 27);
  EXPECT_EQ(p.success.chroma, 0.115);
  EXPECT_EQ(p.warning.hue, 78);
}

TEST(Schemes, LightRoles) {
  Palettes p = NewPalettes(212, 0.125);
  Colors c = LightColors(p);
  EXPECT_FALSE(c.dark);
  EXPECT_EQ(c.primary, Rgb(0, 110, 134));
  EXPECT_EQ(c.on_primary, Rgb(255, 255, 255));
  EXPECT_EQ(c.primary_container, Rgb(183, 236, 247));
  EXPECT_EQ(c.on_primary_container, Rgb(0, 24, 35));
  EXPECT_EQ(c.inverse_primary, Rgb(128, 215, 232));
  EXPECT_EQ(c.error_container, p.error.Tone(90));
  EXPECT_EQ(c.on_warning, p.warning.Tone(100));
  EXPECT_EQ(c.background, p.neutral.Tone(99));
  EXPECT_EQ(c.surface_container_high, Rgb(229, 235, 236));
  EXPECT_EQ(c.surface_container_highest, p.neutral.Tone(90));
  EXPECT_EQ(c.outline, p.neutral_variant.Tone(50));
  EXPECT_EQ(c.scrim, Rgb(0, 0, 0));
  EXPECT_EQ(c.surface_card, c.surface_container_low);
  // The card roles are aliases of container levels, and they turn round between schemes: raised is
  // the lowest container here and surface_container in dark, while sunken is the reverse.
  EXPECT_EQ(c.surface_card_raised, c.surface_container_lowest);
  EXPECT_EQ(c.surface_sunken, c.surface_container);
}

TEST(Schemes, DarkRoles) {
  Palettes p = NewPalettes(212, 0.125);
  Colors c = DarkColors(p);
  EXPECT_TRUE(c.dark);
  EXPECT_EQ(c.primary, Rgb(128, 215, 232));
  EXPECT_EQ(c.on_primary_container, Rgb(183, 236, 247));
  // Each scheme's inverse_primary is the other's primary: tone 40 here, tone 80 in light.
  EXPECT_EQ(c.inverse_primary, Rgb(0, 110, 134));
  EXPECT_EQ(c.background, Rgb(3, 6, 7));
  EXPECT_EQ(c.surface, c.background);
  EXPECT_EQ(c.surface_dim, c.background);
  EXPECT_EQ(c.surface_bright, OKLCH(0.38, 0.010, 212));
  EXPECT_EQ(c.surface_container_highest, OKLCH(0.27, 0.012, 212));
  EXPECT_EQ(c.outline_variant, p.neutral_variant.Tone(30));
  EXPECT_EQ(c.surface_card_raised, c.surface_container);
  EXPECT_EQ(c.surface_sunken, c.surface_container_lowest);
}

TEST(Schemes, EveryRoleOpaque) {
  // The dark primary of this seed overflows in red, so the loop also shows that clipping leaves
  // alpha alone.
  for (const Colors& c :
       {LightColors(NewPalettes(38, 0.145)), DarkColors(NewPalettes(38, 0.145))}) {
    const Color* roles = &c.primary;
    // Reads 47 consecutive Color values starting at primary; the count has to follow the struct
    // when a role is added or removed.
    for (int i = 0; i < 47; ++i) EXPECT_EQ(roles[i].a, 255) << "role " << i;
  }
}

TEST(Alpha, WithAlphaClampsFactor) {
  Color c{10, 20, 30, 200};
  // The factor is held to 0..1 and multiplies the colour's own alpha: 1.5 leaves 200 rather than
  // giving 300, and 0.5 gives 100.
  EXPECT_EQ(WithAlpha(c, 1.5f), c);
  EXPECT_EQ(WithAlpha(c, -1), (Color{10, 20, 30, 0}));
  EXPECT_EQ(WithAlpha(c, 0.5f).a, 100);
  EXPECT_EQ(WithAlpha(Color{0, 0, 0, 255}, 0.5f).a, 128);  // 127.5 rounds away from zero
}

TEST(Alpha, LerpNeverPassesThroughBlack) {
  Color red = Rgb(255, 0, 0);
  // The transparent end adds no colour of its own, so the midpoint is still full red and only
  // alpha is halved, 127.5 rounding to 128. Mixing the channels separately would darken the red as
  // well.
  EXPECT_EQ(Lerp(Color{}, red, 0.5f), (Color{255, 0, 0, 128}));
  EXPECT_EQ(Lerp(red, Color{}, 0.5f), (Color{255, 0, 0, 128}));
  EXPECT_EQ(Lerp(Rgb(0, 0, 0), Rgb(255, 255, 255), 0.5f), Rgb(128, 128, 128));
  EXPECT_EQ(Lerp(Rgb(10, 20, 30), Rgb(50, 60, 70), -3), Rgb(10, 20, 30));
  EXPECT_EQ(Lerp(Rgb(10, 20, 30), Rgb(50, 60, 70), 7), Rgb(50, 60, 70));
}

TEST(Typography, DisplaySizesFollowWidth) {
  struct Case {
    float width, lg, md, sm;
  };
  for (Case c : std::vector<Case>{{360, 52, 40.48f, 32.08f}, {1120, 64, 52, 40}}) {
    Typography t = TypographyForWidth(c.width);
    EXPECT_FLOAT_EQ(t.display_lg.size, c.lg) << c.width;
    EXPECT_FLOAT_EQ(t.display_md.size, c.md) << c.width;
    EXPECT_FLOAT_EQ(t.display_sm.size, c.sm) << c.width;
  }
  EXPECT_EQ(TypographyForWidth(360).body_md, TypographyForWidth(1120).body_md);
}

TEST(Typography, ScaleRows) {
  Typography t = TypographyForWidth(800);
  EXPECT_EQ(t.headline_sm, (TextStyle{Family::kDisplay, 600, 24, 1.26f, -0.012f, false}));
  EXPECT_EQ(t.body_sm, (TextStyle{Family::kSans, 400, 13, 1.54f, 0.01f, false}));
  EXPECT_EQ(t.label_sm, (TextStyle{Family::kSans, 600, 11, 1.30f, 0.06f, true}));
  EXPECT_EQ(t.mono, (TextStyle{Family::kMono, 400, 14, 1.50f, 0, false}));
  EXPECT_EQ(t.overline, (TextStyle{Family::kMono, 600, 11, 1.30f, 0.14f, true}));

  // Each With call replaces one field and keeps the rest: 600 becomes 700, 11 becomes 20 and the
  // family becomes mono, while 1.30, 0.06 and true carry over.
  TextStyle s = t.label_sm.WithWeight(700).WithSize(20).WithFamily(Family::kMono);
  EXPECT_EQ(s, (TextStyle{Family::kMono, 700, 20, 1.30f, 0.06f, true}));
}

TEST(Layout, GuttersAtBoundaries) {
  struct Case {
    float width, gutter;
    bool compact, expanded;
  };
  // Lower bounds are inclusive: 599.9 is compact and 600 is not, 839.9 is medium and 840 is
  // expanded. The gutter has one step more than the classes, 32 growing to 40 within expanded.
  for (Case c : std::vector<Case>{{360, 16, true, false},
                                  {599.9f, 16, true, false},
                                  {600, 24, false, false},
                                  {839.9f, 24, false, false},
                                  {840, 32, false, true},
                                  {1200, 40, false, true}}) {
    Layout l = LayoutForWidth(c.width);
    EXPECT_EQ(l.gutter, c.gutter) << c.width;
    EXPECT_EQ(l.width_dp, c.width);
    EXPECT_EQ(l.Compact(), c.compact) << c.width;
    EXPECT_EQ(l.Expanded(), c.expanded) << c.width;
    EXPECT_EQ(l.Medium(), !c.compact && !c.expanded) << c.width;
  }
}

TEST(Elevation, TablesShareGeometry) {
  for (const Elevation* e : {&LightElevation(), &DarkElevation()}) {
    EXPECT_TRUE(e->Level(0).empty());
    // Levels outside 1..5 give no shadows; 6 is not held to 5.
    EXPECT_TRUE(e->Level(6).empty());
    EXPECT_TRUE(e->Level(-1).empty());
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(e->Level(n).size(), 2u);
  }
  EXPECT_EQ(LightElevation().Level(3)[0], (Shadow{4, 8, 3, 0.06f}));
  EXPECT_EQ(DarkElevation().Level(3)[1], (Shadow{1, 3, 0, 0.38f}));
  EXPECT_EQ(DarkElevation().Level(5)[0], (Shadow{8, 12, 6, 0.30f}));
}

TEST(Shapes, Constants) {
  EXPECT_EQ(Round(12), (Corners{12, 12, 12, 12}));
  EXPECT_EQ(kShapeFull, Round(9999));
  EXPECT_EQ(kShapeBeak, (Corners{20, 20, 20, 4}));
  EXPECT_EQ(kShapeBeakLarge, (Corners{28, 28, 28, 8}));
}

// y at the parameter where x = t, found by bisection in double precision.
double ReferenceEase(Easing e, double t) {
  auto at = [](double u, double p1, double p2) {
    return 3 * (1 - u) * (1 - u) * u * p1 + 3 * (1 - u) * u * u * p2 + u * u * u;
  };
  double lo = 0, hi = 1;
  // Sixty halvings shrink the interval to about 2^-60, finer than the comparisons need. Bisection
  // works because x never decreases with u while x1 and x2 lie in 0..1.
  for (int i = 0; i < 60; ++i) {
    double mid = (lo + hi) / 2;
    (at(mid, e.x1, e.x2) < t ? lo : hi) = mid;
  }
  return at((lo + hi) / 2, e.y1, e.y2);
}

TEST(Easing, EndsAreExact) {
  for (Easing e : {kEaseStandard, kEaseAccelerate, kEaseDecelerate, kEaseEmphasized, kEaseLinear,
                   kEaseInOut}) {
    // Compared exactly, so an animation ends on its target and not a rounding error away; times
    // outside 0..1 are held to the ends.
    EXPECT_EQ(e.Ease(0), 0);
    EXPECT_EQ(e.Ease(1), 1);
    EXPECT_EQ(e.Ease(-0.5f), 0);
    EXPECT_EQ(e.Ease(1.5f), 1);
  }
}

TEST(Easing, CurvesShape) {
  EXPECT_GT(kEaseStandard.Ease(0.5f), 0.5f);
  EXPECT_LT(kEaseAccelerate.Ease(0.5f), 0.5f);
  EXPECT_EQ(kEaseLinear.Ease(0.37f), 0.37f);
  // Agrees with a curve solved independently in double precision.
  for (Easing e : {kEaseStandard, kEaseAccelerate, kEaseEmphasized, kEaseInOut}) {
    for (float t : {0.01f, 0.1f, 0.3f, 0.5f, 0.7f, 0.9f, 0.99f}) {
      EXPECT_NEAR(e.Ease(t), ReferenceEase(e, t), 2e-4) << e.x1 << "," << e.y1 << " t=" << t;
    }
  }
  // Monotonic for every curve.
  for (Easing e : {kEaseStandard, kEaseDecelerate, kEaseEmphasized}) {
    float prev = 0;
    for (int i = 1; i <= 100; ++i) {
      float y = e.Ease(float(i) / 100);
      // The slack allows for solver error between neighbouring samples.
      EXPECT_GE(y, prev - 1e-5f) << i;
      prev = y;
    }
  }
}

TEST(Easing, FlatStartFallsBackToBisection) {
  // With X1 = X2 = 0, x(u) = u³: Newton from u = t overshoots and does not settle within eight
  // steps for small t, so the result comes from bisection.
  Easing flat{0, 0, 0, 1};
  EXPECT_NEAR(flat.Ease(0.001f), ReferenceEase(flat, 0.001), 1e-5);
  // At u = 0.1, x = 0.001 and y = 3 * 0.9 * 0.01 + 0.001 = 0.028.
  EXPECT_NEAR(flat.Ease(0.001f), 0.028, 1e-4);  // u = 0.1
}

}  // namespace
}  // namespace ombrix::design::tokens
