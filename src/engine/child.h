// The core's child process: `ombrixd core`.
#pragma once

namespace ombrix::engine {

// Keeps the process's standard output for protocol replies, points standard output at
// standard error so that whatever the core prints lands there, and serves the protocol on
// standard input. Returns the exit status: 1 when serving failed, else 0.
int RunCoreChild();

}  // namespace ombrix::engine
