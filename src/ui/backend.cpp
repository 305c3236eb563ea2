/*
 * Lets the window use the local API client through the Backend interface, by passing each call
 * straight on and handing its result or error back unchanged. The adapter class stays private to
 * this source, so callers get it only as a shared Backend.
 */
#include "ui/backend.h"

namespace ombrix::ui {
namespace {

class ClientAdapter final : public Backend {
 public:
  // Takes the client by value and moves it in, so the adapter owns it for its whole life.
  explicit ClientAdapter(ipc::Client c) : c_(std::move(c)) {}
  base::Result<ipc::Status> Status(const base::Context& ctx) override { return c_.Status(ctx); }
  base::Result<ipc::Status> Wait(const base::Context& ctx, uint64_t after) override {
    return c_.Wait(ctx, after);
  }
  base::Result<std::string> Login(const base::Context& ctx) override { return c_.Login(ctx); }
  base::Error CancelLogin(const base::Context& ctx) override { return c_.CancelLogin(ctx); }
  base::Error Logout(const base::Context& ctx, bool forget) override {
    return c_.Logout(ctx, forget);
  }
  base::Error Connect(const base::Context& ctx) override { return c_.Connect(ctx); }
  base::Error Disconnect(const base::Context& ctx) override { return c_.Disconnect(ctx); }
  base::Error Refresh(const base::Context& ctx) override { return c_.Refresh(ctx); }
  base::Error CheckUpdate(const base::Context& ctx) override { return c_.CheckUpdate(ctx); }
  base::Error InstallUpdate(const base::Context& ctx) override { return c_.InstallUpdate(ctx); }
  base::Error Update(const base::Context& ctx, const ipc::Settings& s) override {
    return c_.Update(ctx, s);
  }

 private:
  // The adapter adds no lock, so calls from several threads reach this one client directly.
  ipc::Client c_;
};

}  // namespace

// The client lives until the last copy of the returned pointer is gone.
std::shared_ptr<Backend> ClientBackend(ipc::Client client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

}  // namespace ombrix::ui
