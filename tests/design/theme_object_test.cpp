/*
 * Checks the theme object and the labels and icons that draw with it. The drawing tests lay a
 * widget out into a gfx::Ops through Ctx and read the recorded operations back, so nothing is
 * turned into pixels. The resolution tests change the state, contrast or width and call Resolve
 * again before they look at the colours and layout. One global environment, shared by the whole
 * program, sets the session bus address before the first test runs, and the dynamic mode therefore
 * comes out light.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "design/fonts/fonts.h"
#include "design/fonts/icons.h"
#include "design/icon.h"
#include "design/label.h"
#include "design/theme.h"
#include "design/theme/system_dark.h"
#include "gfx/ops.h"

namespace ombrix::design {
namespace {

// The dark-mode watch must not see the desktop of the machine running the tests: with no
// session bus it reads light.
class NoSessionBus : public ::testing::Environment {
 public:
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1); }
};
// The variable exists so that its initialiser registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so it is not deleted here.
const auto* const kNoSessionBus = ::testing::AddGlobalTestEnvironment(new NoSessionBus);

// The limits are in pixels, while the two scales are pixels per dp and per sp. The context keeps a
// pointer to ops, so ops must outlive it.
gfx::Context Ctx(gfx::Ops& ops, float per_dp = 1, float per_sp = 1, int max_w = 1000) {
  gfx::Context gtx;
  gtx.constraints = gfx::Constraints::Loose({max_w, 1000});
  gtx.metric = {per_dp, per_sp};
  gtx.ops = &ops;
  return gtx;
}

// The glyph operations recorded in `ops`.
std::vector<gfx::detail::Op> GlyphOps(const gfx::Ops& ops) {
  // The operations are copied, so the result does not depend on ops staying unchanged.
  std::vector<gfx::detail::Op> out;
  for (const auto& op : ops.ops()) {
    if (op.kind == gfx::detail::OpKind::kGlyphs) out.push_back(op);
  }
  return out;
}

// Ids leave out positions and colours, so two recordings are equal when they show the same glyphs
// in the same order.
std::vector<uint32_t> GlyphIds(const gfx::Ops& ops) {
  std::vector<uint32_t> ids;
  for (const gfx::Glyph& g : ops.glyphs()) ids.push_back(g.id);
  return ids;
}

TEST(Strings, LanguagesAndFallbacks) {
  Theme th = NewTheme({});
  EXPECT_EQ(th.lang, "en");
  EXPECT_EQ(th.Str("theme_auto"), "Auto");
  th.lang = "ru";
  EXPECT_EQ(th.Str("theme_auto"), "Авто");
  EXPECT_EQ(th.Str("remove", "Wi-Fi"), "Убрать: Wi-Fi");
  EXPECT_EQ(th.SeedLabel("ember"), "Оранжевый");
  // An unknown key gives an empty string and not the key itself.
  EXPECT_EQ(th.Str("nope"), "");
  // A language without its own strings falls back to English, also for strings with an argument
  // and for seed names.
  th.lang = "de";
  EXPECT_EQ(th.Str("theme_auto"), "Auto");
  EXPECT_EQ(th.Str("remove", "Wi-Fi"), "Remove Wi-Fi");
  EXPECT_EQ(th.SeedLabel("graphite"), "Graphite");
  EXPECT_EQ(th.SeedLabel("mauve"), "");
  EXPECT_NO_THROW(th.Str("remove", 12));  // a mismatched argument never throws
  // An argument for a string that has no place for it is dropped.
  EXPECT_EQ(th.Str("close", "extra"), "Close");
}

TEST(Strings, ModeLabels) {
  Theme th = NewTheme({});
  th.lang = "ru";
  EXPECT_EQ(th.ModeLabel("dark"), "Тёмная");
  EXPECT_EQ(th.ModeLabel("light"), "Светлая");
  EXPECT_EQ(th.ModeLabel("dynamic"), "Авто");
  // An unknown mode gets the label of the dynamic mode, which matches how its colours are chosen.
  EXPECT_EQ(th.ModeLabel("sepia"), "Авто");
}

TEST(Resolve, NewThemeIsResolvedFor360) {
  Theme th = NewTheme({"light", "ember"});
  EXPECT_EQ(th.width_dp(), 360);
  EXPECT_EQ(th.layout.width_dp, 360);
  EXPECT_FLOAT_EQ(th.typography.display_md.size, 40.48f);
  // The two flags stand for a dark system and for high contrast; both are off for a new theme
  // here.
  EXPECT_EQ(th.colors, (theme::State{"light", "ember"}).Colors(false, false));
  EXPECT_EQ(th.elevation.Level(1)[0].alpha, 0.06f);
}

// Widths are compared by whole dp. 800.4 and 800.9 both fall in 800, so the second call changes
// nothing and even width_dp stays at 800.4; 801.0 starts a new dp and is taken over.
TEST(Resolve, SubDpChangesReuseTheScheme) {
  Theme th = NewTheme({"light", "velor"});
  th.Resolve(800.4f);
  EXPECT_EQ(th.width_dp(), 800.4f);
  th.Resolve(800.9f);
  EXPECT_EQ(th.width_dp(), 800.4f);  // same whole dp: nothing recomputed
  EXPECT_EQ(th.layout.width_dp, 800.4f);
  th.Resolve(801.0f);
  EXPECT_EQ(th.width_dp(), 801.0f);
  EXPECT_EQ(th.layout.width_dp, 801.0f);
}

TEST(Resolve, ThemeChangesTakeEffectAtOnce) {
  Theme th = NewTheme({"light", "velor"});
  th.Resolve(900);
  tokens::Colors light = th.colors;
  // The width stays at 900 throughout, so these steps fail if Resolve looks at the width alone
  // when it decides whether to reuse the scheme.
  th.state = {"dark", "velor"};
  th.Resolve(900);
  EXPECT_TRUE(th.colors.dark);
  EXPECT_EQ(th.colors, tokens::DarkColors(tokens::NewPalettes(212, 0.125)));
  EXPECT_EQ(th.elevation.Level(5)[1].alpha, 0.40f);
  th.high_contrast = true;
  th.Resolve(900);
  // High contrast keeps velor's hue of 212 and raises its chroma from 0.125 to 0.16.
  EXPECT_EQ(th.colors, tokens::DarkColors(tokens::NewPalettes(212, 0.16)));
  th.state = {"light", "velor"};
  th.high_contrast = false;
  th.Resolve(900);
  // Going back to the first inputs must give the first colours again, with nothing left over from
  // dark or high contrast.
  EXPECT_EQ(th.colors, light);
}

TEST(Resolve, DynamicFollowsTheSystemFlag) {
  Theme th = NewTheme({"dynamic", "pond"});
  EXPECT_FALSE(theme::SystemDark());  // no session bus: light
  EXPECT_FALSE(th.colors.dark);
  EXPECT_EQ(th.colors, (theme::State{"dynamic", "pond"}).Colors(false, false));
}

TEST(Resolve, FrameUsesWidthInDp) {
  Theme th = NewTheme({"light", "velor"});
  gfx::Ops ops;
  // 1700 pixels at 2 pixels per dp make 850 dp. The text scale plays no part in the width.
  th.Frame(Ctx(ops, 2, 2, 1700));
  EXPECT_EQ(th.width_dp(), 850);
  EXPECT_TRUE(th.layout.Expanded());
}

TEST(Background, FillsTheMaximumConstraint) {
  Theme th = NewTheme({"dark", "velor"});
  gfx::Ops ops;
  Background(th, Ctx(ops, 1, 1, 640));
  ASSERT_EQ(ops.size(), 1u);
  const auto& op = ops.ops()[0];
  EXPECT_EQ(op.kind, gfx::detail::OpKind::kFill);
  EXPECT_EQ(op.color, th.colors.background);
  // Ctx sets loose limits of 640 × 1000, and the fill covers the maximum from the origin.
  EXPECT_EQ(std::get<gfx::RectF>(ops.shape(op.shape)), (gfx::RectF{0, 0, 640, 1000}));
}

TEST(Fonts, CollectionFollowsTheTable) {
  const auto& faces = fonts::Collection();
  // Comparing addresses shows that repeated calls return the same collection and do not build a
  // new one.
  EXPECT_EQ(&faces, &fonts::Collection());
  std::vector<std::pair<std::string, int>> got;
  for (const auto& f : faces) got.emplace_back(f.font.typeface, f.font.weight);
  std::vector<std::pair<std::string, int>> want{
      {"Ombrix Display", 400},       {"Ombrix Display", 500}, {"Ombrix Display", 600},
      {"Ombrix Display", 700},       {"Ombrix Sans", 400},    {"Ombrix Sans", 500},
      {"Ombrix Sans", 600},          {"Ombrix Sans", 700},    {"Ombrix Mono", 400},
      {"Ombrix Mono", 500},          {"Ombrix Mono", 600},    {"Ombrix Symbols", 400},
      {"Ombrix Symbols Filled", 400}};
  EXPECT_EQ(got, want);
}

TEST(Fonts, EveryListedIconIsOneLigature) {
  gfx::Shaper shaper(fonts::Collection());
  for (std::string_view family : {fonts::kTypefaceSymbols, fonts::kTypefaceSymbolsFilled}) {
    gfx::TextParams p;
    p.font = {std::string(family), 400};
    p.size = 24;
    // Without wrapping, a name stays on one line, so more than one glyph means that the ligature
    // is missing.
    p.wrap = gfx::Wrap::kNone;
    const gfx::FontFace* face = shaper.Select(p.font);
    ASSERT_NE(face, nullptr);
    for (std::string_view name : fonts::IconNames()) {
      auto layout = shaper.Layout(p, name);
      ASSERT_EQ(layout->glyphs.size(), 1u) << family << " " << name;
      // One glyph alone is not enough, as it might come from a fallback face. The pointer
      // comparison proves that it comes from the family asked for.
      EXPECT_EQ(layout->faces[0], face->data.get()) << family << " " << name;
    }
  }
  // Keeps the loops above from passing on an empty or shortened list.
  EXPECT_GE(fonts::IconNames().size(), 30u);
}

TEST(Label, ColoursAndLineHeight) {
  Theme th = NewTheme({"light", "velor"});
  gfx::Ops ops;
  gfx::Dimensions d = Label(th, th.typography.body_md, "Подключено").Layout(Ctx(ops, 1, 2));
  EXPECT_EQ(d.size.h, 48);  // 15 sp × 1.6 at 2 px per sp
  EXPECT_GT(d.size.w, 0);
  EXPECT_GT(d.baseline, 0);
  auto glyphs = GlyphOps(ops);
  ASSERT_FALSE(glyphs.empty());
  EXPECT_EQ(glyphs[0].color, th.colors.on_surface);
  // The recorded value is the text size in pixels: 15 sp at 2 pixels per sp. The scale of 1 pixel
  // per dp would give 15.
  EXPECT_EQ(glyphs[0].value, 30);  // 15 sp

  gfx::Ops muted;
  Muted(th, th.typography.body_md, "Подключено").Layout(Ctx(muted));
  EXPECT_EQ(GlyphOps(muted).at(0).color, th.colors.on_surface_variant);
}

TEST(Label, FamilySelectsTypeface) {
  Theme th = NewTheme({});
  // The last row is a value outside the three families and must fall back to Sans. Weight 600 is
  // used because all three typefaces have a face for it.
  for (auto [family, typeface] : std::vector<std::pair<tokens::Family, std::string_view>>{
           {tokens::Family::kDisplay, "Ombrix Display"},
           {tokens::Family::kSans, "Ombrix Sans"},
           {tokens::Family::kMono, "Ombrix Mono"},
           {tokens::Family(7), "Ombrix Sans"}}) {
    gfx::Ops ops;
    Label(th, th.typography.body_md.WithFamily(family).WithWeight(600), "Aa").Layout(Ctx(ops));
    const gfx::FontFace* want = th.shaper->Select({std::string(typeface), 600});
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(GlyphOps(ops).at(0).face, want->data.get()) << typeface;
  }
}

// The same word is laid out three ways. Equality with the typed capitals shows the conversion, and
// the difference from the plain text shows that glyph ids can tell the cases apart.
TEST(Label, UppercaseStyleCapitalises) {
  Theme th = NewTheme({});
  ASSERT_TRUE(th.typography.label_sm.uppercase);
  gfx::Ops upper, capitals, plain;
  Label(th, th.typography.label_sm, "Loading").Layout(Ctx(upper));
  tokens::TextStyle as_is = th.typography.label_sm;
  as_is.uppercase = false;
  Label(th, as_is, "LOADING").Layout(Ctx(capitals));
  Label(th, as_is, "Loading").Layout(Ctx(plain));
  EXPECT_EQ(GlyphIds(upper), GlyphIds(capitals));
  EXPECT_NE(GlyphIds(upper), GlyphIds(plain));
}

TEST(Icon, SquareOfItsSizeWhateverTheTextScale) {
  Theme th = NewTheme({});
  gfx::Ops ops;
  IconStyle s = Icon(th, "check_circle");
  EXPECT_EQ(s.size, 24);
  EXPECT_FALSE(s.filled);
  EXPECT_EQ(s.color, th.colors.on_surface);
  // The two scales differ on purpose: 24 × 2 gives 48, while sizing by the text scale would give
  // 72.
  gfx::Dimensions d = s.Layout(Ctx(ops, 2, 3));
  EXPECT_EQ(d, (gfx::Dimensions{{48, 48}, 0}));
  auto glyphs = GlyphOps(ops);
  ASSERT_EQ(glyphs.size(), 1u);
  EXPECT_FLOAT_EQ(glyphs[0].value, 48);  // 24 dp in pixels, not 24 sp
  EXPECT_EQ(glyphs[0].face, th.shaper->Select({"Ombrix Symbols", 400})->data.get());

  gfx::Ops filled;
  Icon(th, "check_circle", true, th.colors.primary, 24).Layout(Ctx(filled, 2, 1));
  auto f = GlyphOps(filled);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].face, th.shaper->Select({"Ombrix Symbols Filled", 400})->data.get());
  EXPECT_EQ(f[0].color, th.colors.primary);
  EXPECT_FLOAT_EQ(f[0].value, 48);

  // A metric without a text scale still gives the square.
  gfx::Ops degenerate;
  // A text scale of 0 would break a size that was divided by it along the way; the square still
  // measures 24 × 2 = 48.
  EXPECT_EQ(Icon(th, "check").Layout(Ctx(degenerate, 2, 0)), (gfx::Dimensions{{48, 48}, 0}));
}

TEST(Icon, EmptyNameIsAnEmptySquare) {
  Theme th = NewTheme({});
  gfx::Ops ops;
  // 20 dp at 1.5 pixels per dp is 30. The space is kept although no glyph is recorded, so a layout
  // does not shift when an icon has no name.
  gfx::Dimensions d = Icon(th, "", false, th.colors.on_surface, 20).Layout(Ctx(ops, 1.5f, 1.5f));
  EXPECT_EQ(d, (gfx::Dimensions{{30, 30}, 0}));
  EXPECT_TRUE(GlyphOps(ops).empty());
}

TEST(Icon, DescriptionIsRecorded) {
  Theme th = NewTheme({});
  gfx::Ops ops;
  IconStyle s = Icon(th, "close");
  s.description = "Закрыть";
  s.Layout(Ctx(ops));
  bool found = false;
  for (const auto& op : ops.ops()) {
    if (op.kind == gfx::detail::OpKind::kSemantic) {
      // The operation holds no text itself; its begin is the index under which ops keeps the
      // description.
      found = ops.semantic(op.begin).description == "Закрыть";
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ombrix::design
