// Synthetic input for a window on an X display through the XTest extension: the pointer moves
// and clicks, the keyboard types, as a user's devices would; and what the window shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::app::testing {

class Input {
 public:
  ~Input();
  // Opens `display`; false when it cannot be opened or has no XTest.
  bool Open(const std::string& display);
  // Whether a top-level window titled `title` is mapped; remembers it for the calls below.
  bool FindWindow(const std::string& title);
  // A left click at (x, y) pixels within the window.
  bool Click(int x, int y);
  // Types ASCII `text` with the display's keymap (shift for the characters that need it).
  bool Type(const std::string& text);
  // Presses and releases the key of an X keysym name ("Return", "BackSpace").
  bool Key(const char* keysym);
  // The window's pixels in a rectangle, 0xRRGGBB row by row; empty when it cannot be read.
  std::vector<uint32_t> Grab(int x, int y, int w, int h);

 private:
  bool Stroke(unsigned long keysym);
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
};

}  // namespace ombrix::app::testing
