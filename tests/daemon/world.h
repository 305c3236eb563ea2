// A daemon serving its local API on a temporary socket, signed in against a fake identity
// provider and a fake account API on 127.0.0.1, with a fake core and network. Tests drive it
// through the local API and read what the fakes saw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json_full.h"  // the status answers are read as values
#include "daemon/daemon.h"
#include "fake_account.h"
#include "fake_idp.h"
#include "fakes.h"
#include "http_client.h"
#include "manual_clock.h"
#include "served_daemon.h"
#include "temp_dir.h"

namespace ombrix::daemon {

class World : public ::testing::Test {
 protected:
  World();
  void TearDown() override { Stop(); }

  // Starts the daemon; `tweak` may change the options first.
  void Start(const std::function<void(Options&)>& tweak = {});
  // Runs the daemon's main loop until Stop; with the manual clock, returns once the loop
  // waits for its first tick.
  void RunLoop();
  // Moves the manual clock on by `d`, a second at a time (the loop's shortest period), and
  // after each second waits until the loop has done that second's work.
  void Pass(std::chrono::seconds d);
  // Stops the loop and serving, and drops the daemon (its state folder stays).
  void Stop();

  testing::HttpResult Call(const std::string& method, const std::string& target,
                           const std::string& body = "");
  base::Json Status(const std::string& query = "");
  // Polls the status until `done` holds; fails the test after 10 seconds.
  base::Json WaitFor(const std::function<bool(const base::Json&)>& done);
  // What a browser shows after following `url` through the provider to the callback.
  std::string Browse(const std::string& url);
  // Where the provider sends the browser back to, without going there.
  std::string RedirectOf(const std::string& url);
  // A whole browser sign-in; waits until the status shows it and the account refresh after it.
  void SignIn();

  std::string Log();
  std::string StateFile();
  // Two servers: "Амстердам" (192.0.2.1) and "Хельсинки" (192.0.2.2).
  static std::string TwoServers();

  testing::TempDir tmp_{"ombrix-world"};
  std::string sock_;
  testing::FakeIdentityProvider idp_;
  testing::FakeAccountAPI api_;
  std::shared_ptr<fakes::Core> core_ = std::make_shared<fakes::Core>();
  std::shared_ptr<fakes::Net> net_ = std::make_shared<fakes::Net>();
  // Probe delays by server address; an address without one does not answer.
  std::map<std::string, int> delays_{{"192.0.2.1", 40}, {"192.0.2.2", 20}};
  // The daemon's clock when a test's Start sets o.clock to it.
  std::shared_ptr<ombrix::testing::ManualClock> clock_ =
      std::make_shared<ombrix::testing::ManualClock>();
  std::shared_ptr<Daemon> d_;

 private:
  ombrix::testing::ServedDaemon served_;
};

}  // namespace ombrix::daemon
