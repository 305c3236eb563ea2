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

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no values; also what a default Context is.
  static Context Background();
  Context() : Context(Background()) {}

  // A child with its own cancel function; cancelling twice is harmless.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child that ends by itself at `deadline` (or earlier, with its parent or the cancel).
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration timeout) const;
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
