// Renders gallery pages off-screen and compares them with the committed reference images.
//
// After an intended visual change, write the references again and look at every one before
// committing:
//   OMBRIX_UPDATE_REFERENCE=1 build/tests/gallery/gallery_test --gtest_filter='*GalleryReference*'
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "gfx/router.h"
#include "gfx/surface.h"
#include "pages.h"

namespace ombrix::gallery {
namespace {

struct Reference {
  std::string page;
  bool dark;
  float scale;
  std::string File() const {
    return page + (dark ? "-dark" : "-light") + (scale == 1 ? "@1x" : "@2x") + ".png";
  }
};

void PrintTo(const Reference& r, std::ostream* os) { *os << r.File(); }

// Every page in both schemes at scale 1, and two pages at scale 2.
std::vector<Reference> References() {
  std::vector<Reference> out;
  for (const Page& p : Pages()) {
    for (bool dark : {false, true}) out.push_back({std::string(p.name), dark, 1});
  }
  out.push_back({"buttons", false, 2});
  out.push_back({"fields", true, 2});
  return out;
}

class GalleryReference : public ::testing::TestWithParam<Reference> {};

TEST_P(GalleryReference, MatchesTheCommittedImage) {
  const Reference& r = GetParam();
  const Page* page = FindPage(r.page);
  ASSERT_NE(page, nullptr);
  gfx::Image got = Render(*page, r.dark, r.scale);
  const std::string path = std::string(GALLERY_TESTDATA) + "/" + r.File();
  if (getenv("OMBRIX_UPDATE_REFERENCE") != nullptr) {
    base::Error err = gfx::WritePng(got, path);
    ASSERT_TRUE(err.ok()) << err.text();
    GTEST_SKIP() << "wrote " << path;
  }
  auto want = gfx::ReadPng(path);
  ASSERT_TRUE(want.ok()) << want.error().text();
  // Anti-aliasing may differ by a few levels between rasteriser builds; a moved or missing
  // component changes thousands of pixels by far more.
  gfx::ImageDiff diff = gfx::Compare(got, *want, 24);
  size_t allowed = size_t(got.size.w) * size_t(got.size.h) / 1000;  // 0.1 %
  if (diff.pixels_over > allowed) {
    std::string out = ::testing::TempDir() + "gallery-" + r.File();
    (void)gfx::WritePng(got, out);
    ADD_FAILURE() << diff.pixels_over << " pixels differ by more than 24 (max " << diff.max_delta
                  << "); this run's image: " << out;
  }
}

// A window draws a settled page again and again, copying its curved shapes from the images it
// kept; that must look like the page rasterised afresh.
TEST_P(GalleryReference, KeptImagesLookLikeAFreshDrawing) {
  const Reference& r = GetParam();
  const Page* page = FindPage(r.page);
  ASSERT_NE(page, nullptr);
  gfx::Image steady = Render(*page, r.dark, r.scale, Drawing::kSteady);
  gfx::Image fresh = Render(*page, r.dark, r.scale, Drawing::kFresh);
  // Rounding of the kept colours only: a misplaced or stale shape moves far more.
  gfx::ImageDiff diff = gfx::Compare(steady, fresh, 4);
  EXPECT_EQ(diff.pixels_over, 0u) << "max difference " << diff.max_delta;
}

// A window redraws only where a frame differs from the one before. While Tab moves the focus
// ring through the page and the state layers animate, the last frame drawn that way must look
// like the same frame drawn whole.
TEST_P(GalleryReference, FramesDrawnWhereTheyChangedLookWhole) {
  const Reference& r = GetParam();
  const Page* page = FindPage(r.page);
  ASSERT_NE(page, nullptr);
  design::Theme th = design::NewTheme({r.dark ? "dark" : "light", "velor"});
  GalleryState st;
  gfx::Router router;
  gfx::Ops ops;
  gfx::Size size{int(kWidthDp * r.scale), int(kHeightDp * r.scale)};
  gfx::Surface frames(size);
  gfx::Time now = gfx::Time(std::chrono::seconds(1'750'000'000));
  size_t partial = 0;
  for (int i = 0; i < 24; ++i) {
    ops.Reset();
    gfx::Context gtx;
    gtx.constraints = gfx::Constraints::Exact(size);
    gtx.metric = {r.scale, r.scale};
    gtx.now = now;
    gtx.locale = "ru-RU";
    gtx.ops = &ops;
    gtx.source = gfx::Source(&router);
    DrawFrame(*page, th, st, gtx);
    (void)router.Frame(ops);
    std::vector<gfx::Rect> drawn = frames.Frame(ops);
    if (drawn.size() != 1 || drawn[0] != gfx::Rect::FromSize(size)) ++partial;
    if (i >= 4) router.MoveFocus(1);  // after the entry animations
    now += std::chrono::milliseconds(30);
  }
  EXPECT_GT(partial, 0u) << "every frame was drawn whole";
  gfx::Surface whole(size);
  whole.Render(ops);
  gfx::ImageDiff diff = gfx::Compare(frames.Snapshot(), whole.Snapshot(), 4);
  if (diff.pixels_over > 0) {
    std::string out = ::testing::TempDir() + "gallery-frames-" + r.File();
    (void)frames.WritePng(out);
    ADD_FAILURE() << diff.pixels_over << " pixels differ by more than 4 (max " << diff.max_delta
                  << "); the frames drawn: " << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, GalleryReference, ::testing::ValuesIn(References()),
                         [](const ::testing::TestParamInfo<Reference>& info) {
                           std::string name = info.param.page +
                                              (info.param.dark ? "Dark" : "Light") +
                                              (info.param.scale == 1 ? "1x" : "2x");
                           return name;
                         });

}  // namespace
}  // namespace ombrix::gallery
