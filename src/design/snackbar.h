// The snackbar host: short messages shown one at a time at the bottom of the window, each for
// its duration or until its action or close button is clicked.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "design/interact.h"
#include "design/theme.h"

namespace ombrix::design {

enum class SnackbarTone : int { kNeutral = 0, kSuccess = 1, kError = 2 };

struct SnackbarMessage {
  std::string text = {};
  SnackbarTone tone = SnackbarTone::kNeutral;
  std::string icon = {};    // empty: the tone's own
  std::string action = {};  // label of the action button; empty: none
  std::function<void()> on_action = {};
  Duration duration = {};  // 0: 4 s, or 10 s with an action
};

class SnackbarHost {
 public:
  // Queues a message (frame thread).
  void Show(SnackbarMessage m) { queue_.push_back(std::move(m)); }
  bool Showing() const { return current_.has_value(); }
  size_t Waiting() const { return queue_.size(); }
  const SnackbarMessage* Current() const { return current_ ? &*current_ : nullptr; }

  // Called once per frame after the window's content; returns the window size while a message
  // is shown, else (0, 0).
  gfx::Dimensions Layout(const Theme& th, const gfx::Context& gtx);

 private:
  void StartLeaving() { leaving_ = true; }

  std::deque<SnackbarMessage> queue_;
  std::optional<SnackbarMessage> current_;
  gfx::Time shown_;
  bool leaving_ = false;
  Tween t_;
  Clickable action_;
  Clickable close_;
};

}  // namespace ombrix::design
