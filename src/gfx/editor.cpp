/*
 * Holds UTF-8 text with an anchor and a caret counted in code points, and converts them to byte
 * offsets for string and layout work. Events go through Apply to the movement methods or to Insert
 * and Delete, which change the text through Edit. Layout first runs Update, then shapes and draws
 * the text and keeps the result, which later clicks and line moves use to find positions. Layout
 * discards Update's answer, so a caller that needs to know about changes has to call Update before
 * it.
 */
#include "gfx/editor.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>

namespace ombrix::gfx {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. Counting the other bytes therefore counts code
// points.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offsets of the code points of `s`, plus s.size() at the end.
std::vector<size_t> CodePointOffsets(std::string_view s) {
  // The index into the result is the code point number: "aé", bytes 61 C3 A9, gives {0, 1, 3}.
  // Empty text gives {0}, so an index from 0 to the length is valid.
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsContinuation(s[i])) out.push_back(i);
  }
  out.push_back(s.size());
  return out;
}

// Puts six bits in each continuation byte and the rest in the lead byte: U+2022 becomes E2 80 A2.
std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// Boundaries (byte offsets) of the given kind over the whole text.
std::vector<size_t> Breaks(std::string_view text, bool words) {
  // A break iterator holds the text it is working on, so each thread has its own pair, created on
  // first use and reused. A failed creation leaves the pointer empty: this call falls back to code
  // points and the next one tries again.
  thread_local std::unique_ptr<icu::BreakIterator> chars, wordi;
  auto& bi = words ? wordi : chars;
  if (!bi) {
    UErrorCode st = U_ZERO_ERROR;
    bi.reset(words ? icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), st)
                   : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) bi.reset();
  }
  std::vector<size_t> out{0};
  if (!bi || text.empty()) {
    if (!text.empty()) out = CodePointOffsets(text);
    return out;
  }
  UErrorCode st = U_ZERO_ERROR;
  // Reading the UTF-8 through UText makes ICU report boundaries as byte offsets, with no
  // conversion from UTF-16 positions.
  UText* ut = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &st);
  if (U_SUCCESS(st)) {
    bi->setText(ut, st);
    for (int32_t b = bi->next(); U_SUCCESS(st) && b != icu::BreakIterator::DONE; b = bi->next()) {
      out.push_back(size_t(b));
    }
    // The iterator outlives this call, so it is moved off the caller's bytes before the UText is
    // closed.
    bi->setText(icu::UnicodeString());
    utext_close(ut);
  }
  // Callers index the result from both ends, so it has to finish at the text's size even when ICU
  // failed midway.
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

// Drops control characters other than line breaks (and those too in single-line mode).
std::string Clean(std::string_view s, bool single_line) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte cannot damage a multi-byte character, as its bytes are all 0x80 or above.
  // Dropping \r turns \r\n into \n.
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') continue;
    if (c == '\n') {
      if (!single_line) out += c;
      continue;
    }
    if (c == '\t') {
      out += single_line ? ' ' : '\t';
      continue;
    }
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  return out;
}

}  // namespace

// Replaces the text from the program's side: changed_ stays as it was, so Update does not report
// it, and the undo state for the old text is dropped.
void Editor::SetText(std::string_view text) {
  text_ = Clean(text, single_line);
  int n = Len();
  anchor_ = std::min(anchor_, n);
  caret_ = std::min(caret_, n);
  // A selection survives, cut to the new length; a plain caret goes to the end.
  if (anchor_ == caret_) anchor_ = caret_ = n;
  composition_.clear();
  has_undo_ = false;
}

int Editor::Len() const {
  int n = 0;
  for (char c : text_) n += IsContinuation(c) ? 0 : 1;
  return n;
}

// Walks from the start, so the cost grows with the text. Positions below 0 give 0 and those past
// the end give the size.
size_t Editor::ByteAt(int cp) const {
  if (cp <= 0) return 0;
  int n = 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (IsContinuation(text_[i])) continue;
    if (n == cp) return i;
    ++n;
  }
  return text_.size();
}

static int CodePointAt(const std::string& s, size_t byte) {
  int n = 0;
  for (size_t i = 0; i < byte && i < s.size(); ++i) n += IsContinuation(s[i]) ? 0 : 1;
  return n;
}

