// Reading the domain of a connection from its first bytes.
#include "core/sniff.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace ombrix::core {
namespace {

// The first flight of a real TLS client (OpenSSL's) for `sni`, or for none when empty.
std::string ClientHelloRecords(const std::string& sni) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());  // wants to read the server's answer: that is enough
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  return std::string(data, size_t(n));
}

TEST(Sniff, HttpHost) {
  struct Case {
    std::string data;
    SniffStatus want;
    std::string domain;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", SniffStatus::kFound, "example.com"},
      {"POST /x HTTP/1.0\r\nAccept: */*\r\nhost:  a.b.test.\r\n\r\n", SniffStatus::kFound,
       "a.b.test"},
      {"GE", SniffStatus::kNeedMore, ""},
      {"GET / HTTP/1.1\r\nHos", SniffStatus::kNeedMore, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", SniffStatus::kNotThis, ""},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", SniffStatus::kNotThis, ""},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", SniffStatus::kNotThis, ""},
      {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", SniffStatus::kNotThis, ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", SniffStatus::kNotThis, ""},
      {"get / HTTP/1.1\r\n", SniffStatus::kNotThis, ""},
  };
  for (const auto& c : cases) {
    auto r = SniffHttp(c.data);
    EXPECT_EQ(r.status, c.want) << c.data;
    EXPECT_EQ(r.domain, c.domain) << c.data;
  }
}

TEST(Sniff, TlsServerNameFromARealClientHello) {
  const std::string hello = ClientHelloRecords("Video.Example.NET");
  ASSERT_GT(hello.size(), 100u);
  auto r = SniffTls(hello);
  EXPECT_EQ(r.status, SniffStatus::kFound);
  EXPECT_EQ(r.domain, "video.example.net");

  // Any prefix asks for more, never guesses.
  for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(40), hello.size() - 1}) {
    EXPECT_EQ(SniffTls(hello.substr(0, n)).status, SniffStatus::kNeedMore) << n;
  }

  // The same hello split over several records is read as one message.
  std::string body = hello.substr(5);
  std::string split;
  for (size_t at = 0; at < body.size(); at += 100) {
    std::string part = body.substr(at, 100);
    split += std::string{22, 3, 1, char(part.size() >> 8), char(part.size())} + part;
  }
  EXPECT_EQ(SniffTls(split).domain, "video.example.net");

  EXPECT_EQ(SniffTls(ClientHelloRecords("")).status, SniffStatus::kNotThis);
  EXPECT_EQ(SniffTls("GET / HTTP/1.1\r\n").status, SniffStatus::kNotThis);
  std::string lying = hello;
  lying[3] = char(0xff);  // a record longer than any TLS allows
  lying[4] = char(0xff);
  EXPECT_EQ(SniffTls(lying).status, SniffStatus::kNotThis);
}

}  // namespace
}  // namespace ombrix::core
