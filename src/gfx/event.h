// Input events. The window (or a test) feeds window-level events to the Router, which turns
// them into per-handler events: pointer positions become local to the handler's area.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "gfx/unit.h"

namespace ombrix::gfx {

enum Modifiers : uint32_t {
  kShift = 1 << 0,
  kCtrl = 1 << 1,
  kAlt = 1 << 2,
  kSuper = 1 << 3,
};

enum Buttons : uint32_t {
  kPrimary = 1 << 0,
  kSecondary = 1 << 1,
  kTertiary = 1 << 2,
};

enum class PointerKind : uint8_t { kPress, kRelease, kMove, kEnter, kLeave, kCancel, kScroll };

struct PointerEvent {
  PointerKind kind = PointerKind::kMove;
  PointF position;       // window pixels when queued; area-local when delivered
  uint32_t buttons = 0;  // buttons held (Press/Release: the button that changed)
  uint32_t modifiers = 0;
  PointF scroll;   // Scroll: pixels, positive = content moves up/left
  int clicks = 1;  // Press: 2 for a double click
};

enum class Key : uint8_t {
  kUnknown,
  kTab,
  kEnter,
  kSpace,
  kEscape,
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kCharacter,  // a letter or digit key; see KeyEvent::ch
};

struct KeyEvent {
  Key key = Key::kUnknown;
  char ch = 0;  // Key::kCharacter: lower-case ASCII letter or digit
  uint32_t modifiers = 0;
  bool pressed = true;  // false for a release
};

// Committed text from the keyboard or the input method.
struct EditEvent {
  std::string text;
};

// The input method's uncommitted text (pre-edit); empty text ends the composition.
struct CompositionEvent {
  std::string text;
  int cursor = 0;  // caret inside `text`, in code points
};

struct FocusEvent {
  bool focused = false;
};

using Event = std::variant<PointerEvent, KeyEvent, EditEvent, CompositionEvent, FocusEvent>;

// The system clipboard (SDL in a window, a plain string in tests).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string Read() = 0;
  virtual void Write(const std::string& text) = 0;
};

class MemoryClipboard : public Clipboard {
 public:
  std::string Read() override { return text_; }
  void Write(const std::string& text) override { text_ = text; }

 private:
  std::string text_;
};

}  // namespace ombrix::gfx
