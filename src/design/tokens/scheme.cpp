#include "design/tokens/scheme.h"

namespace ombrix::design::tokens {
namespace {

constexpr Color kBlack{0, 0, 0, 255};

// One accent group: the colour, the text on it, its container and the text on the container.
void Group(const TonalPalette& p, bool dark, Color& base, Color& on, Color& container,
           Color& onContainer) {
  base = p.Tone(dark ? 80 : 40);
  on = p.Tone(dark ? 20 : 100);
  container = p.Tone(dark ? 30 : 90);
  onContainer = p.Tone(dark ? 90 : 10);
}

void Accents(Colors& c, const Palettes& p, bool dark) {
  Group(p.Primary, dark, c.Primary, c.OnPrimary, c.PrimaryContainer, c.OnPrimaryContainer);
  Group(p.Secondary, dark, c.Secondary, c.OnSecondary, c.SecondaryContainer,
        c.OnSecondaryContainer);
  Group(p.Tertiary, dark, c.Tertiary, c.OnTertiary, c.TertiaryContainer, c.OnTertiaryContainer);
  Group(p.Error, dark, c.Error, c.OnError, c.ErrorContainer, c.OnErrorContainer);
  Group(p.Success, dark, c.Success, c.OnSuccess, c.SuccessContainer, c.OnSuccessContainer);
  Group(p.Warning, dark, c.Warning, c.OnWarning, c.WarningContainer, c.OnWarningContainer);
}

}  // namespace

Colors LightColors(const Palettes& p) {
  Colors c;
  Accents(c, p, false);
  const TonalPalette& n = p.Neutral;
  const TonalPalette& nv = p.NeutralVariant;
  c.Background = n.Tone(99);
  c.OnBackground = n.Tone(10);
  c.Surface = n.Tone(99);
  c.OnSurface = n.Tone(10);
  c.SurfaceDim = n.Tone(90);
  c.SurfaceBright = n.Tone(100);
  c.SurfaceContainerLowest = n.Tone(100);
  c.SurfaceContainerLow = n.Tone(98);
  c.SurfaceContainer = n.Tone(95);
  c.SurfaceContainerHigh = OKLCH(0.935, 0.006, p.Hue);
  c.SurfaceContainerHighest = n.Tone(90);
  c.SurfaceVariant = nv.Tone(90);
  c.OnSurfaceVariant = nv.Tone(30);
  c.Outline = nv.Tone(50);
  c.OutlineVariant = nv.Tone(80);
  c.InverseSurface = n.Tone(20);
  c.InverseOnSurface = n.Tone(95);
  c.InversePrimary = p.Primary.Tone(80);
  c.Scrim = kBlack;
  c.Shadow = kBlack;
  c.SurfaceCard = c.SurfaceContainerLow;
  c.SurfaceCardRaised = c.SurfaceContainerLowest;
  c.SurfaceSunken = c.SurfaceContainer;
  c.Dark = false;
  return c;
}

Colors DarkColors(const Palettes& p) {
  Colors c;
  Accents(c, p, true);
  const TonalPalette& n = p.Neutral;
  const TonalPalette& nv = p.NeutralVariant;
  double h = p.Hue;
  c.Background = OKLCH(0.12, 0.008, h);
  c.OnBackground = n.Tone(90);
  c.Surface = OKLCH(0.12, 0.008, h);
  c.OnSurface = n.Tone(90);
  c.SurfaceDim = OKLCH(0.12, 0.008, h);
  c.SurfaceBright = OKLCH(0.38, 0.010, h);
  c.SurfaceContainerLowest = OKLCH(0.08, 0.008, h);
  c.SurfaceContainerLow = OKLCH(0.16, 0.009, h);
  c.SurfaceContainer = OKLCH(0.19, 0.010, h);
  c.SurfaceContainerHigh = OKLCH(0.23, 0.011, h);
  c.SurfaceContainerHighest = OKLCH(0.27, 0.012, h);
  c.SurfaceVariant = nv.Tone(30);
  c.OnSurfaceVariant = nv.Tone(80);
  c.Outline = nv.Tone(60);
  c.OutlineVariant = nv.Tone(30);
  c.InverseSurface = n.Tone(90);
  c.InverseOnSurface = n.Tone(20);
  c.InversePrimary = p.Primary.Tone(40);
  c.Scrim = kBlack;
  c.Shadow = kBlack;
  c.SurfaceCard = c.SurfaceContainerLow;
  c.SurfaceCardRaised = c.SurfaceContainer;
  c.SurfaceSunken = c.SurfaceContainerLowest;
  c.Dark = true;
  return c;
}

}  // namespace ombrix::design::tokens
