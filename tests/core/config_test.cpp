// Loading: every kind of bad input is refused with a chain of causes naming where it is.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "base/json_full.h"
#include "core/config.h"
#include "core/core.h"
#include "peers.h"

namespace ombrix::core {
namespace {

// Outbounds wrapped into a document.
std::string Outbounds(const std::string& list) { return R"({"outbounds":[)" + list + "]}"; }
// A document with two outbounds and the given routing object.
std::string Routing(const std::string& routing) {
  return R"({"outbounds":[{"tag":"p0","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
            "routing":)" +
         routing + "}";
}

struct BadCase {
  const char* name;
  std::string config;
  std::string want;  // the whole text, or its beginning when it ends with "..."
};

class ConfigErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigErrors, ChainNamesTheFault) {
  ::unsetenv(kAssetEnv);
  const BadCase& c = GetParam();
  base::Error e = Check(c.config);
  ASSERT_FALSE(e.ok()) << c.name;
  if (c.want.ends_with("...")) {
    EXPECT_TRUE(e.text().starts_with(c.want.substr(0, c.want.size() - 3))) << e.text();
  } else {
    EXPECT_EQ(e.text(), c.want);
  }
  // Start refuses the same document with the same text.
  auto started = Instance::Start(c.config);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), e.text());
}

const std::string kShadowsocks =
    R"({"tag":"p0","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1",
        "port":1,)";

const std::string kVmess =
    R"({"tag":"p0","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":1,
        "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",)";

const std::string kTrojanTls =
    R"({"tag":"p0","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":1,
        "password":"p"}]},"streamSettings":{"security":"tls","tlsSettings":)";

const std::string kTrojanReality =
    R"({"tag":"p0","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":1,
        "password":"p"}]},"streamSettings":{"security":"reality")";
// A REALITY outbound over raw TCP; the realitySettings object is still open.
const std::string kVlessReality =
    R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,
        "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
        "streamSettings":{"network":"raw","security":"reality","realitySettings":{)";
const std::string kRealityKey = R"("publicKey":"Ztp8gYtEZnIydQOBz4BQLjRTQq0g2RWCXN0n2uqoW2Y")";
const std::string kTrojanWs =
    R"({"tag":"p0","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":1,
        "password":"p"}]},"streamSettings":{"network":"ws","security":"tls")";

const std::string kVlessXhttp =
    R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,
        "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
        "streamSettings":{"network":"xhttp","security":"tls")";

const std::string kTrojanTcpHttp =
    R"({"tag":"p0","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":1,
        "password":"p"}]},"streamSettings":{"network":"tcp","tcpSettings":{"header":{"type":"http",)";

// A vless outbound whose user has the Vision flow; the settings object is still open.
const std::string kVision =
    R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,
        "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision"}]}])";

const std::string kSocks =
    R"({"tag":"p0","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)";

// The encrypted protocols' outbound objects as account services write them load and pass the
// dry run.
TEST(ProxyOutbounds, LoadAsServicesWriteThem) {
  const std::string docs[] = {
      Outbounds(kTrojanTls + R"({"serverName":"example.org","alpn":["h2","http/1.1"],
          "fingerprint":"chrome","allowInsecure":false,
          "pinnedPeerCertificateChainSha256":["47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="]}}})"),
      Outbounds(kVmess + R"("alterId":0,"security":"auto"}]}]},
          "streamSettings":{"network":"tcp","security":"tls"},"mux":{"enabled":false}})"),
      Outbounds(R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none",
          "flow":""}]}]},"streamSettings":{"network":"raw","security":"none"}})"),
      Outbounds(kTrojanWs + R"(,"wsSettings":{"path":"/ws?ed=2048","headers":{"Host":"cdn.example",
          "User-Agent":"Mozilla/5.0"}}}})"),
      Outbounds(kTrojanTcpHttp + R"("request":{"version":"1.1","method":"GET","path":["/","/a"],
          "headers":{"Host":["a.example","b.example"],"Connection":["keep-alive"]}}}}}})"),
      Outbounds(kTrojanTcpHttp + R"("response":{"status":"200"}}}}})"),
      Outbounds(kVmess + R"("alterId":0}]}]},"streamSettings":{"network":"h2","security":"tls",
          "httpSettings":{"host":["a.example","b.example"],"path":"/carrier","method":"POST",
          "headers":{"User-Agent":["Mozilla/5.0"],"Accept-Language":["ru","en"]}}}})"),
      Outbounds(kVmess + R"("alterId":0}]}]},"streamSettings":{"network":"http",
          "security":"tls","httpSettings":{}}})"),
      Outbounds(kVlessXhttp + R"(,"tlsSettings":{"serverName":"cdn.example","alpn":["h2"]},
          "xhttpSettings":{"host":"cdn.example","path":"/api/x?ed=1","mode":"auto",
          "headers":{"User-Agent":"Mozilla/5.0"},"xPaddingBytes":"100-1000","noGRPCHeader":false,
          "scMaxEachPostBytes":1000000,"scMinPostsIntervalMs":"10-50","noSSEHeader":false,
          "xmux":{"maxConcurrency":"16-32","cMaxReuseTimes":0,"hMaxRequestTimes":"600-900"},
          "extra":{"xPaddingBytes":{"from":50,"to":60}}}}})"),
      Outbounds(R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":80,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
          "streamSettings":{"network":"splithttp","splithttpSettings":{"path":"sp"}}})"),
      Outbounds(kVision + R"(},"streamSettings":{"network":"raw","security":"tls",
          "tlsSettings":{"serverName":"a.example","fingerprint":"chrome"}}})"),
      Outbounds(R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"a.example",
          "port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none",
          "flow":"xtls-rprx-vision-udp443"}]}]},"streamSettings":{"security":"tls"}})"),
      Outbounds(kVision + R"(},"streamSettings":{"network":"tcp","security":"reality",
          "realitySettings":{"serverName":"www.example.com","fingerprint":"chrome",
          "publicKey":"Ztp8gYtEZnIydQOBz4BQLjRTQq0g2RWCXN0n2uqoW2Y","shortId":"6ba85179e30d4fc2",
          "spiderX":"/","show":false}}})"),
      Outbounds(kVlessReality + R"("password":"Ztp8gYtEZnIydQOBz4BQLjRTQq0g2RWCXN0n2uqoW2Y",
          "shortId":"","mldsa65Verify":""}}})"),
      Outbounds(kVlessReality + kRealityKey + R"(,"publicKey":"Ztp8gYtEZnIydQOBz4BQLjRTQq0g2RWCXN0n2uqoW2Y",
          "shortId":"AB","spiderX":"news?id=1","fingerprint":""}}})"),
      Outbounds(kVlessXhttp.substr(0, kVlessXhttp.size() - 5) + R"("reality",
          "realitySettings":{)" + kRealityKey + R"(},"xhttpSettings":{"path":"/x"}}})"),
  };
  for (const auto& doc : docs) {
    base::Error e = Check(doc);
    EXPECT_TRUE(e.ok()) << e.text() << "\n" << doc;
  }
}

