/*
 * Keeps a tray icon and its menu in step with the latest service status, and turns clicks into
 * calls on the program's actions. Update and Refresh both end in Apply, which compares a key of
 * the new view with the one last shown and touches the menu only when they differ. Until Build has
 * set menu_, Update just stores its values and Refresh does nothing. mu_ guards the state shared
 * with the refresher thread, and actions run after it is released.
 */
#include "tray/tray.h"

#include "ipc/client.h"

namespace ombrix::tray {

Tray::Tray(Actions actions, Icons icons) : a_(std::move(actions)), icons_(std::move(icons)) {}

Tray::~Tray() {
  {
    // Setting the flag under mu_ keeps the refresher from missing it between its check and its
    // sleep. The block must end before join, because the refresher needs mu_ to wake and return.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

void Tray::Build(Menu& menu, bool refresh) {
  {
    std::lock_guard lock(mu_);
    menu.SetIcon(icons_.greyed);
    menu.SetTooltip("Ombrix Connect");
    on_ = false;
    status_ = menu.AddItem("Ombrix Connect", "", false);
    menu.SetItem(status_, "Ombrix Connect", true, false);
    toggle_ = menu.AddItem("Подключить", "", false);
    location_ = menu.AddItem("Локация", "", true);
    auto_ = menu.AddCheck(location_, "Лучшая локация", "Самый быстрый сервер на момент подключения",
                          true);
    menu.AddSeparator(location_);
    menu.AddSeparator(kTopLevel);
    open_ = menu.AddItem("Открыть Ombrix Connect", "", false);
    quit_ = menu.AddItem("Выйти", "Закрыть окно и значок. Подключение продолжит работать", false);
    menu_ = &menu;
    Apply();
  }
  if (!refresh) return;
  refresher_ = std::thread([this] {
    auto start = std::chrono::steady_clock::now();
    for (auto at : kRefreshAt) {
      std::unique_lock lock(mu_);
      // Each deadline counts from start, so refreshes come 1, 4 and 14 seconds after it, not 1, 5
      // and 19.
      if (stop_cv_.wait_until(lock, start + at, [&] { return stopping_; })) return;
      // Refresh locks mu_ itself, and std::mutex is not recursive.
      lock.unlock();
      Refresh();
    }
  });
}

void Tray::Update(StatusPtr status, base::Error offline) {
  std::lock_guard lock(mu_);
  s_ = std::move(status);
  offline_ = std::move(offline);
  if (menu_ != nullptr) Apply();
}

void Tray::Refresh() {
  std::lock_guard lock(mu_);
  if (menu_ == nullptr) return;
  on_.reset();
  shown_.clear();
  Apply();
}

void Tray::Apply() {
  View v = Describe(s_.get(), offline_);
  std::string key = Key(v, s_.get());
  // A key always holds separators, so the empty shown_ left by Refresh never matches it.
  if (key == shown_) return;
  shown_ = std::move(key);
  Menu& m = *menu_;
  if (!on_.has_value() || *on_ != v.on) {
    m.SetIcon(v.on ? icons_.normal : icons_.greyed);
    on_ = v.on;
  }
  m.SetTooltip(v.tooltip);
  m.SetItem(status_, v.status, true, false);
  m.SetItem(toggle_, v.toggle, !v.can_toggle, false);
  if (!v.servers) {
    m.SetVisible(location_, false);
    return;
  }
  m.SetVisible(location_, true);
  // s_ is not null here: Describe sets servers only after its null check.
  const std::string& selected = s_->selected;
  m.SetItem(auto_, "Лучшая локация", false, selected.empty());
  const auto& list = s_->servers;
  while (servers_.size() < list.size()) {
    servers_.push_back(m.AddCheck(location_, "", "", false));
    names_.emplace_back();
  }
  // Surplus items are hidden and reused later: going from 4 servers to 2 hides positions 2 and 3.
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (i >= list.size()) {
      m.SetVisible(servers_[i], false);
      continue;
    }
    names_[i] = list[i].name;
    m.SetItem(servers_[i], ServerTitle(list[i].name), false, list[i].name == selected);
    m.SetVisible(servers_[i], true);
  }
}

void Tray::Clicked(ItemId id) {
  std::function<void()> call;
  {
    std::lock_guard lock(mu_);
    if (id == toggle_) {
      call = a_.toggle;
    } else if (id == auto_) {
      call = [this] { a_.select(""); };
    } else if (id == open_) {
      call = a_.open;
    } else if (id == quit_) {
      call = a_.quit;
    } else {
      for (size_t i = 0; i < servers_.size(); ++i) {
        if (servers_[i] == id) {
          // The name is copied because names_ may be rewritten once the lock is gone.
          call = [this, name = names_[i]] { a_.select(name); };
        }
      }
    }
  }
  if (call) call();
}

void Tray::IconClicked() {
  if (a_.open) a_.open();
}

}  // namespace ombrix::tray
