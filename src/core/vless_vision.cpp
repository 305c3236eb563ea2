#include "core/vless_vision.h"

#include <algorithm>
#include <cstring>

namespace ombrix::core {

namespace {

constexpr size_t kUuidSize = 16;

uint8_t At(std::span<const char> p, size_t i) { return uint8_t(p[i]); }
size_t Be16(std::span<const char> p, size_t i) { return size_t(At(p, i)) << 8 | At(p, i + 1); }

// A record of handshake messages whose first message has type `type`.
bool StartsWithHandshake(std::span<const char> p, uint8_t type) {
  return p.size() > 5 && At(p, 0) == 0x16 && At(p, 1) == 3 && At(p, 5) == type;
}

// Whether the ServerHello at the front of `p` picks TLS 1.3 in its supported_versions
// extension. A hello cut short by the packet's end counts as not picking it.
bool ServerHelloPicksTls13(std::span<const char> p) {
  size_t end = std::min(p.size(), 5 + Be16(p, 3));
  size_t at = 5 + 4 + 2 + 32;  // record head, message head, legacy version, random
  if (at >= end) return false;
  at += 1 + At(p, at);  // session id
  at += 2 + 1;          // cipher suite, compression
  if (at + 2 > end) return false;
  size_t extensions_end = std::min(end, at + 2 + Be16(p, at));
  at += 2;
  while (at + 4 <= extensions_end) {
    size_t type = Be16(p, at), size = Be16(p, at + 2);
    at += 4;
    if (at + size > extensions_end) return false;
    if (type == 0x002b && size == 2 && Be16(p, at) == 0x0304) return true;
    at += size;
  }
  return false;
}

}  // namespace

size_t VisionPaddingSize(size_t content, bool long_padding, uint32_t random) {
  size_t padding = long_padding && content < 900 ? random % 500 + 900 - content : random % 256;
  size_t room = kVisionBlockLimit - kVisionHeadSize - kUuidSize;
  return content >= room ? 0 : std::min(padding, room - content);
}

void AppendVisionBlock(std::string_view uuid, VisionCommand command, std::span<const char> content,
                       size_t padding, std::string& out) {
  out.append(uuid);
  out.push_back(char(command));
  out.push_back(char(content.size() >> 8));
  out.push_back(char(content.size() & 0xff));
  out.push_back(char(padding >> 8));
  out.push_back(char(padding & 0xff));
  out.append(content.data(), content.size());
  out.append(padding, '\0');
}

base::Result<size_t> VisionUnpadder::Feed(std::span<const char> in, std::string& content) {
  size_t used = 0;
  while (used < in.size() && !ended_.has_value()) {
    std::span<const char> rest = in.subspan(used);
    if (uuid_seen_ < uuid_.size()) {
      size_t n = std::min(rest.size(), uuid_.size() - uuid_seen_);
      if (std::memcmp(rest.data(), uuid_.data() + uuid_seen_, n) != 0) {
        return base::Error::New("the first padding block does not begin with the user id");
      }
      uuid_seen_ += n;
      used += n;
      continue;
    }
    if (!in_block_) {
      size_t n = std::min(rest.size(), kVisionHeadSize - head_seen_);
      std::memcpy(head_ + head_seen_, rest.data(), n);
      head_seen_ += n;
      used += n;
      if (head_seen_ < kVisionHeadSize) continue;
      std::span<const char> head(head_, kVisionHeadSize);
      if (At(head, 0) > uint8_t(VisionCommand::kDirect)) {
        return base::Errorf("unknown padding command {}", int(At(head, 0)));
      }
      command_ = VisionCommand(At(head, 0));
      content_left_ = Be16(head, 1);
      padding_left_ = Be16(head, 3);
      head_seen_ = 0;
      in_block_ = true;
    } else if (content_left_ > 0) {
      size_t n = std::min(rest.size(), content_left_);
      content.append(rest.data(), n);
      content_left_ -= n;
      used += n;
    } else {
      size_t n = std::min(rest.size(), padding_left_);
      padding_left_ -= n;
      used += n;
    }
    if (in_block_ && content_left_ == 0 && padding_left_ == 0) {
      in_block_ = false;
      if (command_ != VisionCommand::kContinue) ended_ = command_;
    }
  }
  return used;
}

bool VisionUnpadder::at_boundary() const {
  return !in_block_ && head_seen_ == 0 && (uuid_seen_ == 0 || uuid_seen_ == uuid_.size());
}

bool StartsWithApplicationData(std::span<const char> p) {
  return p.size() >= 5 && At(p, 0) == 0x17 && At(p, 1) == 3 && At(p, 2) == 3;
}

void VisionTlsWatch::Counted() {
  if (packets_left_ > 0) --packets_left_;
}

void VisionTlsWatch::Uplink(std::span<const char> packet) {
  if (packets_left_ <= 0) return;
  if (StartsWithHandshake(packet, 1)) is_tls_ = true;  // ClientHello
  Counted();
}

void VisionTlsWatch::Downlink(std::span<const char> packet) {
  if (packets_left_ <= 0) return;
  if (StartsWithHandshake(packet, 2) && At(packet, 2) == 3) {  // ServerHello
    is_tls_ = true;
    if (ServerHelloPicksTls13(packet)) is_tls13_ = true;
  }
  Counted();
}

VisionCommand VisionTlsWatch::CommandFor(std::span<const char> packet) const {
  if (is_tls_ && StartsWithApplicationData(packet)) {
    return is_tls13_ ? VisionCommand::kDirect : VisionCommand::kEnd;
  }
  // A TLS 1.3 connection stays padded until its first application data, however long the
  // handshake takes; anything else is padded for its first few packets only.
  if (packets_left_ <= 0 && !is_tls13_) return VisionCommand::kEnd;
  return VisionCommand::kContinue;
}

}  // namespace ombrix::core