// What a REALITY object loads into, and the xhttp mode it picks when none is named.
TEST(ProxyOutbounds, RealitySettingsLoad) {
  struct Case {
    const char* name;
    std::string stream;
    XhttpMode mode;
  };
  const std::string settings =
      R"("realitySettings":{"serverName":"www.example.com","shortId":"6BA85179",)" + kRealityKey +
      "}";
  const Case cases[] = {
      {"raw", R"({"network":"raw","security":"reality",)" + settings + "}", XhttpMode::kPacketUp},
      {"xhttp auto", R"({"network":"xhttp","security":"reality",)" + settings + "}",
       XhttpMode::kStreamOne},
      {"xhttp auto named", R"({"network":"xhttp","xhttpSettings":{"mode":"auto"},
          "security":"reality",)" + settings + "}",
       XhttpMode::kStreamOne},
      {"xhttp packet-up", R"({"network":"xhttp","xhttpSettings":{"mode":"packet-up"},
          "security":"reality",)" + settings + "}",
       XhttpMode::kPacketUp},
      {"xhttp stream-up", R"({"network":"xhttp","xhttpSettings":{"mode":"stream-up"},
          "security":"reality",)" + settings + "}",
       XhttpMode::kStreamUp},
  };
  for (const auto& c : cases) {
    auto j = base::ParseJson(c.stream);
    ASSERT_TRUE(j.ok()) << c.name;
    TransportSettings t;
    base::Error e = LoadTransport(*j, t);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.text();
    EXPECT_TRUE(t.reality) << c.name;
    EXPECT_FALSE(t.tls) << c.name;
    EXPECT_EQ(t.reality_settings.server_name, "www.example.com");
    EXPECT_EQ(base::Hex(t.reality_settings.public_key),
              "66da7c818b44667232750381cf80502e345342ad20d915825cdd27daeaa85b66");
    EXPECT_EQ(base::Hex(t.reality_settings.short_id), "6ba85179");
    EXPECT_EQ(t.reality_settings.spider_x, "/");
    EXPECT_EQ(t.reality_settings.fingerprint, "chrome");
    if (t.kind == TransportKind::kXhttp) {
      EXPECT_EQ(t.xhttp.mode, c.mode) << c.name;
    }
  }
  // Without REALITY the automatic mode stays packet-up.
  auto j = base::ParseJson(R"({"network":"xhttp","security":"tls"})");
  ASSERT_TRUE(j.ok());
  TransportSettings t;
  ASSERT_TRUE(LoadTransport(*j, t).ok());
  EXPECT_EQ(t.xhttp.mode, XhttpMode::kPacketUp);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    ::testing::Values(
        BadCase{"syntax", "{", "config > invalid JSON > ..."},
        BadCase{"not an object", "[]", "config > expected an object, got list"},
        BadCase{"no outbounds", "{}", "config > outbounds > no outbound"},
        BadCase{"outbounds not a list", R"({"outbounds":{}})",
                "config > outbounds: expected a list, got object"},
        BadCase{"unknown protocol", Outbounds(R"({"tag":"p0","protocol":"warp"})"),
                "config > outbound p0 > unknown protocol \"warp\""},
        BadCase{"long tag and protocol",
                Outbounds(R"({"tag":")" + std::string(1 << 20, 't') + R"(","protocol":")" +
                          std::string(1 << 20, 'w') + "\"}"),
                "config > outbound " + std::string(37, 't') + "… > unknown protocol \"" +
                    std::string(40, 'w') + "\"…"},
        BadCase{"later protocol", Outbounds(R"({"tag":"p0","protocol":"wireguard"})"),
                "config > outbound p0 > protocol \"wireguard\" is not supported yet"},
        BadCase{"shadowsocks method",
                Outbounds(kShadowsocks + R"("method":"rc4-md5","password":"p"}]}})"),
                "config > outbound p0 > shadowsocks > servers > unknown method \"rc4-md5\""},
        BadCase{
            "shadowsocks 2022 password",
            Outbounds(kShadowsocks + R"("method":"2022-blake3-aes-128-gcm","password":"p"}]}})"),
            "config > outbound p0 > shadowsocks > servers > server 127.0.0.1:1: password: want "
            "base64 of a 16-byte key for 2022-blake3-aes-128-gcm"},
        BadCase{"shadowsocks 2022 key size",
                // 16 bytes where the cipher takes 32.
                Outbounds(kShadowsocks + R"("method":"2022-blake3-aes-256-gcm",
                          "password":"MTIzNDU2Nzg5MDEyMzQ1Ng=="}]}})"),
                "config > outbound p0 > shadowsocks > servers > server 127.0.0.1:1: password: "
                "want base64 of a 32-byte key for 2022-blake3-aes-256-gcm"},
        BadCase{"shadowsocks 2022 identity keys",
                Outbounds(kShadowsocks + R"("method":"2022-blake3-chacha20-poly1305",
                          "password":"MTIzNDU2Nzg5MDEyMzQ1NjEyMzQ1Njc4OTAxMjM0NTY=:MTIzNDU2Nzg5MDEyMzQ1NjEyMzQ1Njc4OTAxMjM0NTY="}]}})"),
                "config > outbound p0 > shadowsocks > servers > server 127.0.0.1:1: password: "
                "identity keys (\"key:key\") need an AES method for "
                "2022-blake3-chacha20-poly1305"},
        BadCase{"shadowsocks 2022 reduced rounds",
                Outbounds(kShadowsocks + R"("method":"2022-blake3-chacha8-poly1305",
                          "password":"MTIzNDU2Nzg5MDEyMzQ1Ng=="}]}})"),
                "config > outbound p0 > shadowsocks > servers > method "
                "\"2022-blake3-chacha8-poly1305\" is not supported yet"},
        BadCase{"shadowsocks password",
                Outbounds(R"({"tag":"p0","protocol":"shadowsocks","settings":{"address":"a",
                             "port":1,"method":"aes-128-gcm"}})"),
                "config > outbound p0 > shadowsocks > password: missing"},
        BadCase{"later network",
                Outbounds(kShadowsocks + R"("method":"aes-128-gcm","password":"p"}]},
                          "streamSettings":{"network":"kcp"}})"),
                "config > outbound p0 > shadowsocks > streamSettings > network \"kcp\" is not "
                "supported yet"},
        BadCase{"mux", Outbounds(kShadowsocks + R"("method":"aes-128-gcm","password":"p"}]},
                                   "mux":{"enabled":true,"concurrency":8}})"),
                "config > outbound p0 > shadowsocks > mux > multiplexing is not supported yet"},
        BadCase{"h2 header with a line break",
                Outbounds(kVmess + R"("alterId":0}]}]},"streamSettings":{"network":"h2",
                          "security":"tls","httpSettings":{"headers":{"X-A":["1\r\nX-B: 2"]}}}})"),
                "config > outbound p0 > vmess > streamSettings > httpSettings > headers > X-A: "
                "the value holds a control character"},
        BadCase{"h2 header name",
                Outbounds(kVmess + R"("alterId":0}]}]},"streamSettings":{"network":"h2",
                          "security":"tls","httpSettings":{"headers":{"X A":["1"]}}}})"),
                "config > outbound p0 > vmess > streamSettings > httpSettings > headers > \"X A\" "
                "is not a header name"},
        BadCase{"h2 method",
                Outbounds(kVmess + R"("alterId":0}]}]},"streamSettings":{"network":"h2",
                          "security":"tls","httpSettings":{"method":"GET /x"}}})"),
                "config > outbound p0 > vmess > streamSettings > httpSettings > method: \"GET /x\" "
                "is not an HTTP method"},
        BadCase{"handshake policy", R"({"outbounds":[{"protocol":"freedom"}],
                                       "policy":{"levels":{"0":{"handshake":0}}}})",
                "config > policy > levels > 0 > handshake: out of range"},
        BadCase{"untagged outbound", Outbounds(R"({"protocol":"freedom"},{"protocol":""})"),
                "config > outbound #2 > protocol: missing"},
        BadCase{"socks port", Outbounds(kSocks + "70000}]}}"),
                "config > outbound p0 > socks > invalid port 70000"},
        BadCase{"socks port text", Outbounds(kSocks + "\"x1\"}]}}"),
                "config > outbound p0 > socks > invalid port \"x1\""},
        BadCase{"socks address",
                Outbounds(R"({"tag":"p0","protocol":"socks","settings":{"servers":[{"port":1}]}})"),
                "config > outbound p0 > socks > address: missing"},
        BadCase{"http without servers",
                Outbounds(R"({"tag":"p1","protocol":"http","settings":{"servers":[]}})"),
                "config > outbound p1 > http > servers: empty"},
        BadCase{"mark", Outbounds(R"({"tag":"direct","protocol":"freedom",
                                     "streamSettings":{"sockopt":{"mark":-1}}})"),
                "config > outbound direct > freedom > streamSettings > sockopt > invalid mark -1"},
        BadCase{"interface type", Outbounds(R"({"tag":"direct","protocol":"freedom",
                                     "streamSettings":{"sockopt":{"interface":7}}})"),
                "config > outbound direct > freedom > streamSettings > sockopt > interface: "
                "expected a string, got number"},
        BadCase{"tls", Outbounds(kSocks + R"(1}]},"streamSettings":{"security":"tls"}})"),
                "config > outbound p0 > socks > streamSettings > security \"tls\" is not "
                "supported yet"},
        BadCase{"vmess alterId", Outbounds(kVmess + R"("alterId":4}]}]}})"),
                "config > outbound p0 > vmess > vnext > alterId 4 is not supported (only 0)"},
        BadCase{"vmess security", Outbounds(kVmess + R"("security":"aes-256-cfb"}]}]}})"),
                "config > outbound p0 > vmess > vnext > unknown security \"aes-256-cfb\""},
        BadCase{"vision without tls", Outbounds(kVision + "}}"),
                "config > outbound p0 > vless > flow \"xtls-rprx-vision\" needs security \"tls\" "
                "or \"reality\""},
        BadCase{"vision over ws",
                Outbounds(kVision + R"(},"streamSettings":{"network":"ws","security":"tls"}})"),
                "config > outbound p0 > vless > flow \"xtls-rprx-vision\" needs network \"raw\" "
                "without a header"},
        BadCase{"vision under an http header",
                Outbounds(kVision + R"(},"streamSettings":{"security":"tls","rawSettings":
                    {"header":{"type":"http"}}}})"),
                "config > outbound p0 > vless > flow \"xtls-rprx-vision\" needs network \"raw\" "
                "without a header"},
        BadCase{"unknown flow",
                Outbounds(R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"a",
                    "port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
                    "flow":"xtls-rprx-direct"}]}]}})"),
                "config > outbound p0 > vless > vnext > unknown flow \"xtls-rprx-direct\""},
        BadCase{"pinned digest", Outbounds(kTrojanTls + R"({"pinnedPeerCertificateChainSha256":
                    ["AAAA"]}}})"),
                "config > outbound p0 > trojan > streamSettings > tlsSettings > "
                "pinnedPeerCertificateChainSha256: \"AAAA\" is not a base64 SHA-256 digest"},
        BadCase{"fingerprint", Outbounds(kTrojanTls + R"({"fingerprint":"netscape"}}})"),
                "config > outbound p0 > trojan > streamSettings > tlsSettings > fingerprint: "
                "unknown fingerprint \"netscape\" (known: chrome, firefox, safari, random, "
                "edge, android, 360, qq, ios, randomized)"},
        BadCase{"reality without settings", Outbounds(kTrojanReality + "}}"),
                "config > outbound p0 > trojan > streamSettings > realitySettings: missing"},
        BadCase{"reality without key", Outbounds(kVlessReality + R"("shortId":"01"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > publicKey: "
                "missing"},
        BadCase{"reality key length",
                Outbounds(kVlessReality + R"("publicKey":"Ztp8gYtEZnIydQOBz4BQLjRTQq0g2RWCXN0n2uqoW2"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > publicKey: "
                "want the server's X25519 public key, 43 characters of unpadded base64url; got 42 "
                "characters"},
        BadCase{"reality key alphabet",
                Outbounds(kVlessReality + R"("password":"Ztp8gYtEZnIydQOBz4BQLjRTQq0g2RWCXN0n2uqoW2+"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > password: not "
                "base64url (only A-Z, a-z, 0-9, \"-\" and \"_\" belong in it)"},
        BadCase{"reality keys that differ",
                Outbounds(kVlessReality + kRealityKey + R"(,"password":"AAAAgYtEZnIydQOBz4BQLjRTQq0g2RWCXN0n2uqoW2Y"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > publicKey and "
                "password name the same key, and they differ"},
        BadCase{"reality odd short id", Outbounds(kVlessReality + kRealityKey + R"(,"shortId":"abc"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > shortId: 3 hex "
                "digits; want an even number"},
        BadCase{"reality long short id",
                Outbounds(kVlessReality + kRealityKey + R"(,"shortId":"0123456789abcdef01"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > shortId: 18 "
                "characters; at most 16 hex digits"},
        BadCase{"reality short id not hex", Outbounds(kVlessReality + kRealityKey + R"(,"shortId":"zz"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > shortId: not hex "
                "(only 0-9 and a-f, in either case, belong in it)"},
        BadCase{"reality fingerprint", Outbounds(kVlessReality + kRealityKey + R"(,"fingerprint":"lynx"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > fingerprint: "
                "unknown fingerprint \"lynx\" ..."},
        BadCase{"reality ml-dsa", Outbounds(kVlessReality + kRealityKey + R"(,"mldsa65Verify":"AAAA"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > mldsa65Verify: "
                "the ML-DSA-65 signature check is not supported yet"},
        BadCase{"reality spider path", Outbounds(kVlessReality + kRealityKey + R"(,"spiderX":"/a b"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > spiderX: "
                "\"/a b\" is not a valid request path"},
        BadCase{"reality server name", Outbounds(kVlessReality + kRealityKey + R"(,"serverName":"a\r\nb"}}})"),
                "config > outbound p0 > vless > streamSettings > realitySettings > serverName: "
                "\"a..."},
        BadCase{"reality over ws",
                Outbounds(R"({"tag":"p0","protocol":"trojan","settings":{"servers":[{"address":
                    "127.0.0.1","port":1,"password":"p"}]},"streamSettings":{"network":"ws",
                    "security":"reality"}})"),
                "config > outbound p0 > trojan > streamSettings > security \"reality\" needs "
                "network \"raw\" (\"tcp\"), \"xhttp\" or \"grpc\""},
        BadCase{"ws header that ends the line",
                Outbounds(kTrojanWs + R"(,"wsSettings":{"headers":{"X-A":"b\r\nX-B: c"}}}})"),
                "config > outbound p0 > trojan > streamSettings > wsSettings > headers: X-A: not "
                "a valid header value"},
        BadCase{"ws path with a blank", Outbounds(kTrojanWs + R"(,"wsSettings":{"path":"/a b"}}})"),
                "config > outbound p0 > trojan > streamSettings > wsSettings > path: not a valid "
                "request path"},
        BadCase{"ws early data", Outbounds(kTrojanWs + R"(,"wsSettings":{"path":"/a?ed=x"}}})"),
                "config > outbound p0 > trojan > streamSettings > wsSettings > path: invalid "
                "early-data size \"x\""},
        BadCase{"xhttp mode", Outbounds(kVlessXhttp + R"(,"xhttpSettings":{"mode":"fast"}}})"),
                "config > outbound p0 > vless > streamSettings > xhttpSettings > mode > unknown "
                "mode \"fast\""},
        BadCase{"xhttp range backwards",
                Outbounds(kVlessXhttp + R"(,"xhttpSettings":{"xPaddingBytes":"1000-100"}}})"),
                "config > outbound p0 > vless > streamSettings > xhttpSettings > xPaddingBytes > "
                "the range 1000-100 runs backwards"},
        BadCase{"xhttp post size zero",
                Outbounds(kVlessXhttp + R"(,"xhttpSettings":{"scMaxEachPostBytes":0}}})"),
                "config > outbound p0 > vless > streamSettings > xhttpSettings > "
                "scMaxEachPostBytes > must be at least 1"},
        BadCase{"xhttp range text",
                Outbounds(kVlessXhttp + R"(,"xhttpSettings":{"xPaddingBytes":"a-b"}}})"),
                "config > outbound p0 > vless > streamSettings > xhttpSettings > xPaddingBytes > "
                "\"a\" is not a number"},
        BadCase{"xhttp header that ends the line",
                Outbounds(kVlessXhttp + R"(,"xhttpSettings":{"headers":{"X-A":"b\r\nX-B: c"}}}})"),
                "config > outbound p0 > vless > streamSettings > xhttpSettings > headers: X-A: the "
                "value holds a control character"},
        BadCase{"xhttp path with a blank",
                Outbounds(kVlessXhttp + R"(,"xhttpSettings":{"path":"/a b"}}})"),
                "config > outbound p0 > vless > streamSettings > xhttpSettings > path: \"/a b\" "
                "is not a valid request path"},
        BadCase{"xhttp download server",
                Outbounds(kVlessXhttp + R"(,"xhttpSettings":{"downloadSettings":{}}}})"),
                "config > outbound p0 > vless > streamSettings > xhttpSettings > "
                "downloadSettings: a separate download server is not supported yet"},
        BadCase{"http header method",
                Outbounds(kTrojanTcpHttp + R"("request":{"method":"GET /x"}}}}})"),
                "config > outbound p0 > trojan > streamSettings > tcpSettings > header > request "
                "> method: not a valid method"},
        BadCase{"freedom strategy",
                Outbounds(R"({"tag":"d","protocol":"freedom","settings":{"domainStrategy":"X"}})"),
                "config > outbound d > freedom > unknown domainStrategy \"X\""},
        BadCase{
            "duplicate tag",
            Outbounds(R"({"tag":"p0","protocol":"freedom"},{"tag":"p0","protocol":"blackhole"})"),
            "config > outbounds > tag \"p0\" used twice"},
        BadCase{"missing outbound tag",
                Routing(R"({"rules":[{"network":"tcp","outboundTag":"nope"}]})"),
                "config > routing > rule 1 > outboundTag: no outbound \"nope\""},
        BadCase{"missing balancer", Routing(R"({"rules":[{"port":53,"balancerTag":"auto"}]})"),
                "config > routing > rule 1 > balancerTag: no balancer \"auto\""},
        BadCase{"no target", Routing(R"({"rules":[{"port":"53"}]})"),
                "config > routing > rule 1 > needs exactly one of outboundTag and balancerTag"},
        BadCase{"no condition", Routing(R"({"rules":[{"type":"field","outboundTag":"p0"}]})"),
                "config > routing > rule 1 > rule has no condition"},
        BadCase{"bad network", Routing(R"({"rules":[{"port":"1","outboundTag":"p0"},
                                        {"ip":["10.0.0.0/33"],"outboundTag":"p0"}]})"),
                "config > routing > rule 2 > ip > invalid network \"10.0.0.0/33\""},
        BadCase{"bad regexp", Routing(R"({"rules":[{"domain":["regexp:(a"],"outboundTag":"p0"}]})"),
                "config > routing > rule 1 > domain > domain \"regexp:(a\" > invalid regular "
                "expression: ..."},
        BadCase{"unknown matcher",
                Routing(R"({"rules":[{"domain":["geosite:ru"],"outboundTag":"p0"}]})"),
                "config > routing > rule 1 > domain > domain \"geosite:ru\" > unknown matcher "
                "type \"geosite\""},
        BadCase{"category without asset folder",
                Routing(R"({"rules":[{"domain":["ext:dlc.dat:ru"],"outboundTag":"p0"}]})"),
                "config > routing > rule 1 > domain > domain \"ext:dlc.dat:ru\" > "
                "PENUMBRA_ASSETS is not set"},
        BadCase{"port list", Routing(R"({"rules":[{"port":"53-","outboundTag":"p0"}]})"),
                "config > routing > rule 1 > port > invalid port list \"53-\""},
        BadCase{"network", Routing(R"({"rules":[{"network":"tcp,icmp","outboundTag":"p0"}]})"),
                "config > routing > rule 1 > network: unknown network \"icmp\""},
        BadCase{"unsupported condition",
                Routing(R"({"rules":[{"source":["1.1.1.1"],"outboundTag":"p0"}]})"),
                "config > routing > rule 1 > condition \"source\" is not supported yet"},
        BadCase{"domain strategy", Routing(R"({"domainStrategy":"Sometimes"})"),
                "config > routing > unknown domainStrategy \"Sometimes\""},
        BadCase{"fallback", Routing(R"({"balancers":[{"tag":"auto","selector":["p"],
                                        "fallbackTag":"p9"}]})"),
                "config > routing > balancer auto > fallbackTag: no outbound \"p9\""},
        BadCase{"selector", Routing(R"({"balancers":[{"tag":"auto","selector":["x"]}]})"),
                "config > routing > balancer auto > selector matches no outbound"},
        BadCase{"strategy", Routing(R"({"balancers":[{"tag":"auto","selector":["p"],
                                        "strategy":{"type":"fastest"}}]})"),
                "config > routing > balancer auto > strategy > unknown type \"fastest\""},
        BadCase{"interval", R"({"outbounds":[{"protocol":"freedom"}],
                               "observatory":{"probeInterval":"soon"}})",
                "config > observatory > probeInterval > invalid duration \"soon\""},
        BadCase{"probe url", R"({"outbounds":[{"protocol":"freedom"}],
                                "observatory":{"probeUrl":"ftp://x/"}})",
                "config > observatory > probeUrl: invalid URL \"ftp://x/\""},
        BadCase{"inbound protocol", R"({"outbounds":[{"protocol":"freedom"}],
                   "inbounds":[{"tag":"in","protocol":"shadowsocks","port":1}]})",
                "config > inbound in > unknown protocol \"shadowsocks\""},
        BadCase{"inbound port", R"({"outbounds":[{"protocol":"freedom"}],
                   "inbounds":[{"tag":"in","protocol":"socks","port":-1}]})",
                "config > inbound in > socks > invalid port -1"},
        BadCase{"inbound auth", R"({"outbounds":[{"protocol":"freedom"}],
                   "inbounds":[{"tag":"in","protocol":"http","port":1,
                                "settings":{"auth":"password"}}]})",
                "config > inbound in > http > auth \"password\" needs accounts"},
        BadCase{"tun name", R"({"outbounds":[{"protocol":"freedom"}],
                   "inbounds":[{"tag":"tun","protocol":"tun","port":0,"settings":{}}]})",
                "config > inbound tun > tun > name: missing"},
        BadCase{"tun mtu", R"({"outbounds":[{"protocol":"freedom"}],
                   "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":"t","mtu":10}}]})",
                "config > inbound tun > tun > invalid mtu 10"},
        BadCase{"sniffing", R"({"outbounds":[{"protocol":"freedom"}],
                   "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":"t"},
                                "sniffing":{"destOverride":["ftp"]}}]})",
                "config > inbound tun > sniffing > destOverride: unknown protocol \"ftp\""},
        BadCase{"dns server", R"({"outbounds":[{"protocol":"freedom"}],
                                 "dns":{"servers":["8.8.8"]}})",
                "config > dns > server 1 > invalid address \"8.8.8\""},
        BadCase{"dns domains", R"({"outbounds":[{"protocol":"freedom"}],
                  "dns":{"servers":[{"address":"1.1.1.1","domains":["regexp:["]}]}})",
                "config > dns > server 1 > domains > domain \"regexp:[\" > ..."},
        BadCase{"dns strategy", R"({"outbounds":[{"protocol":"freedom"}],
                                   "dns":{"queryStrategy":"UseIPv5"}})",
                "config > dns > unknown queryStrategy \"UseIPv5\""},
        BadCase{"log level", R"({"outbounds":[{"protocol":"freedom"}],"log":{"loglevel":"loud"}})",
                "config > log > unknown log level \"loud\""},
        BadCase{"policy", R"({"outbounds":[{"protocol":"freedom"}],
                             "policy":{"system":{"statsOutboundUplink":"yes"}}})",
                "config > policy > system > statsOutboundUplink: expected true or false, got "
                "string"},
        BadCase{"stats", R"({"outbounds":[{"protocol":"freedom"}],"stats":1})",
                "config > stats > expected an object, got number"},
        // How a member of the wrong type is worded, for each kind of value a member holds.
        BadCase{"level not a text",
                R"({"outbounds":[{"protocol":"freedom"}],"log":{"loglevel":3}})",
                "config > log > loglevel: expected a string, got number"},
        BadCase{"settings not an object",
                Outbounds(R"({"tag":"d","protocol":"freedom","settings":[]})"),
                "config > outbound d > freedom > settings: expected an object, got list"},
        BadCase{"fraction mark", Outbounds(R"({"tag":"d","protocol":"freedom",
                                     "streamSettings":{"sockopt":{"mark":1.5}}})"),
                "config > outbound d > freedom > streamSettings > sockopt > mark: expected an "
                "integer, got fraction"},
        BadCase{"huge mtu", R"({"outbounds":[{"protocol":"freedom"}],
                   "inbounds":[{"tag":"tun","protocol":"tun",
                                "settings":{"name":"t","mtu":18446744073709551615}}]})",
                "config > inbound tun > tun > mtu: number too large"},
        BadCase{"port of the wrong type", Outbounds(kSocks + "true}]}}"),
                "config > outbound p0 > socks > port: expected a port number, got bool"},
        BadCase{"selector not a list", Routing(R"({"balancers":[{"tag":"auto","selector":{}}]})"),
                "config > routing > balancer auto > selector: expected a list of strings, got "
                "object"},
        BadCase{"selector item", Routing(R"({"balancers":[{"tag":"auto","selector":["p",null]}]})"),
                "config > routing > balancer auto > selector: expected a list of strings, got "
                "null"},
        BadCase{"rules not a list", Routing(R"({"rules":"all"})"),
                "config > routing > rules: expected a list, got string"},
        BadCase{"users not objects", Outbounds(kSocks + R"(1,"users":[7]}]}})"),
                "config > outbound p0 > socks > users > expected objects"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// A document of the shape the configuration builder writes for an automatic selection.
std::string FullDocument(const std::string& inbounds) {
  return R"({
  "dns": {"queryStrategy": "UseIPv4", "servers": [
      {"address": "https://1.1.1.1/dns-query", "domains": ["domain:example.com", "full:a.b"],
       "skipFallback": true},
      "https://8.8.8.8/dns-query", "192.168.1.1"], "tag": "dns"},
  "log": {"access": "none", "dnsLog": false, "loglevel": "error"},
  "observatory": {"enableConcurrency": true, "probeInterval": "1m",
                  "probeUrl": "https://connectivity.example/generate_204", "subjectSelector": ["p"]},
  "outbounds": [
    {"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 1,
       "users": [{"pass": "b", "user": "a"}]}]},
     "streamSettings": {"sockopt": {"interface": "lo", "mark": 255}}, "tag": "p0"},
    {"protocol": "http", "settings": {"servers": [{"address": "127.0.0.1", "port": 2}]},
     "tag": "p1"},
    {"protocol": "freedom", "streamSettings": {"sockopt": {"mark": 255}}, "tag": "direct"},
    {"protocol": "blackhole", "tag": "block"},
    {"protocol": "dns", "tag": "dns-out"}],
  "policy": {"system": {"statsOutboundDownlink": true, "statsOutboundUplink": true}},
  "routing": {"balancers": [{"fallbackTag": "p1", "selector": ["p"],
                             "strategy": {"type": "leastPing"}, "tag": "auto"}],
    "domainStrategy": "AsIs",
    "rules": [
      {"inboundTag": ["tun"], "outboundTag": "dns-out", "port": "53", "type": "field"},
      {"inboundTag": ["dns"], "ip": ["192.168.1.1"], "outboundTag": "direct", "type": "field"},
      {"balancerTag": "auto", "inboundTag": ["dns"], "type": "field"},
      {"ip": ["10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
              "192.168.0.0/16", "fc00::/7", "fe80::/10", "::1/128"],
       "outboundTag": "direct", "type": "field"},
      {"ip": ["::/0"], "outboundTag": "block", "type": "field"},
      {"domain": ["domain:ya.ru", "keyword:yandex", "regexp:^mail\\."], "outboundTag": "direct",
       "type": "field"},
      {"process": ["firefox", "/usr/bin/curl"], "outboundTag": "block", "type": "field"},
      {"network": "udp", "outboundTag": "block", "port": "443", "type": "field"},
      {"balancerTag": "auto", "network": "tcp,udp", "type": "field"}]},
  "stats": {})" +
         inbounds + "}";
}

