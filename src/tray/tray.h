// The tray: the icon, its tooltip and menu kept in step with the status record the window
// program's poll loop delivers. Commands go back to the program through Actions; the tray
// never talks to the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ipc/records.h"
#include "tray/icons.h"
#include "tray/menu.h"
#include "tray/view.h"

namespace ombrix::tray {

struct Actions {
  std::function<void()> open;
  std::function<void()> toggle;
  std::function<void(const std::string&)> select;  // empty: the best location
  std::function<void()> quit;
};

using StatusPtr = std::shared_ptr<const ipc::Status>;

// After the menu is built, everything is set again at these times, whether it changed or not
// (a desktop's tray host may come up after the program and miss the first values).
inline constexpr std::chrono::seconds kRefreshAt[] = {std::chrono::seconds(1),
                                                      std::chrono::seconds(4),
                                                      std::chrono::seconds(14)};

class Tray {
 public:
  Tray(Actions actions, Icons icons);
  // Stops the refresh task.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The library is ready: builds the menu on `menu` (which must outlive the tray), applies the
  // latest status and starts the refresh task. `refresh` false leaves the task out (tests).
  void Build(Menu& menu, bool refresh = true);
  // After every poll (any thread): stores the status and, once built, applies it.
  void Update(StatusPtr status, base::Error offline);
  // Sets icon, tooltip and menu again even when nothing changed.
  void Refresh();
  // The library reports a click on an item, or on the icon itself (left click).
  void Clicked(ItemId id);
  void IconClicked();

 private:
  void Apply();  // under mu_

  Actions a_;
  Icons icons_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread refresher_;
  Menu* menu_ = nullptr;  // set once built
  StatusPtr s_;
  base::Error offline_;
  std::optional<bool> on_;  // the icon last set; empty forces setting it again
  std::string shown_;       // key of the last applied view; empty forces a full apply
  ItemId status_ = 0, toggle_ = 0, location_ = 0, auto_ = 0, open_ = 0, quit_ = 0;
  std::vector<ItemId> servers_;     // grows, never shrinks
  std::vector<std::string> names_;  // the server shown at each position of servers_
};

}  // namespace ombrix::tray
