/*
 * Drives one X client window through XTest and reads its pixels back. Open must succeed first,
 * because the other calls use its connection unchecked; FindWindow then stores the window that
 * Click and Grab work on. Type and Key both end in Stroke, which sends key events to the display
 * and not to the stored window, so the text lands wherever the keyboard focus is, usually after a
 * Click.
 */
#include "input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cctype>

namespace ombrix::app::testing {
namespace {

Display* Dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

Input::~Input() {
  if (display_ != nullptr) XCloseDisplay(Dpy(display_));
}

bool Input::Open(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  // Stored before the XTest check, so the destructor closes the connection even when Open returns
  // false.
  display_ = d;
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
}

bool Input::FindWindow(const std::string& title) {
  Display* d = Dpy(display_);
  Window root = DefaultRootWindow(d), parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n) == 0) return false;
  // A search without a match leaves 0 here, which makes Click and Grab fail instead of using an
  // earlier window.
  window_ = 0;
  for (unsigned int i = 0; i < n && window_ == 0; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) {
      continue;
    }
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      if (title == name) window_ = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return window_ != 0;
}

bool Input::Click(int x, int y) {
  Display* d = Dpy(display_);
  if (window_ == 0) return false;
  int rx = 0, ry = 0;
  Window child = 0;
  // XTest moves the pointer in root coordinates, so the window's own (x, y) is translated first.
  if (XTranslateCoordinates(d, window_, DefaultRootWindow(d), x, y, &rx, &ry, &child) == 0) {
    return false;
  }
  bool ok = XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime) != 0 &&
            XTestFakeButtonEvent(d, 1, True, CurrentTime) != 0 &&
            XTestFakeButtonEvent(d, 1, False, CurrentTime) != 0;
  // Sends what Xlib has buffered and waits until the server has handled it.
  XSync(d, False);
  return ok;
}

bool Input::Stroke(unsigned long keysym) {
  Display* d = Dpy(display_);
  KeyCode code = XKeysymToKeycode(d, keysym);
  // For 'A' the key's unshifted level gives 'a', which differs, so shift is held; for 'a' it is
  // equal.
  if (code == 0) return false;
  // Shift when the keysym sits on the key's shifted level.
  bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != keysym;
  KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  bool ok = true;
  if (shift) ok = XTestFakeKeyEvent(d, shift_code, True, CurrentTime) != 0;
  ok = ok && XTestFakeKeyEvent(d, code, True, CurrentTime) != 0 &&
       XTestFakeKeyEvent(d, code, False, CurrentTime) != 0;
  // Released even when the key itself failed, or shift would stay down for later strokes; the call
  // stands before `&& ok` for that reason.
  if (shift) ok = XTestFakeKeyEvent(d, shift_code, False, CurrentTime) != 0 && ok;
  XSync(d, False);
  return ok;
}

bool Input::Type(const std::string& text) {
  for (char c : text) {
    if (!std::isprint(static_cast<unsigned char>(c)) || !Stroke(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool Input::Key(const char* keysym) {
  KeySym k = XStringToKeysym(keysym);
  return k != NoSymbol && Stroke(k);
}

std::vector<uint32_t> Input::Grab(int x, int y, int w, int h) {
  std::vector<uint32_t> out;
  if (window_ == 0 || w <= 0 || h <= 0) return out;
  XImage* image =
      XGetImage(Dpy(display_), window_, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  out.reserve(size_t(w) * size_t(h));
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col)
      out.push_back(uint32_t(XGetPixel(image, col, row)) & 0xffffff);
  }
  XDestroyImage(image);
  return out;
}

}  // namespace ombrix::app::testing
