// Containers: the card, the list row and the modal dialog (also shown as a bottom sheet).
#pragma once

#include <string>
#include <vector>

#include "design/interact.h"
#include "design/theme.h"
#include "gfx/layout.h"
#include "gfx/list.h"

namespace ombrix::design {

enum class CardVariant : int { kFilled = 0, kOutlined = 1, kElevated = 2 };

struct CardStyle {
  CardVariant variant = CardVariant::kFilled;
  bool beak = false;
  Clickable* click = nullptr;  // makes the whole card one button
  float padding = 0;           // dp; 0 (or less) means 20
  const Theme* theme = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx, const gfx::Widget& content) const;
};
CardStyle Card(const Theme& th);

struct ListItemStyle {
  std::string headline;
  std::string supporting;
  std::string overline;
  std::string leading_icon;
  std::string trailing_icon;
  bool selected = false;
  bool divider = false;
  gfx::Widget trailing;
  Clickable* click = nullptr;
  const Theme* theme = nullptr;

  // Spans the available width; at least 56, 72 or 88 dp high for one, two or three lines.
  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
ListItemStyle ListItem(const Theme& th, std::string headline);

class DialogState {
 public:
  void Open() {
    open_ = true;
    dismissed_ = false;
  }
  void Close() { open_ = false; }
  bool IsOpen() const { return open_; }
  // Whether the user closed it with the scrim or Escape since it was last opened.
  bool Dismissed() const { return dismissed_; }

 private:
  friend struct DialogStyle;
  bool open_ = false;
  bool dismissed_ = false;
  Tween t_;
  gfx::Clickable scrim_;
  gfx::Clickable card_;
  gfx::List body_;
};

struct DialogStyle {
  std::string title;  // also the accessible name
  std::string icon;
  bool sheet = false;
  float width = 420;  // dp: the card's width limit
  std::vector<gfx::Widget> actions;
  const Theme* theme = nullptr;
  DialogState* state = nullptr;

  // Called every frame after the screen's own content; covers the window while open and returns
  // its size, else (0, 0).
  gfx::Dimensions Layout(const gfx::Context& gtx, const gfx::Widget& content) const;
};
DialogStyle Dialog(const Theme& th, DialogState& state, std::string title);

}  // namespace ombrix::design
