// The WebSocket layer: the frames a server may send, taken apart one event at a time, and the
// client's handshake and frames against a scripted server on loopback.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "base/json_full.h"
#include "core/config.h"
#include "core/http_upgrade.h"
#include "core/outbound.h"
#include "core/with_timeout.h"
#include "core/ws_frame.h"
#include "core/ws_stream.h"
#include "packet_echo.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;

// A frame as a server sends it: unmasked unless a mask is given.
std::string ServerFrame(uint8_t first, std::string_view payload, bool masked = false) {
  std::string out(1, char(first));
  uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(char(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(char(mask_bit | 126));
    out.push_back(char(payload.size() >> 8));
    out.push_back(char(payload.size()));
  } else {
    out.push_back(char(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(char(uint64_t(payload.size()) >> shift));
  }
  if (masked) out.append(4, '\0');
  return out.append(payload);
}
std::string Binary(std::string_view p, bool fin = true) {
  return ServerFrame(fin ? 0x82 : 0x02, p);
}

// What a reader makes of `bytes` fed `step` bytes at a time: data as it comes, other events as
// "<ping:payload>", "<pong>", "<close:code:reason>", a failure as "!text".
std::string Events(const std::string& bytes, size_t step) {
  WsReader r;
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += step) {
    r.Append(std::span<const char>(bytes.data() + at, std::min(step, bytes.size() - at)));
    for (;;) {
      auto e = r.Next(1000);
      if (!e.ok()) return out + "!" + e.error().text();
      if (e->kind == WsEvent::Kind::kNeedMore) break;
      switch (e->kind) {
        case WsEvent::Kind::kData:
          out.append(e->payload);
          break;
        case WsEvent::Kind::kPing:
          out += "<ping:" + std::string(e->payload) + ">";
          break;
        case WsEvent::Kind::kPong:
          out += "<pong>";
          break;
        case WsEvent::Kind::kClose:
          out += "<close:" + std::to_string(e->close_code) + ":" + std::string(e->payload) + ">";
          break;
        default:
          break;
      }
    }
  }
  return out;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  std::string want;
};

TEST(WsReader, TakesServerFramesApart) {
  const std::string big(70000, 'b');
  const ReaderCase cases[] = {
      {"binary", Binary("hello"), "hello"},
      {"text", ServerFrame(0x81, "hi"), "hi"},
      {"empty frames between", Binary("") + Binary("a") + Binary(""), "a"},
      {"fragments", Binary("he", false) + ServerFrame(0x00, "l", false) + ServerFrame(0x80, "lo"),
       "hello"},
      {"ping inside a fragmented message",
       Binary("a", false) + ServerFrame(0x89, "p") + ServerFrame(0x80, "b"), "a<ping:p>b"},
      {"16-bit length", Binary(std::string(300, 'x')), std::string(300, 'x')},
      {"64-bit length", Binary(big), big},
      {"pong ignored", ServerFrame(0x8a, "x") + Binary("z"), "<pong>z"},
      {"close with code and reason",
       ServerFrame(0x88, std::string("\x03\xe8", 2) + "bye") + Binary("late"), "<close:1000:bye>"},
      {"close without code", ServerFrame(0x88, ""), "<close:1005:>"},
      {"masked", ServerFrame(0x82, "x", true), "!masked frame from the server"},
      {"reserved bits", ServerFrame(0xc2, "x"), "!frame with reserved bits set"},
      {"unknown opcode", ServerFrame(0x83, "x"), "!frame with unknown opcode 3"},
      {"fragmented control", ServerFrame(0x09, "x"), "!fragmented control frame"},
      {"long control", ServerFrame(0x89, std::string(126, 'p')),
       "!control frame longer than 125 bytes"},
      {"continuation first", ServerFrame(0x80, "x"), "!continuation frame outside a message"},
      {"message inside a message", Binary("a", false) + Binary("b"),
       "a!new message inside a fragmented one"},
      {"one-byte close", ServerFrame(0x88, "x"), "!close frame with a one-byte payload"},
      {"length with the top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10),
       "!frame length out of range"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(1), size_t(7), c.bytes.size()}) {
      EXPECT_EQ(Events(c.bytes, step), c.want) << c.name << ", fed " << step << " at a time";
    }
  }
}

TEST(WsReader, DataComesInPiecesOfTheAskedSize) {
  WsReader r;
  std::string frame = Binary("abcdef");
  r.Append(frame);
  auto e = r.Next(4);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->payload, "abcd");
  EXPECT_FALSE(r.AtBoundary());
  e = r.Next(4);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->payload, "ef");
  EXPECT_TRUE(r.AtBoundary());
}

