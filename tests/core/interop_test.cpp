// The encrypted proxy protocols against independent servers from the system's packages: a
// client enters the local inbound, the engine carries its bytes through the server to an
// echo service on loopback, and the bytes and the counters come out exact. UDP goes through
// the outbound's packet flow to an echo service the same way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_full.h"
#include "certificates.h"
#include "core/config.h"
#include "core/core.h"
#include "core/gun_stream.h"
#include "core/outbound.h"
#include "core/shadowsocks.h"
#include "core/with_timeout.h"
#include "packet_echo.h"
#include "nginx_peer.h"
#include "reality_server.h"
#include "xhttp_server.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::BindLoopback;
using testing::FindProgram;
using testing::Pattern;
using testing::Peer;
using testing::RunOnLoop;
using testing::EchoThrough;
using testing::TcpEcho;
using testing::TempDir;
using testing::UdpEcho;
using testing::WaitFor;

constexpr size_t kBody = 10 << 20;

// An independent server and the outbound object that reaches it.
struct Server {
  std::unique_ptr<Peer> peer;
  uint16_t port = 0;
  std::string outbound;  // the outbound's JSON, tagged "p0"
  std::shared_ptr<void> keep;  // whatever else the server needs while it runs
};

const testing::TestCertificates& Certificates() { return testing::TrustedCertificates(); }

struct Credentials {
  std::string secret;   // what the server is started with
  std::string offered;  // what the outbound offers
};

struct InteropCase {
  const char* name;
  const char* program;
  bool udp;
  // The server holds a connection with a wrong secret open and silent instead of closing it
  // (ss-server and v2ray's VMess do, so that probes learn nothing).
  bool stalls_on_wrong_secret;
  std::function<Server(const TempDir&, const Credentials&)> start;
};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::function<Server(const TempDir&, const Credentials&)> ShadowsocksServer(std::string method) {
  return [method](const TempDir& dir, const Credentials& cred) {
    Server s;
    s.port = testing::FreePort();
    std::string config = (dir.path() / "ss.json").string();
    std::ofstream(config) << R"({"server":"127.0.0.1","server_port":)" << s.port
                          << R"(,"password":)" << Quote(cred.secret) << R"(,"method":)"
                          << Quote(method) << R"(,"mode":"tcp_and_udp","timeout":60})";
    s.peer =
        std::make_unique<Peer>(std::vector<std::string>{FindProgram("ss-server"), "-c", config});
    s.outbound = R"({"tag":"p0","protocol":"shadowsocks","settings":{"servers":[{"address":
        "127.0.0.1","port":)" +
                 std::to_string(s.port) + R"(,"method":)" + Quote(method) + R"(,"password":)" +
                 Quote(cred.offered) + "}]}}";
    return s;
  };
}

// A TCP port that refuses connections while the returned socket lives: bound, never listening.
std::shared_ptr<void> RefusingPort(uint16_t& port) {
  int fd = BindLoopback(SOCK_STREAM, port);
  return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

// trojan-gfw hands connections with a wrong password to its fallback ("remote"); here that is
// a port that refuses, so the server closes them.
Server TrojanServer(const TempDir& dir, const Credentials& cred) {
  Server s;
  s.port = testing::FreePort();
  const auto& certs = Certificates();
  uint16_t fallback = 0;
  s.keep = RefusingPort(fallback);
  std::string config = (dir.path() / "trojan.json").string();
  std::ofstream(config) << R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)"
                        << s.port << R"(,"remote_addr":"127.0.0.1","remote_port":)" << fallback
                        << R"(,"password":[)" << Quote(cred.secret) << R"(],"log_level":3,
      "ssl":{"cert":)" << Quote(certs.cert) << R"(,"key":)" << Quote(certs.key)
                        << R"(,"alpn":["http/1.1"]}})";
  s.peer = std::make_unique<Peer>(std::vector<std::string>{FindProgram("trojan"), "-c", config},
                                  true);
  s.outbound = R"({"tag":"p0","protocol":"trojan","settings":{"servers":[{"address":
      "127.0.0.1","port":)" + std::to_string(s.port) + R"(,"password":)" + Quote(cred.offered) +
               R"(}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{
      "serverName":"localhost","alpn":["http/1.1"],"fingerprint":"chrome"}}})";
  return s;
}

// The stream settings of a v2ray server and of the outbound that reaches it, besides
// "security": the network and its own settings.
struct Transport {
  bool tls = false;
  std::string server;
  std::string client;
};
const Transport kTcp{false, R"("network":"tcp")", ""};
const Transport kTcpTls{true, R"("network":"tcp")", ""};
// TCP dressed as HTTP both ways: the server takes requests for the paths it is given and answers
// with the response head it is given.
const Transport kTcpHttp{
    false,
    R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/a","/b"]},
        "response":{"version":"1.1",
        "status":"200","reason":"OK","headers":{"Content-Type":["application/octet-stream"]}}}})",
    R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"version":"1.1",
        "method":"GET","path":["/a","/b"],"headers":{"Host":["www.example.com","cdn.example.org"],
        "User-Agent":["interop"]}}}})"};

// WebSocket on "/ws"; `query` goes after the outbound's path. This v2ray takes no early data,
// so bytes offered that way must come again in the first frame.
Transport Ws(bool tls, const std::string& query = "") {
  return {tls, R"("network":"ws","wsSettings":{"path":"/ws"})",
          R"("network":"ws","wsSettings":{"path":"/ws)" + query +
              R"(","headers":{"Host":"localhost","User-Agent":"interop"}})"};
}

// HTTP/2 on `path`, over TLS as v2ray's http inbound needs.
Transport H2(const std::string& path) {
  std::string settings = R"("httpSettings":{"path":)" + Quote(path) + R"(,"host":["localhost"]})";
  return {true, R"("network":"http",)" + settings, R"("network":"h2",)" + settings};
}

// What an outbound says to reach a server that shows the test certificate.
const std::string kClientTls = R"("security":"tls","tlsSettings":{"serverName":"localhost"})";

std::string StreamSettings(const std::string& network, const std::string& security) {
  std::string parts = network;
  if (!security.empty()) parts += (parts.empty() ? "" : ",") + security;
  return parts.empty() ? "" : R"(,"streamSettings":{)" + parts + "}";
}

// A v2ray inbound of `protocol` on `port`, straight to its freedom outbound.
std::string V2rayConfig(const std::string& protocol, uint16_t port, const std::string& id,
                        const std::string& stream) {
  std::string server_user = protocol == "vmess" ? R"(,"alterId":0)" : "";
  std::string decryption = protocol == "vless" ? R"(,"decryption":"none")" : "";
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"protocol":)" + Quote(protocol) +
         R"(,"settings":{"clients":[{"id":)" + Quote(id) + server_user + "}]" + decryption + "}" +
         stream + R"(}],"outbounds":[{"protocol":"freedom"}]})";
}

