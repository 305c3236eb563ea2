// VMess with AEAD headers (alterId 0): the sealed request header, the sealed response head and
// the chunked body in each direction under the chosen security, with masked lengths and
// padding. Portable; the outbound in outbound_vmess.cpp puts it on streams.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/aead.h"
#include "core/net.h"
#include "core/proxy_config.h"
#include "core/vless.h"

namespace ombrix::core {

// The key a user's headers are sealed under: MD5 of the id's 16 bytes and a fixed text.
std::string VmessCmdKey(std::string_view uuid);

// The protocol's key derivation: HMAC-SHA-256 keyed "VMess AEAD KDF" over `message`, with one
// more HMAC level, keyed by the element, for each element of `path`.
std::string VmessKdf(std::string_view message, std::initializer_list<std::string_view> path);

// What the client chose for one stream.
struct VmessSession {
  std::string key;  // 16 bytes: the request body's key
  std::string iv;   // 16 bytes: the request body's IV
  uint8_t response_auth = 0;
  VmessSecurity security = VmessSecurity::kAes128Gcm;
  ProxyCommand command = ProxyCommand::kTcp;
  Target target;
  // A fresh session: random key, IV and response check.
  static VmessSession New(VmessSecurity security, ProxyCommand command, Target target);
  std::string ResponseKey() const;  // the first 16 bytes of SHA-256 of the key
  std::string ResponseIv() const;
  // The option bits sent in the header.
  uint8_t Options() const;
};

// The request header as it goes on the wire: auth id, sealed length, nonce, sealed command.
base::Result<std::string> SealVmessRequest(std::string_view cmd_key, const VmessSession& s,
                                           int64_t unix_time);

// The size of the response head at the front of `in`: nothing yet when it is cut short, a
// failure when it does not open under the session's response key or answers another request.
base::Result<std::optional<size_t>> OpenVmessResponse(const VmessSession& s,
                                                      std::span<const char> in);

// The largest payload of one body chunk.
inline constexpr size_t kVmessChunk = 16 * 1024 - kAeadTag - 64;

// Length masks and padding sizes: SHAKE128 of the body's IV, two bytes at a time.
class VmessShake {
 public:
  explicit VmessShake(std::string iv) : iv_(std::move(iv)) {}
  uint16_t Next();

 private:
  std::string iv_;
  std::string out_;
  size_t used_ = 0;
};

// What one direction's chunks are made with: the security, the option bits, the cipher, the
// mask stream and the count of chunks so far.
struct VmessBody {
  VmessBody(const VmessSession& s, const std::string& key, std::string body_iv);
  // The next chunk's padding size and length mask, drawn in the protocol's order.
  std::pair<size_t, uint16_t> NextPaddingAndMask();
  // The next chunk's nonce: the count, then bytes 2 to 11 of the IV.
  std::string NextNonce();

  VmessSecurity security;
  bool masking;
  bool padding;
  std::string iv;
  std::optional<Aead> aead;
  VmessShake shake;
  uint16_t count = 0;
};

// Seals one direction's body as chunks (the client's requests; the tests' servers' replies).
class VmessChunkWriter {
 public:
  VmessChunkWriter(const VmessSession& s, std::string key, std::string iv);
  // Appends `plain` as chunks of at most kVmessChunk bytes.
  void Append(std::span<const char> plain, std::string& out);
  // The empty chunk that ends the body.
  void AppendEnd(std::string& out);
  // One datagram as one chunk; a failure when it does not fit in one.
  base::Error AppendPacket(std::span<const char> datagram, std::string& out);

 private:
  void AppendChunk(std::span<const char> plain, std::string& out);
  VmessBody body_;
};

// Opens the other direction's chunks as they arrive, in any pieces.
class VmessChunkReader {
 public:
  VmessChunkReader(const VmessSession& s, std::string key, std::string iv);
  void Push(std::span<const char> in);
  // The payload of the next chunk among the bytes pushed so far; nothing when none is
  // complete. After the body's end, nothing more comes.
  base::Result<std::optional<std::string>> Next();
  // The empty chunk that ends the body has arrived.
  bool ended() const { return ended_; }
  bool partial() const { return pending_.size() > start_; }

 private:
  VmessBody body_;
  std::string pending_;
  size_t start_ = 0;
  // The size and padding of the chunk being read, once its length is known.
  std::optional<std::pair<size_t, size_t>> current_;
  bool ended_ = false;
};

// The chacha20-poly1305 body key: MD5 of the key, then MD5 of that.
std::string VmessChachaKey(std::string_view key);

}  // namespace ombrix::core
