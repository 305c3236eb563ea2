// A child program whose standard input and output are connected to this process; its
// standard error is ours.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::engine {

class ChildProcess {
 public:
  // Starts `exe` with `args` (not counting the program name) in this process's environment,
  // where each "NAME=VALUE" of `env` replaces or adds that variable.
  static base::Result<std::unique_ptr<ChildProcess>> Start(
      const std::string& exe, const std::vector<std::string>& args,
      const std::vector<std::string>& env = {});
  virtual ~ChildProcess() = default;

  // Writes all of `data` to the child's input. A child that stopped reading is a failure,
  // never a signal.
  virtual base::Error Write(std::string_view data) = 0;
  // Ends the child's input; later writes fail.
  virtual void CloseInput() = 0;
  // Up to `n` bytes of the child's output; 0 at its end. One reader at a time.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Blocks until the child has exited and returns its status (128 + signal when killed).
  // Called once, by one task.
  virtual int Wait() = 0;
  // Kills the child; harmless once it has exited.
  virtual void Kill() = 0;
};

}  // namespace ombrix::engine
