// The tunnel interface: its addresses, routes, MTU and DNS, so that the machine's traffic
// enters the tunnel, and the physical interface the engine's own connections leave by.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::netcfg {

struct Config {
  std::string name;  // the tunnel's name as the user sees it ("Ombrix Connect")
  std::string dns;   // the IPv4 address the tunnel answers DNS on
};

// Where and how long; the defaults are the real ones, tests shorten them.
struct Options {
  std::chrono::milliseconds wait{10000};    // for the interface to appear
  std::chrono::milliseconds wait_v6{2000};  // then for its IPv6 side
  std::chrono::milliseconds poll{100};
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // Holds what the resolver file was before Up, until Down (or the next start) puts it back.
  std::filesystem::path state_dir = "/var/lib/ombrix/connect";
  // The D-Bus address where systemd-resolved is asked for; empty: the system bus.
  std::string bus;
};

extern const char* const kTunnelV4;  // "172.19.0.1", prefix length 30
extern const char* const kTunnelV6;  // "fdfe:dcba:9876::1", prefix length 126

// The interface name of a tunnel: lower case, each run of other characters one "-", at most
// 15 bytes ("Ombrix Connect" → "ombrix-connect").
std::string InterfaceName(std::string_view tunnel_name);

// Configures the tunnel interface the engine made: waits for it, sets the addresses, the two
// half-space routes of each family it has, the MTU, and the system's DNS server (through
// systemd-resolved when it runs, otherwise in the resolver file).
base::Error Up(const Config& config, const Options& options = {});
// Puts the system's DNS back as it was before Up. Safe to call when Up never ran. The
// addresses and routes go away with the interface.
base::Error Down(const Config& config, const Options& options = {});
// Down's DNS part after a crash: run when the service starts.
base::Error RestoreAfterCrash(const Options& options = {});

// The interface of the lowest-metric IPv4 default route that is up and is not the tunnel.
base::Result<std::string> DefaultInterface(std::string_view tunnel_name);
// The system's own IPv4 DNS servers (as they were before Up); empty when none are known.
std::vector<std::string> SystemDNS(const Options& options = {});

// Announcements of the machine's route and link changes, so that a watcher learns of a new
// default route when it happens rather than at its next poll.
class RouteWatch {
 public:
  static base::Result<std::unique_ptr<RouteWatch>> Open();
  virtual ~RouteWatch() = default;
  // Waits up to `timeout` for a change; true when one came (every announcement waiting then
  // counts as one change).
  virtual base::Result<bool> Wait(std::chrono::milliseconds timeout) = 0;
};

// `list` with each value of `values` that is a plain IPv4 address other than a loopback or
// 0.0.0.0 appended in canonical form, unless already there.
std::vector<std::string> AppendIPv4(std::vector<std::string> list,
                                    const std::vector<std::string>& values);

}  // namespace ombrix::netcfg
