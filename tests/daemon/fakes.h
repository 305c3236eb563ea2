// Fakes of the daemon's core host and network, recording what the daemon asks of them.
#pragma once

#include <atomic>
#include <mutex>

#include "daemon/net.h"
#include "engine/host.h"

namespace ombrix::daemon::fakes {

class Core : public engine::Core {
 public:
  base::Error Start(std::string_view) override {
    ++starts;
    return {};
  }
  base::Error Stop() override {
    ++stops;
    return {};
  }
  int64_t Sum(const std::vector<std::string>&) override { return 0; }
  std::vector<engine::Health> Observation() override { return {}; }
  std::atomic<int> starts{0}, stops{0};
};

class Net : public daemon::Net {
 public:
  base::Result<daemon::Binding> Binding() override { return daemon::Binding{0, "eth0"}; }
  base::Error Up(const Tunnel&) override { return {}; }
  void Down(const Tunnel&) override { ++downs; }
  std::vector<std::string> SystemDNS() override { return {"192.0.2.53"}; }
  std::atomic<int> downs{0};
};

}  // namespace ombrix::daemon::fakes
