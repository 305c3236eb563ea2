// Colour schemes: the 47 colour roles of a light or a dark appearance, made from Palettes.
#pragma once

#include "design/tokens/color.h"

namespace ombrix::design::tokens {

// One resolved scheme. Every role is opaque; components apply transparency themselves.
struct Colors {
  Color primary, on_primary, primary_container, on_primary_container;
  Color secondary, on_secondary, secondary_container, on_secondary_container;
  Color tertiary, on_tertiary, tertiary_container, on_tertiary_container;
  Color error, on_error, error_container, on_error_container;
  Color success, on_success, success_container, on_success_container;
  Color warning, on_warning, warning_container, on_warning_container;
  Color background, on_background;
  Color surface, on_surface;
  Color surface_dim, surface_bright;
  Color surface_container_lowest, surface_container_low, surface_container, surface_container_high,
      surface_container_highest;
  Color surface_variant, on_surface_variant;
  Color outline, outline_variant;
  Color inverse_surface, inverse_on_surface, inverse_primary;
  Color scrim, shadow;
  Color surface_card, surface_card_raised, surface_sunken;
  bool dark = false;

  friend bool operator==(const Colors&, const Colors&) = default;
};

Colors LightColors(const Palettes& p);
Colors DarkColors(const Palettes& p);

}  // namespace ombrix::design::tokens
