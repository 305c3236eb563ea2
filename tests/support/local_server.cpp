/*
 * Runs an ipc server on a background thread for the length of a test. Start opens the socket and
 * launches Serve, Stop ends it and checks its result, and Close also destroys the server and
 * removes the socket file.
 */
#include "local_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ipc/transport.h"

namespace ombrix::testing {

std::string SocketPath(const std::string& prefix) {
  // There is no current test outside a running one, hence the "x". Two sockets in the same test
  // need different prefixes.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return (std::filesystem::temp_directory_path() /
          (prefix + "-" + std::to_string(::getpid()) + "-" + (info ? info->name() : "x") + ".sock"))
      .string();
}

base::Error LocalServer::Start(const std::string& socket, ipc::HttpServer::Handler handler,
                               ipc::HttpServer::Options options) {
  socket_ = socket;
  // Opened before the thread starts, so the caller gets a listen error directly.
  auto listener = ipc::Listen(socket_);
  if (!listener.ok()) return listener.error();
  server_ = std::make_unique<ipc::HttpServer>(std::move(handler), options);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel_ = std::move(cancel);
  served_ = std::async(std::launch::async,
                       [server = server_.get(), ctx = ctx, l = std::move(*listener)]() mutable {
                         return server->Serve(ctx, std::move(l));
                       });
  return {};
}

void LocalServer::Stop() {
  cancel_ = {};
  if (served_.valid()) {
    // get() waits for Serve to return and empties the future, so a second Stop skips this.
    EXPECT_TRUE(served_.get().ok());
  }
}

void LocalServer::Close() {
  Stop();
  server_.reset();
  if (socket_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

}  // namespace ombrix::testing
