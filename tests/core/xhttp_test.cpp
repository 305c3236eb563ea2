// The xhttp transport's pieces that need no server: how its settings load, the requests it
// makes, and the chunked bodies it reads.
#include <gtest/gtest.h>

#include <cctype>

#include "base/json_full.h"
#include "core/config.h"
#include "core/http_chunked.h"
#include "core/xhttp_request.h"

namespace ombrix::core {
namespace {

base::Result<TransportSettings> LoadStream(const std::string& json) {
  OMBRIX_ASSIGN_OR_RETURN(auto j, base::ParseJson(json));
  TransportSettings t;
  OMBRIX_RETURN_IF_ERROR(LoadTransport(j, t));
  return t;
}

TEST(XhttpSettings, DefaultsAndNormalizedPath) {
  auto t = LoadStream(R"({"network":"xhttp","xhttpSettings":{"path":"api/x?token=1"}})");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->kind, TransportKind::kXhttp);
  EXPECT_EQ(t->path, "/api/x/");
  EXPECT_EQ(t->xhttp.query, "token=1");
  EXPECT_EQ(t->xhttp.mode, XhttpMode::kPacketUp);
  EXPECT_EQ(t->xhttp.padding.from, 100u);
  EXPECT_EQ(t->xhttp.padding.to, 1000u);
  EXPECT_EQ(t->xhttp.max_post.to, 1000000u);
  EXPECT_EQ(t->xhttp.min_post_interval.from, 30u);
  EXPECT_FALSE(t->xhttp.no_grpc_header);
}

TEST(XhttpSettings, RangesModesAndExtra) {
  auto t = LoadStream(R"({"network":"splithttp","splithttpSettings":{"mode":"stream-up",
      "xPaddingBytes":{"from":5,"to":9},"scMaxEachPostBytes":"2000-3000","noGRPCHeader":true,
      "headers":{"Host":"cdn.example","X-A":"b"},"extra":{"scMinPostsIntervalMs":7}}})");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->xhttp.mode, XhttpMode::kStreamUp);
  EXPECT_EQ(t->xhttp.padding.from, 5u);
  EXPECT_EQ(t->xhttp.padding.to, 9u);
  EXPECT_EQ(t->xhttp.max_post.from, 2000u);
  EXPECT_EQ(t->xhttp.max_post.to, 3000u);
  EXPECT_EQ(t->xhttp.min_post_interval.from, 7u);
  EXPECT_EQ(t->xhttp.min_post_interval.to, 7u);
  EXPECT_TRUE(t->xhttp.no_grpc_header);
  EXPECT_EQ(t->host, "cdn.example");
  ASSERT_EQ(t->headers.size(), 1u);
  EXPECT_EQ(t->headers[0].first, "X-A");
  EXPECT_EQ(t->path, "/");
}

XhttpClientSettings Client() {
  XhttpClientSettings s;
  s.host = "cdn.example";
  s.path = "/x/";
  s.query = "k=v";
  s.xhttp.padding = {20, 40};
  s.tls = true;
  return s;
}

TEST(XhttpRequest, TargetsSessionsAndPadding) {
  XhttpClientSettings s = Client();
  std::string a = NewXhttpSession(), b = NewXhttpSession();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? a[i] == '-' : std::isxdigit(static_cast<unsigned char>(a[i])) != 0) << a;
  }
  EXPECT_EQ(a[14], '4') << "version 4";
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << "RFC 4122 variant";
  EXPECT_EQ(XhttpTarget(s, "sid", {}), "/x/sid?k=v");
  EXPECT_EQ(XhttpTarget(s, "sid", 7), "/x/sid/7?k=v");
  EXPECT_EQ(XhttpTarget(s, "", {}), "/x/?k=v");
  for (int i = 0; i < 50; ++i) {
    std::string head = XhttpHead(s, "POST", "/x/sid/0", 5);
    const std::string referer = "\r\nReferer: https://cdn.example/x/?x_padding=";
    size_t at = head.find(referer);
    ASSERT_NE(at, std::string::npos) << head;
    at += referer.size();
    size_t end = head.find("\r\n", at);
    std::string padding = head.substr(at, end - at);
    EXPECT_EQ(padding.find_first_not_of('X'), std::string::npos) << padding;
    EXPECT_GE(padding.size(), 20u);
    EXPECT_LE(padding.size(), 40u);
    EXPECT_TRUE(head.starts_with("POST /x/sid/0 HTTP/1.1\r\nHost: cdn.example\r\n")) << head;
    EXPECT_TRUE(head.ends_with("Content-Length: 5\r\n\r\n")) << head;
  }
}

