// The ClientHellos our TLS 1.3 client sends for each fingerprint, as a server sees them: a
// capture server takes the first record off the wire, and the test reads it field by field.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/outbound.h"
#include "core/tls13_client.h"
#include "core/tls13_hello.h"
#include "core/tls13_shape.h"
#include "core/tls13_wire.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using tls13::WireReader;

struct SeenHello {
  std::vector<uint16_t> suites;
  std::vector<uint16_t> extension_types;
  std::map<uint16_t, std::string> extensions;
  size_t length = 0;  // the handshake message, header included
  std::string session_id;
};

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::vector<uint16_t> U16s(std::string_view body, int width) {
  WireReader r(body);
  std::string_view list;
  std::vector<uint16_t> out;
  if (!r.Vector(width, list)) return out;
  WireReader l(list);
  uint16_t v = 0;
  while (l.U16(v)) out.push_back(v);
  return out;
}

std::vector<std::string> Names(std::string_view body) {
  WireReader r(body);
  std::string_view list, name;
  std::vector<std::string> out;
  if (!r.Vector(2, list)) return out;
  WireReader l(list);
  while (l.Vector(1, name)) out.emplace_back(name);
  return out;
}

// Each key share's group and key size, GREASE shown as 0x0a0a.
using Shares = std::vector<std::pair<uint16_t, size_t>>;
Shares KeyShares(std::string_view body) {
  WireReader r(body);
  std::string_view list, key;
  Shares out;
  if (!r.Vector(2, list)) return out;
  WireReader l(list);
  uint16_t g = 0;
  while (l.U16(g) && l.Vector(2, key)) out.push_back({IsGrease(g) ? 0x0a0a : g, key.size()});
  return out;
}

// The hybrid share leads, then the plain X25519 share; ML-KEM-768's encapsulation key comes
// first in the hybrid's 1216 bytes.
constexpr std::pair<uint16_t, size_t> kHybridShare = {0x11ec, 1216};
constexpr std::pair<uint16_t, size_t> kX25519Share = {0x001d, 32};

// Parses the first record a client sent: a ClientHello, whole.
bool ParseHello(const std::string& wire, SeenHello& out) {
  WireReader r(wire);
  uint8_t type = 0, hs = 0;
  uint16_t version = 0, legacy = 0;
  uint32_t length = 0;
  std::string_view record, random, session, suites, compression, extensions;
  if (!r.U8(type) || type != 22 || !r.U16(version) || !r.Vector(2, record)) return false;
  WireReader m(record);
  if (!m.U8(hs) || hs != 1 || !m.U24(length) || !m.U16(legacy) || !m.Bytes(32, random) ||
      !m.Vector(1, session) || !m.Vector(2, suites) || !m.Vector(1, compression) ||
      !m.Vector(2, extensions) || !m.empty()) {
    return false;
  }
  out.length = 4 + length;
  out.session_id = session;
  out.suites = U16s(std::string(1, char(suites.size() >> 8)) + char(suites.size() & 0xff) +
                        std::string(suites),
                    2);
  WireReader e(extensions);
  uint16_t ext = 0;
  std::string_view body;
  while (e.U16(ext) && e.Vector(2, body)) {
    out.extension_types.push_back(ext);
    out.extensions[ext] = body;
  }
  return e.empty();
}

// Makes one connection to a capture server that keeps the client's first record and closes.
SeenHello Capture(const TlsSettings& settings) {
  uint16_t port = 0;
  int fd = testing::ListenLoopback(4, port);
  std::string wire;
  std::thread server([&] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      wire.append(buf, size_t(n));
      if (wire.size() >= 5 && wire.size() >= 5 + (size_t(uint8_t(wire[3])) << 8 | uint8_t(wire[4]))) {
        break;
      }
    }
    ::close(c);
  });
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto client = Tls13Client::New(settings, "localhost");
        if (!client.ok()) co_return;
        SockOpt opt;
        auto socket = co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4);
        if (!socket.ok()) co_return;
        auto s = co_await (*client)->Connect(std::make_unique<SocketStream>(std::move(*socket)));
        (void)s;
      },
      asio::detached);
  io.run();
  server.join();
  ::close(fd);
  SeenHello hello;
  EXPECT_TRUE(ParseHello(wire, hello)) << "not a ClientHello: " << wire.size() << " bytes";
  return hello;
}