std::unique_ptr<Peer> StartV2ray(const TempDir& dir, const std::string& config_text) {
  std::string config = (dir.path() / "v2ray.json").string();
  std::ofstream(config) << config_text;
  return std::make_unique<Peer>(std::vector<std::string>{FindProgram("v2ray"), "-config", config},
                                true);
}

std::string V2rayOutbound(const std::string& protocol, uint16_t port, const std::string& id,
                          const std::string& user, const std::string& stream) {
  return R"({"tag":"p0","protocol":)" + Quote(protocol) +
         R"(,"settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"users":[{"id":)" + Quote(id) + user + "}]}]}" + stream + "}";
}

// v2ray, run as a VLESS or VMess server only. `user` holds the client's own settings beside
// its id ("alterId":0,"security":"…" for VMess).
std::function<Server(const TempDir&, const Credentials&)> V2rayServer(std::string protocol,
                                                                      std::string user,
                                                                      Transport transport) {
  return [=](const TempDir& dir, const Credentials& cred) {
    Server s;
    s.port = testing::FreePort();
    const auto& certs = Certificates();
    std::string server_tls = R"("security":"tls","tlsSettings":{"certificates":[{
        "certificateFile":)" +
                             Quote(certs.cert) + R"(,"keyFile":)" + Quote(certs.key) + "}]}";
    s.peer = StartV2ray(
        dir, V2rayConfig(protocol, s.port, cred.secret,
                         StreamSettings(transport.server, transport.tls ? server_tls : "")));
    s.outbound = V2rayOutbound(protocol, s.port, cred.offered, user,
                               StreamSettings(transport.client, transport.tls ? kClientTls : ""));
    return s;
  };
}

// nginx on `port` with the test certificate (without TLS when not `tls`; HTTP/2 when `h2`),
// serving `locations`, its files in `dir`. nginx 1.22 speaks TLS 1.2 only unless told
// otherwise; `tls13` tells it.
std::unique_ptr<Peer> StartNginx(const TempDir& dir, uint16_t port, bool tls, bool h2,
                                 const std::string& locations, bool tls13 = false) {
  testing::NginxOptions o;
  o.locations = locations;
  o.answer_404 = false;
  o.tls = tls;
  o.tls13 = tls13;
  o.http2 = h2;
  return testing::StartNginx(dir, port, o);
}

// An nginx location that forwards an HTTP/1.1 upgrade on `path` to 127.0.0.1:`port`.
std::string UpgradeLocation(const std::string& path, uint16_t port) {
  return "    location = " + path + " { proxy_pass http://127.0.0.1:" + std::to_string(port) +
         "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
         " proxy_set_header Connection \"upgrade\"; proxy_buffering off;"
         " proxy_read_timeout 300s; }\n    location / { return 404; }\n";
}

// Helpers a server needs while it runs.
std::shared_ptr<void> Keep(std::vector<std::shared_ptr<Peer>> peers) {
  return std::make_shared<std::vector<std::shared_ptr<Peer>>>(std::move(peers));
}

// nginx ends TLS and forwards the WebSocket upgrade on "/ws" to a plain v2ray WebSocket
// inbound behind it; any other path is answered 404.
// With a `fingerprint`, the client's TLS is our own TLS 1.3 client with that ClientHello.
std::function<Server(const TempDir&, const Credentials&)> NginxFrontedV2ray(
    std::string protocol, std::string user, std::string query, std::string fingerprint = "",
    bool tls13 = false) {
  return [=](const TempDir& dir, const Credentials& cred) {
    Server s;
    s.port = testing::FreePort();
    uint16_t inner = testing::FreePort();
    auto v2ray = std::shared_ptr<Peer>(StartV2ray(
        dir, V2rayConfig(protocol, inner, cred.secret, StreamSettings(Ws(false).server, ""))));
    EXPECT_TRUE(testing::WaitListening(inner)) << "v2ray did not start";
    s.peer = StartNginx(dir, s.port, true, false, UpgradeLocation("/ws", inner), tls13);
    s.keep = v2ray;
    Transport ws = Ws(true, query);
    std::string tls = fingerprint.empty()
                          ? kClientTls
                          : R"("security":"tls","tlsSettings":{"serverName":"localhost",)"
                            R"("fingerprint":")" + fingerprint + R"("})";
    s.outbound =
        V2rayOutbound(protocol, s.port, cred.offered, user, StreamSettings(ws.client, tls));
    return s;
  };
}

// The xhttp test server on "/x/" in front of a plain v2ray VLESS inbound. With `nginx`, nginx
// ends TLS in front of it and passes requests and answers on unbuffered, as a CDN may, saying
// which protocol and which of its connections each request came in on. `settings` go into the
// outbound's xhttpSettings beside the path, `alpn` into its tlsSettings, `nginx_server` into
// nginx's server block; `server` gets the test server when given.
std::function<Server(const TempDir&, const Credentials&)> XhttpFrontedV2ray(
    bool nginx, std::string settings, testing::XhttpServer::Options options = {},
    std::string alpn = "", std::shared_ptr<testing::XhttpServer>* server = nullptr,
    std::string nginx_server = "") {
  return [=](const TempDir& dir, const Credentials& cred) {
    Server s;
    uint16_t inner = testing::FreePort();
    auto v2ray = std::shared_ptr<Peer>(
        StartV2ray(dir, V2rayConfig("vless", inner, cred.secret, StreamSettings(kTcp.server, ""))));
    EXPECT_TRUE(testing::WaitListening(inner)) << "v2ray did not start";
    testing::XhttpServer::Options o = options;
    o.upstream = inner;
    auto xhttp = std::make_shared<testing::XhttpServer>(o);
    if (server != nullptr) *server = xhttp;
    s.port = xhttp->port();
    if (nginx) {
      s.port = testing::FreePort();
      s.peer = StartNginx(dir, s.port, true, true,
                          "    location /x/ { proxy_pass http://127.0.0.1:" +
                              std::to_string(xhttp->port()) +
                              "; proxy_http_version 1.1; proxy_set_header Connection \"\";"
                              " proxy_set_header X-Client-Protocol $server_protocol;"
                              " proxy_set_header X-Client-Connection $connection;"
                              " proxy_buffering off; proxy_request_buffering off;"
                              " client_max_body_size 0;"
                              " proxy_read_timeout 300s; }\n    location / { return 404; }\n" +
                              nginx_server);
    }
    s.keep = std::make_shared<std::pair<std::shared_ptr<Peer>, std::shared_ptr<void>>>(v2ray,
                                                                                      xhttp);
    std::string stream = R"("network":"xhttp","xhttpSettings":{"path":"/x")" + settings + "}";
    std::string tls = alpn.empty() ? kClientTls
                                   : R"("security":"tls","tlsSettings":{"serverName":"localhost",)"
                                     R"("alpn":)" + alpn + "}";
    s.outbound = V2rayOutbound("vless", s.port, cred.offered, "",
                               StreamSettings(stream, nginx ? tls : ""));
    return s;
  };
}

