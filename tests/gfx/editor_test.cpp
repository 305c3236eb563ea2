#include "gfx/editor.h"

#include <gtest/gtest.h>

namespace ombrix::gfx {
namespace {

KeyEvent Press(Key k, uint32_t mods = 0, char ch = 0) {
  KeyEvent e;
  e.key = k;
  e.modifiers = mods;
  e.ch = ch;
  return e;
}
KeyEvent Ctrl(char ch) { return Press(Key::Character, kCtrl, ch); }

TEST(Editor, InsertsReplacesAndDeletesByGrapheme) {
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
  e.SetCaret(3, 3);
  e.Delete(-1);
  EXPECT_EQ(e.Text(), "ab");
  e.SetText("ae\u0301b");
  e.SetCaret(1, 1);
  e.MoveGraphemes(1, false);
  EXPECT_EQ(e.Selection(), (std::pair{3, 3}));
  e.Delete(1);
  EXPECT_EQ(e.Text(), "ae\u0301");
  e.Delete(5);  // past the end: nothing more to delete
  EXPECT_EQ(e.Text(), "ae\u0301");
}

TEST(Editor, KeysMoveSelectAndEdit) {
  struct Step {
    Event event;
    std::string want_text;
    std::pair<int, int> want_sel;
  };
  Editor e;
  e.SetText("one two\nthree");
  e.SetCaret(0, 0);
  std::vector<Step> steps = {
      {Press(Key::Right, kCtrl), "one two\nthree", {3, 3}},
      {Press(Key::Right, kCtrl | kShift), "one two\nthree", {3, 7}},
      {Press(Key::Backspace), "one\nthree", {3, 3}},
      {Press(Key::Down), "one\nthree", {7, 7}},
      {Press(Key::Home), "one\nthree", {4, 4}},
      {Press(Key::End, kShift), "one\nthree", {4, 9}},
      {EditEvent{"4"}, "one\n4", {5, 5}},
      {Press(Key::Up), "one\n4", {1, 1}},
      {Press(Key::Enter), "o\nne\n4", {2, 2}},
      {Press(Key::Left, kShift), "o\nne\n4", {2, 1}},
      {Press(Key::Left), "o\nne\n4", {1, 1}},
      {Ctrl('a'), "o\nne\n4", {0, 6}},
      {Press(Key::Delete), "", {0, 0}},
      {Ctrl('z'), "o\nne\n4", {6, 6}},
      {Press(Key::End, kCtrl), "o\nne\n4", {6, 6}},
      {Press(Key::Backspace, kCtrl), "o\nne\n", {5, 5}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    e.Apply(steps[i].event, nullptr);
    EXPECT_EQ(e.Text(), steps[i].want_text);
    EXPECT_EQ(e.Selection(), steps[i].want_sel);
  }
}

TEST(Editor, ClipboardCopyCutPaste) {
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

TEST(Editor, SingleLineDropsBreaksAndSubmits) {
  Editor e;
  e.single_line = true;
  e.submit = true;
  e.Insert("a\nb\tc\x01");
  EXPECT_EQ(e.Text(), "ab c");
  e.Apply(Press(Key::Enter), nullptr);
  EXPECT_TRUE(e.Submitted());
  EXPECT_FALSE(e.Submitted());
  EXPECT_EQ(e.Text(), "ab c");
}

TEST(Editor, MaxLenLimitsInsertion) {
  Editor e;
  e.max_len = 4;
  e.Insert("абвгд");
  EXPECT_EQ(e.Text(), "абвг");
  e.SetCaret(0, 2);
  e.Insert("xyz");  // replaces two: room for two
  EXPECT_EQ(e.Text(), "xyвг");
}

TEST(Editor, CompositionIsShownNotCommitted) {
  Editor e;
  e.SetText("ab");
  e.SetCaret(1, 1);
  CompositionEvent comp;
  comp.text = "に";
  e.Apply(comp, nullptr);
  EXPECT_EQ(e.composition(), "に");
  EXPECT_EQ(e.Text(), "ab");
  e.Apply(EditEvent{"日本"}, nullptr);
  EXPECT_EQ(e.composition(), "");
  EXPECT_EQ(e.Text(), "a日本b");
  EXPECT_EQ(e.Selection(), (std::pair{3, 3}));
  // Losing focus drops an unfinished composition.
  e.Apply(comp, nullptr);
  e.Apply(FocusEvent{false}, nullptr);
  EXPECT_EQ(e.composition(), "");
}

TEST(Editor, FocusAndTextReachItThroughTheRouter) {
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
    e.Update(gtx);
    // Register the editor's area as its layout would (no shaper needed for the logic).
    Scope a = PushArea(ops, RectF{0, 0, 200, 20});
    PointerInput(ops, &e, kPress | kDrag);
    FocusInput(ops, &e);
    router.Frame(ops);
  };
  frame();
  PointerEvent press;
  press.kind = PointerKind::Press;
  press.position = {5, 5};
  press.buttons = kPrimary;
  router.Queue(press);
  frame();
  EXPECT_EQ(router.focused(), &e) << "a press focuses the editor";
  router.Queue(EditEvent{"hi"});
  clip.Write(" there");
  router.Queue(Ctrl('v'));
  frame();
  EXPECT_EQ(e.Text(), "hi there");
}

}  // namespace
}  // namespace ombrix::gfx
