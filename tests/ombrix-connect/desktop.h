// The desktop around the window program in its end-to-end test: a private D-Bus session bus
// whose stand-ins play the accessibility bus, the accessibility registry and the tray host
// (StatusNotifierWatcher), and the clients a screen reader and a tray host are: one reads the
// window's accessible tree, the other the tray item's menu and clicks it.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_bus.h"

namespace ombrix::app::testing {

class Desktop {
 public:
  ~Desktop();
  // Starts the bus and serves the stand-ins on it; false when either fails (why goes to
  // `error()`).
  bool Start();
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  // The bus name of the application that embedded itself with the registry ("" before).
  std::string accessible_app();
  // The bus name of the tray item registered with the watcher ("" before).
  std::string tray_item();

 private:
  static int GetAddress(sd_bus_message* m, void* data, sd_bus_error*);
  static int Embed(sd_bus_message* m, void* data, sd_bus_error*);
  static int RegisterItem(sd_bus_message* m, void* data, sd_bus_error*);
  bool Fail(std::string why);

  ombrix::testing::SessionBus session_;  // last to go
  std::string address_, error_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string app_, item_;
};

// One accessible object of the window, as a screen reader sees it.
struct Accessible {
  std::string path, name, role, text;
  uint64_t states = 0;
  int x = 0, y = 0, w = 0, h = 0;  // pixels within the window
  bool Has(int state) const { return (states >> state & 1) != 0; }
};

// A connection to the session bus for the test's own calls.
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  bool ok() const { return bus_ != nullptr; }

 protected:
  sd_bus* bus_ = nullptr;
};

class ScreenReader : public BusClient {
 public:
  ScreenReader(const std::string& address, std::string app)
      : BusClient(address), app_(std::move(app)) {}
  // Every object below the application's root, depth first; empty when the application does
  // not answer.
  std::vector<Accessible> Tree();

 private:
  void Walk(const std::string& path, std::vector<Accessible>& out, int depth);
  sd_bus_message* Call(const std::string& path, const char* iface, const char* method,
                       const char* types = "", ...);
  std::string app_;
};

// One item of the tray menu.
struct MenuItem {
  int id = 0;
  std::string label;
  bool visible = true, enabled = true;
  int toggle_state = -1;
};

class TrayHost : public BusClient {
 public:
  TrayHost(const std::string& address, std::string item)
      : BusClient(address), item_(std::move(item)) {}
  // The whole menu, flattened in order; empty when the item does not answer.
  std::vector<MenuItem> Menu();
  // Sends the "clicked" event for the item; false when the call failed.
  bool Click(int id);

 private:
  void Read(sd_bus_message* m, std::vector<MenuItem>& out);
  std::string item_;
};

// The lines of `tree` ("role 'name'"), for failure messages.
std::string Describe(const std::vector<Accessible>& tree);

}  // namespace ombrix::app::testing
