// A stand-in for systemd-resolved's link settings on a private bus of its own: a dbus-daemon
// the fake starts, and org.freedesktop.resolve1 served on it, writing down each call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::netcfg {

class FakeResolved {
 public:
  // Starts the bus in `dir`; `serve` false leaves resolved off the bus.
  FakeResolved(const std::filesystem::path& dir, bool serve);
  ~FakeResolved();

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // "SetLinkDNS 7 2:172.19.0.2", "SetLinkDomains 7 .:1", "RevertLink 7", in call order.
  std::vector<std::string> Calls();

  void Record(std::string call);

  // What its DNS property lists: each server with its link (0: global).
  struct Server {
    int ifindex;
    std::string address;
  };
  void SetServers(std::vector<Server> servers);
  std::vector<Server> Servers();

 private:
  void Serve();

  std::string address_;
  pid_t bus_pid_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::thread server_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Server> servers_;
};

}  // namespace ombrix::netcfg
