#include "core/loops.h"

namespace ombrix::core {

Loops::Loops(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));  // one thread runs it
  }
}

void Loops::Start() {
  for (auto& loop : loops_) {
    work_.emplace_back(loop->get_executor());
    threads_.emplace_back([io = loop.get()] { io->run(); });
  }
}

void Loops::Stop() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace ombrix::core
