// Servers of every encrypted protocol as the account API delivers them, each run by an
// independent server from the system's packages: the service's document built from them
// passes the dry run, and with a local inbound in place of the tunnel each selected server
// carries a download to an HTTP server on loopback and counts its bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "api/client.h"
#include "base/json_full.h"
#include "certificates.h"
#include "core/core.h"
#include "corecfg/corecfg.h"
#include "engine/engine.h"
#include "fake_account.h"
#include "peers.h"

namespace ombrix {
namespace {

using base::Json;
using core::testing::FindProgram;
using core::testing::Peer;

// The fake account accepts this token alone, and the client in Fetch presents it.
constexpr const char* kToken = "delivered-token";
constexpr const char* kPassword = "delivered-secret";
// The one user id for VLESS and VMess: Vnext puts it in the delivered outbounds and StartServers
// in the v2ray inbounds, and the two must agree.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 1 << 20 is 1048576 bytes, the exact body length that the download is compared with.
constexpr size_t kDownload = 1 << 20;

// The ports of the independent servers, one per protocol, transport and security.
struct Ports {
  // PickPorts fills these by position.
  uint16_t shadowsocks, trojan, vless, vless_tls, vmess, vmess_tls;
};

// Free ports, none given twice.
Ports PickPorts() {
  // A port from FreePort is not held by this test, so a later call may return the same number. The
  // insert then reports false and the loop asks again, which keeps the six servers from colliding.
  std::set<uint16_t> taken;
  auto next = [&] {
    for (;;) {
      uint16_t port = core::testing::FreePort();
      if (taken.insert(port).second) return port;
    }
  };
  return {next(), next(), next(), next(), next(), next()};
}

Json Tls() {
  return {{"network", "tcp"},
          {"security", "tls"},
          {"tlsSettings", {{"serverName", "localhost"}, {"alpn", Json::array({"http/1.1"})}}}};
}

Json Plain() { return {{"network", "tcp"}, {"security", "none"}}; }

// The user is taken by value because the shared id is added to it. For example, {"encryption":
// "none"} becomes {"encryption": "none", "id": kUuid}, so callers pass only what is particular to
// their protocol.
Json Vnext(const char* protocol, uint16_t port, Json user, Json stream) {
  user["id"] = kUuid;
  return {{"protocol", protocol},
          {"settings",
           {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", Json::array({user})}}})}}},
          {"streamSettings", stream}};
}

// One delivered server: its name and its outbound object as the account API writes it.
struct Delivered {
  const char* name;
  // A function rather than a finished object, because the table is static while the ports are
  // picked anew for each fixture.
  std::function<Json(const Ports&)> outbound;
};

// The order matters: the account delivers the servers in this order, and the test finds a server's
// traffic counters by its position here. The names serve as remarks and later as the selected
// choice, so they must stay distinct.
const Delivered kServers[] = {
    {"Shadowsocks",
     [](const Ports& p) -> Json {
       // The method and password must match the -m and -k arguments given to ss-server in
       // StartServers.
       return {{"protocol", "shadowsocks"},
               {"settings",
                {{"servers", Json::array({{{"address", "127.0.0.1"},
                                           {"port", p.shadowsocks},
                                           {"method", "aes-256-gcm"},
                                           {"password", kPassword}}})}}},
               {"streamSettings", Plain()}};
     }},
    {"Trojan TLS",
     [](const Ports& p) -> Json {
       return {{"protocol", "trojan"},
               {"settings",
                {{"servers", Json::array({{{"address", "127.0.0.1"},
                                           {"port", p.trojan},
                                           {"password", kPassword}}})}}},
               {"streamSettings", Tls()}};
     }},
    {"VLESS",
     [](const Ports& p) {
       return Vnext("vless", p.vless, {{"encryption", "none"}}, Plain());
     }},
    {"VLESS TLS",
     [](const Ports& p) {
       return Vnext("vless", p.vless_tls, {{"encryption", "none"}}, Tls());
     }},
    {"VMess",
     [](const Ports& p) {
       return Vnext("vmess", p.vmess, {{"alterId", 0}, {"security", "auto"}}, Plain());
     }},
    {"VMess TLS",
     [](const Ports& p) {
       // This entry names its cipher while the plain VMess one leaves it at "auto", so both forms
       // are exercised.
       return Vnext("vmess", p.vmess_tls, {{"alterId", 0}, {"security", "chacha20-poly1305"}},
                    Tls());
     }},
};

class DeliveredServers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"ss-server", "trojan", "v2ray", "openssl"}) {
      // The skip returns from SetUp and the test body is not run, but TearDown still is, so it
      // must cope with a fixture that was never filled.
      if (FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
    }
    certs_ = core::testing::MakeCertificates(dir_.path());
    ASSERT_TRUE(certs_.ok) << "could not make the test certificates";
    // The test authority stands in for the system's store.
    ::setenv("SSL_CERT_FILE", certs_.ca.c_str(), 1);
    // A fatal assertion inside StartServers ends only that function. SetUp carries on, and the
    // recorded failure then keeps the test body from running.
    StartServers();

