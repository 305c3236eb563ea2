// TCP dressed as HTTP: the request head ahead of the first bytes, and the server's response
// head taken off the front of what it sends, over an in-memory lower layer.
#include <gtest/gtest.h>

#include <set>

#include "core/http_header_stream.h"
#include "packet_echo.h"

namespace ombrix::core {
namespace {

// Gives `incoming` in pieces of `piece` bytes and keeps what is written.
class MemoryStream final : public Stream {
 public:
  MemoryStream(std::string incoming, size_t piece, std::string& written)
      : incoming_(std::move(incoming)), piece_(piece), written_(written) {}
  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    size_t n = std::min({piece_, buffer.size(), incoming_.size() - at_});
    std::copy_n(incoming_.data() + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }
  Task<base::Error> Write(std::span<const char> data) override {
    written_.append(data.data(), data.size());
    co_return base::Error();
  }
  Task<base::Error> CloseWrite() override { co_return base::Error(); }
  void Close() override {}

 private:
  std::string incoming_;
  size_t piece_;
  size_t at_ = 0;
  std::string& written_;
};

// Opens the layer over what the server sends and reads to the end: the bytes read, then
// "!failure" if a read failed.
std::string ReadThrough(const HttpHeaderSettings& settings, std::string incoming, size_t piece,
                        std::string first, std::string& written) {
  return testing::RunOnLoop<std::string>([&]() -> Task<std::string> {
    auto s = co_await HttpHeaderConnect(std::make_unique<MemoryStream>(incoming, piece, written),
                                        settings, first);
    if (!s.ok()) co_return "!" + s.error().text();
    std::string got;
    std::vector<char> buf(3);
    for (;;) {
      auto n = co_await (*s)->ReadSome(buf);
      if (!n.ok()) co_return got + "!" + n.error().text();
      if (*n == 0) co_return got;
      got.append(buf.data(), *n);
    }
  });
}

TEST(HttpHeader, RequestHeadGoesAheadOfTheFirstBytes) {
  HttpHeaderSettings s{"POST", "1.1", {"/up"}, {{"User-Agent", {"t/1"}}}, "srv.example:8080"};
  std::string written;
  EXPECT_EQ(ReadThrough(s, "HTTP/1.1 200 OK\r\n\r\n", 100, "hello", written), "");
  EXPECT_EQ(written, "POST /up HTTP/1.1\r\nUser-Agent: t/1\r\nHost: srv.example:8080\r\n\r\nhello");
}

TEST(HttpHeader, PicksAmongPathsAndValues) {
  HttpHeaderSettings s{"GET", "1.1", {"/a", "/b"}, {{"Host", {"x.example", "y.example"}}}, "d"};
  std::set<std::string> heads;
  for (int i = 0; i < 64; ++i) heads.insert(HttpHeaderRequest(s));
  EXPECT_EQ(heads.size(), 4u) << "every path with every host, and the default Host left out";
  for (const auto& h : heads) EXPECT_EQ(h.find("Host: d"), std::string::npos) << h;
}

TEST(HttpHeader, ResponseHeadIsDropped) {
  struct Case {
    const char* name;
    std::string incoming;
    std::string want;
  } cases[] = {
      {"head then bytes", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\npayload", "payload"},
      {"head alone", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"not HTTP", "\x16\x03\x01garbage\r\n\r\nx", "!http header: malformed response"},
      {"cut short", "HTTP/1.1 200 OK\r\n", "!http header: connection closed before a full head"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(5), size_t(4096)}) {
      std::string written;
      EXPECT_EQ(ReadThrough({}, c.incoming, piece, "", written), c.want) << c.name << " " << piece;
    }
  }
}

TEST(HttpHeader, RefusesWhatCouldBreakTheHead) {
  struct Case {
    HttpHeaderSettings s;
    std::string want;
  } cases[] = {
      {{"GET", "1.1", {"/"}, {{"A", {"b"}}}, ""}, ""},
      {{"GET /x", "1.1", {"/"}, {}, ""}, "method: not a valid method"},
      {{"GET", "1.1\r\n", {"/"}, {}, ""}, "version: not a valid version"},
      {{"GET", "1.1", {"/a b"}, {}, ""}, "path: /a b is not a valid request path"},
      {{"GET", "1.1", {"/"}, {{"A", {"ok", "b\nc"}}}, ""}, "headers: A: not a valid header value"},
      {{"GET", "1.1", {"/"}, {{"A:", {"b"}}}, ""}, "headers: A:: not a valid header name"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckHttpHeaderSettings(c.s).text(), c.want);
}

}  // namespace
}  // namespace ombrix::core