std::string Editor::SelectedText() const {
  size_t a = ByteAt(std::min(anchor_, caret_)), b = ByteAt(std::max(anchor_, caret_));
  return text_.substr(a, b - a);
}

int Editor::SelectionLen() const { return std::abs(caret_ - anchor_); }

// The two ends may come in either order; a start after the end is a selection made backwards.
void Editor::SetCaret(int start, int end) {
  int n = Len();
  anchor_ = std::clamp(start, 0, n);
  caret_ = std::clamp(end, 0, n);
}

void Editor::MoveCaret(int start_delta, int end_delta) {
  SetCaret(anchor_ + start_delta, caret_ + end_delta);
}

// Takes byte offsets on code point boundaries, with from <= to. It saves the whole text for Undo,
// one step deep, and leaves the caret after the inserted part with nothing selected.
void Editor::Edit(size_t from, size_t to, std::string_view with) {
  undo_text_ = text_;
  undo_caret_ = caret_;
  has_undo_ = true;
  text_.replace(from, to - from, with);
  int at = CodePointAt(text_, from + with.size());
  anchor_ = caret_ = at;
  changed_ = true;
}

void Editor::Insert(std::string_view s) {
  std::string clean = Clean(s, single_line);
  if (max_len > 0) {
    // The selected text is about to go, so it does not count: with max_len 5, five code points and
    // two of them selected, room is 2.
    int room = max_len - (Len() - SelectionLen());
    std::vector<size_t> cps = CodePointOffsets(clean);
    int have = int(cps.size()) - 1;
    if (room <= 0) {
      clean.clear();
    } else if (have > room) {
      // Cuts at the start of the first code point that does not fit, so no character is split.
      clean.resize(cps[size_t(room)]);
    }
  }
  size_t a = ByteAt(std::min(anchor_, caret_)), b = ByteAt(std::max(anchor_, caret_));
  // Leaving early keeps the undo state and changed_ untouched when nothing would change. An empty
  // string with a selection goes on and deletes it.
  if (clean.empty() && a == b) return;
  Edit(a, b, clean);
}

void Editor::Delete(int graphemes) {
  if (anchor_ != caret_) {
    Insert("");
    return;
  }
  if (graphemes == 0) return;
  size_t at = ByteAt(caret_);
  std::vector<size_t> b = Breaks(text_, false);
  // Finds the caret among the cluster boundaries. With "e" and a combining accent, three bytes,
  // the boundaries are {0, 3}; deleting backwards from 3 goes to 0 and removes both code points.
  auto it = std::lower_bound(b.begin(), b.end(), at);
  size_t idx = size_t(it - b.begin());
  size_t other;
  if (graphemes > 0) {
    other = b[std::min(b.size() - 1, idx + size_t(graphemes))];
  } else {
    size_t back = size_t(-graphemes);
    other = idx >= back ? b[idx - back] : 0;
  }
  if (other == at) return;
  Edit(std::min(at, other), std::max(at, other), "");
}

void Editor::MoveGraphemes(int n, bool select) {
  size_t at = ByteAt(caret_);
  std::vector<size_t> b = Breaks(text_, false);
  size_t idx = size_t(std::lower_bound(b.begin(), b.end(), at) - b.begin());
  // Computed in signed long so that a step before the first boundary clamps to 0 instead of
  // wrapping round.
  long target = std::clamp(long(idx) + n, 0L, long(b.size()) - 1);
  caret_ = CodePointAt(text_, b[size_t(target)]);
  if (!select) anchor_ = caret_;
}

void Editor::MoveWord(int direction, bool select) {
  size_t at = ByteAt(caret_);
  std::vector<size_t> b = Breaks(text_, true);
  auto is_space_run = [this](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (text_[i] != ' ' && text_[i] != '\n' && text_[i] != '\t') return false;
    }
    return true;
  };
  // ICU also reports runs of spaces as segments, so a segment of only blanks is passed and the
  // search goes on. In "foo bar", boundaries {0, 3, 4, 7}, going right from 3 passes 4 and stops
  // at 7; going left from 4 passes 3 and stops at 0.
  size_t target = at;
  if (direction > 0) {
    // To the end of the next word.
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      if (b[i + 1] <= at) continue;
      target = b[i + 1];
      if (!is_space_run(std::max(b[i], at), b[i + 1])) break;
    }
  } else {
    for (size_t i = b.size(); i-- > 1;) {
      if (b[i - 1] >= at) continue;
      target = b[i - 1];
      if (!is_space_run(b[i - 1], std::min(b[i], at))) break;
    }
  }
  caret_ = CodePointAt(text_, target);
  if (!select) anchor_ = caret_;
}

