// Widget states kept by the caller across frames: a clickable area, a boolean toggle and a
// single choice among keys. Each reads its events while it is laid out.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "gfx/layout.h"

namespace ombrix::gfx {

// Options of a clickable area's input registration.
struct AreaOptions {
  Cursor cursor = Cursor::kPointer;
  Semantic semantic;
  bool focusable = true;
};

// A clickable area: pointer clicks (press and release inside), hover, press, and keyboard
// activation (Enter or Space) while focused.
class Clickable {
 public:
  // Processes pending events. Returns true when at least one click was completed.
  bool Update(const Context& gtx);
  // Processes pending events and consumes one completed click.
  bool Clicked(const Context& gtx);
  // Performs a click programmatically (seen by the next Clicked).
  void Click() { ++clicks_; }

  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  bool Focused(const Context& gtx) const { return gtx.source.Focused(this); }
  // Number of presses in the current press sequence (2 for a double click).
  int press_clicks() const { return press_clicks_; }

  // Lays out `w` and registers the input area over it.
  Dimensions Layout(const Context& gtx, const Widget& w, const AreaOptions& opts = {});

 private:
  int clicks_ = 0;
  bool hovered_ = false;
  bool pressed_ = false;
  int press_clicks_ = 0;
  Size size_;
};

// A boolean toggled by clicks.
class Bool {
 public:
  bool value = false;

  // Processes events; returns true when the value changed.
  bool Update(const Context& gtx);
  bool Hovered() const { return click_.Hovered(); }
  bool Pressed() const { return click_.Pressed(); }
  bool Focused(const Context& gtx) const { return click_.Focused(gtx); }
  Dimensions Layout(const Context& gtx, const Widget& w, const AreaOptions& opts = {});

 private:
  Clickable click_;
  bool changed_ = false;
};

// One selected key among several, with per-key hover, press and focus.
class Enum {
 public:
  std::string value;

  // Processes events of every key laid out so far; returns true when the value changed.
  bool Update(const Context& gtx);
  // The hovered key, if any.
  std::optional<std::string> Hovered() const;
  // The focused key, if any.
  std::optional<std::string> Focused(const Context& gtx) const;
  bool Pressed(const std::string& key) const;
  Dimensions Layout(const Context& gtx, const std::string& key, const Widget& w,
                    const AreaOptions& opts = {});

 private:
  std::map<std::string, Clickable> keys_;
  bool changed_ = false;
};

}  // namespace ombrix::gfx
