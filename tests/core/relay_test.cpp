// Connections through the local inbound to servers on loopback: every byte arrives in order
// whichever way the relay copies it (through memory for the first bytes, inside the kernel
// once a transfer turns out to be bulk), each side's end of sending reaches the other while
// the opposite direction goes on, the counters add up, and the SOCKS5 handshake takes its
// bytes however the client splits them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;

// Runs `serve` on its own thread for every connection it accepts on 127.0.0.1.
class Server {
 public:
  explicit Server(std::function<void(int fd)> serve) {
    int listener = testing::ListenLoopback(128, port_);
    connections_ = std::make_unique<testing::ThreadPerConnection>(
        listener, [serve = std::move(serve)](int fd) {
          timeval tv{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          serve(fd);
          ::close(fd);
        });
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<testing::ThreadPerConnection> connections_;
};

using testing::SendAll;

// Everything up to the peer's end of sending (or a failure, or 10 s of silence).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

std::string ReadExactly(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

// Bytes that show a reordering, a loss or a repeat: no window of them repeats soon.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = Instance::Start(R"({"log":{"loglevel":"none"},
        "inbounds":[{"tag":"local","protocol":"mixed","listen":"127.0.0.1","port":0}],
        "outbounds":[{"tag":"direct","protocol":"freedom"}],"stats":{},
        "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})");
    ASSERT_TRUE(in.ok()) << in.error().text();
    instance_ = std::move(*in);
    port_ = *instance_->InboundPort("local");
  }
  void TearDown() override {
    if (instance_) {
      EXPECT_TRUE(instance_->Close().ok());
    }
  }
  int64_t Counted(const char* direction) const {
    return instance_->Counter(std::string("outbound>>>direct>>>traffic>>>") + direction)
        .value_or(-1);
  }
  // Waits for the counters to reach these figures; false when they stop short.
  bool CountedExactly(int64_t up, int64_t down) const {
    for (int i = 0; i < 300; ++i) {
      if (Counted("uplink") == up && Counted("downlink") == down) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<Instance> instance_;
  uint16_t port_ = 0;
};

// Sizes on both sides of the memory copy's buffer (64 KiB) and one far past it.
constexpr size_t kSizes[] = {1, 1000, 65536, 65537, 8 << 20};

TEST_F(Relay, ServerAnswersAfterTheClientHasFinishedSending) {
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    // Takes everything, and only then sends it all back.
    Server server([](int fd) { SendAll(fd, ReadToEnd(fd)); });
    int64_t up = Counted("uplink"), down = Counted("downlink");
    int fd = testing::SocksDial(port_, "127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    std::string sent = Pattern(size);
    ASSERT_TRUE(SendAll(fd, sent));
    ::shutdown(fd, SHUT_WR);
    std::string back = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(back.size(), size);
    EXPECT_TRUE(back == sent) << "the bytes came back changed";
    EXPECT_TRUE(CountedExactly(up + int64_t(size), down + int64_t(size)))
        << "up " << Counted("uplink") - up << " down " << Counted("downlink") - down;
  }
}

TEST_F(Relay, ClientAnswersAfterTheServerHasFinishedSending) {
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string sent = Pattern(size);
    std::string got, answer;
    {
      Server server([&](int fd) {
        SendAll(fd, sent);
        ::shutdown(fd, SHUT_WR);
        answer = ReadToEnd(fd);
      });
      int fd = testing::SocksDial(port_, "127.0.0.1", server.port());
      ASSERT_GE(fd, 0);
      got = ReadToEnd(fd);
      EXPECT_TRUE(SendAll(fd, got));
      ::shutdown(fd, SHUT_WR);
      // The server's end arrives once the relay has passed the client's on.
      char c;
      EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
      ::close(fd);
    }  // the server has read everything
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == sent) << "the bytes arrived changed";
    EXPECT_TRUE(answer == sent) << "the answer arrived changed (" << answer.size() << " bytes)";
  }
}

