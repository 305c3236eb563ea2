// A Backend whose answers the test sets: a status (or a failure) for Status and Wait, and the
// failure of every action. Wait blocks until the test publishes a newer status or the context
// ends, like the service's long poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/backend.h"

namespace ombrix::ui::testing {

class FakeBackend final : public Backend {
 public:
  // The service answers with `s` from now on (its Version is set to the next number).
  void Publish(ipc::Status s);
  // The service stops answering: every call fails with `err`.
  void Fail(base::Error err);

  base::Result<ipc::Status> Status(const base::Context& ctx) override;
  base::Result<ipc::Status> Wait(const base::Context& ctx, uint64_t after) override;
  base::Result<std::string> Login(const base::Context&) override;
  base::Error CancelLogin(const base::Context&) override { return Called("cancel_login"); }
  base::Error Logout(const base::Context&, bool forget) override {
    return Called(forget ? "logout_forget" : "logout");
  }
  base::Error Connect(const base::Context& ctx) override;
  base::Error Disconnect(const base::Context&) override { return Called("disconnect"); }
  base::Error Refresh(const base::Context&) override { return Called("refresh"); }
  base::Error CheckUpdate(const base::Context&) override { return Called("check_update"); }
  base::Error InstallUpdate(const base::Context&) override { return Called("install_update"); }
  base::Error Update(const base::Context&, const ipc::Settings& settings) override;

  std::vector<std::string> calls();
  int status_calls() const { return status_calls_; }
  std::optional<ipc::Settings> last_settings();

  // What every action answers.
  base::Error action_err;
  // Connect blocks until Release() when set.
  bool hold_connect = false;
  void Release();
  std::string login_url = "https://id.example/auth";

 private:
  base::Error Called(std::string name);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t version_ = 0;
  ipc::Status status_;
  base::Error err_ = base::Error::New("not yet");
  std::vector<std::string> calls_;
  std::optional<ipc::Settings> settings_;
  bool released_ = false;
  std::atomic<int> status_calls_{0};
};

}  // namespace ombrix::ui::testing
