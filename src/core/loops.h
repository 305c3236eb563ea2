// Event loops of one thread each. A connection keeps to the loop it was given, so none of its
// steps waits for a hand-over between threads; with one loop shared by several threads that
// hand-over is paid at nearly every step of every connection, and it doubled the time of a
// small exchange.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "core/net.h"

namespace ombrix::core {

class Loops {
 public:
  explicit Loops(unsigned count);
  ~Loops() { Stop(); }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The first loop: the observatory and connections dialled through the instance.
  asio::io_context& main() { return *loops_.front(); }
  size_t size() const { return loops_.size(); }
  asio::io_context& at(size_t i) { return *loops_.at(i); }

  // One thread per loop, each running until Stop.
  void Start();
  // Ends every loop and waits for its thread. Work still queued stays undone; it ends with the
  // loops when they are destroyed.
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace ombrix::core
