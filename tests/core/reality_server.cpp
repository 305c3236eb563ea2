#include "reality_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "peers.h"
#include "tls13_test_server.h"

namespace ombrix::core::testing {

namespace {

constexpr size_t kRecordHeader = 5;
constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;
constexpr uint16_t kX25519Group = 0x001d;
// A hello longer than this is no client of ours; it goes to the target like any other.
constexpr size_t kMaxHello = 64 * 1024;
constexpr int kHelloWaitMs = 5000;

base::Error Fail(std::string text) { return base::Error::New(std::move(text)); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

base::Result<std::string> X25519(std::string_view private_key, std::string_view peer) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(private_key.data()),
                                        private_key.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(peer.data()),
                                         peer.size()));
  if (!own || !other) return Fail("bad X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string secret(32, '\0');
  size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1 ||
      length != 32) {
    return Fail("X25519 agreement failed");
  }
  return secret;
}

base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt,
                                     std::string_view info) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(32, '\0');
  size_t length = out.size();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), int(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), int(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), int(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1) {
    return Fail("HKDF failed");
  }
  return out;
}

// AES-256-GCM open of ciphertext || 16-byte tag.
base::Result<std::string> OpenGcm(std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view sealed) {
  if (sealed.size() < 16) return Fail("sealed text too short");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string plain(sealed.size() - 16, '\0');
  int n = 0;
  std::string tag(sealed.substr(sealed.size() - 16));
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, u(aad), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        u(sealed), int(plain.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return Fail("AES-GCM setup failed");
  }
  int last = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                          &last) != 1) {
    return Fail("the session id does not open with this key");
  }
  return plain;
}

// The handshake message the records hold, once the whole of it is there. "" while more is
// needed; an error when the bytes are not a ClientHello in handshake records.
base::Result<std::string> HelloFromRecords(std::string_view records, size_t& wanted) {
  std::string message;
  size_t off = 0;
  for (;;) {
    if (records.size() - off < kRecordHeader) {
      wanted = kRecordHeader - (records.size() - off);
      return std::string();
    }
    if (uint8_t(records[off]) != 0x16 || records[off + 1] != 3) return Fail("not a TLS handshake");
    size_t length = size_t(uint8_t(records[off + 3])) << 8 | uint8_t(records[off + 4]);
    if (length == 0 || length > 16384 + 256) return Fail("bad record length");
    if (records.size() - off - kRecordHeader < length) {
      wanted = length - (records.size() - off - kRecordHeader);
      return std::string();
    }
    message.append(records.substr(off + kRecordHeader, length));
    off += kRecordHeader + length;
    if (message.size() >= 4) {
      if (message[0] != 1) return Fail("not a ClientHello");
      size_t total = 4 + (size_t(uint8_t(message[1])) << 16 | size_t(uint8_t(message[2])) << 8 |
                          uint8_t(message[3]));
      if (total > kMaxHello) return Fail("ClientHello too long");
      // Anything after the hello in its records would be lost to the handshake.
      if (message.size() > total) return Fail("more than a ClientHello in its records");
      if (message.size() == total) return message;
    }
  }
}

// A self-signed Ed25519 certificate, DER, whose signature value is HMAC-SHA512(auth_key,
// raw public key) in place of a signature.
base::Result<std::string> TemporaryCertificate(EVP_PKEY* key, std::string_view auth_key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Fail("X509_new failed");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("reality"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (X509_set_pubkey(x.get(), key) != 1 || X509_sign(x.get(), key, nullptr) <= 0) {
    return Fail("could not make the certificate");
  }
  unsigned char* der = nullptr;
  int length = i2d_X509(x.get(), &der);
  if (length <= 0) return Fail("could not encode the certificate");
  std::string out(reinterpret_cast<char*>(der), size_t(length));
  OPENSSL_free(der);
  // The signature is the certificate's last field: BIT STRING of 65 bytes, no unused bits.
  static const char kSignatureHead[] = {0x03, 0x41, 0x00};
  if (out.size() < 67 || out.compare(out.size() - 67, 3, kSignatureHead, 3) != 0) {
    return Fail("unexpected certificate layout");
  }
  unsigned char raw[32];
  size_t raw_length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &raw_length) != 1) return Fail("no raw public key");
  unsigned int mac_length = 0;
  unsigned char* mac = HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), raw, raw_length,
                            reinterpret_cast<unsigned char*>(out.data()) + out.size() - 64,
                            &mac_length);
  if (mac == nullptr || mac_length != 64) return Fail("HMAC failed");
  return out;
}

