#include "tls13_test_server.h"

#include <sys/socket.h>

#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "core/tls13_hello.h"
#include "core/tls13_key_share.h"
#include "core/tls13_keys.h"
#include "core/tls13_record.h"
#include "core/tls13_wire.h"
#include "peers.h"

namespace ombrix::core::testing {

namespace {

using tls13::PutU16;
using tls13::PutU8;
using tls13::PutVector;

base::Error Fail(std::string text) { return base::Error::New(std::move(text)); }

// Reads big-endian fields off a byte string; any read past the end marks it bad.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool bad() const { return bad_; }
  size_t offset() const { return off_; }
  uint32_t Number(size_t width) {
    if (in_.size() - off_ < width) {
      bad_ = true;
      off_ = in_.size();
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | uint8_t(in_[off_ + i]);
    off_ += width;
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (in_.size() - off_ < n) {
      bad_ = true;
      off_ = in_.size();
      return {};
    }
    std::string_view v = in_.substr(off_, n);
    off_ += n;
    return v;
  }
  std::string_view Vector(size_t length_width) { return Bytes(Number(length_width)); }
  bool empty() const { return off_ == in_.size(); }

 private:
  std::string_view in_;
  size_t off_ = 0;
  bool bad_ = false;
};

}  // namespace

base::Result<ClientHelloFields> ParseClientHello(std::string_view message) {
  Reader r(message);
  if (r.Number(1) != 1) return Fail("not a ClientHello");
  if (message.size() < 4 || r.Number(3) != message.size() - 4) {
    return Fail("ClientHello length does not match");
  }
  ClientHelloFields f;
  r.Number(2);  // legacy_version
  f.random = r.Bytes(32);
  f.session_id = r.Vector(1);
  Reader suites(r.Vector(2));
  r.Vector(1);  // compression methods
  Reader extensions(r.Vector(2));
  if (r.bad() || !r.empty()) return Fail("malformed ClientHello");
  while (!suites.empty() && !suites.bad()) f.cipher_suites.push_back(uint16_t(suites.Number(2)));
  while (!extensions.empty() && !extensions.bad()) {
    uint32_t type = extensions.Number(2);
    Reader body(extensions.Vector(2));
    if (type == tls13::kServerName) {
      Reader list(body.Vector(2));
      while (!list.empty() && !list.bad()) {
        uint32_t name_type = list.Number(1);
        std::string_view name = list.Vector(2);
        if (name_type == 0 && !list.bad()) f.server_name = std::string(name);
      }
      if (list.bad()) return Fail("malformed server_name");
    } else if (type == tls13::kKeyShare) {
      Reader shares(body.Vector(2));
      while (!shares.empty() && !shares.bad()) {
        uint32_t group = shares.Number(2);
        std::string_view key = shares.Vector(2);
        if (group == tls13::kX25519 && !shares.bad() && f.x25519.empty()) f.x25519 = key;
      }
      if (shares.bad()) return Fail("malformed key_share");
    } else if (type == tls13::kAlpn) {
      Reader list(body.Vector(2));
      while (!list.empty() && !list.bad()) {
        std::string_view name = list.Vector(1);
        if (!list.bad()) f.alpn.emplace_back(name);
      }
      if (list.bad()) return Fail("malformed ALPN");
    } else if (type == tls13::kSupportedVersions) {
      Reader list(body.Vector(1));
      while (!list.empty() && !list.bad()) {
        if (list.Number(2) == tls13::kTls13) f.tls13 = true;
      }
    }
  }
  if (extensions.bad()) return Fail("malformed extensions");
  return f;
}

namespace {

bool RecvExact(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= size_t(r);
  }
  return true;
}

// One record read off the socket: exactly its bytes, nothing after them.
base::Result<std::string> ReadRecord(int fd) {
  std::string record(tls13::kRecordHeader, '\0');
  if (!RecvExact(fd, record.data(), record.size())) return Fail("the client closed");
  size_t length = size_t(uint8_t(record[3])) << 8 | uint8_t(record[4]);
  if (length > tls13::kMaxCiphertext) return Fail("record over the limit");
  record.resize(tls13::kRecordHeader + length);
  if (!RecvExact(fd, record.data() + tls13::kRecordHeader, length)) {
    return Fail("the client closed inside a record");
  }
  return record;
}

class Link final : public TlsLink {
 public:
  Link(int fd, tls13::RecordProtection read, tls13::RecordProtection write)
      : fd_(fd), read_(std::move(read)), write_(std::move(write)) {}