void Editor::MoveLineEdge(bool end, bool select) {
  size_t at = ByteAt(caret_);
  size_t target;
  std::string shown = Shown();
  // The laid-out lines serve only while their byte offsets are those of text_: same text, no mask,
  // no composition. Otherwise the line is what lies between two line breaks.
  if (layout_ && layout_text_ == shown && mask == 0 && composition_.empty()) {
    auto [x, li] = layout_->CaretAt(at);
    const TextLine& l = layout_->lines[size_t(li)];
    target = end ? l.end : l.begin;
  } else if (end) {
    size_t nl = text_.find('\n', at);
    target = nl == std::string::npos ? text_.size() : nl;
  } else {
    // The search begins before the caret, since a line break right at the caret ends the caret's
    // own line.
    size_t nl = at == 0 ? std::string::npos : text_.rfind('\n', at - 1);
    target = nl == std::string::npos ? 0 : nl + 1;
  }
  caret_ = CodePointAt(text_, target);
  if (!select) anchor_ = caret_;
}

void Editor::MoveLines(int n, bool select) {
  size_t at = ByteAt(caret_);
  size_t target = at;
  std::string shown = Shown();
  if (layout_ && layout_text_ == shown && mask == 0 && composition_.empty()) {
    auto [x, li] = layout_->CaretAt(at);
    int to = li + n;
    if (to < 0) {
      target = 0;
    } else if (to >= int(layout_->lines.size())) {
      target = text_.size();
    } else {
      const TextLine& l = layout_->lines[size_t(to)];
      // Keeps the caret's x and aims at the middle of the target line's height, so the hit falls
      // on that line.
      target = layout_->OffsetAt({x, l.top + l.height / 2});
    }
  } else {
    // Logical lines, keeping the column in code points.
    size_t line_start = at == 0 ? 0 : text_.rfind('\n', at - 1);
    line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
    // In "abcd\nef" with the caret at 3, one line down finds a line of 2 code points; the column 3
    // is cut to 2 and the caret lands at 7.
    int col = CodePointAt(text_, at) - CodePointAt(text_, line_start);
    size_t start = line_start;
    for (int k = 0; k < std::abs(n); ++k) {
      if (n > 0) {
        size_t nl = text_.find('\n', start);
        if (nl == std::string::npos) {
          // npos marks a move past the first or last line, which ends at the text's edge.
          start = std::string::npos;
          break;
        }
        start = nl + 1;
      } else {
        if (start == 0) {
          start = std::string::npos;
          break;
        }
        // start - 1 is the line break that ends the previous line, so the search for that line's
        // beginning starts one before it. When the break is at 0, the previous line is empty and
        // begins at 0.
        size_t prev = start - 1 == 0 ? std::string::npos : text_.rfind('\n', start - 2);
        start = prev == std::string::npos ? 0 : prev + 1;
      }
    }
    if (start == std::string::npos) {
      target = n > 0 ? text_.size() : 0;
    } else {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      int len = CodePointAt(text_, end) - CodePointAt(text_, start);
      target = ByteAt(CodePointAt(text_, start) + std::min(col, len));
    }
  }
  caret_ = CodePointAt(text_, target);
  if (!select) anchor_ = caret_;
}

// With a mask or without a selection the clipboard keeps what it had.
void Editor::Copy(Clipboard& c) const {
  if (anchor_ != caret_ && mask == 0) c.Write(SelectedText());
}

void Editor::Cut(Clipboard& c) {
  if (anchor_ == caret_ || mask != 0) return;
  c.Write(SelectedText());
  Insert("");
}

void Editor::Paste(Clipboard& c) { Insert(c.Read()); }

