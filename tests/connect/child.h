// The `connect` program run as a child process: its arguments, its socket in
// OMBRIX_CONNECT_PIPE, no desktop session in its environment (so it never opens a browser),
// and its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::connect::testing {

struct Outcome {
  int code = -1;  // the exit status; 128 + N when killed by signal N; -1 when it hung
  std::string out;
  std::string err;
};

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& socket);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its newline; nullopt at its end or after
  // `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Sends a signal (SIGTERM by default) to the child.
  void Signal(int sig);
  // Waits for the end (killing the child after `timeout`) and collects what is left.
  Outcome Finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  // Reads what is available into the buffers, waiting at most `wait`; false once both
  // streams have ended.
  bool Pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  size_t taken_ = 0;  // how much of out_ ReadLine has handed out
};

// Runs `connect args...` to its end.
Outcome RunConnect(const std::vector<std::string>& args, const std::string& socket);

}  // namespace ombrix::connect::testing
