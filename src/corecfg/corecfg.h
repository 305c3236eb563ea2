// The proxy core's configuration: servers from the account API, the options the service knows,
// and the one JSON document the core runs on. Pure: reads no files, holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_box.h"
#include "base/result.h"
#include "corecfg/route.h"

namespace ombrix::corecfg {

// The failure of Build with an empty server list: "no servers".
extern const base::Error& ErrNoServers;

// One proxy server.
struct Server {
  std::string name{};        // what the user sees and chooses by
  base::JsonBox outbound{};  // the core's outbound object as delivered; never modified in place

  friend bool operator==(const Server&, const Server&) = default;
};

// The inputs of Build and Probe besides the servers.
struct Options {
  std::string selected{};        // chosen server's name; empty: chosen automatically
  std::string tun{};             // tunnel interface to create; empty: no inbound
  std::string fallback{};        // server the balancer falls back to without measurements
  int64_t mark = 0;              // socket mark for bound outbounds; 0: none
  std::string interface_name{};  // physical interface outbound sockets are bound to; empty: unbound
  bool verbose = false;          // core log at information level
  std::vector<Route> routes{};   // resolved rules in priority order
  Action default_action = Action::kProxy;
  std::vector<std::string> dns{};  // the system's IPv4 DNS servers

 private:
  // The outbound with "streamSettings"/"sockopt" carrying `mark` and `interface_name`.
  base::Json Bind(base::Json outbound) const;

  friend base::Result<std::string> Build(const std::vector<Server>& servers,
                                         const Options& options);
  friend base::Result<std::string> Probe(const Server& server, const Options& options);
};

// The servers in the body of the account API's configuration call, in list order.
base::Result<std::vector<Server>> ParseServers(std::string_view body);

// The outbound tag of the server at `index`: "p0", "p1", ...
std::string Tag(int index);

// The complete core configuration as indented JSON with members in lexicographic order, so
// equal inputs give identical bytes.
base::Result<std::string> Build(const std::vector<Server>& servers, const Options& options);

// A compact single-server document for delay probes; only `mark` and `interface_name` matter.
base::Result<std::string> Probe(const Server& server, const Options& options);

// The uplink and downlink traffic counter names of the first `n` servers.
std::pair<std::vector<std::string>, std::vector<std::string>> TrafficCounters(int n);

}  // namespace ombrix::corecfg
