// Window width classes and gutters.
#pragma once

namespace ombrix::design::tokens {

struct Layout {
  float gutter = 16;   // dp
  float width_dp = 0;  // the window width this layout was made for

  bool Compact() const { return width_dp < 600; }
  bool Medium() const { return width_dp >= 600 && width_dp < 840; }
  bool Expanded() const { return width_dp >= 840; }

  friend bool operator==(const Layout&, const Layout&) = default;
};

Layout LayoutForWidth(float width_dp);

}  // namespace ombrix::design::tokens