TEST(Check, AcceptsWhatTheBuilderWrites) {
  const std::string tun = R"(, "inbounds": [{"port": 0, "protocol": "tun",
      "settings": {"mtu": 1500, "name": "ombrix-connect"},
      "sniffing": {"destOverride": ["http", "tls", "quic"], "enabled": true, "routeOnly": true},
      "tag": "tun"}])";
  EXPECT_TRUE(Check(FullDocument(tun)).ok()) << Check(FullDocument(tun)).text();
  // A single text stands for a list of one; null members are as good as absent.
  EXPECT_TRUE(Check(R"({"outbounds":[{"tag":"p0","protocol":"freedom","settings":null}],
      "routing":{"balancers":[{"tag":"auto","selector":"p","fallbackTag":null}],
                 "rules":[{"inboundTag":"tun","balancerTag":"auto"}]}})")
                  .ok());
  // A probe document: one outbound, nothing else.
  EXPECT_TRUE(
      Check(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom","tag":"proxy"}]})")
          .ok());
}

// The account API writes a server either as a "servers" list or straight into the settings,
// of either edition.
TEST(Check, AcceptsShadowsocksInBothFormsAndEditions) {
  for (
      const std::string settings :
      {R"({"servers":[{"address":"s.example","port":8388,"method":"AES-256-GCM","password":"p"}]})",
       R"({"address":"s.example","port":8388,"method":"chacha20-poly1305","password":"p"})",
       R"({"address":"s.example","port":8388,"method":"2022-blake3-aes-128-gcm",
            "password":"MTIzNDU2Nzg5MDEyMzQ1Ng=="})",
       R"({"address":"s.example","port":8388,"method":"2022-BLAKE3-AES-256-GCM",
            "password":"MTIzNDU2Nzg5MDEyMzQ1NjEyMzQ1Njc4OTAxMjM0NTY=:MTIzNDU2Nzg5MDEyMzQ1NjEyMzQ1Njc4OTAxMjM0NTY="})",
       R"({"address":"s.example","port":8388,"method":"2022-blake3-chacha20-poly1305",
            "password":"MTIzNDU2Nzg5MDEyMzQ1NjEyMzQ1Njc4OTAxMjM0NTY="})"}) {
    std::string doc = Outbounds(R"({"tag":"p0","protocol":"shadowsocks","settings":)" + settings +
                                R"(,"streamSettings":{"network":"tcp","security":"none"},
                                   "mux":{"enabled":false}})");
    EXPECT_TRUE(Check(doc).ok()) << Check(doc).text();
  }
}

