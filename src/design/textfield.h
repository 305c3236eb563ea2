// The text field: a labelled single- or multi-line input with a floating label, helper or
// error text, a character counter, icons and an optional trailing action.
#pragma once

#include <string>

#include "design/interact.h"
#include "design/theme.h"
#include "gfx/editor.h"

namespace ombrix::design {

// The field's state: the toolkit editor plus the field's own animations and areas.
class Editor {
 public:
  gfx::Editor edit;
  Clickable trailing;  // the trailing action's button
  Tween float_tween;   // label position
  Tween focus_tween;
  gfx::Clickable box;

  std::string Text() const { return edit.Text(); }
  void SetText(std::string_view text) { edit.SetText(text); }
  int Len() const { return edit.Len(); }
  std::string SelectedText() const { return edit.SelectedText(); }
  int SelectionLen() const { return edit.SelectionLen(); }
  void SetCaret(int start, int end) { edit.SetCaret(start, end); }
  void MoveCaret(int start_delta, int end_delta) { edit.MoveCaret(start_delta, end_delta); }
  void ClearSelection() { edit.ClearSelection(); }
  bool Focused(const gfx::Context& gtx) const { return edit.Focused(gtx); }
  // Whether the text changed since the last call.
  bool Changed() {
    bool c = changed_;
    changed_ = false;
    return c;
  }

 private:
  friend struct TextFieldStyle;
  bool changed_ = false;
};

enum class TextFieldVariant : int { kOutlined = 0, kFilled = 1 };

struct TextFieldStyle {
  std::string label;
  TextFieldVariant variant = TextFieldVariant::kOutlined;
  std::string placeholder;
  std::string leading_icon;
  std::string trailing_icon;
  bool trailing_action = false;  // the trailing icon is a button (Editor::trailing)
  std::string trailing_label;    // its accessible name
  std::string helper;
  std::string error;  // non-empty: the error state, shown instead of the helper
  bool disabled = false;
  bool multiline = false;
  int min_lines = 0;   // multi-line: at least this many lines high (0: 3)
  int max_lines = 0;   // multi-line: at most this many lines high, then it scrolls (0: grows)
  int max_length = 0;  // code points; when set, a counter "n / max" is shown below
  char32_t mask = 0;   // shown instead of each character (passwords)
  const Theme* theme = nullptr;
  Editor* editor = nullptr;

  // Takes the full available width.
  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
TextFieldStyle TextField(const Theme& th, Editor& editor, std::string label);

}  // namespace ombrix::design
