// The shaper every gfx benchmark draws text with: the fonts named by the build, loaded once.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "gfx/text.h"

namespace ombrix::gfx {

inline Shaper& BenchShaper() {
  static Shaper* shaper = [] {
    auto regular = LoadFont({"Sans", 400}, OMBRIX_BENCH_FONT);
    auto bold = LoadFont({"Sans", 700}, OMBRIX_BENCH_FONT_BOLD);
    if (!regular.ok() || !bold.ok()) {
      std::fprintf(stderr, "bench font missing\n");
      std::abort();
    }
    return new Shaper({*regular, *bold});
  }();
  return *shaper;
}

}  // namespace ombrix::gfx
