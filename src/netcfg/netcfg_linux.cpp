// The tunnel interface through rtnetlink (libnl-route-3).
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "base/file.h"
#include "netcfg/netcfg.h"
#include "netcfg/resolved.h"
#include "netcfg/resolver_file.h"

namespace ombrix::netcfg {

namespace {

using Clock = std::chrono::steady_clock;

// Everything that differs between IPv4 and IPv6 setup, so that one code path serves both. The
// label only prefixes error messages.
struct Family {
  int af;
  const char* label;
  const char* address;
  int prefix;
  const char* routes[2];
};
// The two /1 routes together cover the whole address space. Being more specific than a /0 default
// route, they win whatever its metric, so the physical default route can stay in place and
// DefaultInterface can still find it.
constexpr Family kV4{AF_INET, "IPv4", "172.19.0.1", 30, {"0.0.0.0/1", "128.0.0.0/1"}};
constexpr Family kV6{AF_INET6, "IPv6", "fdfe:dcba:9876::1", 126, {"::/1", "8000::/1"}};
constexpr int kMtu = 1500;

// Takes libnl's own error codes, not errno; the calls here return them as negative numbers.
base::Error NlError(int err) { return base::Error::New(nl_geterror(err)); }

struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
// libnl addresses are reference-counted: this drops only our reference, so an address or route
// object that took its own stays valid.
struct AddrPut {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;
using NlAddr = std::unique_ptr<nl_addr, AddrPut>;

base::Result<Sock> Connect() {
  Sock s(nl_socket_alloc());
  if (!s) return base::Error::New("netlink: out of memory");
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) return NlError(err);
  return s;
}

// Index 0 makes the kernel look the link up by name. A missing interface is an error, which Up
// retries and Down tolerates.
base::Result<int> LinkIndex(nl_sock* s, const std::string& name) {
  rtnl_link* link = nullptr;
  if (int err = rtnl_link_get_kernel(s, 0, name.c_str(), &link); err < 0) return NlError(err);
  int index = rtnl_link_get_ifindex(link);
  rtnl_link_put(link);
  return index;
}

// The file holds "0" when IPv6 is enabled on the interface. If it cannot be read, for instance
// because the interface has no IPv6 side, the answer is false.
bool HasIPv6(const std::string& name) {
  auto off = base::ReadFile("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
  return off.ok() && off->starts_with("0");
}

base::Error SetLinkUp(nl_sock* s, int index) {
  rtnl_link* orig = nullptr;
  if (int err = rtnl_link_get_kernel(s, index, nullptr, &orig); err < 0) return NlError(err);
  // Carries only the fields to change; flags not set here keep their current values on the link.
  rtnl_link* change = rtnl_link_alloc();
  rtnl_link_set_mtu(change, kMtu);
  rtnl_link_set_flags(change, IFF_UP);
  int err = rtnl_link_change(s, orig, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(orig);
  return err < 0 ? NlError(err) : base::Error();
}

base::Result<NlAddr> Parse(const char* text, int af) {
  nl_addr* a = nullptr;
  if (int err = nl_addr_parse(text, af, &a); err < 0) return NlError(err);
  return NlAddr(a);
}

// The family's addresses on the interface become exactly ours (link-local ones stay: the
// kernel keeps them for itself).
base::Error SetAddresses(nl_sock* s, int index, const Family& f) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_addr_alloc_cache(s, &raw); err < 0) return NlError(err);
  Cache cache(raw);
  OMBRIX_ASSIGN_OR_RETURN(auto ours, Parse(f.address, f.af));
  bool present = false;
  // The cache is a snapshot of the addresses of all interfaces, hence the index check. Deleting
  // from the kernel does not disturb the walk.
  for (nl_object* o = nl_cache_get_first(raw); o != nullptr; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    if (rtnl_addr_get_ifindex(a) != index || rtnl_addr_get_family(a) != f.af) continue;
    if (rtnl_addr_get_scope(a) == RT_SCOPE_LINK) continue;
    nl_addr* local = rtnl_addr_get_local(a);
    if (rtnl_addr_get_prefixlen(a) == f.prefix && nl_addr_cmp(local, ours.get()) == 0) {
      present = true;
      continue;
    }
    if (int err = rtnl_addr_delete(s, a, 0); err < 0) return NlError(err);
  }
  if (present) return {};
  rtnl_addr* add = rtnl_addr_alloc();
  rtnl_addr_set_ifindex(add, index);
  nl_addr_set_prefixlen(ours.get(), f.prefix);
  rtnl_addr_set_local(add, ours.get());
  rtnl_addr_set_prefixlen(add, f.prefix);
  // Duplicate address detection would leave the address tentative, and so not yet usable, for a
  // moment after it is added.
  if (f.af == AF_INET6) rtnl_addr_set_flags(add, IFA_F_NODAD);  // nobody else is on the link
  int err = rtnl_addr_add(s, add, 0);
  rtnl_addr_put(add);
  return err < 0 ? NlError(err) : base::Error();
}

// Only the first next hop counts. 0 means there is none and matches no real interface, since
// indexes start at 1.
int RouteIndex(rtnl_route* r) {
  if (rtnl_route_get_nnexthops(r) < 1) return 0;
  return rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0));
}

