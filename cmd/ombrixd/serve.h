// The service's life, shared by console and service mode.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace ombrix::ombrixd {

// The full path of the running program.
base::Result<std::string> Executable();

// Makes the core host and the daemon, opens the local API, and runs both until `ctx` ends.
base::Error Serve(const base::Context& ctx, const std::shared_ptr<base::Logger>& logger);

// Runs under systemd: logs to standard error (the journal), reports readiness, and stops on
// SIGTERM within 10 seconds. Returns the exit status.
int RunService(bool debug);

// Blocks SIGINT and SIGTERM in this thread and every thread it starts later, and runs
// `on_stop` on a thread of its own when the first of them arrives.
void OnStopSignal(std::function<void()> on_stop);

// Whether systemd started this process as a service's main process.
bool StartedByServiceManager();

}  // namespace ombrix::ombrixd
