// Any bytes as the plain text of what a Shadowsocks 2022 server sends, sealed here under the
// right keys so that the parsing behind the ciphers is reached: the reply header, the length
// and payload chunks of a stream arriving in pieces, and UDP packets of either construction.
// Whatever is opened must lie within what was sent.
#include <cstdlib>
#include <span>
#include <string>

#include "base/blake3.h"
#include "core/shadowsocks2022.h"

namespace {

using namespace ombrix::core;

constexpr int64_t kNow = 1700000000;

void Put(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

struct Sealer {
  Aead aead;
  std::vector<uint8_t> nonce = std::vector<uint8_t>(12, 0);
  void Seal(std::string_view plain, std::string& out) {
    size_t at = out.size();
    out.resize(at + plain.size() + kAeadTag);
    aead.Seal(nonce, AsBytes(plain), {}, reinterpret_cast<uint8_t*>(out.data() + at));
    IncrementLittleEndian(nonce);
  }
};

// The stream: a header of the input's bytes (its time and salt fields as given, so both
// pass and fail), then lengths and payloads cut from the rest.
void Stream(AeadKind kind, std::string_view in) {
  size_t salt_size = AeadKeySize(kind);
  std::string key(salt_size, 'k'), request_salt(salt_size, 'r'), salt(salt_size, 's');
  size_t header_size = 1 + 8 + salt_size + 2;
  if (in.size() < 1 + header_size) return;
  size_t piece = uint8_t(in[0]) + 1;
  std::string header(in.substr(1, header_size));
  in.remove_prefix(1 + header_size);
  // Every other input makes a header that passes, to reach the chunks.
  if (piece % 2 == 0) {
    header[0] = 1;
    std::string time;
    Put(time, kNow, 8);
    header.replace(1, 8, time);
    header.replace(9, salt_size, request_salt);
  }
  Sealer sealer{*Aead::New(kind, Ss2022SessionKey(key, salt))};
  std::string wire = salt;
  sealer.Seal(header, wire);
  size_t first = uint8_t(header[header_size - 2]) << 8 | uint8_t(header[header_size - 1]);
  size_t next = first;
  bool length_next = false;
  while (!in.empty()) {
    if (length_next) {
      std::string length(in.substr(0, 2));
      in.remove_prefix(length.size());
      sealer.Seal(length, wire);
      next = length.size() == 2 ? (uint8_t(length[0]) << 8 | uint8_t(length[1])) : 0;
    } else {
      std::string_view payload = in.substr(0, next);
      in.remove_prefix(payload.size());
      sealer.Seal(payload, wire);
    }
    length_next = !length_next;
  }
  Ss2022Reader reader(kind, key, request_salt);
  size_t opened = 0;
  for (size_t at = 0; at < wire.size(); at += piece) {
    std::string_view part = std::string_view(wire).substr(at, piece);
    reader.Push(std::span<const char>(part.data(), part.size()));
    for (;;) {
      auto chunk = reader.Next(kNow);
      if (!chunk.ok()) return;
      if (!chunk->has_value()) break;
      opened += (*chunk)->size();
      if (opened > wire.size()) std::abort();
    }
  }
}

// A UDP packet whose separate header and body are the input's bytes, sealed for a session of
// ours; the input's session fields are used as given or set to pass.
void Packet(AeadKind kind, std::string_view in) {
  if (in.size() < 17) return;
  bool pass = in[0] & 1;
  in.remove_prefix(1);
  std::string key(AeadKeySize(kind), 'k');
  Ss2022PacketSession session(kind, {key});
  std::string separate(in.substr(0, 16));
  std::string body(in.substr(16));
  if (pass && body.size() >= 17) {
    std::string fields;
    fields.push_back(1);
    Put(fields, kNow, 8);
    Put(fields, session.session_id(), 8);
    body.replace(0, 17, fields);
  }
  std::string packet;
  if (kind == AeadKind::kChacha20Poly1305) {
    std::string nonce(24, 'n'), plain = separate + body;
    packet = nonce;
    packet.resize(24 + plain.size() + kAeadTag);
    Aead::New(AeadKind::kXChacha20Poly1305, key)
        ->Seal(AsBytes(nonce), AsBytes(plain), {}, reinterpret_cast<uint8_t*>(packet.data() + 24));
  } else {
    packet.resize(16);
    AesBlock::New(key)->Encrypt(reinterpret_cast<const uint8_t*>(separate.data()),
                                reinterpret_cast<uint8_t*>(packet.data()));
    auto aead = Aead::New(kind, Ss2022SessionKey(key, separate.substr(0, 8)));
    packet.resize(16 + body.size() + kAeadTag);
    aead->Seal(AsBytes(std::string_view(separate).substr(4)), AsBytes(body), {},
               reinterpret_cast<uint8_t*>(packet.data() + 16));
  }
  for (int round = 0; round < 2; ++round) {  // the second time it is a replay
    auto opened = session.Open(std::span<const char>(packet), kNow);
    if (!opened.ok()) return;
    if (round == 1 || opened->address_size > opened->address_and_payload.size() ||
        opened->address_and_payload.size() > packet.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const AeadKind kinds[] = {AeadKind::kAes128Gcm, AeadKind::kAes256Gcm,
                            AeadKind::kChacha20Poly1305};
  AeadKind kind = kinds[(data[0] >> 1) % 3];
  if (data[0] & 1) {
    Packet(kind, in);
  } else {
    Stream(kind, in);
  }
  return 0;
}
