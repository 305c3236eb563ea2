// A test's stand-in for a service on D-Bus: objects served on a bus from a thread of their own
// (sd-bus), under the names the real service takes.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::testing {

struct BusObject {
  const char* path;
  const char* interface;
  const sd_bus_vtable* vtable;
  void* userdata;  // handed to the vtable's callbacks
};

class BusService {
 public:
  // Connects to the bus at `address`, adds `objects` and takes `names`; calls are answered on
  // the service's thread until it goes. Returns once it is on the bus or has failed.
  BusService(std::string address, std::vector<BusObject> objects, std::vector<std::string> names);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Every object is served and every name taken.
  bool ok() const { return ready_ == 1; }

 private:
  void Serve(const std::string& address, const std::vector<BusObject>& objects,
             const std::vector<std::string>& names);

  std::atomic<int> ready_{0};  // 1 serving, -1 failed
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ombrix::testing