TlsSettings Fingerprint(const std::string& name, std::vector<std::string> alpn = {}) {
  TlsSettings s;
  s.fingerprint = name;
  s.alpn = std::move(alpn);
  return s;
}

std::vector<uint16_t> NonGrease(std::vector<uint16_t> v) {
  std::erase_if(v, IsGrease);
  return v;
}

// Browsers pad a hello of 256 to 511 bytes to 512.
void ExpectPaddingRule(const SeenHello& h) {
  if (h.extensions.count(tls13::kPadding) != 0) {
    EXPECT_EQ(h.length, 512u);
    EXPECT_EQ(h.extension_types.back(), tls13::kPadding);
  } else {
    EXPECT_TRUE(h.length < 256 || h.length >= 512) << h.length;
  }
}

TEST(HelloShape, ChromeGreasesAndPermutesItsExtensions) {
  std::set<uint16_t> suite_grease;
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 6; ++i) {
    SeenHello h = Capture(Fingerprint("chrome"));
    ASSERT_GE(h.suites.size(), 4u);
    EXPECT_TRUE(IsGrease(h.suites[0]));
    suite_grease.insert(h.suites[0]);
    EXPECT_EQ(NonGrease(h.suites),
              (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
                                     0x0035}));
    ASSERT_GE(h.extension_types.size(), 3u);
    EXPECT_TRUE(IsGrease(h.extension_types.front()));
    auto last = h.extension_types.end() - (h.extensions.count(tls13::kPadding) ? 2 : 1);
    EXPECT_TRUE(IsGrease(*last));
    EXPECT_NE(h.extension_types.front(), *last);
    EXPECT_EQ(Names(h.extensions[tls13::kAlpn]), (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(Names(h.extensions[tls13::kApplicationSettings]), (std::vector<std::string>{"h2"}));
    auto groups = U16s(h.extensions[tls13::kSupportedGroups], 2);
    ASSERT_FALSE(groups.empty());
    EXPECT_TRUE(IsGrease(groups[0]));
    EXPECT_EQ(NonGrease(groups), (std::vector<uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018}));
    EXPECT_EQ(KeyShares(h.extensions[tls13::kKeyShare]),
              (Shares{{0x0a0a, 1}, kHybridShare, kX25519Share}));
    EXPECT_EQ(U16s(h.extensions[tls13::kSignatureAlgorithms], 2),
              (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806,
                                     0x0601}));
    EXPECT_EQ(h.extensions[tls13::kCompressCertificate], std::string("\x02\x00\x02", 3));
    EXPECT_EQ(h.extensions.count(0xfe0d), 1u) << "no GREASE ECH";
    EXPECT_EQ(h.extensions[tls13::kServerName].substr(5), "localhost");
    EXPECT_EQ(h.session_id.size(), 32u);
    ExpectPaddingRule(h);
    orders.insert(NonGrease(h.extension_types));
  }
  EXPECT_GT(suite_grease.size(), 1u) << "the same GREASE value on every connection";
  EXPECT_GT(orders.size(), 1u) << "the same extension order on every connection";
}

