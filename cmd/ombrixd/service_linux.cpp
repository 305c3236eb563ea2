#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "serve.h"

namespace ombrix::ombrixd {

bool StartedByServiceManager() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0' && ::getppid() == 1;
}

void OnStopSignal(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_stop = std::move(on_stop)] {
    int sig = 0;
    sigwait(&set, &sig);
    on_stop();
  }).detach();
}

int RunService(bool debug) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  OnStopSignal([cancel = cancel.Func()] {
    sd_notify(0, "STOPPING=1");
    cancel();
  });
  auto logger = std::make_shared<base::Logger>(debug ? base::Level::kDebug : base::Level::kInfo);
  base::Logger::SetDefault(logger);
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return Serve(ctx, logger); });
  sd_notify(0, "READY=1");

  // Wait for serve to end by itself, or for a stop request.
  while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (ctx.Done()) break;
  }
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The process ends here even when serve is still busy.
    std::_Exit(0);
  }
  base::Error err = result.get();
  if (err.ok()) return 0;
  logger->Error("exit", "err", err);
  return ctx.Done() ? 0 : 1;
}

}  // namespace ombrix::ombrixd