int ListenOn(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;  // for the caller's message
    return -1;
  }
  return fd;
}

}  // namespace

base::Result<RealityProof> OpenRealitySessionId(std::string_view private_key,
                                                std::string_view client_hello) {
  if (private_key.size() != 32) return Fail("the private key is not 32 bytes");
  std::string message(client_hello);
  if (!message.empty() && uint8_t(message[0]) == 0x16) {
    size_t wanted = 0;
    auto from_records = HelloFromRecords(client_hello, wanted);
    if (!from_records.ok()) return from_records.error();
    if (from_records->empty()) return Fail("the ClientHello is cut short");
    message = *from_records;
  }
  auto fields = ParseClientHello(message);
  if (!fields.ok()) return fields.error();
  if (fields->session_id.size() != 32) return Fail("the session id is not 32 bytes");
  if (fields->x25519.size() != 32) return Fail("no X25519 key share");
  auto shared = X25519(private_key, fields->x25519);
  if (!shared.ok()) return shared.error();
  RealityProof proof;
  auto key = HkdfSha256(*shared, fields->random.substr(0, 20), "REALITY");
  if (!key.ok()) return key.error();
  proof.auth_key = *key;
  std::string sealed(fields->session_id);
  std::string nonce(fields->random.substr(20, 12));
  std::string zeroed = message;
  std::fill_n(zeroed.begin() + kSessionIdOffset, 32, '\0');
  auto plain = OpenGcm(proof.auth_key, nonce, zeroed, sealed);
  if (!plain.ok()) return plain.error();
  std::memcpy(proof.version, plain->data(), 3);
  proof.unix_time = uint32_t(uint8_t((*plain)[4])) << 24 | uint32_t(uint8_t((*plain)[5])) << 16 |
                    uint32_t(uint8_t((*plain)[6])) << 8 | uint8_t((*plain)[7]);
  proof.short_id = plain->substr(8, 8);
  proof.server_name = fields->server_name;
  return proof;
}

std::pair<std::string, std::string> RealityKeyPair() {
  EVP_PKEY* raw = nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return {};
  }
  Pkey key(raw);
  std::string private_key(32, '\0'), public_key(32, '\0');
  size_t a = 32, b = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(private_key.data()),
                                   &a) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                  &b) != 1) {
    return {};
  }
  return {private_key, public_key};
}

RealityServer::RealityServer(RealityServerOptions options) : options_(std::move(options)) {
  // OpenSSL writes to its sockets with write(2): a client gone first must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The user id is needed only where the server speaks VLESS itself.
  if (options_.private_key.size() != 32 ||
      (options_.inner_port == 0 && options_.uuid.size() != 16)) {
    return;
  }
  listen_fd_ = options_.listen_port == 0 ? ListenLoopback(options_.backlog, port_)
                                         : ListenOn(options_.listen_port, options_.backlog);
  if (listen_fd_ < 0) return;
  if (port_ == 0) port_ = options_.listen_port;
  connections_ = std::make_unique<ThreadPerConnection>(listen_fd_, [this](int fd) { Serve(fd); });
}

RealityServer::~RealityServer() { connections_.reset(); }

std::string RealityServer::Refusal(const RealityProof& proof) const {
  const auto& names = options_.server_names;
  if (std::find(names.begin(), names.end(), proof.server_name) == names.end()) {
    return "server name \"" + proof.server_name + "\" is not accepted";
  }
  bool known = false;
  for (const auto& id : options_.short_ids) {
    std::string padded = id.substr(0, 8);
    padded.resize(8, '\0');
    known = known || padded == proof.short_id;
  }
  if (!known) return "unknown short id";
  if (options_.max_time_diff_ms > 0) {
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    int64_t diff = now_ms - int64_t(proof.unix_time) * 1000;
    if (diff < -options_.max_time_diff_ms || diff > options_.max_time_diff_ms) {
      return "client time is off by " + std::to_string(diff) + " ms";
    }
  }
  return "";
}