  bool Read(char* out, size_t n, size_t& got) override {
    while (plain_.size() == taken_) {
      if (ended_) return false;
      auto record = ReadRecord(fd_);
      if (!record.ok()) return false;
      auto cut = tls13::CutRecord(*record);
      if (!cut.ok() || !cut->has_value() || (*cut)->type != tls13::kApplicationData) return false;
      uint8_t type = 0;
      auto content = read_.Open(**cut, scratch_, type);
      if (!content.ok()) return false;
      if (type == tls13::kAlert) {
        ended_ = true;
        return false;
      }
      // Nothing after the handshake but application data is spoken here.
      if (type != tls13::kApplicationData) return false;
      plain_.assign(content->data(), content->size());
      taken_ = 0;
    }
    got = std::min(n, plain_.size() - taken_);
    std::copy_n(plain_.data() + taken_, got, out);
    taken_ += got;
    return true;
  }

  bool Write(std::string_view bytes) override {
    std::string out;
    while (!bytes.empty()) {
      size_t n = std::min(bytes.size(), tls13::kMaxPlaintext);
      out += write_.Seal(tls13::kApplicationData, bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    return SendAll(fd_, out);
  }

  size_t Pending() override { return plain_.size() - taken_; }

  void Shutdown() override {
    (void)SendAll(fd_, write_.Seal(tls13::kAlert, std::string("\x01\x00", 2)));
  }

 private:
  int fd_;
  tls13::RecordProtection read_, write_;
  std::string plain_, scratch_;
  size_t taken_ = 0;
  bool ended_ = false;
};

base::Result<std::string> SignEd25519(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  size_t length = signature.size();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || length != 64) return Fail("Ed25519 signing failed");
  return signature;
}

}  // namespace

base::Result<std::unique_ptr<TlsLink>> AcceptTls13(int fd, std::string_view client_hello,
                                                   std::string_view certificate, EVP_PKEY* key,
                                                   const std::vector<std::string>& alpn) {
  auto hello = ParseClientHello(client_hello);
  if (!hello.ok()) return hello.error();
  if (!hello->tls13) return Fail("the client does not offer TLS 1.3");
  if (hello->x25519.size() != 32) return Fail("no X25519 key share");
  std::optional<tls13::CipherSuite> suite;
  for (uint16_t id : hello->cipher_suites) {
    if ((suite = tls13::SuiteById(id))) break;
  }
  if (!suite) return Fail("no TLS 1.3 cipher suite offered");
  auto share = tls13::KeyShare::Generate(tls13::kX25519);
  if (!share.ok()) return share.error();
  auto shared = share->Agree(hello->x25519);
  if (!shared.ok()) return shared.error();

  std::string server_random(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(server_random.data()), 32) != 1) {
    return Fail("no random bytes");
  }
  std::string extensions;
  PutU16(extensions, tls13::kSupportedVersions);
  PutU16(extensions, 2);
  PutU16(extensions, tls13::kTls13);
  std::string key_share;
  PutU16(key_share, tls13::kX25519);
  PutVector(key_share, 2, share->public_key());
  PutU16(extensions, tls13::kKeyShare);
  PutVector(extensions, 2, key_share);
  std::string body;
  PutU16(body, tls13::kTls12);
  body += server_random;
  PutVector(body, 1, hello->session_id);
  PutU16(body, suite->id);
  PutU8(body, 0);
  PutVector(body, 2, extensions);
  std::string server_hello = tls13::HandshakeMessage(tls13::kServerHello, body);