// A client frame taken apart the way a server does: the mask bit must be set.
struct ClientFrame {
  uint8_t first = 0;
  std::string payload;
};
std::vector<ClientFrame> ClientFrames(std::string_view bytes, std::string& error) {
  std::vector<ClientFrame> out;
  while (!bytes.empty()) {
    auto b = [&](size_t i) { return uint8_t(bytes[i]); };
    if (bytes.size() < 2) return error = "cut short", out;
    if (!(b(1) & 0x80)) return error = "unmasked client frame", out;
    uint64_t n = b(1) & 0x7f;
    size_t at = 2;
    if (n == 126) {
      n = (uint64_t(b(2)) << 8) | b(3);
      at = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | b(2 + size_t(i));
      at = 10;
    }
    if (bytes.size() < at + 4 + n) return error = "cut short", out;
    ClientFrame f{b(0), std::string(bytes.substr(at + 4, n))};
    for (size_t i = 0; i < n; ++i) f.payload[i] = char(uint8_t(f.payload[i]) ^ b(at + i % 4));
    out.push_back(std::move(f));
    bytes.remove_prefix(at + 4 + n);
  }
  return out;
}

TEST(WsFrame, ClientFramesAreMaskedAndCarryTheirLength) {
  for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
    std::string payload = testing::Pattern(n, uint32_t(n));
    std::string out;
    AppendWsFrame(out, WsOpcode::kBinary, payload, {0x12, 0x34, 0x56, 0x78});
    std::string error;
    auto frames = ClientFrames(out, error);
    ASSERT_EQ(error, "") << n;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x82);
    EXPECT_TRUE(frames[0].payload == payload) << n;
    if (n > 8) {
      EXPECT_NE(out.substr(out.size() - n), payload) << "masked on the wire";
    }
  }
}

std::string AcceptOf(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  return base::Base64(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// Accepts one connection, reads the upgrade request, answers with what `answer` makes of it
// (by default a correct 101) followed by `script`, then keeps what the client sends until it
// closes or a second passes.
class ScriptedServer {
 public:
  ScriptedServer(std::string script, std::function<std::string(const std::string&)> answer = {})
      : script_(std::move(script)), answer_(std::move(answer)) {
    fd_ = testing::ListenLoopback(1, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    Finish();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Valid once the client has gone.
  const std::string& request() {
    Finish();
    return request_;
  }
  const std::string& received() {
    Finish();
    return received_;
  }

 private:
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    size_t end = in.find("\r\n\r\n");
    request_ = in.substr(0, end == std::string::npos ? in.size() : end + 4);
    received_ = end == std::string::npos ? "" : in.substr(end + 4);
    std::string out = answer_ ? answer_(request_)
                              : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                    AcceptOf(HeaderOf(request_, "Sec-WebSocket-Key")) + "\r\n\r\n";
    out += script_;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, size_t(n));
    }
    ::close(c);
  }
  std::string script_;
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_, received_;
  std::thread thread_;
};

// Connects through the layer, writes `write` (if any), then reads to the end: the bytes read
// (each read's ended by `between`), then "!failure" when the handshake or a read failed.
using Connect = Task<base::Result<StreamPtr>> (*)(StreamPtr, const WsClientSettings&, std::string&);
std::string Session(uint16_t port, const WsClientSettings& settings, std::string first,
                    std::string write = "", std::string* left = nullptr,
                    std::string_view between = "", Connect connect = WsConnect) {
  return testing::RunOnLoop<std::string>([&]() -> Task<std::string> {
    SockOpt opt;
    auto socket = co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4);
    if (!socket.ok()) co_return "!" + socket.error().text();
    auto s = co_await WithTimeout(
        connect(std::make_unique<SocketStream>(std::move(*socket)), settings, first), 5s);
    if (left != nullptr) *left = first;
    if (!s.ok()) co_return "!" + s.error().text();
    if (!write.empty()) {
      if (auto e = co_await (*s)->Write(write); !e.ok()) co_return "!" + e.text();
    }
    std::string got;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = co_await WithTimeout((*s)->ReadSome(buf), 5s);
      if (!n.ok()) co_return got + "!" + n.error().text();
      if (*n == 0) break;
      got.append(buf.data(), *n);
      got.append(between);
    }
    (*s)->Close();
    co_return got;
  });
}

