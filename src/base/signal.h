// Signal: a one-shot broadcast. Fire() wakes every waiter at once and for good; later waits
// return immediately. Copies share one signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace ombrix::base {

class Signal {
 public:
  Signal();

  void Fire();
  bool Fired() const;
  // Blocks until fired or the time passes; true when fired.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs `fn` once when the signal fires (at once, on this thread, when it already has).
  // The callback runs on the firing thread with no lock held. The id removes it again.
  uint64_t OnFire(std::function<void()> fn) const;
  void Remove(uint64_t id) const;

  friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace ombrix::base
