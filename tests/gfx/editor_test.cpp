/*
 * Drives the text editor in three ways: by direct calls and key events, through a Router over
 * several frames, and laid out with a real font and drawn. Positions count code points, so "é" is
 * one step and a letter with a separate combining accent is two. Selection() gives the anchor
 * first and the caret second. In the tests with a router, input queued after one frame is taken by
 * the editor in the next, and the router must then be given the new ops, because events are routed
 * by the areas recorded there.
 */
#include "gfx/editor.h"

#include <gtest/gtest.h>

#include "gfx/surface.h"

namespace ombrix::gfx {
namespace {

KeyEvent Press(Key k, uint32_t mods = 0, char ch = 0) {
  KeyEvent e;
  e.key = k;
  e.modifiers = mods;
  e.ch = ch;
  return e;
}
// Shortcuts arrive as a character key with the control modifier, so the letter travels in `ch`.
KeyEvent Ctrl(char ch) { return Press(Key::kCharacter, kCtrl, ch); }

TEST(GfxEditor, InsertsReplacesAndDeletesByGrapheme) {
  Editor e;
  e.SetText("héllo");
  EXPECT_EQ(e.Len(), 5);
  EXPECT_EQ(e.Selection(), (std::pair{5, 5})) << "the caret starts at the end";
  e.SetCaret(1, 2);
  EXPECT_EQ(e.SelectedText(), "é");
  e.Insert("a");
  EXPECT_EQ(e.Text(), "hallo");
  EXPECT_EQ(e.Selection(), (std::pair{2, 2}));

  // A combining sequence is one grapheme for deletion and movement.
  e.SetText("ae\u0301b");  // a, e + combining acute, b
  // The accent is a code point of its own: a ends at 1, e at 2 and the accent at 3. Deleting back
  // from 3 must take both 2 and 3, or a bare e would stay behind.
  e.SetCaret(3, 3);
  e.Delete(-1);
  EXPECT_EQ(e.Text(), "ab");
  e.SetText("ae\u0301b");
  e.SetCaret(1, 1);
  // One grapheme forward goes from 1 to 3, over the e and its accent. The false argument leaves no
  // selection behind.
  e.MoveGraphemes(1, false);
  EXPECT_EQ(e.Selection(), (std::pair{3, 3}));
  e.Delete(1);
  EXPECT_EQ(e.Text(), "ae\u0301");
  e.Delete(5);  // past the end: nothing more to delete
  EXPECT_EQ(e.Text(), "ae\u0301");
}

// The steps share one editor, so a row starts from the text, selection and undo history left by
// the rows above it. Inserting or reordering a row changes what the later ones must expect.
TEST(GfxEditor, KeysMoveSelectAndEdit) {
  struct Step {
    Event event;
    std::string want_text;
    std::pair<int, int> want_sel;
  };
  Editor e;
  e.SetText("one two\nthree");
  e.SetCaret(0, 0);
  // Down keeps the column: from 3 on "one" it lands at 4 + 3 = 7 on "three". Shift and left from 2
  // gives {2, 1}, the anchor staying put while the caret moves. Left without shift then collapses
  // the selection to its lower end, 1, instead of going on to 0.
  std::vector<Step> steps = {
      {Press(Key::kRight, kCtrl), "one two\nthree", {3, 3}},
      {Press(Key::kRight, kCtrl | kShift), "one two\nthree", {3, 7}},
      {Press(Key::kBackspace), "one\nthree", {3, 3}},
      {Press(Key::kDown), "one\nthree", {7, 7}},
      {Press(Key::kHome), "one\nthree", {4, 4}},
      {Press(Key::kEnd, kShift), "one\nthree", {4, 9}},
      {EditEvent{"4"}, "one\n4", {5, 5}},
      {Press(Key::kUp), "one\n4", {1, 1}},
      {Press(Key::kEnter), "o\nne\n4", {2, 2}},
      {Press(Key::kLeft, kShift), "o\nne\n4", {2, 1}},
      {Press(Key::kLeft), "o\nne\n4", {1, 1}},
      {Ctrl('a'), "o\nne\n4", {0, 6}},
      {Press(Key::kDelete), "", {0, 0}},
      {Ctrl('z'), "o\nne\n4", {6, 6}},
      {Press(Key::kEnd, kCtrl), "o\nne\n4", {6, 6}},
      {Press(Key::kBackspace, kCtrl), "o\nne\n", {5, 5}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // No clipboard is needed, as none of the steps copies, cuts or pastes.
    e.Apply(steps[i].event, nullptr);
    EXPECT_EQ(e.Text(), steps[i].want_text);
    EXPECT_EQ(e.Selection(), steps[i].want_sel);
  }
}

TEST(GfxEditor, ClipboardCopyCutPaste) {
  MemoryClipboard clip;
  Editor e;
  e.SetText("copy this");
  e.SetCaret(5, 9);
  e.Apply(Ctrl('c'), &clip);
  EXPECT_EQ(clip.Read(), "this");
  EXPECT_EQ(e.Text(), "copy this");
  e.Apply(Ctrl('x'), &clip);
  EXPECT_EQ(e.Text(), "copy ");
  e.SetCaret(0, 0);
  e.Apply(Ctrl('v'), &clip);
  EXPECT_EQ(e.Text(), "thiscopy ");
  EXPECT_EQ(e.Selection(), (std::pair{4, 4}));

  // Masked text never reaches the clipboard.
  e.mask = U'•';
  e.SelectAll();
  e.Apply(Ctrl('c'), &clip);
  EXPECT_EQ(clip.Read(), "this");
}

TEST(GfxEditor, SingleLineDropsBreaksAndSubmits) {
  Editor e;
  e.single_line = true;
  e.submit = true;
  // The line break and the control character vanish while the tab becomes a space, which leaves
  // four characters.
  e.Insert("a\nb\tc\x01");
  EXPECT_EQ(e.Text(), "ab c");
  e.Apply(Press(Key::kEnter), nullptr);
  // Reading the flag clears it, so one Enter is reported once. The text stays as it was because
  // Enter inserts no break here.
  EXPECT_TRUE(e.Submitted());
  EXPECT_FALSE(e.Submitted());
  EXPECT_EQ(e.Text(), "ab c");
}

TEST(GfxEditor, MaxLenLimitsInsertion) {
  Editor e;
  // The limit counts characters and not bytes: these letters take two bytes each in UTF-8, and
  // four of the five still fit.
  e.max_len = 4;
  e.Insert("абвгд");
  EXPECT_EQ(e.Text(), "абвг");
  e.SetCaret(0, 2);
  e.Insert("xyz");  // replaces two: room for two
  EXPECT_EQ(e.Text(), "xyвг");
}

TEST(GfxEditor, CompositionIsShownNotCommitted) {
  Editor e;
  e.SetText("ab");
  e.SetCaret(1, 1);
  CompositionEvent comp;
  comp.text = "に";
  e.Apply(comp, nullptr);
  EXPECT_EQ(e.composition(), "に");
  EXPECT_EQ(e.Text(), "ab");
  // Committed text ends the composition and goes in at the caret: two characters inserted at 1
  // leave it at 3.
  e.Apply(EditEvent{"日本"}, nullptr);
  EXPECT_EQ(e.composition(), "");
  EXPECT_EQ(e.Text(), "a日本b");
  EXPECT_EQ(e.Selection(), (std::pair{3, 3}));
  // Losing focus drops an unfinished composition.
  e.Apply(comp, nullptr);
  e.Apply(FocusEvent{false}, nullptr);
  EXPECT_EQ(e.composition(), "");
}

TEST(GfxEditor, FocusAndTextReachItThroughTheRouter) {
  Router router;
  MemoryClipboard clip;
  router.set_clipboard(&clip);
  Ops ops;
  Editor e;
  auto frame = [&] {
    ops.Reset();
    Context gtx;
    gtx.constraints = {{200, 0}, {200, 100}};
    gtx.ops = &ops;
    gtx.source = Source(&router);
    // Update comes before the area is recorded again, so it handles the events routed by the
    // previous frame's ops. The editor's address is the tag that ties those events to it, so it
    // must not move between frames.
    e.Update(gtx);
    // Register the editor's area as its layout would (no shaper needed for the logic).
    Scope a = PushArea(ops, RectF{0, 0, 200, 20});
    PointerInput(ops, &e, kPress | kDrag);
    FocusInput(ops, &e);
    router.Frame(ops);
  };
  // The first frame exists to register the area; without it the press below would have no target.
  frame();
  PointerEvent press;
  press.kind = PointerKind::kPress;
  press.position = {5, 5};
  press.buttons = kPrimary;
  router.Queue(press);
  frame();
  EXPECT_EQ(router.focused(), &e) << "a press focuses the editor";
  // Both events wait for the same frame and are applied in the order queued, so the paste lands
  // after "hi". The paste reads the clipboard given to the router.
  router.Queue(EditEvent{"hi"});
  clip.Write(" there");
  router.Queue(Ctrl('v'));
  frame();
  EXPECT_EQ(e.Text(), "hi there");
}

}  // namespace
}  // namespace ombrix::gfx

namespace ombrix::gfx {
namespace {

// Router and ops live as long as the test, so focus and queued events carry over from one Frame
// call to the next.
class GfxEditorLayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    auto face = LoadFont({"Sans", 400}, OMBRIX_TEST_FONT);
    ASSERT_TRUE(face.ok()) << face.error().text();
    shaper_ = std::make_unique<Shaper>(std::vector<FontFace>{*face});
  }
  // Equal minimum and maximum widths force the editor's width, while its height may follow the
  // text up to `max_height`. Afterwards `ops_` holds this frame until the next call, so a test can
  // render it.
  Dimensions Frame(Editor& e, int width, int max_height = 400) {
    ops_.Reset();
    Context gtx;
    gtx.constraints = {{width, 0}, {width, max_height}};
    gtx.ops = &ops_;
    gtx.source = Source(&router_);
    Dimensions d = e.Layout(gtx, *shaper_, {"Sans", 400}, 20, Rgb(0), Rgba(0x0000ff40));
    router_.Frame(ops_);
    return d;
  }
  PointerEvent Press(PointF at) {
    PointerEvent p;
    p.kind = PointerKind::kPress;
    p.position = at;
    p.buttons = kPrimary;
    return p;
  }