TEST(Start, RefusesATunnelNameNoInterfaceCanHave) {
  // Longer than an interface name may be: refused before any device is made.
  const std::string tun = R"(, "inbounds": [{"port": 0, "protocol": "tun",
      "settings": {"name": "ombrix-connect-too-long"}, "tag": "tun"}])";
  auto started = Instance::Start(FullDocument(tun));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(),
            "inbound tun > tun: invalid interface name \"ombrix-connect-too-long\"");
}

TEST(Check, OpensNoSockets) {
  // The port is taken: Start must fail to bind, Check must not even try.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string doc = FullDocument(R"(, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                 std::to_string(ntohs(a.sin_port)) +
                                 R"(, "protocol": "socks", "tag": "local"}])");
  EXPECT_TRUE(Check(doc).ok()) << Check(doc).text();
  auto started = Instance::Start(doc);
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().text().starts_with("inbound local > bind 127.0.0.1:"))
      << started.error().text();
  ::close(fd);
}

TEST(Start, ReportsVersionAndStopsTwice) {
  EXPECT_EQ(VersionText(), "1.0.0");
  auto started = Instance::Start(
      FullDocument(R"(, "inbounds": [{"port": 0, "protocol": "mixed", "tag": "local"}])"));
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto& in = *started;
  ASSERT_TRUE(in->InboundPort("local").has_value());
  EXPECT_NE(*in->InboundPort("local"), 0);
  EXPECT_EQ(in->Counter("outbound>>>p0>>>traffic>>>uplink"), 0);
  EXPECT_EQ(in->Counter("outbound>>>dns-out>>>traffic>>>downlink"), 0);
  EXPECT_EQ(in->Counter("inbound>>>local>>>traffic>>>uplink"), std::nullopt);
  EXPECT_EQ(in->Counter("outbound>>>p9>>>traffic>>>uplink"), std::nullopt);
  EXPECT_TRUE(in->Close().ok());
  EXPECT_TRUE(in->Close().ok());
  EXPECT_FALSE(in->Dial(base::Context::Background(), "127.0.0.1", 1, std::chrono::seconds(1)).ok());
}

TEST(Start, CountersNeedStatsAndPolicy) {
  for (const char* extra :
       {"", R"(,"stats":{})", R"(,"policy":{"system":{"statsOutboundUplink":true}})"}) {
    auto in = Instance::Start(std::string(R"({"outbounds":[{"tag":"p0","protocol":"freedom"}])") +
                              extra + "}");
    ASSERT_TRUE(in.ok());
    EXPECT_EQ((*in)->Counter("outbound>>>p0>>>traffic>>>uplink"), std::nullopt) << extra;
  }
  auto in = Instance::Start(R"({"outbounds":[{"tag":"p0","protocol":"freedom"}],"stats":{},
      "policy":{"system":{"statsOutboundUplink":true}}})");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ((*in)->Counter("outbound>>>p0>>>traffic>>>uplink"), 0);
  EXPECT_EQ((*in)->Counter("outbound>>>p0>>>traffic>>>downlink"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::core