TEST(XhttpRequest, H2RequestsCarryTheGrpcTypeUnlessTurnedOff) {
  XhttpClientSettings s = Client();
  s.headers = {{"Connection", "keep-alive"}, {"X-A", "b"}};
  auto has = [](const H2Request& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return true;
    }
    return false;
  };
  H2Request post = XhttpH2Request(s, "POST", "/x/sid", true);
  EXPECT_EQ(post.authority, "cdn.example");
  EXPECT_EQ(post.scheme, "https");
  EXPECT_TRUE(post.body);
  EXPECT_TRUE(has(post, "content-type"));
  EXPECT_TRUE(has(post, "x-a"));
  EXPECT_FALSE(has(post, "connection"));
  EXPECT_FALSE(has(post, "host"));
  H2Request get = XhttpH2Request(s, "GET", "/x/sid", false);
  EXPECT_FALSE(get.body);
  EXPECT_FALSE(has(get, "content-type"));
  s.xhttp.no_grpc_header = true;
  EXPECT_FALSE(has(XhttpH2Request(s, "POST", "/x/sid", true), "content-type"));
}

struct ChunkedCase {
  const char* name;
  std::string input;
  std::string body;   // what it decodes to
  bool done;          // the body ended
  std::string error;  // or the failure
  std::string left;   // what it leaves of the input
};

const ChunkedCase kChunked[] = {
    {"two chunks", "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\nNEXT", "hello!", true, "", "NEXT"},
    {"upper-case size and trailer", "A\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", "0123456789", true,
     "", ""},
    {"bare line feeds", "3\nabc\n0\n\n", "abc", true, "", ""},
    {"unfinished", "5\r\nhel", "hel", false, "", ""},
    {"no size", "\r\nabc", "", false, "chunked body: no chunk size", ""},
    {"junk after size", "5x\r\nhello\r\n", "", false, "chunked body: invalid chunk size", ""},
    {"data past its size", "2\r\nabc\r\n", "ab", false, "chunked body: chunk data runs past its size",
     ""},
    {"size that overflows", "1000000000000000\r\n", "", false, "chunked body: chunk size too large",
     ""},
    {"endless size line", std::string(5000, '1'), "", false, "chunked body: line too long", ""},
};

class Chunked : public ::testing::TestWithParam<ChunkedCase> {};

// Fed whole and fed a byte at a time, the decoder gives the same.
TEST_P(Chunked, DecodesWholeAndByteByByte) {
  const ChunkedCase& c = GetParam();
  for (bool bytewise : {false, true}) {
    ChunkedDecoder d;
    std::string out;
    base::Error e;
    std::string left;
    if (bytewise) {
      for (size_t i = 0; i < c.input.size() && e.ok(); ++i) {
        std::string_view one(c.input.data() + i, 1);
        if (d.done()) {
          left += one;
          continue;
        }
        e = d.Decode(one, out);
        left += one;
      }
    } else {
      std::string_view in = c.input;
      e = d.Decode(in, out);
      left = in;
    }
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    EXPECT_EQ(e.ok() ? "" : e.text(), c.error);
    EXPECT_EQ(out, c.body);
    EXPECT_EQ(d.done(), c.done);
    if (e.ok()) {
      EXPECT_EQ(left, c.left);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Chunked, ::testing::ValuesIn(kChunked), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace
}  // namespace ombrix::core