// The family's routes on the interface in the main table become exactly the two half-space
// routes (the kernel's own routes of the interface's network stay).
base::Error SetRoutes(nl_sock* s, int index, const Family& f) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(s, f.af, 0, &raw); err < 0) return NlError(err);
  Cache cache(raw);
  for (nl_object* o = nl_cache_get_first(raw); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (RouteIndex(r) != index || rtnl_route_get_table(r) != RT_TABLE_MAIN) continue;
    if (rtnl_route_get_protocol(r) == RTPROT_KERNEL) continue;
    if (int err = rtnl_route_delete(s, r, 0); err < 0) return NlError(err);
  }
  for (const char* dst : f.routes) {
    OMBRIX_ASSIGN_OR_RETURN(auto d, Parse(dst, f.af));
    rtnl_route* r = rtnl_route_alloc();
    rtnl_route_set_family(r, uint8_t(f.af));
    rtnl_route_set_dst(r, d.get());
    rtnl_route_set_table(r, RT_TABLE_MAIN);
    rtnl_route_set_protocol(r, RTPROT_STATIC);
    rtnl_route_set_type(r, RTN_UNICAST);
    rtnl_route_set_priority(r, 0);
    if (f.af == AF_INET) rtnl_route_set_scope(r, RT_SCOPE_LINK);
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(nh, index);
    // The route now owns the next hop, so putting the route below frees both.
    rtnl_route_add_nexthop(r, nh);
    // With these flags an equal route that is already there is replaced instead of failing the
    // call.
    int err = rtnl_route_add(s, r, NLM_F_CREATE | NLM_F_REPLACE);
    rtnl_route_put(r);
    if (err < 0) return NlError(err);
  }
  return {};
}

base::Error UpFamily(nl_sock* s, int index, const Family& f) {
  if (auto e = SetAddresses(s, index, f); !e.ok()) {
    return base::Error::Wrap(std::string(f.label) + " addresses", e);
  }
  if (auto e = SetRoutes(s, index, f); !e.ok()) {
    return base::Error::Wrap(std::string(f.label) + " routes", e);
  }
  return {};
}

}  // namespace

// Works in dependency order: the interface must exist before it can be configured, and DNS comes
// last, so a failure in an earlier step leaves the system's resolver untouched.
base::Error Up(const Config& config, const Options& options) {
  std::string name = InterfaceName(config.name);
  if (AppendIPv4({}, {config.dns}).empty()) {
    return base::Errorf("dns: {} is no IPv4 address", config.dns);
  }
  OMBRIX_ASSIGN_OR_RETURN(auto sock, Connect());
  auto deadline = Clock::now() + options.wait;
  int index = 0;
  for (;;) {
    auto found = LinkIndex(sock.get(), name);
    if (found.ok()) {
      index = *found;
      break;
    }
    // The deadline is tested after a failed lookup, so even a zero wait tries once. Any lookup
    // error is retried, and the last one is reported.
    if (Clock::now() >= deadline) return base::Error::Wrap("tun " + config.name, found.error());
    std::this_thread::sleep_for(options.poll);
  }
  bool v6 = HasIPv6(name);
  // Running out of time here is no error: the tunnel then comes up with IPv4 only.
  for (auto until = Clock::now() + options.wait_v6; !v6 && Clock::now() < until;) {
    std::this_thread::sleep_for(options.poll);
    v6 = HasIPv6(name);
  }
  // The kernel refuses routes through an interface that is down, so this must precede UpFamily.
  if (auto e = SetLinkUp(sock.get(), index); !e.ok()) {
    return base::Error::Wrap("IPv4 interface metric", e);
  }
  OMBRIX_RETURN_IF_ERROR(UpFamily(sock.get(), index, kV4));
  if (v6) OMBRIX_RETURN_IF_ERROR(UpFamily(sock.get(), index, kV6));
  auto dns = ResolvedRuns(options.bus) ? ResolvedSetLink(options.bus, index, config.dns)
                                       : ReplaceResolver(options, config.dns);
  if (!dns.ok()) return base::Error::Wrap("dns", dns);
  return {};
}