void RealityServer::Serve(int fd) {
  NoDelay(fd);
  // Exactly the hello's records are read, so nothing of what follows is taken from the
  // socket before the TLS server reads it.
  std::string records;
  std::string reason;
  for (;;) {
    size_t wanted = 0;
    auto hello = HelloFromRecords(records, wanted);
    if (!hello.ok()) {
      reason = hello.error().text();
      break;
    }
    if (!hello->empty()) {
      auto proof = OpenRealitySessionId(options_.private_key, *hello);
      reason = proof.ok() ? Refusal(*proof) : proof.error().text();
      if (reason.empty()) {
        ++seen_.authenticated;
        ServeAuthenticated(fd, *hello, *proof);
        ::close(fd);
        return;
      }
      break;
    }
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kHelloWaitMs) <= 0) {
      reason = "the ClientHello did not come in time";
      break;
    }
    std::string chunk(wanted, '\0');
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      reason = "the client closed before its ClientHello was whole";
      break;
    }
    records.append(chunk.data(), size_t(n));
  }
  ++seen_.forwarded;
  {
    std::lock_guard lock(seen_.mu);
    seen_.last_reason = reason;
  }
  Forward(fd, records);
  ::close(fd);
}

void RealityServer::ServeAuthenticated(int fd, const std::string& hello,
                                       const RealityProof& proof) {
  EVP_PKEY* raw = nullptr;
  PkeyCtx keygen(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!keygen || EVP_PKEY_keygen_init(keygen.get()) != 1 ||
      EVP_PKEY_keygen(keygen.get(), &raw) != 1) {
    return;
  }
  Pkey key(raw);
  auto der = TemporaryCertificate(key.get(), proof.auth_key);
  if (!der.ok()) return;
  auto link = AcceptTls13(fd, hello, *der, key.get(), {"h2", "http/1.1"});
  if (!link.ok()) {
    std::lock_guard lock(seen_.mu);
    seen_.last_reason = "handshake: " + link.error().text();
    return;
  }
  ++seen_.handshakes;
  if (options_.inner_port != 0) {
    Relay(**link, fd);
    return;
  }
  ServeVless(**link, fd, options_.uuid, -1, seen_.vision);
}

void RealityServer::Relay(TlsLink& tls, int fd) {
  int inner = ConnectLoopback(options_.inner_port);
  if (inner < 0) return;
  NoDelay(inner);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {inner, POLLIN, 0}};
    if (tls.Pending() == 0 && ::poll(fds, 2, 30000) <= 0) break;
    if (tls.Pending() > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      size_t got = 0;
      if (!tls.Read(buf.data(), buf.size(), got) ||
          !SendAll(inner, std::string_view(buf.data(), got))) {
        break;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(inner, buf.data(), buf.size(), 0);
      if (n <= 0 || !tls.Write(std::string_view(buf.data(), size_t(n)))) break;
    }
  }
  tls.Shutdown();
  ::close(inner);
}

void RealityServer::Forward(int fd, const std::string& read) {
  int target = ConnectLoopback(options_.target_port);
  if (target < 0) return;
  NoDelay(target);
  if (!SendAll(target, read)) {
    ::close(target);
    return;
  }
  // Both ways until both have ended; an end on one side is passed on as the other's end.
  bool up_open = true, down_open = true;
  std::vector<char> buf(64 * 1024);
  while (up_open || down_open) {
    pollfd fds[2] = {{fd, short(up_open ? POLLIN : 0), 0},
                     {target, short(down_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int side = 0; side < 2; ++side) {
      bool& open = side == 0 ? up_open : down_open;
      if (!open || (fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = fds[side].fd, to = fds[1 - side].fd;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
      } else if (!SendAll(to, std::string_view(buf.data(), size_t(n)))) {
        up_open = down_open = false;
      }
    }
  }
  ::close(target);
}

}  // namespace ombrix::core::testing
