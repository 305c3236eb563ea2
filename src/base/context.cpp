#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ombrix::base {

const Error& ErrCanceled = Sentinel("context canceled");
const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

CancelScope& CancelScope::operator=(CancelScope&& other) noexcept {
  if (this != &other) {
    (*this)();
    cancel_ = std::exchange(other.cancel_, nullptr);
  }
  return *this;
}

namespace {

// One thread fires every pending deadline on time, so a context's done signal also fires
// for deadlines without a thread per context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit, never joined
    return *timer;
  }

  uint64_t Add(Context::Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    pending_.emplace(Key{at, id}, std::move(fn));
    cv_.notify_one();
    return id;
  }

  void Remove(Context::Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // Copied: the entry may be removed while this thread waits.
      Context::Clock::time_point at = first->first.first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto fn = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<Key, std::function<void()>> pending_;
};

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;  // for values
  std::string key;
  std::any value;

  bool cancellable = false;
  Signal done;
  std::mutex mu;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t parent_hook = 0;
  Signal parent_done;
  uint64_t timer_id = 0;

  ~State() {
    if (parent_hook != 0) parent_done.Remove(parent_hook);
    if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
  }

  void End(Error why) {
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return;
      err = std::move(why);
    }
    done.Fire();
  }
};

Context Context::Background() {
  static const auto& background = *new std::shared_ptr<State>(std::make_shared<State>());
  return Context(background);
}

namespace {

// The nearest ancestor (or self) that can end, or nullptr.
template <class S>
S* Cancellable(S* s) {
  for (; s != nullptr; s = s->parent.get()) {
    if (s->cancellable) return s;
  }
  return nullptr;
}

}  // namespace

std::pair<Context, CancelScope> Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->cancellable = true;
  if (State* up = Cancellable(s_.get())) {
    child->deadline = up->deadline;
    std::weak_ptr<State> weak = child;
    child->parent_done = up->done;
    child->parent_hook =
        up->done.OnFire([weak, up_state = std::weak_ptr<State>(std::shared_ptr<State>(s_, up))] {
          auto c = weak.lock();
          auto p = up_state.lock();
          if (c && p) {
            Error why;
            {
              std::lock_guard lock(p->mu);
              why = p->err;
            }
            c->End(why);
          }
        });
  }
  std::weak_ptr<State> weak = child;
  auto cancel = [weak] {
    if (auto c = weak.lock()) {
      c->End(ErrCanceled);
      if (c->parent_hook) c->parent_done.Remove(c->parent_hook);
      if (c->timer_id) DeadlineTimer::Get().Remove(*c->deadline, c->timer_id);
    }
  };
  return {Context(child), CancelScope(std::move(cancel))};
}

std::pair<Context, CancelScope> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  State* s = ctx.s_.get();
  if (s->deadline && *s->deadline <= deadline) return {ctx, std::move(cancel)};
  s->deadline = deadline;
  if (Clock::now() >= deadline) {
    s->End(ErrDeadlineExceeded);
    return {ctx, std::move(cancel)};
  }
  std::weak_ptr<State> weak = ctx.s_;
  s->timer_id = DeadlineTimer::Get().Add(deadline, [weak] {
    if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
  });
  return {ctx, std::move(cancel)};
}

std::pair<Context, CancelScope> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->key = std::move(key);
  child->value = std::move(value);
  return Context(child);
}

Context Context::Detached() const {
  // A value-only node whose chain still reaches the values but never a cancellable state.
  struct Values {
    static std::shared_ptr<State> Copy(const std::shared_ptr<State>& s) {
      if (!s) return nullptr;
      auto up = Copy(s->parent);
      if (s->key.empty()) return up;
      auto c = std::make_shared<State>();
      c->parent = up;
      c->key = s->key;
      c->value = s->value;
      return c;
    }
  };
  auto copy = Values::Copy(s_);
  return copy ? Context(copy) : Background();
}

Error Context::Err() const {
  State* s = Cancellable(s_.get());
  if (s == nullptr) return {};
  std::lock_guard lock(s->mu);
  return s->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  State* s = Cancellable(s_.get());
  return s ? s->deadline : std::nullopt;
}

Signal Context::DoneSignal() const {
  State* s = Cancellable(s_.get());
  if (s == nullptr) {
    static const Signal& never = *new Signal();
    return never;
  }
  return s->done;
}

bool Context::SleepFor(Clock::duration d) const { return DoneSignal().WaitFor(d); }

const std::any* Context::Value(const std::string& key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (!s->key.empty() && s->key == key) return &s->value;
  }
  return nullptr;
}

}  // namespace ombrix::base