// How long a test server of tests/core/peers may take to listen on a loaded machine.
constexpr int kScriptStart = 20000;

// One of the test servers of tests/core/peers, started with `args`.
std::shared_ptr<Peer> StartScript(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(),
              {FindProgram("python3"), std::string(OMBRIX_TEST_PEERS_DIR) + "/" + name});
  return std::make_shared<Peer>(std::move(args), true);
}

// v2ray's plain VLESS TCP inbound on a free port, for a test server to carry bytes to.
std::shared_ptr<Peer> VlessTcpBehind(const TempDir& dir, const Credentials& cred, uint16_t& port) {
  port = testing::FreePort();
  auto v2ray = std::shared_ptr<Peer>(
      StartV2ray(dir, V2rayConfig("vless", port, cred.secret, StreamSettings(kTcp.server, ""))));
  EXPECT_TRUE(testing::WaitListening(port)) << "v2ray did not start";
  return v2ray;
}

// The HTTP upgrade on "/up" to upgrade_server.py, which carries the bytes on to v2ray's VLESS
// TCP inbound (this v2ray knows no httpupgrade). In front of it, when `nginx`, nginx ends TLS
// and forwards the upgrade; without it the outbound speaks to the test server in the clear.
// `query` goes after the outbound's path.
std::function<Server(const TempDir&, const Credentials&)> UpgradeServer(bool nginx,
                                                                        std::string query) {
  return [=](const TempDir& dir, const Credentials& cred) {
    Server s;
    uint16_t vless = 0;
    auto v2ray = VlessTcpBehind(dir, cred, vless);
    uint16_t inner = testing::FreePort();
    auto upgrade =
        StartScript("upgrade_server.py", {std::to_string(inner), std::to_string(vless), "/up"});
    EXPECT_TRUE(testing::WaitListening(inner, kScriptStart)) << "upgrade_server.py did not start";
    s.port = inner;
    if (nginx) {
      s.port = testing::FreePort();
      s.peer = StartNginx(dir, s.port, true, false, UpgradeLocation("/up", inner));
    }
    s.keep = Keep({v2ray, upgrade});
    std::string client = R"("network":"httpupgrade","httpupgradeSettings":{"path":"/up)" + query +
                         R"(","host":"localhost","headers":{"User-Agent":"interop"}})";
    s.outbound = V2rayOutbound("vless", s.port, cred.offered, "",
                               StreamSettings(client, nginx ? kClientTls : ""));
    return s;
  };
}

// nginx (HTTP/2, with TLS when `tls`, else in the clear) passes every request by grpc_pass to
// gun_server.py, which serves the tunnel on `tun` and `multi` and carries the bytes on to
// v2ray's VLESS TCP inbound. `settings` are the outbound's grpcSettings.
std::function<Server(const TempDir&, const Credentials&)> GunServer(bool tls, std::string tun,
                                                                    std::string multi,
                                                                    std::string settings) {
  return [=](const TempDir& dir, const Credentials& cred) {
    Server s;
    uint16_t vless = 0;
    auto v2ray = VlessTcpBehind(dir, cred, vless);
    uint16_t inner = testing::FreePort();
    auto gun =
        StartScript("gun_server.py", {std::to_string(inner), std::to_string(vless), tun, multi});
    EXPECT_TRUE(testing::WaitListening(inner, kScriptStart)) << "gun_server.py did not start";
    s.port = testing::FreePort();
    // A call's messages are one request body, which nginx would cut at 1 MiB.
    std::string locations =
        "    client_max_body_size 0;\n    location / { grpc_pass grpc://127.0.0.1:" +
        std::to_string(inner) + "; grpc_read_timeout 300s; grpc_send_timeout 300s; }\n";
    s.peer = StartNginx(dir, s.port, tls, true, locations);
    s.keep = Keep({v2ray, gun});
    s.outbound = V2rayOutbound(
        "vless", s.port, cred.offered, "",
        StreamSettings(R"("network":"grpc","grpcSettings":)" + settings, tls ? kClientTls : ""));
    return s;
  };
}

// Ids in the UUID form and, for the wrong one, another UUID.
Credentials Uuids(const Credentials& c) {
  auto uuid = [](const std::string& text) {
    std::string hex = base::Hex(base::Sha256(text)).substr(0, 32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-8" +
           hex.substr(17, 3) + "-" + hex.substr(20, 12);
  };
  return {uuid(c.secret), uuid(c.offered)};
}

// The REALITY test server serving VLESS behind its proof; nothing listens at its target, since
// a client with the right key never reaches it. `flow` is the user's.
std::function<Server(const TempDir&, const Credentials&)> RealityFronted(std::string flow) {
  return [=](const TempDir&, const Credentials& given) {
    Credentials cred = Uuids(given);
    auto [private_key, public_key] = testing::RealityKeyPair();
    testing::RealityServerOptions options;
    options.private_key = private_key;
    options.server_names = {"www.example.com"};
    options.short_ids = {"", std::string("\x6b\xa8\x51\x79", 4)};
    options.max_time_diff_ms = 60000;
    options.uuid = *ParseUserId(cred.secret);
    auto server = std::make_shared<testing::RealityServer>(options);
    Server s;
    s.port = server->port();
    s.keep = server;
    std::string user = R"(,"encryption":"none","flow":")" + flow + "\"";
    s.outbound = V2rayOutbound(
        "vless", s.port, cred.offered, user,
        StreamSettings(R"("network":"tcp")",
                       R"("security":"reality","realitySettings":{"serverName":"www.example.com",)"
                       R"("fingerprint":"chrome","shortId":"6ba85179","publicKey":")" +
                           base::Base64URL(public_key) + "\"}"));
    return s;
  };
}

// The REALITY test server handing an authenticated client's bytes on to `inner`, a
// transport's test server; `keep` holds what serves behind it. `network` is the outbound's
// transport in its streamSettings.
Server RealityInFront(uint16_t inner, std::shared_ptr<void> keep, const Credentials& cred,
                      const std::string& network) {
  auto [private_key, public_key] = testing::RealityKeyPair();
  testing::RealityServerOptions options;
  options.private_key = private_key;
  options.server_names = {"www.example.com"};
  options.short_ids = {""};
  options.inner_port = inner;
  auto reality = std::make_shared<testing::RealityServer>(options);
  Server s;
  s.port = reality->port();
  // The REALITY server goes first, before what it hands bytes to.
  s.keep = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      std::move(keep), reality);
  s.outbound = V2rayOutbound(
      "vless", s.port, cred.offered, "",
      StreamSettings(network,
                     R"("security":"reality","realitySettings":{"serverName":"www.example.com",)"
                     R"("publicKey":")" +
                         base::Base64URL(public_key) + "\"}"));
  return s;
}

