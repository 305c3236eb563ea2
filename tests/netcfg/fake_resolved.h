// A stand-in for systemd-resolved's link settings on a private bus of its own: a dbus-daemon
// the fake starts, and org.freedesktop.resolve1 served on it, writing down each call.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus_service.h"
#include "session_bus.h"

namespace ombrix::netcfg {

class FakeResolved {
 public:
  // Starts the bus on a socket in `dir`; `serve` false leaves resolved off the bus.
  FakeResolved(const std::filesystem::path& dir, bool serve);
  ~FakeResolved();

  bool ok() const { return ok_; }
  const std::string& address() const { return bus_.address(); }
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
  ombrix::testing::SessionBus bus_;
  std::unique_ptr<ombrix::testing::BusService> service_;  // ended first: it calls Record
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Server> servers_;
};

}  // namespace ombrix::netcfg
