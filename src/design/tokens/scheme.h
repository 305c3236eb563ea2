// Colour schemes: the 47 colour roles of a light or a dark appearance, made from Palettes.
#pragma once

#include "design/tokens/color.h"

namespace ombrix::design::tokens {

// One resolved scheme. Every role is opaque; components apply transparency themselves.
struct Colors {
  Color Primary, OnPrimary, PrimaryContainer, OnPrimaryContainer;
  Color Secondary, OnSecondary, SecondaryContainer, OnSecondaryContainer;
  Color Tertiary, OnTertiary, TertiaryContainer, OnTertiaryContainer;
  Color Error, OnError, ErrorContainer, OnErrorContainer;
  Color Success, OnSuccess, SuccessContainer, OnSuccessContainer;
  Color Warning, OnWarning, WarningContainer, OnWarningContainer;
  Color Background, OnBackground;
  Color Surface, OnSurface;
  Color SurfaceDim, SurfaceBright;
  Color SurfaceContainerLowest, SurfaceContainerLow, SurfaceContainer, SurfaceContainerHigh,
      SurfaceContainerHighest;
  Color SurfaceVariant, OnSurfaceVariant;
  Color Outline, OutlineVariant;
  Color InverseSurface, InverseOnSurface, InversePrimary;
  Color Scrim, Shadow;
  Color SurfaceCard, SurfaceCardRaised, SurfaceSunken;
  bool Dark = false;

  friend bool operator==(const Colors&, const Colors&) = default;
};

Colors LightColors(const Palettes& p);
Colors DarkColors(const Palettes& p);

}  // namespace ombrix::design::tokens