// xhttp stream-one, its mode picked by REALITY, through the REALITY test server to the xhttp
// test server (h2c) in front of a plain v2ray VLESS inbound.
Server RealityXhttpFrontedV2ray(const TempDir& dir, const Credentials& cred) {
  uint16_t inner = testing::FreePort();
  auto v2ray = std::shared_ptr<Peer>(
      StartV2ray(dir, V2rayConfig("vless", inner, cred.secret, StreamSettings(kTcp.server, ""))));
  EXPECT_TRUE(testing::WaitListening(inner)) << "v2ray did not start";
  testing::XhttpServer::Options o;
  o.upstream = inner;
  auto xhttp = std::make_shared<testing::XhttpServer>(o);
  uint16_t port = xhttp->port();
  return RealityInFront(
      port, std::make_shared<std::pair<std::shared_ptr<Peer>, std::shared_ptr<void>>>(v2ray, xhttp),
      cred, R"("network":"xhttp","xhttpSettings":{"path":"/x","mode":"auto"})");
}

// gRPC through the REALITY test server to gun_server.py (h2c), which carries the bytes on to
// v2ray's VLESS TCP inbound.
Server RealityGunFrontedV2ray(const TempDir& dir, const Credentials& cred) {
  uint16_t vless = 0;
  auto v2ray = VlessTcpBehind(dir, cred, vless);
  uint16_t inner = testing::FreePort();
  auto gun = StartScript("gun_server.py",
                         {std::to_string(inner), std::to_string(vless), "/tunnel/Tun",
                          "/tunnel/TunMulti"});
  EXPECT_TRUE(testing::WaitListening(inner, kScriptStart)) << "gun_server.py did not start";
  return RealityInFront(inner, Keep({v2ray, gun}), cred,
                        R"("network":"grpc","grpcSettings":{"serviceName":"tunnel"})");
}

const InteropCase kCases[] = {
    {"VlessReality", "reality", true, false, RealityFronted("")},
    {"VlessRealityXhttpStreamOne", "v2ray", true, false, RealityXhttpFrontedV2ray},
    {"VlessRealityGrpc", "v2ray", true, false, RealityGunFrontedV2ray},
    {"VlessRealityVision", "reality", true, false, RealityFronted("xtls-rprx-vision")},
    {"Trojan", "trojan", true, false, TrojanServer},
    {"Vless", "v2ray", true, false, V2rayServer("vless", R"(,"encryption":"none")", kTcp)},
    {"VlessTls", "v2ray", true, false, V2rayServer("vless", "", kTcpTls)},
    {"VlessWs", "v2ray", true, false, V2rayServer("vless", "", Ws(false))},
    {"VlessWsEarlyData", "v2ray", true, false, V2rayServer("vless", "", Ws(false, "?ed=2048"))},
    {"VlessWsTls", "v2ray", true, false, V2rayServer("vless", "", Ws(true))},
    {"VlessWsTlsEarlyData", "v2ray", true, false, V2rayServer("vless", "", Ws(true, "?ed=2048"))},
    {"VlessWsNginx", "nginx", true, false, NginxFrontedV2ray("vless", "", "")},
    {"VlessWsNginxEarlyData", "nginx", true, false, NginxFrontedV2ray("vless", "", "?ed=2048")},
    {"VlessWsNginxChromeHello", "nginx", true, false,
     NginxFrontedV2ray("vless", "", "", "chrome", true)},
    {"VlessWsNginxFirefoxHello", "nginx", true, false,
     NginxFrontedV2ray("vless", "", "", "firefox", true)},
    {"VlessHttpUpgrade", "v2ray", true, false, UpgradeServer(false, "")},
    {"VlessHttpUpgradeEarlyData", "v2ray", true, false, UpgradeServer(false, "?ed=2048")},
    {"VlessHttpUpgradeNginx", "nginx", true, false, UpgradeServer(true, "")},
    {"VlessHttpUpgradeNginxEarlyData", "nginx", true, false, UpgradeServer(true, "?ed=2048")},
    {"VlessGrpcNginx", "nginx", true, false,
     GunServer(true, "/tunnel/Tun", "/tunnel/TunMulti", R"({"serviceName":"tunnel"})")},
    {"VlessGrpcNginxMulti", "nginx", true, false,
     GunServer(true, "/tunnel/Tun", "/tunnel/TunMulti",
               R"({"serviceName":"tunnel","multiMode":true})")},
    {"VlessGrpcNginxCustomPath", "nginx", true, false,
     GunServer(true, "/my/sample/path1", "/my/sample/path2",
               R"({"serviceName":"/my/sample/path1|path2","multiMode":true})")},
    {"VlessGrpcNginxCleartext", "nginx", true, false,
     GunServer(false, "/tunnel/Tun", "/tunnel/TunMulti",
               R"({"serviceName":"tunnel","authority":"localhost"})")},
    {"VlessTcpHttp", "v2ray", true, false, V2rayServer("vless", "", kTcpHttp)},
    {"VlessXhttpPacketUp", "v2ray", true, false,
     XhttpFrontedV2ray(false, R"(,"mode":"packet-up","scMaxEachPostBytes":"100000-300000")")},
    {"VlessXhttpPacketUpNginxTls", "nginx", true, false, XhttpFrontedV2ray(true, "")},
    {"VlessXhttpPacketUpNginxTlsHttp11", "nginx", true, false,
     XhttpFrontedV2ray(true, "", {}, R"(["http/1.1"])")},
    {"VlessXhttpStreamUpNginxTls", "nginx", true, false,
     XhttpFrontedV2ray(true, R"(,"mode":"stream-up")")},
    {"VlessXhttpStreamUpH2c", "v2ray", true, false,
     XhttpFrontedV2ray(false, R"(,"mode":"stream-up")")},
    {"VlessXhttpStreamOneH2c", "v2ray", true, false,
     XhttpFrontedV2ray(false, R"(,"mode":"stream-one","noGRPCHeader":true)")},
    {"VmessTcpHttp", "v2ray", true, true, V2rayServer("vmess", R"(,"alterId":0)", kTcpHttp)},
    {"VmessWs", "v2ray", true, true, V2rayServer("vmess", R"(,"alterId":0)", Ws(false))},
    {"VmessWsEarlyData", "v2ray", true, true,
     V2rayServer("vmess", R"(,"alterId":0)", Ws(false, "?ed=2048"))},
    {"VmessWsTls", "v2ray", true, true, V2rayServer("vmess", R"(,"alterId":0)", Ws(true))},
    {"VmessWsTlsEarlyData", "v2ray", true, true,
     V2rayServer("vmess", R"(,"alterId":0)", Ws(true, "?ed=2048"))},
    {"VmessWsNginx", "nginx", true, true, NginxFrontedV2ray("vmess", R"(,"alterId":0)", "")},
    {"VmessAuto", "v2ray", true, true, V2rayServer("vmess", R"(,"alterId":0)", kTcp)},
    {"VmessAes128Gcm", "v2ray", true, true,
     V2rayServer("vmess", R"(,"alterId":0,"security":"aes-128-gcm")", kTcp)},
    {"VmessChacha20", "v2ray", true, true,
     V2rayServer("vmess", R"(,"alterId":0,"security":"chacha20-poly1305")", kTcp)},
    {"VmessNone", "v2ray", true, true,
     V2rayServer("vmess", R"(,"alterId":0,"security":"none")", kTcp)},
    {"VmessZero", "v2ray", false, true,
     V2rayServer("vmess", R"(,"alterId":0,"security":"zero")", kTcp)},
    {"VmessTls", "v2ray", true, true, V2rayServer("vmess", R"(,"alterId":0)", kTcpTls)},
    {"VlessH2", "v2ray", true, false, V2rayServer("vless", "", H2("/h2-carrier"))},
    {"VmessH2", "v2ray", true, true, V2rayServer("vmess", R"(,"alterId":0)", H2("/h2-carrier"))},
    {"ShadowsocksAes128Gcm", "ss-server", true, true, ShadowsocksServer("aes-128-gcm")},
    {"ShadowsocksAes256Gcm", "ss-server", true, true, ShadowsocksServer("aes-256-gcm")},
    {"ShadowsocksChacha20", "ss-server", true, true, ShadowsocksServer("chacha20-ietf-poly1305")},
    {"ShadowsocksXChacha20", "ss-server", true, true, ShadowsocksServer("xchacha20-ietf-poly1305")},
};

