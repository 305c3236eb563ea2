// A text editor state: multi-line or single-line text with a caret, a selection, the input
// method's composition, clipboard commands and the usual keys. Positions are in code points.
// The editing operations need no display and can be driven directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gfx/text.h"

namespace ombrix::gfx {

class Editor {
 public:
  bool single_line = false;
  // In single-line mode Enter reports Submitted instead of inserting a line break.
  bool submit = false;
  // When not 0, each code point is shown as this one (passwords).
  char32_t mask = 0;
  // Accepts at most this many code points (0 = no limit).
  int max_len = 0;
  // The name a screen reader gives the editor.
  std::string accessible_label;

  std::string Text() const { return text_; }
  void SetText(std::string_view text);
  // Length in code points.
  int Len() const;

  // Selection as [start, end] code points; start is the anchor, end the caret.
  std::pair<int, int> Selection() const { return {anchor_, caret_}; }
  std::string SelectedText() const;
  int SelectionLen() const;
  void SetCaret(int start, int end);
  // Moves the anchor and the caret by code points (clamped).
  void MoveCaret(int start_delta, int end_delta);
  void ClearSelection() { anchor_ = caret_; }
  void SelectAll() { SetCaret(0, Len()); }

  // Replaces the selection with `s` (line breaks are dropped in single-line mode).
  void Insert(std::string_view s);
  // Deletes the selection, or `graphemes` grapheme clusters after (> 0) or before (< 0) the
  // caret.
  void Delete(int graphemes);
  // Moves the caret by grapheme clusters; with `select` the anchor stays.
  void MoveGraphemes(int n, bool select);
  // Moves the caret to the previous or next word boundary.
  void MoveWord(int direction, bool select);
  // Moves the caret to the start or end of its line (in the last layout; of the text
  // otherwise).
  void MoveLineEdge(bool end, bool select);
  // Moves the caret up or down by lines of the last layout.
  void MoveLines(int n, bool select);

  void Copy(Clipboard& c) const;
  void Cut(Clipboard& c);
  void Paste(Clipboard& c);
  bool Undo();

  // The input method's uncommitted text shown at the caret.
  const std::string& composition() const { return composition_; }
  void SetComposition(std::string_view text) { composition_ = text; }

  // Applies one event (used by Update; tests may call it directly).
  void Apply(const Event& e, Clipboard* clipboard);
  // Processes pending events: returns true when the text changed.
  bool Update(const Context& gtx);
  bool Submitted() {
    bool s = submitted_;
    submitted_ = false;
    return s;
  }
  bool Focused(const Context& gtx) const { return gtx.source.Focused(this); }
  void Focus(const Context& gtx) const { gtx.source.RequestFocus(this); }

  // Lays the text out in `font` at `size` sp and draws it, the selection in `selection` and the
  // caret in `color` while focused. Takes the full minimum width; height = the text's lines
  // (at least one line). A multi-line text taller than the maximum height scrolls within it.
  Dimensions Layout(const Context& gtx, Shaper& shaper, const Font& font, float size, Color color,
                    Color selection, float line_height = 0);

 private:
  size_t ByteAt(int cp) const;
  void Edit(size_t from, size_t to, std::string_view with);
  std::string Shown() const;

  std::string text_;
  int anchor_ = 0, caret_ = 0;
  std::string composition_;
  bool changed_ = false;
  bool submitted_ = false;
  bool dragging_ = false;
  std::string undo_text_;
  int undo_caret_ = 0;
  bool has_undo_ = false;
  std::shared_ptr<const TextLayout> layout_;
  std::string layout_text_;          // the text layout_ was made from
  float scroll_x_ = 0;               // single line: pixels scrolled away on the left
  float scroll_y_ = 0;               // multi-line taller than its box: pixels scrolled away on top
  float wheel_ = 0;                  // wheel movement not yet applied
  size_t shown_caret_ = size_t(-1);  // caret byte of the last layout
};

}  // namespace ombrix::gfx
