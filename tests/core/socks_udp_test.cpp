// The socks outbound's UDP flows: datagrams through an independent SOCKS5 server (dante) to an
// echo service, and the association's life tied to its control connection, which a small
// scripted server shows from the server's side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/json_full.h"
#include "core/config.h"
#include "core/outbound.h"
#include "core/with_timeout.h"
#include "packet_echo.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::BindLoopback;
using testing::FindProgram;
using testing::RunOnLoop;
using testing::UdpEcho;

std::unique_ptr<Outbound> SocksOutbound(uint16_t port, Counter* up, Counter* down) {
  auto j = base::ParseJson(R"({"tag":"p0","protocol":"socks","settings":{"servers":[
      {"address":"127.0.0.1","port":)" + std::to_string(port) + "}]}}");
  EXPECT_TRUE(j.ok());
  OutboundConfig c;
  EXPECT_TRUE(LoadOutbound(*j, c).ok());
  return MakeOutbound(c, {up, down});
}

// dante on loopback, with `rules` after the client rule.
void WriteDanteConfig(const std::string& path, uint16_t port, const std::string& rules) {
  std::ofstream(path) << "logoutput: stderr\n"
                      << "internal: 127.0.0.1 port = " << port << "\n"
                      << "external: 127.0.0.1\n"
                      << "socksmethod: none\nclientmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << rules;
}

class Dante : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindProgram("danted").empty()) GTEST_SKIP() << "danted is not installed";
    port_ = testing::FreePort();
    Start("socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n");
  }
  void Start(const std::string& rules) {
    peer_.reset();
    std::string config = (dir_.path() / "danted.conf").string();
    WriteDanteConfig(config, port_, rules);
    peer_ = std::make_unique<testing::Peer>(
        std::vector<std::string>{FindProgram("danted"), "-f", config, "-p",
                                 (dir_.path() / "danted.pid").string(), "-N", "1"},
        true);
    ASSERT_TRUE(testing::WaitListening(port_)) << "danted did not start";
  }
  testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::Peer> peer_;
};

TEST_F(Dante, CarriesDatagramsBothWaysAndCountsPayload) {
  UdpEcho echo;
  Counter up{0}, down{0};
  auto out = SocksOutbound(port_, &up, &down);
  const std::vector<size_t> sizes = {1, 512, 1400, 8000};
  int64_t sent_bytes = 0, received_bytes = 0;
  auto failure = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", echo.port()};  // named: GCC 12 frees braced temporaries twice
    auto flow = co_await out->DialPacket(target);
    if (!flow.ok()) co_return flow.error().text();
    std::string failed = co_await testing::EchoEach(**flow, sizes, sent_bytes, received_bytes);
    (*flow)->Close();
    co_return failed;
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(up.load(), sent_bytes) << "payload only, without the SOCKS header";
  EXPECT_EQ(down.load(), received_bytes);
}

// Two flows at once are two associations: each gets only its own destination's answers.
TEST_F(Dante, KeepsConcurrentFlowsApart) {
  UdpEcho a, b;
  auto out = SocksOutbound(port_, nullptr, nullptr);
  auto failure = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target ta{"127.0.0.1", a.port()}, tb{"127.0.0.1", b.port()};
    auto fa = co_await out->DialPacket(ta);
    auto fb = co_await out->DialPacket(tb);
    std::string to_a = "to a", to_b = "to b";
    if (!fa.ok() || !fb.ok()) co_return std::string("dial failed");
    for (int attempt = 0; attempt < 5; ++attempt) {
      (void)co_await (*fa)->Send(to_a);
      (void)co_await (*fb)->Send(to_b);
      auto ra = co_await WithTimeout((*fa)->Receive(), 1s);
      auto rb = co_await WithTimeout((*fb)->Receive(), 1s);
      if (ra.ok() && rb.ok()) {
        if (*ra != "to a" || *rb != "to b") co_return "crossed: " + *ra + " / " + *rb;
        co_return std::string();
      }
    }
    co_return std::string("no echoes");
  });
  EXPECT_EQ(failure, "");
}

