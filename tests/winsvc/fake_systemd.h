// A private D-Bus with a stand-in for systemd's manager (org.freedesktop.systemd1) on it, for
// tests of service control. While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it, so the code
// under test (and programs the test starts) talk to it as to the system bus.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_service.h"
#include "session_bus.h"

namespace ombrix::testing {

class FakeSystemd {
 public:
  // Units are found in `unit_dir` at every Reload (and at start), as systemd finds them.
  explicit FakeSystemd(std::filesystem::path unit_dir);
  ~FakeSystemd();

  bool ok() const;

  // Every manager call, as "Method arg arg ...", in order.
  std::vector<std::string> Calls();
  void ClearCalls();

  // The unit's state as systemd would show it.
  void SetLoaded(bool loaded);
  void SetActive(const std::string& state);  // "active", "inactive", "deactivating", ...
  std::string Active();
  bool Enabled();
  // A StopUnit leaves the unit "deactivating" for good (a service that does not stop).
  void StopHangs(bool hangs);
  // Every call is refused as for a caller without rights.
  void DenyAll(bool deny);

  // The last transient unit: its name and its properties (ExecStart as the argv joined by
  // blanks, Environment joined by blanks).
  std::string TransientName();
  std::map<std::string, std::string> TransientProperties();

  struct State;

 private:
  std::filesystem::path dir_;
  std::filesystem::path unit_dir_;
  SessionBus bus_;
  std::optional<std::string> old_address_;
  std::unique_ptr<BusService> service_;
  State* state_;
};

}  // namespace ombrix::testing
