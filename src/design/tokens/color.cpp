/*
 * Makes 8-bit colours from a hue, a chroma and a tone. NewPalettes derives related palettes from
 * one seed; TonalPalette::Tone gets a lightness and a chroma factor from ToneCurve and passes the
 * scaled result to OKLCH, which converts through linear light. WithAlpha and Lerp work on finished
 * 8-bit colours instead.
 */
#include "design/tokens/color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace ombrix::design::tokens {
namespace {

uint8_t Encode(double linear) {
  // Negative values from out-of-gamut colours take the linear branch, so pow never gets a negative
  // base; the clamp then makes them 0.
  double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return uint8_t(std::round(std::clamp(v, 0.0, 1.0) * 255));
}

uint8_t RoundChannel(float v) { return uint8_t(std::clamp(std::round(v), 0.0f, 255.0f)); }

struct ToneRow {
  int tone;
  double l;
  double f;
};

// Rows must stay sorted by tone and include 0 and 100, because ToneCurve bisects them and
// dereferences its hit without an end check.
constexpr std::array<ToneRow, 14> kToneCurve{{
    {0, 0, 0},
    {10, 0.18, 0.55},
    {20, 0.28, 0.80},
    {30, 0.38, 0.95},
    {40, 0.48, 1.0},
    {50, 0.57, 1.0},
    {60, 0.66, 0.95},
    {70, 0.75, 0.85},
    {80, 0.83, 0.70},
    {90, 0.91, 0.45},
    {95, 0.955, 0.28},
    {98, 0.98, 0.14},
    {99, 0.99, 0.08},
    {100, 1.0, 0},
}};

}  // namespace

Color OKLCH(double l, double c, double hue) {
  double h = std::numbers::pi * hue / 180;
  double a = c * std::cos(h);
  double b = c * std::sin(h);

  double lp = l + 0.3963377774 * a + 0.2158037573 * b;
  double mp = l - 0.1055613458 * a - 0.0638541728 * b;
  double sp = l - 0.0894841775 * a - 1.2914855480 * b;
  double lc = lp * lp * lp, mc = mp * mp * mp, sc = sp * sp * sp;

  double r = 4.0767416621 * lc - 3.3077115913 * mc + 0.2309699292 * sc;
  double g = -1.2684380046 * lc + 2.6097574011 * mc - 0.3413193965 * sc;
  double bl = -0.0041960863 * lc - 0.7034186147 * mc + 1.7076147010 * sc;
  return {Encode(r), Encode(g), Encode(bl), 255};
}

Color WithAlpha(Color c, float a) {
  c.a = RoundChannel(float(c.a) * std::clamp(a, 0.0f, 1.0f));
  return c;
}

Color Lerp(Color a, Color b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  // Only alpha moves after this: from transparent to opaque red, t 0.5 gives full red at alpha
  // 128.
  if (a.a == 0) a = {b.r, b.g, b.b, 0};
  if (b.a == 0) b = {a.r, a.g, a.b, 0};
  auto mix = [t](uint8_t from, uint8_t to) {
    return RoundChannel(float(from) + (float(to) - float(from)) * t);
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

ToneCurvePoint ToneCurve(int tone) {
  tone = std::clamp(tone, 0, 100);
  auto hi = std::lower_bound(kToneCurve.begin(), kToneCurve.end(), tone,
                             [](const ToneRow& row, int t) { return row.tone < t; });
  if (hi->tone == tone) return {hi->l, hi->f};
  // Tone 0 has returned above, so a row before `hi` exists. Tone 85 lies halfway between rows 80
  // and 90 and gives l 0.87, f 0.575.
  auto lo = hi - 1;
  double k = double(tone - lo->tone) / double(hi->tone - lo->tone);
  return {lo->l + (hi->l - lo->l) * k, lo->f + (hi->f - lo->f) * k};
}

Color TonalPalette::Tone(int tone) const {
  ToneCurvePoint p = ToneCurve(tone);
  return OKLCH(p.l, p.f * chroma, hue);
}

// Hue 212 with chroma 0.125 gives a secondary of 238 and 0.0525 and a tertiary of 308 and 0.09.
// Hues may pass 360, since OKLCH uses only their sine and cosine: 322 + 96 = 418 acts as 58.
Palettes NewPalettes(double hue, double chroma) {
  return {
      .hue = hue,
      .chroma = chroma,
      .primary = {hue, chroma},
      .secondary = {hue + 26, 0.42 * chroma},
      .tertiary = {hue + 96, 0.72 * chroma},
      .neutral = {hue, 0.006},
      .neutral_variant = {hue, 0.016},
      .error = {27, 0.165},
      .success = {152, 0.115},
      .warning = {78, 0.135},
  };
}

}  // namespace ombrix::design::tokens
