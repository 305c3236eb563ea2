// Reading the domain of a connection from its first bytes.
#include "core/sniff.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <span>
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

// A QUIC version 1 Initial packet carrying `crypto` at `offset`, protected with the client
// keys RFC 9001 appendix A.1 gives for the connection ID 8394c8f03e515708.
std::string QuicInitial(const std::string& crypto, size_t offset, uint8_t pn) {
  const uint8_t key[16] = {0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46,
                           0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1, 0xa2, 0x2d};
  const uint8_t iv[12] = {0xfa, 0x04, 0x4b, 0x2f, 0x42, 0xa3, 0xfd, 0x3b, 0x46, 0xfb, 0x25, 0x5c};
  const uint8_t hp[16] = {0x9f, 0x50, 0x44, 0x9e, 0x04, 0xa0, 0xe8, 0x10,
                          0x28, 0x3a, 0x1e, 0x99, 0x33, 0xad, 0xed, 0xd2};
  std::string frames = {0x06, char(0x40 | offset >> 8), char(offset & 0xff),
                        char(0x40 | crypto.size() >> 8), char(crypto.size() & 0xff)};
  frames += crypto;
  frames.resize(1100, '\0');  // PADDING
  size_t length = 4 + frames.size() + 16;
  std::string header = {char(0xc3), 0, 0, 0, 1, 8};
  header += std::string("\x83\x94\xc8\xf0\x3e\x51\x57\x08", 8);
  header += std::string{0, 0, char(0x40 | length >> 8), char(length & 0xff), 0, 0, 0, char(pn)};
  uint8_t nonce[12];
  std::memcpy(nonce, iv, 12);
  nonce[11] ^= pn;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string sealed(frames.size() + 16, '\0');
  int n = 0;
  auto* out = reinterpret_cast<uint8_t*>(sealed.data());
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(header.data()),
                    int(header.size()));
  EVP_EncryptUpdate(c, out, &n, reinterpret_cast<const uint8_t*>(frames.data()),
                    int(frames.size()));
  EVP_EncryptFinal_ex(c, out + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out + frames.size());
  EVP_CIPHER_CTX_free(c);
  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, hp, nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, mask, &n, out, 16);  // the sample starts 4 bytes after the number
  EVP_CIPHER_CTX_free(c);
  size_t pn_at = header.size() - 4;
  header[0] = char(uint8_t(header[0]) ^ (mask[0] & 0x0f));
  for (int i = 0; i < 4; ++i)
    header[pn_at + size_t(i)] = char(uint8_t(header[pn_at + size_t(i)]) ^ mask[1 + i]);
  return header + sealed;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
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

TEST(Sniff, QuicInitialServerNameAcrossPacketsInAnyOrder) {
  const std::string hello = ClientHelloRecords("quic.Example.org").substr(5);  // the message
  {
    QuicSniffer whole;
    auto r = whole.Feed(Bytes(QuicInitial(hello, 0, 2)));
    EXPECT_EQ(r.status, SniffStatus::kFound);
    EXPECT_EQ(r.domain, "quic.example.org");
  }
  // The hello's second half first: nothing can be read until the first half arrives.
  QuicSniffer split;
  size_t half = hello.size() / 2;
  EXPECT_EQ(split.Feed(Bytes(QuicInitial(hello.substr(half), half, 3))).status,
            SniffStatus::kNeedMore);
  auto r = split.Feed(Bytes(QuicInitial(hello.substr(0, half), 0, 2)));
  EXPECT_EQ(r.status, SniffStatus::kFound);
  EXPECT_EQ(r.domain, "quic.example.org");

  // A packet damaged anywhere fails its authentication and names nothing.
  std::string bad = QuicInitial(hello, 0, 2);
  bad[bad.size() / 2] ^= 1;
  QuicSniffer damaged;
  EXPECT_EQ(damaged.Feed(Bytes(bad)).status, SniffStatus::kNotThis);
  QuicSniffer plain;
  EXPECT_EQ(plain.Feed(Bytes("not quic at all")).status, SniffStatus::kNotThis);
}

}  // namespace
}  // namespace ombrix::core
