// Copying between two stream sockets inside the kernel (through a pipe), where the system
// offers it: the bytes never visit the engine's memory.
#pragma once

#include <cstdint>
#include <memory>

namespace ombrix::core {

class KernelCopy {
 public:
  enum class Status { kMoved, kWouldBlock, kEnd, kUnsupported, kFailed };
  struct Step {
    Status status;
    int64_t bytes = 0;
  };

  // nullptr where the system has no such facility (or it cannot be set up now).
  static std::unique_ptr<KernelCopy> Make();
  virtual ~KernelCopy() = default;

  // Takes what `from` has ready into the kernel buffer (never blocks).
  virtual Step Fill(int from) = 0;
  // Hands buffered bytes to `to` (never blocks); Moved with 0 bytes left means all sent.
  virtual Step Drain(int to) = 0;
  virtual int64_t pending() const = 0;
};

}  // namespace ombrix::core
