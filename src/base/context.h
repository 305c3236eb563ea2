// Context: cancellation and deadlines passed down through calls, with values carried along.
// A child ends when its parent ends. A detached copy keeps the values but never ends.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/signal.h"

namespace ombrix::base {

extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"

// Ends the context it was made with when called or, at the latest, when it goes out of scope.
// Move-only; calling it twice is harmless.
class CancelScope {
 public:
  CancelScope() = default;
  explicit CancelScope(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  CancelScope(CancelScope&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  CancelScope& operator=(CancelScope&& other) noexcept;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { (*this)(); }

  void operator()() const {
    if (cancel_) cancel_();
  }
  // A copyable function that ends the same context, for callbacks (a signal handler, a
  // thread) that the scope's owner outlives.
  std::function<void()> Func() const { return cancel_; }

 private:
  std::function<void()> cancel_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no values; also what a default Context is.
  static Context Background();
  Context() : Context(Background()) {}

  // A child that ends when its scope is called or dropped.
  std::pair<Context, CancelScope> WithCancel() const;
  // A child that also ends by itself at `deadline`.
  std::pair<Context, CancelScope> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelScope> WithTimeout(Clock::duration timeout) const;
  // A child holding one more value under `key`.
  Context WithValue(std::string key, std::any value) const;
  // The same values, but never ends.
  Context Detached() const;

  // Why it ended: ErrCanceled, ErrDeadlineExceeded, or success while it runs.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;
  // Fires when the context ends (a deadline fires it on time).
  Signal DoneSignal() const;
  // Waits until the context ends or `d` passes; true when it ended.
  bool SleepFor(Clock::duration d) const;

  const std::any* Value(const std::string& key) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ombrix::base
