// Colour arithmetic: OKLCH to 8-bit sRGB, tonal palettes and the blends components use.
// Everything here is a pure function and may be called from any thread.
#pragma once

#include "gfx/color.h"

namespace ombrix::design::tokens {

// The toolkit's 8-bit, non-premultiplied sRGB colour.
using Color = gfx::Color;

// The colour of OKLCH lightness `l`, chroma `c` and hue `hue` (degrees), opaque. A colour
// outside the sRGB gamut is clipped channel by channel after encoding.
Color OKLCH(double l, double c, double hue);

// `c` with its alpha scaled by `a` clamped to 0..1.
Color WithAlpha(Color c, float a);

// The blend from `a` to `b` at `t` (clamped to 0..1). A fully transparent end takes the colour
// of the other end, so a fade from or to transparency never passes through black.
Color Lerp(Color a, Color b, float t);

// A hue and a chroma from which any tone 0..100 can be made.
struct TonalPalette {
  double hue = 0;
  double chroma = 0;

  // Tone `tone` (clamped to 0..100): lightness from the tone curve, chroma tapered toward
  // black and white.
  Color Tone(int tone) const;
};

// The tone curve: OKLab lightness and chroma factor of a tone, interpolated between the table
// rows. Exposed for tests.
struct ToneCurvePoint {
  double l = 0;
  double f = 0;
};
ToneCurvePoint ToneCurve(int tone);

// The palettes a scheme is built from.
struct Palettes {
  double hue = 0;
  double chroma = 0;
  TonalPalette primary;
  TonalPalette secondary;
  TonalPalette tertiary;
  TonalPalette neutral;
  TonalPalette neutral_variant;
  TonalPalette error;
  TonalPalette success;
  TonalPalette warning;
};

Palettes NewPalettes(double hue, double chroma);

}  // namespace ombrix::design::tokens