std::string SwitchingAnswer(const std::string& request, bool name_protocol) {
  std::string protocol = HeaderOf(request, "Sec-WebSocket-Protocol");
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         AcceptOf(HeaderOf(request, "Sec-WebSocket-Key")) + "\r\n" +
         (name_protocol ? "Sec-WebSocket-Protocol: " + protocol + "\r\n" : "") + "\r\n";
}

TEST(WsStream, HandshakeCarriesPathHostHeadersAndEarlyData) {
  ScriptedServer server(ServerFrame(0x88, std::string("\x03\xe8", 2)),
                        [](const std::string& r) { return SwitchingAnswer(r, true); });
  WsClientSettings settings{"cdn.example", "/a/b?x=1", {{"User-Agent", "t/1"}}, 4};
  std::string left;
  EXPECT_EQ(Session(server.port(), settings, "abcdefgh", "", &left), "");
  EXPECT_EQ(left, "efgh") << "the rest is the caller's to write";
  const std::string& req = server.request();
  EXPECT_TRUE(req.starts_with("GET /a/b?x=1 HTTP/1.1\r\n")) << req;
  EXPECT_EQ(HeaderOf(req, "Host"), "cdn.example");
  EXPECT_EQ(HeaderOf(req, "User-Agent"), "t/1");
  EXPECT_EQ(HeaderOf(req, "Upgrade"), "websocket");
  EXPECT_EQ(HeaderOf(req, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(HeaderOf(req, "Sec-WebSocket-Protocol"), base::Base64URL("abcd"));
  auto key = base::DecodeBase64(HeaderOf(req, "Sec-WebSocket-Key"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 16u);
}

// A server that knows no early data ignores the header and does not name it back: the bytes
// stay the caller's, to go in the first frame.
TEST(WsStream, EarlyDataTheServerDidNotTakeStaysToBeWritten) {
  ScriptedServer server(ServerFrame(0x88, ""),
                        [](const std::string& r) { return SwitchingAnswer(r, false); });
  std::string left;
  EXPECT_EQ(Session(server.port(), {"h", "/", {}, 4}, "abcdefgh", "", &left), "");
  EXPECT_EQ(left, "abcdefgh");
  EXPECT_EQ(HeaderOf(server.request(), "Sec-WebSocket-Protocol"), base::Base64URL("abcd"));
}

TEST(WsStream, NoEarlyDataHeaderWithoutTheSetting) {
  ScriptedServer server(ServerFrame(0x88, ""));
  std::string left;
  EXPECT_EQ(Session(server.port(), {"h", "/", {}, 0}, "abc", "", &left), "");
  EXPECT_EQ(left, "abc");
  EXPECT_EQ(HeaderOf(server.request(), "Sec-WebSocket-Protocol"), "");
}

TEST(WsStream, BadAnswersFailTheHandshake) {
  auto status = [](std::string line) {
    return [line](const std::string&) { return line + "\r\nContent-Length: 0\r\n\r\n"; };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string want;
  } cases[] = {
      {"not found", status("HTTP/1.1 404 Not Found"), "!handshake: server answered 404"},
      {"ok", status("HTTP/1.1 200 OK"), "!handshake: server answered 200"},
      {"no upgrade", status("HTTP/1.1 101 Switching Protocols"),
       "!handshake: server did not switch to websocket"},
      {"wrong accept",
       [](const std::string&) {
         return std::string(
             "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: x\r\n\r\n");
       },
       "!handshake: server answered with a wrong Sec-WebSocket-Accept"},
      {"garbage", [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); },
       "!handshake: malformed response"},
      {"closed", [](const std::string&) { return std::string("HTTP/1.1 101"); },
       "!handshake: connection closed before a full head"},
  };
  for (const auto& c : cases) {
    ScriptedServer server("", c.answer);
    EXPECT_EQ(Session(server.port(), {"h", "/", {}, 0}, ""), c.want) << c.name;
  }
}

// The bare upgrade: the same request without the WebSocket key, a 101 that switches, then the
// bytes as they are both ways, the early ones included when the server names them back.
TEST(HttpUpgrade, CarriesRawBytesAfterTheSwitch) {
  for (bool named : {true, false}) {
    ScriptedServer server("raw \x81 bytes", [named](const std::string& r) {
      std::string early = HeaderOf(r, "Sec-WebSocket-Protocol");
      return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
             (named ? "Sec-WebSocket-Protocol: " + early + "\r\n" : std::string()) + "\r\n";
    });
    WsClientSettings settings{"cdn.example", "/up", {{"User-Agent", "t/1"}}, 4};
    std::string left;
    EXPECT_EQ(
        Session(server.port(), settings, "abcdefgh", "written", &left, "", HttpUpgradeConnect),
        "raw \x81 bytes");
    EXPECT_EQ(left, named ? "efgh" : "abcdefgh");
    const std::string& req = server.request();
    EXPECT_TRUE(req.starts_with("GET /up HTTP/1.1\r\nHost: cdn.example\r\n")) << req;
    EXPECT_EQ(HeaderOf(req, "Upgrade"), "websocket");
    EXPECT_EQ(HeaderOf(req, "Connection"), "Upgrade");
    EXPECT_EQ(HeaderOf(req, "User-Agent"), "t/1");
    EXPECT_EQ(HeaderOf(req, "Sec-WebSocket-Key"), "");
    EXPECT_EQ(HeaderOf(req, "Sec-WebSocket-Protocol"), base::Base64URL("abcd"));
    EXPECT_EQ(server.received(), "written") << "no framing";
  }
}

TEST(HttpUpgrade, OnlyASwitchingAnswerOpensIt) {
  auto answer = [](std::string head) {
    return [head](const std::string&) { return head + "\r\n\r\n"; };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string want;
  } cases[] = {
      {"not found", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0"),
       "!handshake: server answered 404"},
      {"ok", answer("HTTP/1.1 200 OK\r\nContent-Length: 0"), "!handshake: server answered 200"},
      {"another protocol", answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c"),
       "!handshake: server did not switch to websocket"},
  };
  for (const auto& c : cases) {
    ScriptedServer server("", c.answer);
    EXPECT_EQ(Session(server.port(), {"h", "/", {}, 0}, "", "", nullptr, "", HttpUpgradeConnect),
              c.want)
        << c.name;
  }
}

// What the server sent after the handshake, what the client reads of it, and the frames the
// client sends back: its data, pongs, and a close answering the server's.
TEST(WsStream, FramesBothWays) {
  struct Case {
    const char* name;
    std::string script;
    std::string write;
    std::string want_read;
    std::vector<std::pair<uint8_t, std::string>> want_frames;
  } cases[] = {
      {"ping answered, close echoed",
       ServerFrame(0x89, "p1") + Binary("data") + ServerFrame(0x88, std::string("\x03\xe9", 2)),
       "up",
       "data",
       {{0x82, "up"}, {0x8a, "p1"}, {0x88, std::string("\x03\xe9", 2)}}},
      {"end without a close", Binary("ab"), "", "ab", {}},
      {"cut inside a frame",
       Binary("abcdef").substr(0, 5),
       "",
       "abc!websocket: connection closed inside a frame",
       {}},
      {"garbage frame",
       Binary("ok") + ServerFrame(0x82, "x", true),
       "",
       "ok!websocket: masked frame from the server",
       {}},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    EXPECT_EQ(Session(server.port(), {"h", "/", {}, 0}, "", c.write), c.want_read) << c.name;
    std::string error;
    auto frames = ClientFrames(server.received(), error);
    EXPECT_EQ(error, "") << c.name;
    ASSERT_EQ(frames.size(), c.want_frames.size()) << c.name;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].first, c.want_frames[i].first) << c.name << " frame " << i;
      EXPECT_EQ(frames[i].payload, c.want_frames[i].second) << c.name << " frame " << i;
    }
  }
}