TEST(HelloShape, FirefoxKeepsItsOrderWithoutGrease) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 3; ++i) {
    SeenHello h = Capture(Fingerprint("firefox"));
    EXPECT_TRUE(std::none_of(h.suites.begin(), h.suites.end(), IsGrease));
    EXPECT_TRUE(std::none_of(h.extension_types.begin(), h.extension_types.end(), IsGrease));
    ASSERT_GE(h.suites.size(), 3u);
    EXPECT_EQ(std::vector<uint16_t>(h.suites.begin(), h.suites.begin() + 3),
              (std::vector<uint16_t>{0x1301, 0x1303, 0x1302}));
    EXPECT_EQ(KeyShares(h.extensions[tls13::kKeyShare]),
              (Shares{kHybridShare, kX25519Share, {0x0017, 65}}));
    EXPECT_EQ(h.extensions[tls13::kRecordSizeLimit], std::string("\x40\x01", 2));
    EXPECT_EQ(h.extensions.count(tls13::kDelegatedCredentials), 1u);
    EXPECT_EQ(U16s(h.extensions[tls13::kSupportedGroups], 2),
              (std::vector<uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101}));
    ExpectPaddingRule(h);
    orders.insert(h.extension_types);
  }
  EXPECT_EQ(orders.size(), 1u);
}

TEST(HelloShape, SafariOffersOlderVersionsAndZlib) {
  SeenHello h = Capture(Fingerprint("safari"));
  ASSERT_GE(h.suites.size(), 5u);
  EXPECT_TRUE(IsGrease(h.suites[0]));
  EXPECT_EQ(std::vector<uint16_t>(h.suites.begin() + 1, h.suites.begin() + 5),
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02c}));
  EXPECT_EQ(NonGrease(U16s(h.extensions[tls13::kSupportedVersions], 1)),
            (std::vector<uint16_t>{0x0304, 0x0303, 0x0302, 0x0301}));
  EXPECT_EQ(h.extensions[tls13::kCompressCertificate], std::string("\x02\x00\x01", 3));
  EXPECT_TRUE(IsGrease(h.extension_types.front()));
  auto groups = U16s(h.extensions[tls13::kSupportedGroups], 2);
  ASSERT_FALSE(groups.empty());
  EXPECT_TRUE(IsGrease(groups[0]));
  EXPECT_EQ(NonGrease(groups), (std::vector<uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018, 0x0019}));
  EXPECT_EQ(KeyShares(h.extensions[tls13::kKeyShare]),
            (Shares{{0x0a0a, 1}, kHybridShare, kX25519Share}));
  ExpectPaddingRule(h);
}

TEST(HelloShape, TheHybridCanBeLeftOut) {
  for (auto shape :
       {tls13::HelloShape::kChrome, tls13::HelloShape::kFirefox, tls13::HelloShape::kSafari}) {
    for (bool hybrid : {true, false}) {
      auto offer = tls13::MakeOffer(shape, "example.com", {}, hybrid);
      ASSERT_TRUE(offer.ok());
      size_t hello = tls13::EncodeClientHello(offer->spec).size();
      auto has = [&](const std::vector<uint16_t>& v) {
        return std::find(v.begin(), v.end(), tls13::kX25519MlKem768) != v.end();
      };
      std::vector<uint16_t> share_groups;
      for (const auto& s : offer->shares) share_groups.push_back(s.group());
      EXPECT_EQ(has(offer->groups), hybrid);
      EXPECT_EQ(has(share_groups), hybrid);
      EXPECT_TRUE(std::count(share_groups.begin(), share_groups.end(), tls13::kX25519) == 1);
      EXPECT_EQ(hello > 1500, hybrid) << hello;
    }
  }
}

TEST(HelloShape, TheTransportsAlpnReplacesTheBrowsers) {
  for (const char* name : {"chrome", "firefox", "safari", "random", "edge", "ios"}) {
    SCOPED_TRACE(name);
    SeenHello h = Capture(Fingerprint(name, {"http/1.1"}));
    EXPECT_EQ(Names(h.extensions[tls13::kAlpn]), (std::vector<std::string>{"http/1.1"}));
    // Application settings are only offered for h2.
    EXPECT_EQ(h.extensions.count(tls13::kApplicationSettings), 0u);
  }
}

}  // namespace
}  // namespace ombrix::core
