// Window navigation: the top app bar, the bottom navigation bar, the side rail and the wrapping
// flow layout. The chosen destination is the value of the caller's Enum.
#pragma once

#include <string>
#include <vector>

#include "design/button.h"
#include "design/interact.h"
#include "design/theme.h"

namespace ombrix::design {

struct AppBarState {
  Tween t;  // 0 at the top of the content, 1 with content scrolled under the bar
};

struct TopAppBarStyle {
  std::string title;
  std::string subtitle;
  bool large = false;
  bool scrolled = false;
  gfx::Widget navigation;
  std::vector<gfx::Widget> actions;
  const Theme* theme = nullptr;
  AppBarState* state = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
TopAppBarStyle TopAppBar(const Theme& th, AppBarState& state, std::string title);

// A destination: the same fields as a segmented option.
using NavigationItem = SegmentedOption;

struct NavigationBarStyle {
  std::vector<NavigationItem> items;
  const Theme* theme = nullptr;
  Enum* choice = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
NavigationBarStyle NavigationBar(const Theme& th, Enum& choice, std::vector<NavigationItem> items);

struct NavigationRailStyle {
  std::vector<NavigationItem> items;
  bool extended = false;
  gfx::Widget header;
  gfx::Widget footer;
  const Theme* theme = nullptr;
  Enum* choice = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
NavigationRailStyle NavigationRail(const Theme& th, Enum& choice,
                                   std::vector<NavigationItem> items);

// Items packed into runs that wrap at the maximum width.
struct Flow {
  float spacing = 0;      // dp between items of a run
  float run_spacing = 0;  // dp between runs

  using Item = gfx::InlineFunction<gfx::Dimensions(const gfx::Context&, int index)>;
  gfx::Dimensions Layout(const gfx::Context& gtx, int count, const Item& item) const;
};

}  // namespace ombrix::design