  std::unique_ptr<Shaper> shaper_;
  Router router_;
  Ops ops_;
};

TEST_F(GfxEditorLayoutTest, WrapsMovesByVisualLinesAndPlacesTheCaretWhereClicked) {
  Editor e;
  e.SetText("aaaa bbbb cccc dddd");
  TextParams p;
  p.font = {"Sans", 400};
  p.size = 20;
  // The first ten characters fit with a little slack, since the cast drops the fraction and 2 is
  // added. The next word does not fit, so the text breaks at index 10.
  int w = int(shaper_->Layout(p, "aaaa bbbb ")->lines[0].width) + 2;
  Dimensions d = Frame(e, w);
  int line_h = shaper_->Layout(p, "a")->bounds.h;
  EXPECT_EQ(d.size.h, shaper_->Layout(p, "a\nb")->bounds.h) << "two visual lines";
  EXPECT_EQ(d.size.w, w);

  // Up from the end goes to the first visual line.
  e.Apply(KeyEvent{Key::kUp, 0, 0, true}, nullptr);
  EXPECT_LT(e.Selection().second, 10);
  e.Apply(KeyEvent{Key::kEnd, 0, 0, true}, nullptr);
  EXPECT_EQ(e.Selection().second, 10) << "end of the first visual line";

  // A press near the start of the second line focuses and puts the caret there.
  router_.Queue(Press({1, float(line_h) + 3}));
  Frame(e, w);
  EXPECT_EQ(router_.focused(), &e);
  EXPECT_EQ(e.Selection(), (std::pair{10, 10}));
  EXPECT_TRUE(router_.text_input().has_value()) << "the focused editor asks for text input";
}

TEST_F(GfxEditorLayoutTest, DrawsSelectionAndCaretOnlyWhenFocused) {
  Editor e;
  e.SetText("select me");
  e.SetCaret(0, 6);
  Frame(e, 300);
  Surface s({300, 40});
  s.Clear(Rgb(0xffffff));
  s.Render(ops_);
  // The editor has no focus yet, but its selection is painted all the same; what it lacks is a
  // text input request. Blue at alpha 0x40 over white lowers red to about 191 and leaves blue at
  // 255.
  Color sel = s.Pixel(2, 2);
  EXPECT_LT(sel.r, 250) << "selection is painted";
  EXPECT_GT(sel.b, sel.r);
  EXPECT_FALSE(router_.text_input().has_value());
  router_.RequestFocus(&e);
  e.SetCaret(9, 9);
  Frame(e, 300);
  EXPECT_TRUE(router_.text_input().has_value());
  // The text input request carries the caret's rectangle, which tells the test where to look for
  // dark pixels.
  RectF caret = *router_.text_input();
  Surface s2({300, 40});
  s2.Clear(Rgb(0xffffff));
  s2.Render(ops_);
  EXPECT_LT(s2.Pixel(int(caret.x0), int((caret.y0 + caret.y1) / 2)).r, 100) << "caret drawn";
}

TEST_F(GfxEditorLayoutTest, SingleLineScrollsToKeepTheCaretInView) {
  Editor e;
  e.single_line = true;
  e.SetText("a single line that is much wider than its box");
  router_.RequestFocus(&e);
  Dimensions d = Frame(e, 100);
  EXPECT_EQ(d.size.w, 100);
  ASSERT_TRUE(router_.text_input().has_value());
  RectF caret = *router_.text_input();
  EXPECT_LE(caret.x1, 100.0f) << "the caret at the end is inside the box";
  EXPECT_GT(caret.x0, 80.0f);
  // A press at the box's left edge lands on text scrolled out of view, not on the start.
  router_.Queue(Press({1, 5}));
  Frame(e, 100);
  EXPECT_GT(e.Selection().second, 10);
  // Home scrolls back to the start.
  e.Apply(KeyEvent{Key::kHome, 0, 0, true}, nullptr);
  // The scroll offset follows the caret during layout, so the key press needs a frame before the
  // new place can be read.
  Frame(e, 100);
  EXPECT_LT(router_.text_input()->x0, 2.0f);
}

// Ten lines in a box of three: the caret's line stays in view, the wheel scrolls, and a click
// lands on the line shown under the pointer.
TEST_F(GfxEditorLayoutTest, TallTextScrollsVerticallyWithinItsBox) {
  Editor e;
  // Every line is two characters and a break, so line n starts at index 3 * n.
  e.SetText("l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9");
  TextParams p;
  p.font = {"Sans", 400};
  p.size = 20;
  float line_h = shaper_->Layout(p, "a")->lines[0].height;
  int box = int(3 * line_h);
  Dimensions d = Frame(e, 200, box);
  EXPECT_EQ(d.size.h, box);
  router_.RequestFocus(&e);
  Frame(e, 200, box);
  // The caret is at the end: the last line shows, so a click at the top hits line 7.
  router_.Queue(Press({1, 2}));
  Frame(e, 200, box);
  EXPECT_EQ(e.Selection().second, 7 * 3) << "start of \"l7\"";

  PointerEvent wheel;
  wheel.kind = PointerKind::kScroll;
  wheel.position = {10, 10};
  wheel.scroll = {0, -5 * line_h};
  router_.Queue(wheel);
  // The caret stays on l7 while the view moves to l2, so layout must not pull the view back to a
  // caret that has not moved.
  Frame(e, 200, box);
  router_.Queue(Press({1, 2}));
  Frame(e, 200, box);
  EXPECT_EQ(e.Selection().second, 2 * 3) << "scrolled up by five lines: the top shows l2";

  e.SetCaret(0, 0);
  Frame(e, 200, box);
  router_.Queue(Press({1, 2}));
  Frame(e, 200, box);
  EXPECT_EQ(e.Selection().second, 0) << "moving the caret up brings its line into view";
}

}  // namespace
}  // namespace ombrix::gfx
