// The system dark-mode flag and its subscribers. One watch per process polls the setting every
// 2 seconds on a task of its own and tells the subscribers when it changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ombrix::design::theme {

// The last value the watch read (false until the watch has started).
bool SystemDark();

// Starts the watch (once per process) and subscribes `callback`, which runs on the watch task
// with the new value after each change. Returns the function that unsubscribes it.
std::function<void()> OnSystemDarkChange(std::function<void(bool)> callback);

// Starts the watch if it is not running yet: reads the setting now, then polls.
void StartSystemDarkWatch();

// A polling watch over any reader; the process-wide one reads the system setting every 2 s.
class DarkWatch {
 public:
  DarkWatch(std::function<bool()> read, std::chrono::milliseconds interval);
  ~DarkWatch();  // stops and joins the task
  DarkWatch(const DarkWatch&) = delete;
  DarkWatch& operator=(const DarkWatch&) = delete;

  // Reads once and starts the polling task; later calls do nothing.
  void Start();
  bool Dark() const { return dark_.load(); }
  // Registers `callback`; the returned function removes it again. Both may be called from a
  // callback.
  std::function<void()> Subscribe(std::function<void(bool)> callback);

 private:
  void Run();
  void Store(bool dark);

  std::function<bool()> read_;
  std::chrono::milliseconds interval_;
  std::atomic<bool> dark_{false};
  std::once_flag started_;

  std::mutex mu_;  // guards the fields below
  std::map<int, std::function<void(bool)>> callbacks_;
  int next_id_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;

  std::thread task_;
};

}  // namespace ombrix::design::theme