TEST_F(Dante, RefusedAssociationNamesTheServer) {
  // The same server with UDP ASSOCIATE forbidden.
  Start("socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n"
        "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
  auto out = SocksOutbound(port_, nullptr, nullptr);
  auto failure = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", 9};
    auto flow = co_await out->DialPacket(target);
    if (flow.ok()) co_return std::string("associated");
    co_return flow.error().text();
  });
  EXPECT_EQ(failure, "socks 127.0.0.1:" + std::to_string(port_) +
                         ": udp associate: connection not allowed by ruleset");
}

// A SOCKS5 server that grants one association with a relay socket it owns, and then does what
// the test asks with the control connection.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_fd_ = BindLoopback(SOCK_STREAM, port_);
    ::listen(listen_fd_, 4);
    relay_fd_ = BindLoopback(SOCK_DGRAM, relay_port_);
  }
  ~ScriptedServer() {
    if (control_fd_ >= 0) ::close(control_fd_);
    ::close(listen_fd_);
    ::close(relay_fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts and answers the greeting and the request; true when it was UDP ASSOCIATE.
  bool Grant() {
    control_fd_ = ::accept(listen_fd_, nullptr, nullptr);
    timeval tv{5, 0};
    ::setsockopt(control_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    if (::recv(control_fd_, buf, 3, MSG_WAITALL) != 3) return false;
    ::send(control_fd_, "\x05\x00", 2, 0);
    if (::recv(control_fd_, buf, 10, MSG_WAITALL) != 10 || buf[1] != 3) return false;
    // Bound at 0.0.0.0: the client must send to the address it reached us at.
    std::string reply = {5, 0, 0, 1, 0, 0, 0, 0, char(relay_port_ >> 8), char(relay_port_)};
    ::send(control_fd_, reply.data(), reply.size(), 0);
    return true;
  }
  void DropControl() {
    ::close(control_fd_);
    control_fd_ = -1;
  }
  // True when the client ended the control connection within 5 s.
  bool ControlEnded() {
    char c;
    return ::recv(control_fd_, &c, 1, 0) == 0;
  }

 private:
  int listen_fd_ = -1, relay_fd_ = -1, control_fd_ = -1;
  uint16_t port_ = 0, relay_port_ = 0;
};

TEST(SocksAssociation, EndsWhenTheServerDropsTheControlConnection) {
  ScriptedServer server;
  auto out = SocksOutbound(server.port(), nullptr, nullptr);
  std::thread script([&] {
    ASSERT_TRUE(server.Grant());
    server.DropControl();
  });
  auto failure = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"192.0.2.1", 53};
    auto flow = co_await out->DialPacket(target);
    if (!flow.ok()) co_return flow.error().text();
    auto r = co_await WithTimeout((*flow)->Receive(), 5s);
    if (r.ok()) co_return std::string("received a datagram");
    co_return r.error().text();
  });
  script.join();
  EXPECT_EQ(failure, "socks 127.0.0.1:" + std::to_string(server.port()) +
                         ": association closed by the server");
}

TEST(SocksAssociation, ClosingTheFlowEndsTheControlConnection) {
  ScriptedServer server;
  auto out = SocksOutbound(server.port(), nullptr, nullptr);
  std::atomic<bool> granted{false}, ended{false};
  std::thread script([&] {
    granted = server.Grant();
    ended = server.ControlEnded();
  });
  auto failure = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"192.0.2.1", 53};
    auto flow = co_await out->DialPacket(target);
    if (!flow.ok()) co_return flow.error().text();
    (*flow)->Close();
    std::string late = "late";
    base::Error sent = co_await (*flow)->Send(late);
    if (sent.ok()) co_return std::string("sent after close");
    co_return std::string();
  });
  script.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(granted);
  EXPECT_TRUE(ended) << "the server still holds an open control connection";
}

}  // namespace
}  // namespace ombrix::core