TEST_F(Relay, BothDirectionsAtOnce) {
  // Each side sends far more than the socket buffers hold while the other does the same.
  constexpr size_t kSize = 16 << 20;
  std::string up = Pattern(kSize), down = Pattern(kSize + 7).substr(7);
  std::string got_up, got_down;
  {
    Server server([&](int fd) {
      std::thread reader([&] { got_up = ReadToEnd(fd); });
      SendAll(fd, down);
      ::shutdown(fd, SHUT_WR);
      reader.join();
    });
    int fd = testing::SocksDial(port_, "127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    std::thread reader([&] { got_down = ReadToEnd(fd); });
    EXPECT_TRUE(SendAll(fd, up));
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
  }  // the server has read everything
  EXPECT_EQ(got_down.size(), kSize);
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(got_up.size(), kSize);
  EXPECT_TRUE(got_up == up);
}

TEST_F(Relay, ReceiverThatFallsBehindGetsEverything) {
  // Small pieces start the relay copying through memory; the server reads nothing for a
  // while, so the relay has to wait for it (and may switch to the kernel copy on the way).
  constexpr size_t kPiece = 1000, kPieces = 1500;
  std::string sent = Pattern(kPiece * kPieces);
  std::string back;
  {
    Server server([](int fd) {
      std::this_thread::sleep_for(300ms);
      SendAll(fd, ReadToEnd(fd));
    });
    int fd = testing::SocksDial(port_, "127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < kPieces; ++i) {
      ASSERT_TRUE(SendAll(fd, std::string_view(sent).substr(i * kPiece, kPiece)));
      std::this_thread::sleep_for(100us);
    }
    ::shutdown(fd, SHUT_WR);
    back = ReadToEnd(fd);
    ::close(fd);
  }
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent) << "the bytes came back changed";
}

// The greeting, the request for 127.0.0.1:port and a first payload, as a client sends them.
std::string Opening(uint16_t port, const std::string& payload) {
  std::string s("\x05\x01\x00", 3);
  s += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  s += char(port >> 8);
  s += char(port & 0xff);
  return s + payload;
}

TEST_F(Relay, HandshakeTakesTheBytesHoweverTheyArrive) {
  Server echo([](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (!SendAll(fd, std::string_view(buf, size_t(n)))) break;
    }
  });
  const std::string payload = "the first bytes of the payload";
  std::string opening = Opening(echo.port(), payload);
  // Where the client breaks what it sends: after these many bytes, and so on.
  struct Case {
    const char* name;
    std::vector<size_t> cuts;
  };
  std::vector<Case> cases = {
      {"all in one piece", {}},
      {"greeting, then the rest", {3}},
      {"inside the greeting and inside the request", {1, 5, 9}},
      {"a byte at a time", {}},
  };
  for (size_t i = 1; i < opening.size(); ++i) cases.back().cuts.push_back(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    size_t from = 0;
    for (size_t cut : c.cuts) {
      ASSERT_TRUE(SendAll(fd, std::string_view(opening).substr(from, cut - from)));
      from = cut;
      std::this_thread::sleep_for(2ms);  // each piece in a segment of its own
    }
    ASSERT_TRUE(SendAll(fd, std::string_view(opening).substr(from)));
    std::string replies = ReadExactly(fd, 2 + 10);
    ASSERT_EQ(replies.size(), 12u);
    EXPECT_EQ(replies.substr(0, 2), std::string("\x05\x00", 2));
    EXPECT_EQ(replies.substr(2, 2), std::string("\x05\x00", 2)) << "the request failed";
    EXPECT_EQ(ReadExactly(fd, payload.size()), payload);
    ::close(fd);
  }
}

TEST_F(Relay, ManyClientsAtOnceThenNoneAfterClose) {
  Server echo([](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (!SendAll(fd, std::string_view(buf, size_t(n)))) break;
    }
  });
  // Enough clients open at once that the loops share them; each keeps its connection for a
  // few exchanges.
  constexpr int kClients = 24, kExchanges = 20;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = testing::SocksDial(port_, "127.0.0.1", echo.port());
      if (fd < 0) return;
      bool ok = true;
      for (int e = 0; ok && e < kExchanges; ++e) {
        std::string message = "client " + std::to_string(c) + " exchange " + std::to_string(e);
        ok = SendAll(fd, message) && ReadExactly(fd, message.size()) == message;
      }
      ::close(fd);
      if (ok) ++served;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), kClients);
  // One after another, as a browser opens them.
  for (int i = 0; i < 50; ++i) {
    int fd = testing::SocksDial(port_, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    EXPECT_TRUE(SendAll(fd, "x") && ReadExactly(fd, 1) == "x") << "connection " << i;
    ::close(fd);
  }
  EXPECT_TRUE(instance_->Close().ok());
  EXPECT_LT(testing::ConnectLoopback(port_), 0) << "the inbound still accepts after Close";
  instance_.reset();
}

}  // namespace
}  // namespace ombrix::core
