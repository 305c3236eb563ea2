// The gallery's pages: every component of the design system in its variants and interaction
// states, laid out on a 1120 × 780 dp window. Shared by the gallery program, its reference-image
// test, the idle-window test and the frame benchmark.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "design/button.h"
#include "design/container.h"
#include "design/navigation.h"
#include "design/selection.h"
#include "design/snackbar.h"
#include "design/textfield.h"
#include "design/theme.h"
#include "gfx/surface.h"

namespace ombrix::gallery {

// Component states by the order a page asks for them; a page asks in the same order every
// frame, so each component keeps its state.
class GalleryState {
 public:
  void BeginFrame() { next_ = {}; }
  design::Clickable& Click() { return Next(clicks_, next_.click); }
  design::Bool& Toggle() { return Next(bools_, next_.toggle); }
  design::Enum& Choice() { return Next(enums_, next_.choice); }
  design::Editor& Edit() { return Next(editors_, next_.edit); }
  design::DialogState& Dialog() { return Next(dialogs_, next_.dialog); }
  design::AppBarState& AppBar() { return Next(bars_, next_.bar); }
  design::ProgressState& Progress() { return Next(progress_, next_.progress); }
  design::ThemeSwitcherState& Switcher() { return Next(switchers_, next_.switcher); }
  design::SnackbarHost& Snackbars() { return snackbars_; }
  int frame = 0;  // frames drawn so far

 private:
  template <class T>
  static T& Next(std::deque<T>& pool, size_t& i) {
    if (i == pool.size()) pool.emplace_back();
    return pool[i++];
  }
  struct Counters {
    size_t click = 0, toggle = 0, choice = 0, edit = 0, dialog = 0, bar = 0, progress = 0,
           switcher = 0;
  };
  Counters next_;
  std::deque<design::Clickable> clicks_;
  std::deque<design::Bool> bools_;
  std::deque<design::Enum> enums_;
  std::deque<design::Editor> editors_;
  std::deque<design::DialogState> dialogs_;
  std::deque<design::AppBarState> bars_;
  std::deque<design::ProgressState> progress_;
  std::deque<design::ThemeSwitcherState> switchers_;
  design::SnackbarHost snackbars_;
};

struct Page {
  std::string_view name;
  // Whether the page animates forever (indeterminate progress): an idle window of it never
  // settles.
  bool animated = false;
  void (*draw)(design::Theme& th, GalleryState& st, const gfx::Context& gtx);
};

std::span<const Page> Pages();
const Page* FindPage(std::string_view name);

// The window size of every page, in dp.
inline constexpr float kWidthDp = 1120, kHeightDp = 780;

// Draws one frame of `page` (background included).
void DrawFrame(const Page& page, design::Theme& th, GalleryState& st, const gfx::Context& gtx);

// Records frames of `page` into `ops` on a fixed clock until it settles (at most 1.5 s of
// frames), in a window of `size` pixels at `scale`; `ops` then holds the settled frame, which
// draws text of `th`'s fonts.
void Settle(const Page& page, design::Theme& th, GalleryState& st, gfx::Size size, float scale,
            gfx::Ops& ops);

// How the settled frame of Render is drawn.
enum class Drawing {
  kSteady,  // as a window draws it again and again: curved shapes copied from kept images
  kFresh,   // once, onto a new surface: every shape rasterised directly
};

// Renders `page` off-screen on a fixed clock until it settles (at most 1.5 s of frames).
gfx::Image Render(const Page& page, bool dark, float scale, Drawing drawing = Drawing::kSteady);

}  // namespace ombrix::gallery
