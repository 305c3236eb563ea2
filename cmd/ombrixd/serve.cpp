#include "serve.h"

#include <unistd.h>

#include <climits>
#include <future>

#include "core/core.h"
#include "daemon/daemon.h"
#include "daemon/local_api.h"
#include "engine/process.h"
#include "ipc/transport.h"
#include "ombrix/build_settings.h"

namespace ombrix::ombrixd {

base::Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Errorf("executable path: {}", std::strerror(errno));
  return std::string(buf, size_t(n));
}

base::Error Serve(const base::Context& ctx, const std::shared_ptr<base::Logger>& logger) {
  OMBRIX_ASSIGN_OR_RETURN(auto exe, Executable());

  daemon::Options o;
  o.version = settings::kVersion;
  o.core = std::make_shared<engine::Process>(exe);
  o.log = logger;
  OMBRIX_ASSIGN_OR_RETURN(auto d, daemon::Daemon::New(std::move(o)));

  auto listener = ipc::Listen(ipc::PipePath());
  if (!listener.ok()) return base::Error::Wrap("local API", listener.error());

  logger->Info("started", "version", settings::kVersion, "core", core::VersionText(), "state",
               d->options().state_dir.string());
  // The server takes the descriptor over and leaves the path in place.
  ipc::SocketFile socket_file(*listener);
  daemon::LocalApi api(d);
  auto server =
      std::async(std::launch::async, [&] { return api.Serve(ctx, std::move(*listener)); });
  d->Run(ctx);
  base::Error served = server.get();
  socket_file.Remove();
  return served;
}

}  // namespace ombrix::ombrixd
