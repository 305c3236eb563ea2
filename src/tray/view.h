// What one status means for the tray: the status line, tooltip, toggle item and icon state.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "ipc/records.h"

namespace ombrix::tray {

struct View {
  std::string status;   // the menu's status line
  std::string tooltip;  // may hold a second line
  std::string toggle;   // the toggle item's title
  bool on = false;      // connected: the normal icon, else the grey one
  bool can_toggle = false;
  bool servers = false;  // the location submenu is shown

  friend bool operator==(const View&, const View&) = default;
};

// `status` may be null (no answer yet); `offline` is the latest poll's failure.
View Describe(const ipc::Status* status, const base::Error& offline);

// The text that changes whenever anything the tray shows changes.
std::string Key(const View& v, const ipc::Status* status);

// A server's menu title: "NL  Нидерланды Raw", or the display name alone without a flag.
std::string ServerTitle(const std::string& name);

}  // namespace ombrix::tray