std::string Document(const std::string& outbound, const std::string& extra = "") {
  return R"({"inbounds":[{"tag":"local","protocol":"mixed","listen":"127.0.0.1","port":0}],
    "outbounds":[)" +
         outbound + "]," + extra + R"("stats":{},
    "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})";
}

base::Result<OutboundConfig> LoadOne(const std::string& json) {
  OMBRIX_ASSIGN_OR_RETURN(auto j, base::ParseJson(json));
  OutboundConfig c;
  OMBRIX_RETURN_IF_ERROR(LoadOutbound(j, c));
  return c;
}

// Dials an echo service through `outbound`, sends a few bytes and reads: the reason the dial,
// the write or the read failed, "timed out" when nothing came within `window`, or "read
// succeeded".
std::string FirstReadFailure(const std::string& outbound, std::chrono::milliseconds handshake = 0ms,
                             std::chrono::milliseconds window = 3s) {
  TcpEcho echo;
  auto config = LoadOne(outbound);
  if (!config.ok()) return "load: " + config.error().text();
  if (handshake > 0ms) config->timeouts.handshake = handshake;
  auto out = MakeOutbound(*config, {});
  return RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", echo.port()};
    auto up = co_await out->Dial(target);
    if (!up.ok()) co_return up.error().text();
    if (!up->stream) co_return std::string("no stream");
    std::string hello = "hello";
    base::Error sent = co_await up->stream->Write(hello);
    if (!sent.ok()) co_return sent.text();
    std::vector<char> buf(64);
    auto n = co_await WithTimeout(up->stream->ReadSome(buf), window);
    if (n.ok()) co_return std::string("read succeeded");
    co_return n.error().text();
  });
}

