/*
 * Fills a complete set of colour roles from tonal palettes, once for light and once for dark. Both
 * builders fill the accent groups first, then set the neutral roles by palette tone or by explicit
 * OKLCH values in the palettes' hue. The card and sunken surfaces come last, because they copy
 * container roles set before them.
 */
#include "design/tokens/scheme.h"

namespace ombrix::design::tokens {
namespace {

constexpr Color kBlack{0, 0, 0, 255};

// One accent group: the colour, the text on it, its container and the text on the container.
void Group(const TonalPalette& p, bool dark, Color& base, Color& on, Color& container,
           Color& on_container) {
  // A light base at tone 40 carries text at 100, a dark base at 80 carries text at 20, so text and
  // ground stay far apart either way.
  base = p.Tone(dark ? 80 : 40);
  on = p.Tone(dark ? 20 : 100);
  container = p.Tone(dark ? 30 : 90);
  on_container = p.Tone(dark ? 90 : 10);
}

// Group writes through references into c. Its four colour arguments share one type, so swapping
// two of them would still compile and mix up the roles.
void Accents(Colors& c, const Palettes& p, bool dark) {
  Group(p.primary, dark, c.primary, c.on_primary, c.primary_container, c.on_primary_container);
  Group(p.secondary, dark, c.secondary, c.on_secondary, c.secondary_container,
        c.on_secondary_container);
  Group(p.tertiary, dark, c.tertiary, c.on_tertiary, c.tertiary_container, c.on_tertiary_container);
  Group(p.error, dark, c.error, c.on_error, c.error_container, c.on_error_container);
  Group(p.success, dark, c.success, c.on_success, c.success_container, c.on_success_container);
  Group(p.warning, dark, c.warning, c.on_warning, c.warning_container, c.on_warning_container);
}

}  // namespace

Colors LightColors(const Palettes& p) {
  Colors c;
  Accents(c, p, false);
  const TonalPalette& n = p.neutral;
  const TonalPalette& nv = p.neutral_variant;
  c.background = n.Tone(99);
  c.on_background = n.Tone(10);
  c.surface = n.Tone(99);
  c.on_surface = n.Tone(10);
  c.surface_dim = n.Tone(90);
  c.surface_bright = n.Tone(100);
  c.surface_container_lowest = n.Tone(100);
  c.surface_container_low = n.Tone(98);
  c.surface_container = n.Tone(95);
  c.surface_container_high = OKLCH(0.935, 0.006, p.hue);
  c.surface_container_highest = n.Tone(90);
  c.surface_variant = nv.Tone(90);
  c.on_surface_variant = nv.Tone(30);
  c.outline = nv.Tone(50);
  c.outline_variant = nv.Tone(80);
  c.inverse_surface = n.Tone(20);
  c.inverse_on_surface = n.Tone(95);
  // The inverse surface is dark in a light scheme, so its accent takes tone 80, the one dark
  // schemes use for primary.
  c.inverse_primary = p.primary.Tone(80);
  c.scrim = kBlack;
  c.shadow = kBlack;
  c.surface_card = c.surface_container_low;
  c.surface_card_raised = c.surface_container_lowest;
  c.surface_sunken = c.surface_container;
  c.dark = false;
  return c;
}

Colors DarkColors(const Palettes& p) {
  Colors c;
  Accents(c, p, true);
  const TonalPalette& n = p.neutral;
  const TonalPalette& nv = p.neutral_variant;
  double h = p.hue;
  c.background = OKLCH(0.12, 0.008, h);
  c.on_background = n.Tone(90);
  c.surface = OKLCH(0.12, 0.008, h);
  c.on_surface = n.Tone(90);
  c.surface_dim = OKLCH(0.12, 0.008, h);
  c.surface_bright = OKLCH(0.38, 0.010, h);
  // The containers grow lighter from 0.08 to 0.27 as they rise; in the light scheme they grow
  // darker instead.
  c.surface_container_lowest = OKLCH(0.08, 0.008, h);
  c.surface_container_low = OKLCH(0.16, 0.009, h);
  c.surface_container = OKLCH(0.19, 0.010, h);
  c.surface_container_high = OKLCH(0.23, 0.011, h);
  c.surface_container_highest = OKLCH(0.27, 0.012, h);
  c.surface_variant = nv.Tone(30);
  c.on_surface_variant = nv.Tone(80);
  c.outline = nv.Tone(60);
  c.outline_variant = nv.Tone(30);
  c.inverse_surface = n.Tone(90);
  c.inverse_on_surface = n.Tone(20);
  c.inverse_primary = p.primary.Tone(40);
  c.scrim = kBlack;
  c.shadow = kBlack;
  c.surface_card = c.surface_container_low;
  // A raised card is lighter than a plain one, 0.19 against 0.16, and a sunken area drops to 0.08.
  c.surface_card_raised = c.surface_container;
  c.surface_sunken = c.surface_container_lowest;
  c.dark = true;
  return c;
}

}  // namespace ombrix::design::tokens