    Json body = Json::array();
    for (const Delivered& d : kServers) {
      Json outbound = d.outbound(ports_);
      // Every delivered entry uses the same "proxy" tag, so only the remarks tell the servers
      // apart before corecfg::Build combines them.
      outbound["tag"] = "proxy";
      body.push_back({{"remarks", d.name},
                      {"outbounds", Json::array({outbound, {{"tag", "direct"},
                                                            {"protocol", "freedom"}}})}});
    }
    account_ = std::make_unique<testing::FakeAccountAPI>(
        [](const std::string& token) { return token == kToken; });
    account_->AddDevice("dev-1", "Desk");
    account_->SetConfigs(body.dump());
  }
  // The variable belongs to the whole process, so it is removed lest later tests trust the
  // temporary authority.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Three processes cover the six ports: ss-server and trojan take one each, and a single v2ray
  // takes the four VLESS and VMess ports. The certificates must exist before this runs, since the
  // trojan and v2ray configurations refer to their paths.
  void StartServers() {
    auto file = [&](const char* name, const Json& content) {
      std::string path = (dir_.path() / name).string();
      // The temporary stream is destroyed at the end of this statement, so the file is flushed and
      // closed before a program is started on it.
      std::ofstream(path) << content.dump();
      return path;
    };
    servers_.push_back(std::make_unique<Peer>(std::vector<std::string>{
        FindProgram("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(ports_.shadowsocks),
        "-k", kPassword, "-m", "aes-256-gcm"}, true));
    Json tls_files = {{"cert", certs_.cert}, {"key", certs_.key}};
    std::string trojan = file("trojan.json", {{"run_type", "server"},
                                              {"local_addr", "127.0.0.1"},
                                              {"local_port", ports_.trojan},
                                              {"remote_addr", "127.0.0.1"},
                                              {"remote_port", 9},
                                              {"password", Json::array({kPassword})},
                                              {"log_level", 3},
                                              {"ssl", tls_files}});
    servers_.push_back(std::make_unique<Peer>(
        std::vector<std::string>{FindProgram("trojan"), "-c", trojan}, true));
    Json server_tls = {
        {"network", "tcp"},
        {"security", "tls"},
        {"tlsSettings",
         {{"certificates",
           Json::array({{{"certificateFile", certs_.cert}, {"keyFile", certs_.key}}})}}}};
    // Builds one v2ray inbound with the shared user. VLESS needs "decryption" set to "none" on the
    // server side, and VMess gets alterId 0 to match the delivered outbound; TLS is added only
    // when asked for.
    auto inbound = [&](const char* protocol, uint16_t port, bool tls) {
      Json settings = {{"clients", Json::array({{{"id", kUuid}}})}};
      if (std::string(protocol) == "vless") settings["decryption"] = "none";
      if (std::string(protocol) == "vmess") settings["clients"][0]["alterId"] = 0;
      Json in = {{"listen", "127.0.0.1"}, {"port", port}, {"protocol", protocol},
                 {"settings", settings}};
      if (tls) in["streamSettings"] = server_tls;
      return in;
    };
    std::string v2ray =
        file("v2ray.json", {{"log", {{"loglevel", "none"}}},
                            {"inbounds", Json::array({inbound("vless", ports_.vless, false),
                                                      inbound("vless", ports_.vless_tls, true),
                                                      inbound("vmess", ports_.vmess, false),
                                                      inbound("vmess", ports_.vmess_tls, true)})},
                            {"outbounds", Json::array({{{"protocol", "freedom"}}})}});
    servers_.push_back(std::make_unique<Peer>(
        std::vector<std::string>{FindProgram("v2ray"), "-config", v2ray}, true));
    // Starting a process does not mean it is listening yet; without this wait the first download
    // could be refused.
    for (uint16_t port : {ports_.shadowsocks, ports_.trojan, ports_.vless, ports_.vless_tls,
                          ports_.vmess, ports_.vmess_tls}) {
      ASSERT_TRUE(core::testing::WaitListening(port)) << "no server on port " << port;
    }
  }

  // The servers as the service fetches them from the account API.
  std::vector<corecfg::Server> Fetch() {
    api::Client client;
    client.base = account_->Base();
    client.http.ca_file = account_->CAFile();
    client.token = [](const base::Context&) -> base::Result<std::string> {
      return std::string(kToken);
    };
    client.user_agent = "OmbrixConnect/0.0.0 (linux)";
    auto configs = client.CoreConfigs({}, "dev-1");
    EXPECT_TRUE(configs.ok()) << configs.error();
    // The expectation above does not stop the test, so an empty list is returned and the size
    // check in the test body ends it.
    if (!configs.ok()) return {};
    auto servers = corecfg::ParseServers(configs->body);
    EXPECT_TRUE(servers.ok()) << servers.error();
    return servers.ok() ? *servers : std::vector<corecfg::Server>{};
  }

  // Members are destroyed in reverse order, so the account and the server processes go before the
  // directory that holds their files. The ports are picked at construction, before SetUp uses
  // them.
  core::testing::TempDir dir_;
  core::testing::TestCertificates certs_;
  Ports ports_ = PickPorts();
  std::vector<std::unique_ptr<Peer>> servers_;
  std::unique_ptr<testing::FakeAccountAPI> account_;
};

TEST_F(DeliveredServers, EachCarriesTrafficInTheBuiltDocument) {
  std::vector<corecfg::Server> servers = Fetch();
  ASSERT_EQ(servers.size(), std::size(kServers));
  core::testing::OriginServer origin;
  // Two parallel lists of counter names, where the same index in both belongs to the server at
  // that position in the delivered list.
  auto [up, down] = corecfg::TrafficCounters(int(servers.size()));
  // The automatic choice first (empty), then each server by name.
  std::vector<std::string> choices = {""};
  for (const Delivered& d : kServers) choices.push_back(d.name);
  // Seven passes: the first only checks the automatic document, and the six others also carry
  // traffic. Each of those starts its own instance, so its counters hold nothing from the server
  // before.
  for (size_t i = 0; i < choices.size(); ++i) {
    SCOPED_TRACE(choices[i].empty() ? "automatic" : choices[i]);
    corecfg::Options options;
    options.selected = choices[i];
    options.tun = "ombrix-test";
    auto built = corecfg::Build(servers, options);
    ASSERT_TRUE(built.ok()) << built.error();
    // The dry run gets the document exactly as built, tunnel included; the changes for the live
    // run are made afterwards on a parsed copy.
    base::Error checked = engine::Check(*built);
    ASSERT_TRUE(checked.ok()) << checked;
    if (choices[i].empty()) continue;  // the balancer needs the observatory's measurements

    // A local inbound in place of the tunnel, which needs a namespace of its own. The download
    // asks for a name: an address of loopback would go direct by the private networks rule.
    Json doc = *base::ParseJson(*built);
    // Port 0 lets the system choose a free port, which InboundPort reports once the instance has
    // started.
    doc["inbounds"] = Json::array(
        {{{"tag", "local"}, {"protocol", "mixed"}, {"listen", "127.0.0.1"}, {"port", 0}}});
    // The observatory sends requests of its own through the servers, and those bytes would upset
    // the exact counter comparison below.
    doc.erase("observatory");
    auto instance = core::Instance::Start(doc.dump());
    ASSERT_TRUE(instance.ok()) << instance.error();
    // A missing inbound becomes 0, which the next assertion rejects.
    uint16_t port = (*instance)->InboundPort("local").value_or(0);
    ASSERT_NE(port, 0);
    auto reply = core::testing::SocksGet(port, "localhost", origin.port(),
                                         "/bytes/" + std::to_string(kDownload));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(kDownload, 'x'));
    // The choices have the automatic entry in front, so choice 1, "Shadowsocks", uses counter 0
    // and choice 6, "VMess TLS", uses counter 5.
    size_t used = i - 1;
    // The counters may settle a little after the reply is complete, so they are polled. Both must
    // equal the client's own byte counts exactly, and -1 stands for a counter that does not exist.
    EXPECT_TRUE(core::testing::WaitFor([&] {
      return (*instance)->Counter(up[used]).value_or(-1) == reply.sent &&
             (*instance)->Counter(down[used]).value_or(-1) == reply.received;
    })) << "uplink "
        << (*instance)->Counter(up[used]).value_or(-1) << " of " << reply.sent << ", downlink "
        << (*instance)->Counter(down[used]).value_or(-1) << " of " << reply.received;
    EXPECT_TRUE((*instance)->Close().ok());
  }
}

}  // namespace
}  // namespace ombrix
