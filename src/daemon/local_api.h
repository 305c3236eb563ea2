// LocalApi: the service's local HTTP/JSON surface under /v1 for the window program and the
// connect client. It guards every connection and request by its peer, routes requests to the
// daemon and turns the daemon's failures into Problem answers.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "ipc/http_server.h"
#include "ipc/transport.h"

namespace ombrix::daemon {

class Daemon;

class LocalApi {
 public:
  explicit LocalApi(std::shared_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

  // The request handler. It does not keep the daemon alive: once the daemon is gone, every
  // request is answered 503.
  ipc::HttpServer::Handler Handler() const;
  // Serves `listener` until `ctx` ends, admitting only the peers that may use the API.
  base::Error Serve(const base::Context& ctx, ipc::Listener listener) const;

 private:
  std::shared_ptr<Daemon> daemon_;
};

}  // namespace ombrix::daemon