bool Editor::Undo() {
  if (!has_undo_) return false;
  // The current text takes the place of the saved one, so a second Undo brings the edit back.
  std::swap(text_, undo_text_);
  std::swap(caret_, undo_caret_);
  caret_ = std::min(caret_, Len());
  anchor_ = caret_;
  changed_ = true;
  return true;
}

void Editor::Apply(const Event& e, Clipboard* clipboard) {
  if (const auto* k = std::get_if<KeyEvent>(&e)) {
    if (!k->pressed) return;
    bool shift = (k->modifiers & kShift) != 0;
    bool ctrl = (k->modifiers & kCtrl) != 0;
    int lo = std::min(anchor_, caret_), hi = std::max(anchor_, caret_);
    switch (k->key) {
      case Key::kLeft:
      case Key::kRight: {
        int dir = k->key == Key::kLeft ? -1 : 1;
        if (ctrl) {
          MoveWord(dir, shift);
        } else if (!shift && lo != hi) {
          // A plain arrow with a selection only collapses it to the edge on that side, without a
          // further step.
          anchor_ = caret_ = dir < 0 ? lo : hi;
        } else {
          MoveGraphemes(dir, shift);
        }
        break;
      }
      case Key::kUp:
      case Key::kDown:
        if (single_line) {
          MoveLineEdge(k->key == Key::kDown, shift);
        } else {
          MoveLines(k->key == Key::kUp ? -1 : 1, shift);
        }
        break;
      case Key::kPageUp:
      case Key::kPageDown:
        MoveLines(k->key == Key::kPageUp ? -10 : 10, shift);
        break;
      case Key::kHome:
      case Key::kEnd:
        if (ctrl) {
          caret_ = k->key == Key::kHome ? 0 : Len();
          if (!shift) anchor_ = caret_;
        } else {
          MoveLineEdge(k->key == Key::kEnd, shift);
        }
        break;
      case Key::kBackspace:
        // Selects back to the word boundary, and Delete then removes the selection whatever its
        // argument is.
        if (ctrl && lo == hi) MoveWord(-1, true);
        Delete(-1);
        break;
      case Key::kDelete:
        if (ctrl && lo == hi) MoveWord(1, true);
        Delete(1);
        break;
      case Key::kEnter:
        if (single_line) {
          if (submit) submitted_ = true;
        } else {
          Insert("\n");
        }
        break;
      case Key::kCharacter:
        // Plain characters insert nothing here; typed text arrives as an EditEvent.
        if (!ctrl) break;
        switch (k->ch) {
          case 'a':
            SelectAll();
            break;
          case 'c':
            if (clipboard) Copy(*clipboard);
            break;
          case 'x':
            if (clipboard) Cut(*clipboard);
            break;
          case 'v':
            if (clipboard) Paste(*clipboard);
            break;
          case 'z':
            Undo();
            break;
          default:
            break;
        }
        break;
      default:
        break;
    }
    return;
  }
  if (const auto* t = std::get_if<EditEvent>(&e)) {
    // The committed text takes the place of the composition, which was never part of text_.
    composition_.clear();
    Insert(t->text);
    return;
  }
  if (const auto* c = std::get_if<CompositionEvent>(&e)) {
    // Only the displayed text changes: text_, the undo state and changed_ stay as they are.
    composition_ = c->text;
    return;
  }
  if (const auto* f = std::get_if<FocusEvent>(&e)) {
    if (!f->focused) {
      composition_.clear();
      dragging_ = false;
    }
    return;
  }
  if (const auto* p = std::get_if<PointerEvent>(&e)) {
    auto offset_at = [&](PointF pos) {
      // When the kept layout is not of the text now shown, a position cannot be resolved, and the
      // present caret is returned so the pointer moves nothing.
      if (!layout_ || layout_text_ != Shown()) return caret_;
      // The text is drawn shifted by the scroll, so the scroll is added back to the pointer's
      // position.
      size_t b = layout_->OffsetAt({pos.x + scroll_x_, pos.y + scroll_y_});
      // Displayed offsets map to code points one to one outside the composition.
      return std::clamp(CodePointAt(layout_text_, b), 0, Len());
    };
    switch (p->kind) {
      case PointerKind::kPress: {
        int at = offset_at(p->position);
        if (p->clicks >= 2 && mask == 0) {
          // Goes left to the word's start and right from there to its end: a double click at 5 in
          // "foo bar" gives anchor 4 and caret 7. Masked text takes the other branch, so its word
          // boundaries do not show.
          caret_ = at;
          anchor_ = at;
          MoveWord(-1, false);
          int start = caret_;
          MoveWord(1, false);
          anchor_ = start;
        } else {
          caret_ = at;
          if ((p->modifiers & kShift) == 0) anchor_ = at;
        }
        dragging_ = true;
        break;
      }
      case PointerKind::kMove:
        if (dragging_) caret_ = offset_at(p->position);
        break;
      case PointerKind::kRelease:
      case PointerKind::kCancel:
        dragging_ = false;
        break;
      case PointerKind::kScroll:
        // Collected until Layout, which knows how far the text can scroll.
        wheel_ += p->scroll.y;
        break;
      default:
        break;
    }
  }
}

