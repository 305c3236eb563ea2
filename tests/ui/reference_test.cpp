// Every demo scenario drawn as the screenshot mode draws it, compared with the committed
// reference images.
//
// After an intended visual change, write the references again and look at every one before
// committing:
//   OMBRIX_UPDATE_REFERENCE=1 build/tests/ui/ui_test --gtest_filter='*Reference*'
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <string>

#include "design/theme/theme.h"
#include "gfx/surface.h"
#include "ui/demo.h"

namespace ombrix::ui {
namespace {

struct Reference {
  std::string scenario;
  bool dark;
  int width, height;  // dp
  float scale;
  std::string File() const {
    return scenario + "-" + std::to_string(width) + "x" + std::to_string(height) +
           (dark ? "-dark" : "-light") + (scale == 1 ? "" : "@2x") + ".png";
  }
};

void PrintTo(const Reference& r, std::ostream* os) { *os << r.File(); }

std::vector<Reference> References() {
  std::vector<Reference> out;
  for (const char* s : {"connected", "signed-out", "login", "error", "offline", "settings",
                        "routing", "rule", "update", "updating"}) {
    for (bool dark : {false, true}) {
      out.push_back({s, dark, 1120, 780, 1});
      out.push_back({s, dark, 360, 640, 1});
    }
  }
  out.push_back({"connected", false, 360, 640, 2});
  out.push_back({"rule", true, 360, 640, 2});
  return out;
}

class ShotReference : public ::testing::TestWithParam<Reference> {};

TEST_P(ShotReference, MatchesTheCommittedImage) {
  const Reference& r = GetParam();
  // Dates on the pages are local ones.
  setenv("TZ", "UTC", 1);
  tzset();
  UI ui(nullptr, nullptr, "v0.5.2");
  ui.start_service = [](const base::Context&) { return base::Error(); };
  ui.tray = true;
  ui.set_autostart_shown(false);
  ui.theme() = design::NewTheme(design::theme::Parse(r.dark ? "dark.velor" : "light.velor"));
  ui.theme().lang = "ru";
  ShotOptions o;
  o.scenario = r.scenario;
  o.width = int(r.width * r.scale);
  o.height = int(r.height * r.scale);
  o.scale = r.scale;
  // 2026-10-18 12:00:00 UTC
  o.now = std::chrono::system_clock::time_point(std::chrono::seconds(1792324800));
  o.path = ::testing::TempDir() + "ui-" + r.File();
  base::Error err = Screenshot(ui, o);
  ASSERT_TRUE(err.ok()) << err.text();
  auto got = gfx::ReadPng(o.path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size.w, o.width);
  EXPECT_EQ(got->size.h, o.height);
  const std::string ref = std::string(UI_TESTDATA) + "/" + r.File();
  if (getenv("OMBRIX_UPDATE_REFERENCE") != nullptr) {
    err = gfx::WritePng(*got, ref);
    ASSERT_TRUE(err.ok()) << err.text();
    GTEST_SKIP() << "wrote " << ref;
  }
  auto want = gfx::ReadPng(ref);
  ASSERT_TRUE(want.ok()) << want.error().text();
  // Anti-aliasing may differ by a few levels between rasteriser builds; a moved or missing
  // text or card changes thousands of pixels by far more.
  gfx::ImageDiff diff = gfx::Compare(*got, *want, 24);
  size_t allowed = size_t(got->size.w) * size_t(got->size.h) / 1000;  // 0.1 %
  EXPECT_LE(diff.pixels_over, allowed)
      << "differs by up to " << int(diff.max_delta) << "; this run's image: " << o.path;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ShotReference, ::testing::ValuesIn(References()),
                         [](const ::testing::TestParamInfo<Reference>& info) {
                           std::string name;
                           for (char c : info.param.File()) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace ombrix::ui
