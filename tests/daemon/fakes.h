// Fakes of the daemon's core host and network, recording what the daemon asks of them and
// answering what the test sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/net.h"
#include "engine/host.h"

namespace ombrix::daemon::fakes {

class Core : public engine::Core, public engine::Liveness, public engine::AssetFolder {
 public:
  void SetAssetFolder(std::string folder) override {
    std::lock_guard lock(mu);
    asset_folder = std::move(folder);
  }
  base::Error Start(std::string_view config) override {
    if (on_start) on_start();
    std::lock_guard lock(mu);
    ++starts;
    if (!start_error.ok()) return start_error;
    configs.emplace_back(config);
    alive = true;
    return {};
  }
  base::Error Stop() override {
    ++stops;
    return {};
  }
  // The uplink counters come first in every query the daemon makes.
  int64_t Sum(const std::vector<std::string>& names) override {
    std::lock_guard lock(mu);
    if (names.empty()) return 0;
    return names.front().find("uplink") != std::string::npos ? up : down;
  }
  std::vector<engine::Health> Observation() override {
    std::lock_guard lock(mu);
    return observation;
  }
  bool Alive() override { return alive; }

  std::vector<std::string> Configs() {
    std::lock_guard lock(mu);
    return configs;
  }

  std::function<void()> on_start;  // runs first in every Start, e.g. to hold it up
  std::mutex mu;
  base::Error start_error;
  std::vector<std::string> configs;
  int64_t up = 0, down = 0;
  std::vector<engine::Health> observation;
  std::string asset_folder;
  std::atomic<bool> alive{true};
  std::atomic<int> starts{0}, stops{0};
};

class Net : public daemon::Net {
 public:
  base::Result<daemon::Binding> Binding() override {
    std::lock_guard lock(mu);
    ++bindings;
    if (!binding_error.ok()) return binding_error;
    return daemon::Binding{0, iface};
  }
  base::Error Up(const Tunnel&) override {
    std::lock_guard lock(mu);
    ++ups;
    return up_error;
  }
  void Down(const Tunnel&) override { ++downs; }
  std::vector<std::string> SystemDNS() override {
    ++dns_queries;
    return {"192.0.2.53"};
  }

  void SetInterface(const std::string& name) {
    std::lock_guard lock(mu);
    iface = name;
  }

  std::mutex mu;
  std::string iface = "eth0";
  base::Error binding_error;
  base::Error up_error;
  std::atomic<int> bindings{0}, ups{0}, downs{0}, dns_queries{0};
};

// A network that also announces its changes, as the system's does.
class AnnouncingNet : public Net, public NetChanges {
 public:
  bool WaitChange(const base::Context& ctx) override {
    std::unique_lock lock(mu);
    ++waiting;
    waited.notify_all();
    while (!ctx.Done() && pending == 0) announced.wait_for(lock, std::chrono::milliseconds(20));
    --waiting;
    if (ctx.Done()) return false;
    --pending;
    return true;
  }
  void Announce() {
    std::lock_guard lock(Net::mu);
    ++pending;
    announced.notify_all();
  }
  // Waits until the daemon listens for announcements; false after 10 seconds.
  bool AwaitListener() {
    std::unique_lock lock(Net::mu);
    return waited.wait_for(lock, std::chrono::seconds(10), [this] { return waiting > 0; });
  }

 private:
  std::condition_variable announced, waited;
  int pending = 0, waiting = 0;
};

}  // namespace ombrix::daemon::fakes