bool Editor::Update(const Context& gtx) {
  // The editor's address is its tag for events, focus and semantics, so a copy at another address
  // is a different input target.
  for (const Event& e : gtx.source.Events(this)) {
    if (const auto* p = std::get_if<PointerEvent>(&e); p && p->kind == PointerKind::kPress) {
      gtx.source.RequestFocus(this);
    }
    Apply(e, gtx.source.clipboard());
  }
  // Reading clears the flag. It also covers edits made by direct calls since the last Update.
  bool c = changed_;
  changed_ = false;
  return c;
}

// The masked string has as many code points as text_ but other byte offsets, so positions pass
// between the two only as code points.
std::string Editor::Shown() const {
  if (mask == 0) return text_;
  std::string m = Utf8(mask);
  std::string out;
  int n = Len();
  out.reserve(m.size() * size_t(n));
  for (int i = 0; i < n; ++i) out += m;
  return out;
}

Dimensions Editor::Layout(const Context& gtx, Shaper& shaper, const Font& font, float size,
                          Color color, Color selection, float line_height) {
  Update(gtx);
  std::string shown = Shown();
  // Taken from the shown string and not from text_, whose offsets differ under a mask.
  size_t caret_byte = CodePointOffsets(shown)[size_t(std::min(caret_, Len()))];
  std::string display = shown;
  if (!composition_.empty()) display.insert(caret_byte, composition_);

  TextParams p;
  p.font = font;
  p.size = gtx.metric.SpF(size);
  p.line_height = line_height > 0 ? gtx.metric.SpF(line_height) : 0;
  p.wrap = single_line ? Wrap::kNone : Wrap::kWords;
  p.min_width = gtx.constraints.min.w;
  p.max_width = single_line ? kUnbounded : gtx.constraints.max.w;
  p.locale = std::string(gtx.locale);
  auto layout = shaper.Layout(p, display);
  // A layout containing the composition has shifted offsets after the caret, so it is not kept;
  // until the next plain one, line moves go by line breaks.
  if (composition_.empty()) {
    layout_ = layout;
    layout_text_ = display;
  } else {
    layout_.reset();
    layout_text_.clear();
  }

  Size sz = gtx.constraints.Constrain(
      {std::max(gtx.constraints.min.w, layout->bounds.w), layout->bounds.h});
  Dimensions dims{sz, sz.h - layout->baseline};
  // Without ops this only measures: events have been applied, but the scroll and the collected
  // wheel movement wait for a drawing pass.
  if (gtx.ops == nullptr) return dims;
  Ops& ops = *gtx.ops;
  bool focused = Focused(gtx);
  auto [cx, cl] = layout->CaretAt(caret_byte + composition_.size());
  // A single line wider than the box scrolls so that the caret stays in view.
  float caret_w = std::max(1.0f, std::round(gtx.metric.DpF(1.5f)));
  if (single_line && layout->lines[0].width + caret_w > float(sz.w)) {
    // In a box 100 wide with a 2-pixel caret at x = 150, the scroll becomes 52 and the caret takes
    // the last two pixels. The clamp below pulls the text back when it gets shorter.
    if (cx - scroll_x_ > float(sz.w) - caret_w) scroll_x_ = cx - float(sz.w) + caret_w;
    if (cx < scroll_x_) scroll_x_ = cx;
    scroll_x_ =
        std::round(std::clamp(scroll_x_, 0.0f, layout->lines[0].width + caret_w - float(sz.w)));
  } else {
    scroll_x_ = 0;
  }
  // Lines taller than the box scroll: the wheel moves them, and a moved caret is brought into
  // view.
  float overflow = float(layout->bounds.h - sz.h);
  if (!single_line && overflow > 0) {
    const TextLine& line = layout->lines[size_t(cl)];
    scroll_y_ += wheel_;
    // Only a moved caret pulls the view; otherwise the next frame would undo a wheel scroll away
    // from it. The initial value of shown_caret_ matches no offset, so the first drawing counts as
    // a move.
    if (caret_byte != shown_caret_) {
      if (line.top < scroll_y_) scroll_y_ = line.top;
      if (line.top + line.height > scroll_y_ + float(sz.h)) {
        scroll_y_ = line.top + line.height - float(sz.h);
      }
    }
    scroll_y_ = std::round(std::clamp(scroll_y_, 0.0f, overflow));
  } else {
    scroll_y_ = 0;
  }
  // Cleared even when nothing can scroll, so that old movement does not apply later.
  wheel_ = 0;
  shown_caret_ = caret_byte;
  {
    // The clip comes before the offset so that it stays on the box while the text moves beneath
    // it.
    Scope clip = PushClip(ops, RectF::FromSize(sz));
    Scope scrolled = PushOffset(ops, PointF{-scroll_x_, -scroll_y_});
    // Selection.
    std::vector<size_t> offs = CodePointOffsets(shown);
    size_t s0 = offs[size_t(std::min(std::min(anchor_, caret_), Len()))];
    size_t s1 = offs[size_t(std::min(std::max(anchor_, caret_), Len()))];
    // The selection's offsets are of the text without the composition, while this layout may
    // contain one.
    if (s1 > s0 && composition_.empty()) {
      for (const TextLine& l : layout->lines) {
        size_t a = std::max(s0, l.begin), b = std::min(s1, l.end);
        // A selection going on past this line gets a short tail for the break, which also makes an
        // empty line inside it visible.
        bool spans_break = s1 > l.end && s0 <= l.end;
        if (a > b || (a == b && !spans_break)) continue;
        float x0 = layout->CaretAt(a).first;
        // At the line's end the edge comes from the line itself, since an offset at a wrap can
        // also be the start of the next line.
        float x1 = b == l.end ? l.x + l.width : layout->CaretAt(b).first;
        if (spans_break) x1 += gtx.metric.DpF(4);
        Fill(ops, RectF{x0, l.top, std::max(x1, x0 + 1), l.top + l.height}, selection);
      }
    }
    layout->Paint(ops, color);
    const TextLine& line = layout->lines[size_t(cl)];
    if (!composition_.empty()) {
      float u0 = layout->CaretAt(caret_byte).first;
      float th = std::max(1.0f, gtx.metric.DpF(1));
      Fill(ops, RectF{u0, line.baseline + th, cx, line.baseline + 2 * th}, color);
    }
    // Whole pixels keep the caret's vertical edges sharp.
    float x = std::round(cx);
    RectF caret{x, line.top, x + caret_w, line.top + line.height};
    if (focused) {
      Fill(ops, caret, color);
      TextInputArea(ops, this, caret);
    }
  }
  {
    Scope area = PushArea(ops, RectF::FromSize(sz));
    // A disabled editor registers no input but is still described to screen readers below, marked
    // as disabled.
    if (gtx.source.Enabled()) {
      PointerInput(ops, this, kPress | kDrag | kHover | (single_line ? 0u : uint32_t(kScroll)),
                   Cursor::kText);
      FocusInput(ops, this);
    }
    Semantic s;
    s.role = Role::kEditor;
    s.label = accessible_label;
    // The shown text, so a masked editor gives out only its mask characters.
    s.value = shown;
    s.focused = focused;
    s.multi_line = !single_line;
    s.tag = this;
    s.disabled = !gtx.source.Enabled();
    AddSemantic(ops, std::move(s));
  }
  return dims;
}

}  // namespace ombrix::gfx
