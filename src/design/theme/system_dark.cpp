/*
 * Polls a reader on one thread and passes changes on to subscribers. Start takes the first reading
 * and launches Run, which hands each later one to Store; Store updates the atomic flag and, on a
 * change, calls the callbacks. The free functions share one process-wide watch.
 */
#include "design/theme/system_dark.h"

#include <memory>
#include <utility>
#include <vector>

#include "design/theme/platform.h"

namespace ombrix::design::theme {

DarkWatch::DarkWatch(std::function<bool()> read, std::chrono::milliseconds interval)
    : read_(std::move(read)), interval_(interval) {}

DarkWatch::~DarkWatch() {
  {
    // Setting the flag under the mutex keeps Run from missing the wake-up between testing it and
    // going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

void DarkWatch::Start() {
  std::call_once(started_, [this] {
    // Read on the caller's thread, so Dark has a real value once Start returns; this first value
    // notifies nobody.
    dark_.store(read_());
    task_ = std::thread([this] { Run(); });
  });
}

void DarkWatch::Run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Store locks the same mutex on a change, so it must be released here.
    lock.unlock();
    Store(read_());
    lock.lock();
  }
}

void DarkWatch::Store(bool dark) {
  if (dark_.exchange(dark) == dark) return;
  std::vector<std::function<void(bool)>> callbacks;
  {
    // The callbacks run from a copy, outside the lock, because one that subscribes or unsubscribes
    // takes this non-recursive mutex itself.
    std::lock_guard lock(mu_);
    for (const auto& [id, callback] : callbacks_) callbacks.push_back(callback);
  }
  for (const auto& callback : callbacks) callback(dark);
}

std::function<void()> DarkWatch::Subscribe(std::function<void(bool)> callback) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return [this, id] {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  };
}

namespace {

DarkWatch& ProcessWatch() {
  static DarkWatch watch(ReadSystemDark, std::chrono::seconds(2));
  return watch;
}

}  // namespace

bool SystemDark() { return ProcessWatch().Dark(); }

void StartSystemDarkWatch() { ProcessWatch().Start(); }

std::function<void()> OnSystemDarkChange(std::function<void(bool)> callback) {
  DarkWatch& watch = ProcessWatch();
  watch.Start();
  return watch.Subscribe(std::move(callback));
}

}  // namespace ombrix::design::theme
