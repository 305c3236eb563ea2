#include "base/signal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace ombrix::base {

struct Signal::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool fired = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::Fire() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s_->mu);
    if (s_->fired) return;
    s_->fired = true;
    callbacks.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Signal::Fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->fired; });
}

void Signal::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->fired; });
}

uint64_t Signal::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->fired) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Remove(uint64_t id) const {
  std::lock_guard lock(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace ombrix::base
