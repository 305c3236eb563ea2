#include "core/ws_frame.h"

#include <algorithm>
#include <cstring>

namespace ombrix::core {

void AppendWsFrame(std::string& out, WsOpcode opcode, std::span<const char> payload,
                   std::array<uint8_t, 4> mask) {
  const uint64_t n = payload.size();
  out.push_back(char(0x80 | uint8_t(opcode)));
  if (n < 126) {
    out.push_back(char(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(char(0x80 | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
  } else {
    out.push_back(char(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char(n >> shift));
  }
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  size_t at = out.size();
  out.append(payload.data(), payload.size());
  char* p = out.data() + at;
  // Eight bytes at a time: the mask repeats every four, so a doubled key covers a word.
  uint64_t word_mask;
  uint8_t doubled[8];
  for (int i = 0; i < 8; ++i) doubled[i] = mask[size_t(i % 4)];
  std::memcpy(&word_mask, doubled, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= word_mask;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = char(uint8_t(p[i]) ^ mask[i % 4]);
}

std::string WsClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(char(code >> 8));
  out.push_back(char(code));
  out.append(reason.substr(0, kWsMaxControlPayload - 2));
  return out;
}

void WsReader::Append(std::span<const char> bytes) {
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes.data(), bytes.size());
}

base::Result<WsEvent> WsReader::Fail(base::Error e) {
  failed_ = true;
  return e;
}

base::Result<WsEvent> WsReader::Next(size_t limit) {
  if (failed_) return base::Error::New("the stream already broke the protocol");
  if (closed_) return WsEvent{};
  for (;;) {
    if (remaining_ > 0) {
      size_t n = size_t(std::min<uint64_t>({remaining_, buffered(), std::max<size_t>(limit, 1)}));
      if (n == 0) return WsEvent{};
      WsEvent e{WsEvent::Kind::kData, std::string_view(buffer_.data() + start_, n)};
      start_ += n;
      remaining_ -= n;
      return e;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
    const size_t have = buffered();
    if (have < 2) return WsEvent{};
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t opcode = p[0] & 0x0f;
    if ((p[0] & 0x70) != 0) return Fail(base::Error::New("frame with reserved bits set"));
    if ((p[1] & 0x80) != 0) return Fail(base::Error::New("masked frame from the server"));
    uint64_t length = p[1] & 0x7f;
    size_t head = 2;
    if (length == 126) {
      if (have < 4) return WsEvent{};
      length = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (length == 127) {
      if (have < 10) return WsEvent{};
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      if (length >> 63) return Fail(base::Error::New("frame length out of range"));
      head = 10;
    }
    switch (WsOpcode(opcode)) {
      case WsOpcode::kContinuation:
      case WsOpcode::kText:
      case WsOpcode::kBinary: {
        bool continuation = opcode == uint8_t(WsOpcode::kContinuation);
        if (continuation && !in_message_) {
          return Fail(base::Error::New("continuation frame outside a message"));
        }
        if (!continuation && in_message_) {
          return Fail(base::Error::New("new message inside a fragmented one"));
        }
        in_message_ = !fin;
        remaining_ = length;
        start_ += head;
        continue;
      }
      case WsOpcode::kClose:
      case WsOpcode::kPing:
      case WsOpcode::kPong: {
        if (!fin) return Fail(base::Error::New("fragmented control frame"));
        if (length > kWsMaxControlPayload) {
          return Fail(base::Error::New("control frame longer than 125 bytes"));
        }
        if (have < head + length) return WsEvent{};
        WsEvent e;
        e.payload = std::string_view(buffer_.data() + start_ + head, size_t(length));
        start_ += head + size_t(length);
        if (WsOpcode(opcode) == WsOpcode::kPing) {
          e.kind = WsEvent::Kind::kPing;
        } else if (WsOpcode(opcode) == WsOpcode::kPong) {
          e.kind = WsEvent::Kind::kPong;
        } else {
          if (length == 1) return Fail(base::Error::New("close frame with a one-byte payload"));
          e.kind = WsEvent::Kind::kClose;
          e.close_code =
              length >= 2 ? uint16_t((uint8_t(e.payload[0]) << 8) | uint8_t(e.payload[1])) : 1005;
          if (length >= 2) e.payload.remove_prefix(2);
          closed_ = true;
        }
        return e;
      }
      default:
        return Fail(base::Errorf("frame with unknown opcode {}", opcode));
    }
  }
}

}  // namespace ombrix::core
