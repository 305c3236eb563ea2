// Window width classes and gutters.
#pragma once

namespace ombrix::design::tokens {

struct Layout {
  float Gutter = 16;  // dp
  float WidthDp = 0;  // the window width this layout was made for

  bool Compact() const { return WidthDp < 600; }
  bool Medium() const { return WidthDp >= 600 && WidthDp < 840; }
  bool Expanded() const { return WidthDp >= 840; }

  friend bool operator==(const Layout&, const Layout&) = default;
};

Layout LayoutForWidth(float widthDp);

}  // namespace ombrix::design::tokens
