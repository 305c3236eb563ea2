// The tray on the desktop: a StatusNotifierItem with its menu over com.canonical.dbusmenu on
// the session bus, served by a thread of its own. sd-bus directly rather than
// libayatana-appindicator3: no GTK main loop beside the window's SDL one, and the item's icon
// goes over the bus as pixels instead of through icon files on disk.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "tray/tray.h"

namespace ombrix::tray {

class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  // The bus name the item is exported under.
  virtual std::string name() const = 0;
  // Whether a StatusNotifierWatcher (a desktop's tray host) took the item; one that appears
  // later is registered with when it does.
  virtual bool registered() const = 0;
};

// Connects to `bus_address` (empty: the user's session bus), exports the item and its menu,
// builds `tray`'s menu on it and registers with the watcher. `tray` must outlive the result, and
// the result must outlive `tray`'s refresh task (`refresh` false leaves it out).
base::Result<std::unique_ptr<StatusNotifier>> StartStatusNotifier(Tray& tray,
                                                                   const std::string& bus_address,
                                                                   bool refresh = true);

}  // namespace ombrix::tray