// The server's frames arrive in one piece here: every data frame up to the ping goes into one
// read, the ping is answered after it, and the data behind the ping comes next.
TEST(WsStream, FramesAlreadyHereFillOneRead) {
  ScriptedServer server(Binary("ab") + Binary("cd") + ServerFrame(0x89, "p") + Binary("ef") +
                        Binary("g") + ServerFrame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_EQ(Session(server.port(), {"h", "/", {}, 0}, "", "", nullptr, "|"), "abcd|efg|");
  std::string error;
  auto frames = ClientFrames(server.received(), error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 0x8a);
  EXPECT_EQ(frames[0].payload, "p");
  EXPECT_EQ(frames[1].first, 0x88);
}

TEST(WsStream, CloseWriteEndsWritingAndLeavesTheServerSending) {
  ScriptedServer server(Binary("x"));
  auto text = testing::RunOnLoop<std::string>([&]() -> Task<std::string> {
    SockOpt opt;
    auto socket = co_await ConnectTcp("127.0.0.1", server.port(), opt, ResolveFamily::kV4);
    if (!socket.ok()) co_return socket.error().text();
    std::string none;
    const WsClientSettings settings{"h", "/", {}, 0};
    auto s = co_await WsConnect(std::make_unique<SocketStream>(std::move(*socket)), settings, none);
    if (!s.ok()) co_return s.error().text();
    if (auto e = co_await (*s)->CloseWrite(); !e.ok()) co_return e.text();
    auto late = co_await (*s)->Write(std::string("late"));
    std::vector<char> buf(16);
    auto n = co_await (*s)->ReadSome(buf);
    (*s)->Close();
    co_return late.text() + "|" + (n.ok() ? std::string(buf.data(), *n) : n.error().text());
  });
  EXPECT_EQ(text, "websocket: writing after the close|x") << "reading goes on after the close";
  std::string error;
  EXPECT_TRUE(ClientFrames(server.received(), error).empty())
      << "a close would end the server's side too";
}

TEST(WsSettings, RefusesWhatCouldBreakTheHead) {
  struct Case {
    WsClientSettings s;
    std::string want;
  } cases[] = {
      {{"ok.example", "/ws", {{"X-A", "b c"}}, 0}, ""},
      {{"a\r\nX: y", "/", {}, 0}, "host: not a valid header value"},
      {{"h", "/a b", {}, 0}, "path: not a valid request path"},
      {{"h", "/a\nb", {}, 0}, "path: not a valid request path"},
      {{"h", "/", {{"X A", "b"}}, 0}, "headers: X A: not a valid header name"},
      {{"h", "/", {{"X", "b\r\nEvil: 1"}}, 0}, "headers: X: not a valid header value"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckWsSettings(c.s).text(), c.want);
}

// The early-data size comes off the path's query, the rest of the query stays, and a Host among
// the headers becomes the Host header.
TEST(WsSettings, LoadFromTheOutboundObject) {
  auto j = base::ParseJson(R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{
      "address":"127.0.0.1","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},
      "streamSettings":{"network":"ws","wsSettings":{"path":"ws?ed=2048&k=v",
      "headers":{"Host":"cdn.example","X-A":"b"}}}})");
  ASSERT_TRUE(j.ok());
  OutboundConfig c;
  ASSERT_TRUE(LoadOutbound(*j, c).ok());
  const TransportSettings& t = c.transport;
  EXPECT_EQ(t.kind, TransportKind::kWs);
  EXPECT_EQ(t.path, "/ws?k=v");
  EXPECT_EQ(t.early_data, 2048u);
  EXPECT_EQ(t.host, "cdn.example");
  ASSERT_EQ(t.headers.size(), 1u);
  EXPECT_EQ(t.headers[0].first, "X-A");
}

}  // namespace
}  // namespace ombrix::core
