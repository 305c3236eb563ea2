// A daemon serving its local API on a socket of its own, with what it logs kept in memory;
// the piece every test of the service's API builds on.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/daemon.h"

namespace ombrix::testing {

class ServedDaemon {
 public:
  ~ServedDaemon() { Stop(); }

  // Sees every line the daemon logs, before it is kept; set before Start.
  void OnLog(std::function<void(std::string_view)> hook) { on_log_ = std::move(hook); }
  // Makes the daemon from `o` (its logger replaced by the kept log) and serves it on `socket`.
  base::Error Start(daemon::Options o, const std::string& socket);
  // Runs the main loop until Stop.
  void RunLoop();
  // Stops the loop and serving, then waits until the tasks the daemon started have let go of
  // it, so none outlives what it talks to. Harmless when not started.
  void Stop();

  const std::shared_ptr<daemon::Daemon>& daemon() const { return daemon_; }
  std::string log() const;

 private:
  std::shared_ptr<daemon::Daemon> daemon_;
  base::CancelScope stop_serving_;
  std::future<base::Error> served_;
  base::CancelScope stop_loop_;
  std::future<void> looped_;
  std::function<void(std::string_view)> on_log_;
  mutable std::mutex mu_;
  std::string log_;
};

}  // namespace ombrix::testing
