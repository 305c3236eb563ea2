#include "fake_backend.h"

#include <chrono>

namespace ombrix::ui::testing {

void FakeBackend::Publish(ipc::Status s) {
  std::lock_guard lock(mu_);
  s.version = ++version_;
  status_ = std::move(s);
  err_ = {};
  cv_.notify_all();
}

void FakeBackend::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
  cv_.notify_all();
}

base::Result<ipc::Status> FakeBackend::Status(const base::Context&) {
  ++status_calls_;
  std::lock_guard lock(mu_);
  if (!err_.ok()) return err_;
  return status_;
}

base::Result<ipc::Status> FakeBackend::Wait(const base::Context& ctx, uint64_t after) {
  std::unique_lock lock(mu_);
  while (err_.ok() && version_ <= after) {
    if (ctx.Done()) return ctx.Err();
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (!err_.ok()) return err_;
  return status_;
}

base::Result<std::string> FakeBackend::Login(const base::Context&) {
  OMBRIX_RETURN_IF_ERROR(Called("login"));
  return login_url;
}

base::Error FakeBackend::Connect(const base::Context& ctx) {
  base::Error err = Called("connect");
  std::unique_lock lock(mu_);
  while (hold_connect && !released_ && !ctx.Done()) {
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return err;
}

void FakeBackend::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

base::Error FakeBackend::Update(const base::Context&, const ipc::Settings& settings) {
  {
    std::lock_guard lock(mu_);
    settings_ = settings;
  }
  return Called("update");
}

base::Error FakeBackend::Called(std::string name) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(name));
  return action_err;
}

std::vector<std::string> FakeBackend::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<ipc::Settings> FakeBackend::last_settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

}  // namespace ombrix::ui::testing
