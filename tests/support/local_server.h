// A local API server (ipc::HttpServer) answering with the test's handler on a socket of its
// own, from Start until Close or destruction.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ipc/http_server.h"

namespace ombrix::testing {

// A socket path in the temporary folder, unique to this process and test.
std::string SocketPath(const std::string& prefix);

class LocalServer {
 public:
  ~LocalServer() { Close(); }

  // Opens `socket` (a stale file there is replaced) and serves it with `handler`.
  base::Error Start(const std::string& socket, ipc::HttpServer::Handler handler,
                    ipc::HttpServer::Options options = {});
  // Ends serving and expects an orderly end; the server object stays until Close.
  void Stop();
  // Stops, drops the server and removes the socket file. Harmless when not started.
  void Close();

  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<ipc::HttpServer> server_;
  base::CancelScope cancel_;
  std::future<base::Error> served_;
};

}  // namespace ombrix::testing