  std::string transcript = std::string(client_hello) + server_hello;
  tls13::KeySchedule schedule(*suite);
  schedule.Handshake(*shared, tls13::Hash(*suite, transcript));
  auto server_handshake = tls13::RecordProtection::New(*suite, schedule.server_handshake());
  auto client_handshake = tls13::RecordProtection::New(*suite, schedule.client_handshake());
  if (!server_handshake.ok()) return server_handshake.error();
  if (!client_handshake.ok()) return client_handshake.error();

  std::string encrypted_extensions;
  for (const auto& offered : hello->alpn) {
    if (std::find(alpn.begin(), alpn.end(), offered) == alpn.end()) continue;
    std::string protocol, list;
    PutVector(protocol, 1, offered);
    PutVector(list, 2, protocol);
    PutU16(encrypted_extensions, tls13::kAlpn);
    PutVector(encrypted_extensions, 2, list);
    break;
  }
  std::string flight;
  std::string ee_body;
  PutVector(ee_body, 2, encrypted_extensions);
  flight += tls13::HandshakeMessage(tls13::kEncryptedExtensions, ee_body);
  std::string entry, certificate_body;
  tls13::PutU24(entry, uint32_t(certificate.size()));
  entry += certificate;
  PutU16(entry, 0);  // no extensions for the entry
  PutU8(certificate_body, 0);  // empty request context
  PutVector(certificate_body, 3, entry);
  flight += tls13::HandshakeMessage(tls13::kCertificate, certificate_body);
  std::string signed_content = std::string(64, ' ') + "TLS 1.3, server CertificateVerify";
  signed_content.push_back('\0');
  signed_content += tls13::Hash(*suite, transcript + flight);
  auto signature = SignEd25519(key, signed_content);
  if (!signature.ok()) return signature.error();
  std::string verify_body;
  PutU16(verify_body, 0x0807);  // ed25519
  PutVector(verify_body, 2, *signature);
  flight += tls13::HandshakeMessage(tls13::kCertificateVerify, verify_body);
  flight += tls13::HandshakeMessage(
      tls13::kFinished, tls13::FinishedData(*suite, schedule.server_handshake(),
                                            tls13::Hash(*suite, transcript + flight)));
  transcript += flight;
  schedule.Application(tls13::Hash(*suite, transcript));
  std::string client_finished = tls13::HandshakeMessage(
      tls13::kFinished,
      tls13::FinishedData(*suite, schedule.client_handshake(), tls13::Hash(*suite, transcript)));

  std::string out = tls13::PlainRecord(tls13::kHandshake, server_hello) +
                    tls13::PlainRecord(tls13::kChangeCipherSpec, "\x01") +
                    server_handshake->Seal(tls13::kHandshake, flight);
  if (!SendAll(fd, out)) return Fail("the client closed");

  // The client's Finished, after a change_cipher_spec it may send first.
  std::string scratch;
  for (;;) {
    auto record = ReadRecord(fd);
    if (!record.ok()) return record.error();
    auto cut = tls13::CutRecord(*record);
    if (!cut.ok()) return cut.error();
    if (!cut->has_value()) return Fail("cut record");
    if ((*cut)->type == tls13::kChangeCipherSpec) continue;
    if ((*cut)->type != tls13::kApplicationData) return Fail("no encrypted Finished");
    uint8_t type = 0;
    auto content = client_handshake->Open(**cut, scratch, type);
    if (!content.ok()) return content.error();
    if (type != tls13::kHandshake || *content != client_finished) {
      return Fail("the client's Finished does not match");
    }
    break;
  }
  auto read = tls13::RecordProtection::New(*suite, schedule.client_application());
  auto write = tls13::RecordProtection::New(*suite, schedule.server_application());
  if (!read.ok()) return read.error();
  if (!write.ok()) return write.error();
  return std::unique_ptr<TlsLink>(
      std::make_unique<Link>(fd, std::move(*read), std::move(*write)));
}

}  // namespace ombrix::core::testing