base::Error Down(const Config& config, const Options& options) {
  // The link's settings in resolved go with the link too; reverted here for a tunnel that
  // stays a moment longer. The resolver file is put back whichever way Up went: resolved may
  // have started since.
  base::Error link;
  if (ResolvedRuns(options.bus)) {
    auto sock = Connect();
    // No interface means no link settings to revert, so a failed lookup is not reported as an
    // error.
    auto index = sock.ok() ? LinkIndex(sock->get(), InterfaceName(config.name))
                           : base::Result<int>(sock.error());
    if (index.ok()) link = ResolvedRevertLink(options.bus, *index);
  }
  // The revert's error is held back until here, so that a failure in resolved cannot keep the
  // resolver file from being restored.
  if (auto e = RestoreResolver(options); !e.ok()) return base::Error::Wrap("dns", e);
  if (!link.ok()) return base::Error::Wrap("dns", link);
  return {};
}

base::Error RestoreAfterCrash(const Options& options) {
  if (auto e = RestoreResolver(options); !e.ok()) return base::Error::Wrap("dns", e);
  return {};
}

// Joins two snapshots, routes and links, so that each route's interface name and flags are found
// without another kernel request. The tunnel is skipped by name.
base::Result<std::string> DefaultInterface(std::string_view tunnel_name) {
  std::string tun = InterfaceName(tunnel_name);
  OMBRIX_ASSIGN_OR_RETURN(auto sock, Connect());
  nl_cache* routes_raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock.get(), AF_INET, 0, &routes_raw); err < 0) {
    return NlError(err);
  }
  Cache routes(routes_raw);
  nl_cache* links_raw = nullptr;
  if (int err = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &links_raw); err < 0) {
    return NlError(err);
  }
  Cache links(links_raw);
  std::string best;
  uint32_t best_metric = 0;
  for (nl_object* o = nl_cache_get_first(routes_raw); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    nl_addr* dst = rtnl_route_get_dst(r);
    // A default route has no destination or one of prefix length 0; half-space routes, with length
    // 1, are passed over.
    if (dst != nullptr && nl_addr_get_prefixlen(dst) != 0) continue;
    rtnl_link* link = rtnl_link_get(links_raw, RouteIndex(r));
    if (link == nullptr) continue;
    // The name is copied because the link's reference is dropped two lines below.
    std::string name = rtnl_link_get_name(link);
    unsigned flags = rtnl_link_get_flags(link);
    rtnl_link_put(link);
    if (name == tun || (flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) continue;
    uint32_t metric = rtnl_route_get_priority(r);
    // The empty check lets the first candidate in, as best_metric starts at 0. With metrics 600,
    // 100 and 100, the first is taken, the second replaces it, and the third loses the tie.
    if (best.empty() || metric < best_metric) {
      best = name;
      best_metric = metric;
    }
  }
  if (best.empty()) return base::Error::New("компьютер не подключён к сети");
  return best;
}

namespace {

// Whose interface is never the physical one.
constexpr char kOwnTunnel[] = "Ombrix Connect";

// Resolved's servers for the interface of the default route; empty when any step fails.
std::vector<std::string> ResolvedServersOfDefault(const std::string& bus) {
  // Options carries no tunnel name, so the fixed one is used to keep the tunnel's interface out of
  // the search.
  auto name = DefaultInterface(kOwnTunnel);
  if (!name.ok()) return {};
  auto sock = Connect();
  if (!sock.ok()) return {};
  auto index = LinkIndex(sock->get(), *name);
  if (!index.ok()) return {};
  auto servers = ResolvedServers(bus, *index);
  return servers.ok() ? *servers : std::vector<std::string>{};
}

}  // namespace

std::vector<std::string> SystemDNS(const Options& options) {
  // With resolved the file names only resolved's own stub address, so resolved is asked for
  // the servers of the physical interface.
  if (ResolvedRuns(options.bus)) {
    // Servers that are not plain IPv4, such as IPv6 ones, are filtered out. If none remain, the
    // resolver file is consulted after all.
    auto v4 = AppendIPv4({}, ResolvedServersOfDefault(options.bus));
    if (!v4.empty()) return v4;
  }
  return AppendIPv4({}, Nameservers(SystemResolverText(options)));
}

}  // namespace ombrix::netcfg
