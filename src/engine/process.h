// The proxy core in a child process of the service program, driven over the child's standard
// input and output, so that a crash or hang of the core cannot take the service down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "engine/host.h"

namespace ombrix::engine {

class ChildProcess;
class LineReader;

extern const base::Error& ErrNotRunning;  // "core is not running"
extern const base::Error& ErrNoAnswer;    // "core does not answer"

class Process : public Core, public Liveness, public AssetFolder {
 public:
  explicit Process(std::string exe = {}) : exe(std::move(exe)) {}
  ~Process() override;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Full path of the program started as the child, with the single argument "core".
  std::string exe;
  // How long the child may take to answer the configuration and each later command, and how
  // long it may take to exit once its input is closed.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds stop_grace{std::chrono::seconds(3)};

  // Every child started after this gets the folder in its environment (PENUMBRA_ASSETS).
  void SetAssetFolder(std::string folder) override;
  // Starts a new child with this configuration, stopping any running one first.
  base::Error Start(std::string_view config) override;
  // Stops the child; never fails.
  base::Error Stop() override;
  // True while a child is recorded and has not exited.
  bool Alive() override;
  // 0 when there is no child or it gives no usable answer.
  int64_t Sum(const std::vector<std::string>& names) override;
  // Empty when there is no child or it gives no usable answer.
  std::vector<Health> Observation() override;

 private:
  friend class ProcessTestPeer;  // tests reach RequestLocked through it

  base::Result<std::string> RequestLocked(std::string_view line, std::chrono::milliseconds timeout);
  void StopLocked();

  std::mutex mu_;                      // serialises every operation on the child, requests included
  std::shared_ptr<ChildProcess> cmd_;  // the running child; writes go to its standard input
  std::shared_ptr<LineReader> out_;    // its standard output
  base::Signal done_;                  // fires when the child has exited
  std::thread waiter_;                 // waits for the exit and fires `done_`
  std::string asset_folder_;           // empty: the child reads this process's environment
};

}  // namespace ombrix::engine
