// The engine's configuration after loading: every value checked, every matcher compiled and
// every tag reference resolved. LoadConfig opens no sockets; only category files are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/domain_matcher.h"
#include "core/ip_matcher.h"
#include "core/port_list.h"
#include "core/proxy_config.h"

namespace ombrix::core {

class Assets;

enum class LogLevel { kDebug, kInfo, kWarning, kError, kNone };

struct LogConfig {
  LogLevel level = LogLevel::kWarning;
  std::string access;  // "" or "none": no access log; otherwise a file path
  std::string error;   // "" : standard error; "none": nothing; otherwise a file path
  bool dns_log = false;
};

struct DnsServer {
  std::string address;  // an IP address, "localhost", or a URL (https://, tcp://, udp://, ...)
  uint16_t port = 53;
  DomainMatcher domains;
  bool skip_fallback = false;
};

struct DnsConfig {
  std::string tag;
  std::vector<DnsServer> servers;
  std::string query_strategy = "UseIP";  // UseIP, UseIPv4, UseIPv6
};

struct Account {
  std::string user;
  std::string pass;
};

struct Sniffing {
  bool enabled = false;
  std::vector<std::string> dest_override;  // http, tls, quic, fakedns
  bool route_only = false;
};

enum class InboundKind { kMixed, kTun };

struct InboundConfig {
  std::string tag;
  std::string protocol;  // as written: socks, http, mixed, tun
  InboundKind kind = InboundKind::kMixed;
  std::string listen = "127.0.0.1";
  uint16_t port = 0;
  std::vector<Account> accounts;  // empty: no authentication
  std::string tun_name;
  int mtu = 1500;
  Sniffing sniffing;
};

struct SockOpt {
  uint32_t mark = 0;
  std::string interface;
};

struct ProxyServer {
  std::string address;
  uint16_t port = 0;
  std::optional<Account> account;
};

enum class OutboundKind { kFreedom, kBlackhole, kSocks, kHttp, kDns, kShadowsocks, kTrojan, kVless, kVmess };

// How freedom turns a domain into addresses.
enum class ResolveFamily { kAny, kV4, kV6 };

struct OutboundConfig {
  std::string tag;
  OutboundKind kind = OutboundKind::kFreedom;
  SockOpt sockopt;
  ResolveFamily family = ResolveFamily::kAny;  // freedom
  bool http_response = false;                 // blackhole answers HTTP clients with 403
  std::vector<ProxyServer> servers;           // socks, http: the first one is used
  std::vector<ProxyPeer> peers;               // shadowsocks, trojan, vless, vmess: the first
  TransportSettings transport;
  ProxyTimeouts timeouts;
};

enum class Network : uint8_t { kTcp = 1, kUdp = 2 };

struct RuleConfig {
  std::vector<std::string> inbound_tags;
  std::optional<PortList> port;
  uint8_t networks = 0;  // Network bits; 0 = any
  std::optional<DomainMatcher> domains;
  std::optional<IpMatcher> ips;
  std::vector<std::string> processes;
  std::string outbound_tag;
  std::string balancer_tag;
};

enum class BalanceStrategy { kRandom, kLeastPing };

struct BalancerConfig {
  std::string tag;
  std::vector<std::string> selector;  // outbound tag prefixes
  BalanceStrategy strategy = BalanceStrategy::kRandom;
  std::string fallback_tag;
};

enum class DomainStrategy { kAsIs, kIPIfNonMatch, kIPOnDemand };

struct RoutingConfig {
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
  std::vector<RuleConfig> rules;
  std::vector<BalancerConfig> balancers;
};

struct ObservatoryConfig {
  std::vector<std::string> selector;
  std::string probe_url = "https://www.google.com/generate_204";
  std::chrono::nanoseconds interval = std::chrono::minutes(1);
  bool concurrency = false;
};

struct StatsPolicy {
  bool enabled = false;  // "stats" present
  bool outbound_uplink = false;
  bool outbound_downlink = false;
  bool inbound_uplink = false;
  bool inbound_downlink = false;
};

struct Config {
  LogConfig log;
  std::optional<DnsConfig> dns;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  RoutingConfig routing;
  std::optional<ObservatoryConfig> observatory;
  StatsPolicy stats;
};

// Loads a whole document. Failures read "config > section > ... > what is wrong".
base::Result<std::shared_ptr<const Config>> LoadConfig(std::string_view json, Assets& assets);

// The per-section loaders, each given the section's JSON value.
base::Error LoadLog(const base::Json& j, LogConfig& out);
base::Error LoadDns(const base::Json& j, Assets& assets, DnsConfig& out);
base::Error LoadInbound(const base::Json& j, InboundConfig& out);
base::Error LoadOutbound(const base::Json& j, OutboundConfig& out);
// The "settings" of a shadowsocks, trojan, vless or vmess outbound (out.kind set).
base::Error LoadProxySettings(const base::Json& settings, OutboundConfig& out);
// A VLESS flow's demands on the transport, once both are loaded.
base::Error CheckVlessFlow(const OutboundConfig& out);
// "network", "security" and their settings under an outbound's "streamSettings".
base::Error LoadTransport(const base::Json& stream, TransportSettings& out);
// "xhttpSettings": path, host, headers, mode, padding and upload sizes.
base::Error LoadXhttp(const base::Json& settings, TransportSettings& out);
// "realitySettings": server name, the server's public key, short id, spider path, fingerprint.
base::Error LoadReality(const base::Json& settings, RealitySettings& out);
// Refuses a "mux" that asks for multiplexing.
base::Error LoadMux(const base::Json& outbound);
// The handshake and connIdle time-outs of the policy's level 0.
base::Error LoadTimeouts(const base::Json* policy, ProxyTimeouts& out);
// A vless or vmess user id: a UUID, or a short text that stands for its name-based UUID.
base::Result<std::string> ParseUserId(std::string_view id);
base::Error LoadRouting(const base::Json& j, Assets& assets, RoutingConfig& out);
base::Error LoadObservatory(const base::Json& j, ObservatoryConfig& out);
base::Error LoadStatsPolicy(const base::Json* stats, const base::Json* policy, StatsPolicy& out);
// Cross-section checks: tags unique, every referenced tag present.
base::Error CheckReferences(const Config& config);

}  // namespace ombrix::core
