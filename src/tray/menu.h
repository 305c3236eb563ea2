// What the tray needs of a tray-icon library: an icon with a tooltip and a menu of plain,
// check and separator items, some in one submenu. Items are numbered by the library. Calls
// come from the tray under its own lock, so an implementation must not call back into the
// tray from inside them.
#pragma once

#include <functional>
#include <string>

namespace ombrix::tray {

using ItemId = int;
inline constexpr ItemId kTopLevel = 0;

class Menu {
 public:
  virtual ~Menu() = default;
  virtual void SetIcon(const std::string& ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // A plain item at the top level, or (with `submenu` set) one that opens a submenu.
  virtual ItemId AddItem(const std::string& title, const std::string& tooltip, bool submenu) = 0;
  // A check item inside the submenu of `parent`.
  virtual ItemId AddCheck(ItemId parent, const std::string& title, const std::string& tooltip,
                          bool checked) = 0;
  // A separator at the top level (kTopLevel) or inside the submenu of `parent`.
  virtual void AddSeparator(ItemId parent) = 0;
  // Changes an item's title and states and re-applies it.
  virtual void SetItem(ItemId id, const std::string& title, bool disabled, bool checked) = 0;
  virtual void SetVisible(ItemId id, bool visible) = 0;
};

}  // namespace ombrix::tray
