// Renders gallery pages off-screen and compares them with the committed reference images.
//
// After an intended visual change, write the references again and look at every one before
// committing:
//   OMBRIX_UPDATE_REFERENCE=1 build/tests/gallery/gallery_test --gtest_filter='*GalleryReference*'
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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

INSTANTIATE_TEST_SUITE_P(Pages, GalleryReference, ::testing::ValuesIn(References()),
                         [](const ::testing::TestParamInfo<Reference>& info) {
                           std::string name = info.param.page +
                                              (info.param.dark ? "Dark" : "Light") +
                                              (info.param.scale == 1 ? "1x" : "2x");
                           return name;
                         });

}  // namespace
}  // namespace ombrix::gallery
