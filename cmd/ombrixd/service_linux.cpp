#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "serve.h"

namespace ombrix::ombrixd {

bool StartedByServiceManager() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0' && ::getppid() == 1;
}

int RunService(bool debug) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto logger = std::make_shared<base::Logger>(debug ? base::Level::Debug : base::Level::Info);
  base::Logger::SetDefault(logger);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return serve(ctx, logger); });
  sd_notify(0, "READY=1");

  // Wait for a stop request, or for serve to end by itself.
  std::thread stopper([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    sd_notify(0, "STOPPING=1");
    cancel();
  });
  stopper.detach();
  for (;;) {
    if (result.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
      base::Error err = result.get();
      if (!err.ok()) {
        logger->Error("exit", "err", err);
        return 1;
      }
      return 0;
    }
    if (ctx.Done()) break;
  }
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    base::Error err = result.get();
    if (!err.ok()) logger->Error("exit", "err", err);
  }
  // The process ends here even when serve is still busy.
  std::_Exit(0);
}

}  // namespace ombrix::ombrixd
