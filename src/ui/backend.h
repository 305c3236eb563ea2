// What the window needs of the service, and how it asks its window for a frame. The local API
// client implements Backend; tests give fakes.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "ipc/client.h"
#include "ipc/records.h"

namespace ombrix::ui {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<ipc::Status> Status(const base::Context& ctx) = 0;
  virtual base::Result<ipc::Status> Wait(const base::Context& ctx, uint64_t after) = 0;
  virtual base::Result<std::string> Login(const base::Context& ctx) = 0;
  virtual base::Error CancelLogin(const base::Context& ctx) = 0;
  virtual base::Error Logout(const base::Context& ctx, bool forget) = 0;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual base::Error Disconnect(const base::Context& ctx) = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  virtual base::Error CheckUpdate(const base::Context& ctx) = 0;
  virtual base::Error InstallUpdate(const base::Context& ctx) = 0;
  virtual base::Error Update(const base::Context& ctx, const ipc::Settings& settings) = 0;
};

// The local API client as a Backend.
std::shared_ptr<Backend> ClientBackend(ipc::Client client);

class Invalidator {
 public:
  virtual ~Invalidator() = default;
  // Asks for a new frame; any thread.
  virtual void Invalidate() = 0;
};

}  // namespace ombrix::ui