class Interop : public ::testing::TestWithParam<InteropCase> {
 protected:
  void SetUp() override {
    for (std::string program : {std::string(GetParam().program), std::string("v2ray")}) {
      if (program == "v2ray" && !UsesV2ray()) continue;
      if (program == "reality") continue;  // the test server runs in the test
      if (FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
    }
    ASSERT_TRUE(Certificates().ok) << "could not make the test certificates";
  }
  Server Start(const Credentials& given) {
    Credentials cred = UsesV2ray() ? Uuids(given) : given;
    Server s = GetParam().start(dir_, cred);
    EXPECT_TRUE(testing::WaitListening(s.port)) << GetParam().program << " did not start";
    return s;
  }
  static bool UsesV2ray() {
    std::string program = GetParam().program;
    return program == "v2ray" || program == "nginx";
  }
  TempDir dir_;
};

TEST_P(Interop, CarriesTenMebibytesEachWay) {
  Server server = Start({"secret-1", "secret-1"});
  TcpEcho echo;
  auto in = Instance::Start(Document(server.outbound));
  ASSERT_TRUE(in.ok()) << in.error().text();
  auto& instance = **in;
  int fd = testing::SocksDial(*instance.InboundPort("local"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  std::string body = Pattern(kBody, 7);
  std::string got = EchoThrough(fd, body);
  ::close(fd);
  ASSERT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the bytes came back changed";
  auto counter = [&](const char* dir) {
    return instance.Counter(std::string("outbound>>>p0>>>traffic>>>") + dir).value_or(-1);
  };
  EXPECT_TRUE(WaitFor([&] {
    return counter("uplink") == int64_t(kBody) && counter("downlink") == int64_t(kBody);
  })) << "uplink "
      << counter("uplink") << " downlink " << counter("downlink");
  EXPECT_TRUE(instance.Close().ok());
}

TEST_P(Interop, CarriesUdpDatagrams) {
  if (!GetParam().udp) GTEST_SKIP() << "no UDP in this protocol";
  Server server = Start({"secret-2", "secret-2"});
  UdpEcho echo;
  auto config = LoadOne(server.outbound);
  ASSERT_TRUE(config.ok()) << config.error().text();
  Counter up{0}, down{0};
  auto out = MakeOutbound(*config, {&up, &down});
  // ss-server refuses datagrams larger than a link's MTU.
  const std::vector<size_t> sizes = {1, 700, 1200};
  int64_t sent_bytes = 0, received_bytes = 0;
  EXPECT_EQ(testing::EchoThroughFlow(*out, echo.port(), sizes, sent_bytes, received_bytes), "");
  EXPECT_EQ(up.load(), sent_bytes) << "payload only";
  EXPECT_EQ(down.load(), received_bytes);
  EXPECT_GE(sent_bytes, 1901);
}

// The observatory's probe goes through the protocol's layers like any connection.
TEST_P(Interop, ObservatoryProbesThroughIt) {
  Server server = Start({"secret-3", "secret-3"});
  testing::OriginServer origin;
  auto in = Instance::Start(
      Document(server.outbound, R"("observatory":{"subjectSelector":["p0"],"probeUrl":
          "http://127.0.0.1:)" + std::to_string(origin.port()) +
                                    R"(/generate_204","probeInterval":"100ms"},)"));
  ASSERT_TRUE(in.ok()) << in.error().text();
  auto alive = [&] {
    auto all = (*in)->Observatory();
    return !all.empty() && all[0].alive;
  };
  EXPECT_TRUE(WaitFor(alive)) << ((*in)->Observatory().empty()
                                      ? "no observation"
                                      : (*in)->Observatory()[0].last_error);
  EXPECT_GE(origin.requests(), 1);
  EXPECT_TRUE((*in)->Close().ok());
}

// A wrong secret never lets bytes through; where the server closes, the reason names it.
TEST_P(Interop, WrongSecretCarriesNothing) {
  Server server = Start({"right-secret", "wrong-secret"});
  // A close passes through every server of the chain, each slow on a loaded machine; a stall
  // is only seen by waiting.
  bool stalls = GetParam().stalls_on_wrong_secret;
  std::string failure = FirstReadFailure(server.outbound, 0ms, stalls ? 3s : 15s);
  if (stalls) {
    EXPECT_EQ(failure, "timed out");
  } else {
    EXPECT_NE(failure.find("127.0.0.1:" + std::to_string(server.port)), std::string::npos)
        << failure;
  }
}

// `text` with its first `from` replaced by `to`; the test fails when there is none.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " is not in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A port that takes connections and never says a word.
Server SilentServer(const TempDir&) {
  Server s;
  int fd = testing::ListenLoopback(4, s.port);
  EXPECT_GE(fd, 0);
  s.keep = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  s.outbound = V2rayOutbound("vless", s.port, Uuids({"", ""}).secret, R"(,"encryption":"none")",
                             StreamSettings(R"("network":"h2")", ""));
  return s;
}

// A TLS server that does not speak HTTP/2: it picks `server_alpn` by ALPN when the client
// offers it, and takes no part in ALPN when that is empty. `client_alpn` is the outbound's ALPN
// list, or empty for the default.
std::function<Server(const TempDir&)> Http11TlsServer(std::string server_alpn,
                                                      std::string client_alpn) {
  return [=](const TempDir&) {
    Server s;
    s.port = testing::FreePort();
    const auto& certs = Certificates();
    std::vector<std::string> argv = {FindProgram("openssl"),
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(s.port),
                                     "-cert",
                                     certs.cert,
                                     "-key",
                                     certs.key,
                                     "-www"};
    if (!server_alpn.empty()) argv.insert(argv.end(), {"-alpn", server_alpn});
    s.peer = std::make_unique<Peer>(argv, true);
    std::string tls = kClientTls;
    if (!client_alpn.empty()) {
      tls =
          R"("security":"tls","tlsSettings":{"serverName":"localhost","alpn":)" + client_alpn + "}";
    }
    s.outbound = V2rayOutbound("vless", s.port, Uuids({"", ""}).secret, "",
                               StreamSettings(H2("/h2-carrier").client, tls));
    return s;
  };
}

// The xhttp test server answering every upload POST 403, with nginx in front or not.
std::function<Server(const TempDir&)> XhttpRefusingPosts(bool nginx) {
  return [nginx](const TempDir& dir) {
    testing::XhttpServer::Options o;
    o.refuse_posts = true;
    return XhttpFrontedV2ray(nginx, "", o)(dir, Uuids({"secret-6", "secret-6"}));
  };
}

struct BadOutboundCase {
  const char* name;
  std::vector<std::string> programs;            // what the server needs installed
  std::function<Server(const TempDir&)> start;  // a server and an outbound that fails on it
  std::chrono::milliseconds handshake;          // the outbound's time-out; 0 for the default
  std::string want;                             // the reason, "{port}" for the server's port
};

const BadOutboundCase kBadOutbounds[] = {
    // The connection stops before any byte of the protocol goes out.
    {"CertificateOfAnotherName",
     {"trojan"},
     [](const TempDir& dir) {
       Server s = TrojanServer(dir, {"secret-4", "secret-4"});
       s.outbound = Replaced(s.outbound, "\"localhost\"", "\"example.org\"");
       return s;
     },
     0ms,
     "trojan 127.0.0.1:{port}: tls handshake: certificate verify failed: hostname mismatch"},
    {"HttpUpgradePathTheServerDoesNotServe",
     {"nginx", "v2ray"},
     [](const TempDir& dir) {
       Server s = UpgradeServer(true, "")(dir, Uuids({"secret-6", "secret-6"}));
       s.outbound = Replaced(s.outbound, "\"/up\"", "\"/elsewhere\"");
       return s;
     },
     0ms,
     "vless httpupgrade 127.0.0.1:{port}: handshake: server answered 404"},
    // nginx passes the call on; the gRPC server behind it knows no such service.
    {"GrpcServiceTheServerDoesNotServe",
     {"nginx", "v2ray"},
     [](const TempDir& dir) {
       return GunServer(true, "/tunnel/Tun", "/tunnel/TunMulti", R"({"serviceName":"other"})")(
           dir, Uuids({"secret-6", "secret-6"}));
     },
     0ms,
     "vless grpc 127.0.0.1:{port}: grpc: the server ended the call with status 12 "
     "(UNIMPLEMENTED): \"Method not found!\""},
    {"WsPathTheServerDoesNotServe",
     {"nginx", "v2ray"},
     [](const TempDir& dir) {
       Server s = NginxFrontedV2ray("vless", "", "")(dir, Uuids({"secret-6", "secret-6"}));
       s.outbound = Replaced(s.outbound, "\"/ws\"", "\"/elsewhere\"");
       return s;
     },
     0ms,
     "vless ws 127.0.0.1:{port}: handshake: server answered 404"},
    // The HTTP/2 answer comes after the dial: the first read fails with it.
    {"H2PathTheServerDoesNotServe",
     {"v2ray"},
     [](const TempDir& dir) {
       Server s = V2rayServer("vless", "", H2("/h2-carrier"))(dir, Uuids({"secret-6", "secret-6"}));
       s.outbound = Replaced(s.outbound, "\"/h2-carrier\"", "\"/elsewhere\"");
       return s;
     },
     0ms,
     "vless h2 127.0.0.1:{port}: server answered 404"},
    {"XhttpPathTheServerDoesNotServe",
     {"v2ray"},
     [](const TempDir& dir) {
       testing::XhttpServer::Options o;
       o.answer_404 = true;
       return XhttpFrontedV2ray(false, "", o)(dir, Uuids({"secret-6", "secret-6"}));
     },
     0ms,
     "vless xhttp 127.0.0.1:{port}: server answered 404"},
    {"XhttpStreamUpPathTheServerDoesNotServe",
     {"v2ray"},
     [](const TempDir& dir) {
       testing::XhttpServer::Options o;
       o.answer_404 = true;
       return XhttpFrontedV2ray(false, R"(,"mode":"stream-up")", o)(dir,
                                                                   Uuids({"secret-6", "secret-6"}));
     },
     0ms,
     "vless xhttp 127.0.0.1:{port}: server answered 404"},
    {"XhttpNginxPathTheServerDoesNotServe",
     {"nginx", "v2ray"},
     [](const TempDir& dir) {
       Server s = XhttpFrontedV2ray(true, "")(dir, Uuids({"secret-6", "secret-6"}));
       s.outbound = Replaced(s.outbound, "\"/x\"", "\"/elsewhere\"");
       return s;
     },
     0ms,
     "vless xhttp 127.0.0.1:{port}: server answered 404"},
    {"XhttpPostAnsweredWithAnError",
     {"v2ray"},
     XhttpRefusingPosts(false),
     0ms,
     "vless xhttp 127.0.0.1:{port}: server answered 403"},
    {"XhttpNginxPostAnsweredWithAnError",
     {"nginx", "v2ray"},
     XhttpRefusingPosts(true),
     0ms,
     "vless xhttp 127.0.0.1:{port}: server answered 403"},
    {"XhttpServerThatCutsTheDownload",
     {"v2ray"},
     [](const TempDir& dir) {
       testing::XhttpServer::Options o;
       o.cut_download = true;
       return XhttpFrontedV2ray(false, "", o)(dir, Uuids({"secret-6", "secret-6"}));
     },
     0ms,
     "vless xhttp 127.0.0.1:{port}: the server cut the download short"},
    // Within the handshake time-out, not the idle one.
    {"H2ServerThatNeverAnswers",
     {},
     SilentServer,
     500ms,
     "vless h2 127.0.0.1:{port}: no HTTP/2 answer within 500 ms"},
    {"H2ServerWithoutAlpn",
     {"openssl"},
     Http11TlsServer("", ""),
     0ms,
     "vless h2 127.0.0.1:{port}: tls handshake: the server did not pick ALPN \"h2\" (it picked "
     "none)"},
    {"H2ServerThatPicksHttp11",
     {"openssl"},
     Http11TlsServer("http/1.1", R"(["h2","http/1.1"])"),
     0ms,
     "vless h2 127.0.0.1:{port}: tls handshake: the server did not pick ALPN \"h2\" (it picked "
     "\"http/1.1\")"},
};

class BadOutbound : public ::testing::TestWithParam<BadOutboundCase> {};

// An outbound the server cannot serve fails with a reason that names the protocol, the server
// once, and what went wrong.
TEST_P(BadOutbound, FailsNamingTheServerOnce) {
  for (const auto& program : GetParam().programs) {
    if (FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
  }
  ASSERT_TRUE(Certificates().ok) << "could not make the test certificates";
  TempDir dir;
  Server server = GetParam().start(dir);
  ASSERT_TRUE(testing::WaitListening(server.port)) << "the server did not start";
  std::string want = Replaced(GetParam().want, "{port}", std::to_string(server.port));
  EXPECT_EQ(FirstReadFailure(server.outbound, GetParam().handshake), want);
}

INSTANTIATE_TEST_SUITE_P(Servers, BadOutbound, ::testing::ValuesIn(kBadOutbounds),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that sends everything and ends its side still gets the whole answer: WebSocket has
// no half-close, and v2ray answers a close at once and sends nothing after it.
TEST(WsHalfClose, AnswerStillComesAfterTheClientEndsItsSide) {
  if (FindProgram("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed";
  TempDir dir;
  Server server = V2rayServer("vless", "", Ws(false))(dir, Uuids({"secret-7", "secret-7"}));
  ASSERT_TRUE(testing::WaitListening(server.port));
  TcpEcho echo;
  auto in = Instance::Start(Document(server.outbound));
  ASSERT_TRUE(in.ok()) << in.error().text();
  int fd = testing::SocksDial(*(*in)->InboundPort("local"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  std::string body = Pattern(1 << 20, 9);
  std::string got = EchoThrough(fd, body, true);
  ::close(fd);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_TRUE((*in)->Close().ok());
}

// A call whose client goes away before ending its messages closes the test server's upstream
// connection; every test through the server waits on that connection at its end. How the
// server's library ends such a call varies from call to call, so several are cut.
TEST(GunServerPeer, CallCutOffClosesItsUpstream) {
  TcpEcho echo;
  uint16_t port = testing::FreePort();
  auto gun = StartScript("gun_server.py",
                         {std::to_string(port), std::to_string(echo.port()), "/t/Tun", "/t/Multi"});
  ASSERT_TRUE(testing::WaitListening(port, kScriptStart)) << "gun_server.py did not start";
  auto cut_call = [&]() -> Task<std::string> {
    SockOpt opt;
    auto socket = co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4);
    if (!socket.ok()) co_return socket.error().text();
    H2Request request;
    request.method = "POST";
    request.scheme = "http";
    request.authority = "localhost";
    request.path = "/t/Tun";
    request.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
    auto call = co_await ConnectGun(std::make_unique<SocketStream>(std::move(*socket)), request, 5s);
    if (!call.ok()) co_return call.error().text();
    if (auto e = co_await (*call)->Write(std::string("ping")); !e.ok()) co_return e.text();
    std::string got;
    std::array<char, 16> buf{};
    while (got.size() < 4) {
      auto n = co_await WithTimeout((*call)->ReadSome(buf), 5s);
      if (!n.ok()) co_return got + "!" + n.error().text();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    (*call)->Close();
    co_return got;
  };
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(testing::RunOnLoop<std::string>(cut_call), "ping") << "call " << i;
    ASSERT_TRUE(WaitFor([&] { return echo.open() == 0; }))
        << "the upstream connection outlived call " << i;
  }
}

// The upload goes as POSTs no larger than the configured bound, each numbered once, each with a
// padding of the configured length (the server refuses any other).
TEST(XhttpPacketUp, UploadGoesInBoundedPaddedPosts) {
  if (FindProgram("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed";
  TempDir dir;
  Credentials cred = Uuids({"secret-8", "secret-8"});
  uint16_t inner = testing::FreePort();
  auto v2ray =
      StartV2ray(dir, V2rayConfig("vless", inner, cred.secret, StreamSettings(kTcp.server, "")));
  ASSERT_TRUE(testing::WaitListening(inner));
  testing::XhttpServer::Options o;
  o.upstream = inner;
  o.padding_min = 10;
  o.padding_max = 20;
  testing::XhttpServer xhttp(o);
  std::string stream = R"("network":"xhttp","xhttpSettings":{"path":"/x",
      "scMaxEachPostBytes":"50000-120000","xPaddingBytes":"10-20","scMinPostsIntervalMs":1})";
  TcpEcho echo;
  auto in = Instance::Start(
      Document(V2rayOutbound("vless", xhttp.port(), cred.offered, "", StreamSettings(stream, ""))));
  ASSERT_TRUE(in.ok()) << in.error().text();
  int fd = testing::SocksDial(*(*in)->InboundPort("local"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  std::string body = Pattern(2 << 20, 11);
  EXPECT_TRUE(EchoThrough(fd, body) == body);
  ::close(fd);
  EXPECT_EQ(xhttp.refused(), 0);
  EXPECT_LE(xhttp.largest_post(), 120000u);
  EXPECT_GE(xhttp.posts(), int(body.size() / 120000));
  EXPECT_TRUE((*in)->Close().ok());
}

// Where TLS picks HTTP/2, the download's GET and every POST ride one connection, several POSTs
// in flight at once (the server holds back its answer to the first until more came), no more
// than a few; where it picks HTTP/1.1, they do not.
TEST(XhttpPacketUp, PostsShareOneHttp2ConnectionThroughNginx) {
  if (FindProgram("nginx").empty() || FindProgram("v2ray").empty()) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  ASSERT_TRUE(Certificates().ok);
  struct Case {
    std::string alpn;
    std::string protocol;  // what nginx saw every request come in on
  };
  for (const Case& c : {Case{"", "HTTP/2.0"}, Case{R"(["http/1.1"])", "HTTP/1.1"}}) {
    SCOPED_TRACE(c.protocol);
    TempDir dir;
    testing::XhttpServer::Options o;
    if (c.protocol == "HTTP/2.0") o.hold_first_post = 3;
    std::shared_ptr<testing::XhttpServer> xhttp;
    Server server = XhttpFrontedV2ray(
        true, R"(,"scMaxEachPostBytes":"20000-60000","scMinPostsIntervalMs":1)", o, c.alpn,
        &xhttp)(dir, Uuids({"secret-9", "secret-9"}));
    ASSERT_TRUE(testing::WaitListening(server.port));
    TcpEcho echo;
    auto in = Instance::Start(Document(server.outbound));
    ASSERT_TRUE(in.ok()) << in.error().text();
    int fd = testing::SocksDial(*(*in)->InboundPort("local"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    std::string body = Pattern(1 << 20, 13);
    EXPECT_TRUE(EchoThrough(fd, body) == body);
    ::close(fd);
    EXPECT_TRUE((*in)->Close().ok());
    EXPECT_EQ(xhttp->refused(), 0);
    EXPECT_LE(xhttp->largest_post(), 60000u);
    auto protocols = xhttp->client_protocols();
    EXPECT_EQ(protocols.size(), 1u);
    EXPECT_EQ(protocols[c.protocol], xhttp->posts() + 1) << "the GET and every POST";
    if (c.protocol == "HTTP/2.0") {
      EXPECT_EQ(xhttp->client_connections().size(), 1u);
      EXPECT_TRUE(xhttp->held_post_released()) << "the next POSTs waited for the first's answer";
      EXPECT_GE(xhttp->most_posts_at_once(), 2);
      EXPECT_LE(xhttp->most_posts_at_once(), 4);
    } else {
      EXPECT_EQ(xhttp->client_connections().size(), 2u) << "one for the GET, one for the POSTs";
      EXPECT_EQ(xhttp->most_posts_at_once(), 1);
    }
  }
}

// A server that sends the connection away after a few requests (nginx's keepalive_requests,
// with HTTP/2 a GOAWAY) lets the GET run on there; the POSTs go on over new connections.
TEST(XhttpPacketUp, PostsMoveOnWhenNginxSendsTheConnectionAway) {
  if (FindProgram("nginx").empty() || FindProgram("v2ray").empty()) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  ASSERT_TRUE(Certificates().ok);
  TempDir dir;
  std::shared_ptr<testing::XhttpServer> xhttp;
  Server server = XhttpFrontedV2ray(
      true, R"(,"scMaxEachPostBytes":"20000-60000","scMinPostsIntervalMs":1)", {}, "", &xhttp,
      "\n    keepalive_requests 6;")(dir, Uuids({"secret-10", "secret-10"}));
  ASSERT_TRUE(testing::WaitListening(server.port));
  TcpEcho echo;
  auto in = Instance::Start(Document(server.outbound));
  ASSERT_TRUE(in.ok()) << in.error().text();
  int fd = testing::SocksDial(*(*in)->InboundPort("local"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  std::string body = Pattern(1 << 20, 17);
  EXPECT_TRUE(EchoThrough(fd, body) == body);
  ::close(fd);
  EXPECT_TRUE((*in)->Close().ok());
  EXPECT_EQ(xhttp->refused(), 0);
  EXPECT_GE(xhttp->posts(), 18);
  EXPECT_GE(xhttp->client_connections().size(), size_t(xhttp->posts() + 1) / 6);
  EXPECT_EQ(xhttp->client_protocols().size(), 1u);
  EXPECT_EQ(xhttp->client_protocols()["HTTP/2.0"], xhttp->posts() + 1);
}

// The policy's connIdle ends a connection that carries nothing either way.
TEST(TrojanIdle, SilentConnectionEndsAfterConnIdle) {
  if (FindProgram("trojan").empty()) GTEST_SKIP() << "trojan is not installed";
  ASSERT_TRUE(Certificates().ok);
  TempDir dir;
  Server server = TrojanServer(dir, {"secret-5", "secret-5"});
  ASSERT_TRUE(testing::WaitListening(server.port));
  TcpEcho echo;
  auto in = Instance::Start(R"({"inbounds":[{"tag":"local","protocol":"mixed",
      "listen":"127.0.0.1","port":0}],"outbounds":[)" + server.outbound +
                            R"(],"policy":{"levels":{"0":{"connIdle":1}}}})");
  ASSERT_TRUE(in.ok()) << in.error().text();
  int fd = testing::SocksDial(*(*in)->InboundPort("local"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(EchoThrough(fd, "ping"), "ping");
  // Reads time out after 10 s; the engine ends the connection long before.
  char byte;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  ::close(fd);
  EXPECT_TRUE((*in)->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Our TLS 1.3 client names the version a server without TLS 1.3 picked.
TEST(Tls13Client, RefusesATls12OnlyNginxNamingIt) {
  if (FindProgram("nginx").empty() || FindProgram("v2ray").empty()) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  TempDir dir;
  Server s = NginxFrontedV2ray("vless", "", "", "safari")(dir, Uuids({"t", "t"}));
  ASSERT_TRUE(testing::WaitListening(s.port));
  EXPECT_EQ(FirstReadFailure(s.outbound),
            "vless ws 127.0.0.1:" + std::to_string(s.port) +
                ": tls handshake: the server speaks only TLS 1.2; this client needs TLS 1.3");
}

}  // namespace
}  // namespace ombrix::core
