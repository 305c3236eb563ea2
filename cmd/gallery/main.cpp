// The design system's gallery: every component in every variant and state.
//
//   gallery [--out DIR]          renders every page, light and dark, at scale 1 and 2, to PNG
//   gallery --window [PAGE]      shows one page in a window (default "buttons")
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "gfx/window.h"
#include "pages.h"

namespace {

using ombrix::gallery::Page;

int RenderAll(const std::filesystem::path& out) {
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  // create_directories sets no error for a directory that already exists, so a repeated run still
  // reaches the loop.
  if (ec) {
    std::fprintf(stderr, "gallery: %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  for (const Page& page : ombrix::gallery::Pages()) {
    for (bool dark : {false, true}) {
      for (float scale : {1.0f, 2.0f}) {
        std::string name = std::string(page.name) + (dark ? "-dark" : "-light") +
                           (scale == 1 ? "@1x" : "@2x") + ".png";
        ombrix::base::Error err =
            ombrix::gfx::WritePng(ombrix::gallery::Render(page, dark, scale), out / name);
        if (!err.ok()) {
          std::fprintf(stderr, "gallery: %s: %s\n", name.c_str(), err.text().c_str());
          return 1;
        }
        std::printf("%s\n", (out / name).c_str());
      }
    }
  }
  return 0;
}

int ShowWindow(std::string_view name) {
  const Page* page = ombrix::gallery::FindPage(name);
  if (page == nullptr) {
    // A string_view need not end in a zero byte, so its length is passed along.
    std::fprintf(stderr, "gallery: no page %.*s\n", int(name.size()), name.data());
    return 2;
  }
  auto window = ombrix::gfx::Window::Open({.title = "Ombrix gallery", .locale = {}});
  if (!window.ok()) {
    std::fprintf(stderr, "gallery: %s\n", window.error().text().c_str());
    return 1;
  }
  ombrix::design::Theme th = ombrix::design::NewTheme(ombrix::design::theme::Load());
  // Theme and gallery state outlive the loop, so widget state and the frame count carry over from
  // one frame to the next.
  ombrix::gallery::GalleryState st;
  ombrix::gfx::Ops ops;
  for (;;) {
    auto e = (*window)->NextEvent();
    if (auto* d = std::get_if<ombrix::gfx::DestroyEvent>(&e)) {
      if (!d->err.ok()) {
        std::fprintf(stderr, "gallery: %s\n", d->err.text().c_str());
        return 1;
      }
      return 0;
    }
    // std::get throws for an event that is neither of the two, so a new event kind needs its own
    // branch above.
    auto& f = std::get<ombrix::gfx::FrameEvent>(e);
    ops.Reset();
    ombrix::gallery::DrawFrame(*page, th, st, f.NewContext(ops));
    (*window)->Frame(ops);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--window") return ShowWindow(argc > 2 ? argv[2] : "buttons");
  // `--out` without a directory matches no branch and ends in the usage text with code 2.
  if (first == "--out" && argc > 2) return RenderAll(argv[2]);
  if (first.empty()) return RenderAll("gallery-out");
  std::fprintf(stderr, "usage: gallery [--out DIR] | --window [PAGE]\n");
  return 2;
}
