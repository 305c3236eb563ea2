#include "core/dns_message.h"

#include <algorithm>

namespace ombrix::core::dns {

namespace {

constexpr size_t kMaxName = 255;

uint16_t U16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Reads the name at `at`, following compression pointers backwards only (so a loop cannot
// form), and moves `at` past the name's bytes in place.
bool ReadName(std::span<const uint8_t> b, size_t& at, std::string* out) {
  size_t pos = at;
  bool jumped = false;
  size_t length = 0;
  size_t limit = pos;  // a pointer must point before the place it was found
  for (int hops = 0; hops < 128; ++hops) {
    if (pos >= b.size()) return false;
    uint8_t len = b[pos];
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= b.size()) return false;
      size_t target = size_t(len & 0x3f) << 8 | b[pos + 1];
      if (!jumped) at = pos + 2;
      // No name lives in the header, so a pointer into it is never a name.
      if (target >= limit || target < kHeaderSize) return false;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    if ((len & 0xc0) != 0) return false;  // the extended label types are obsolete
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return true;
    }
    if (pos + 1 + len > b.size()) return false;
    length += len + 1;
    if (length > kMaxName) return false;
    if (out != nullptr) {
      if (!out->empty()) *out += '.';
      for (size_t i = 0; i < len; ++i) {
        char c = char(b[pos + 1 + i]);
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        *out += c;
      }
    }
    pos += 1 + len;
  }
  return false;
}

}  // namespace

std::optional<Message> Parse(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return std::nullopt;
  Message m;
  m.id = U16(b, 0);
  uint16_t flags = U16(b, 2);
  m.response = (flags & 0x8000) != 0;
  m.opcode = uint8_t(flags >> 11 & 0xf);
  m.truncated = (flags & 0x0200) != 0;
  m.rcode = uint8_t(flags & 0xf);
  uint16_t qd = U16(b, 4);
  m.answers = U16(b, 6);
  m.authorities = U16(b, 8);
  m.additionals = U16(b, 10);
  size_t at = kHeaderSize;
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (!ReadName(b, at, &q.name) || b.size() - at < 4) return std::nullopt;
    q.type = U16(b, at);
    q.klass = U16(b, at + 2);
    at += 4;
    m.questions.push_back(std::move(q));
  }
  size_t records = size_t(m.answers) + m.authorities + m.additionals;
  for (size_t i = 0; i < records; ++i) {
    if (!ReadName(b, at, nullptr) || b.size() - at < 10) return std::nullopt;
    uint16_t type = U16(b, at);
    uint32_t ttl = U32(b, at + 4);
    size_t rdlen = U16(b, at + 8);
    if (i < size_t(m.answers) + m.authorities && type != kTypeOpt) {
      m.ttl_offsets.push_back(at + 4);
      m.min_ttl = std::min(m.min_ttl.value_or(ttl), ttl);
    }
    at += 10;
    if (b.size() - at < rdlen) return std::nullopt;
    at += rdlen;
  }
  if (at != b.size()) return std::nullopt;
  return m;
}

std::optional<uint16_t> IdOf(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  return uint16_t(uint8_t(bytes[0]) << 8 | uint8_t(bytes[1]));
}

void SetId(std::string& bytes, uint16_t id) {
  if (bytes.size() < 2) return;
  bytes[0] = char(id >> 8);
  bytes[1] = char(id);
}

std::string EmptyAnswer(std::string_view query, uint8_t rcode) {
  std::string out(kHeaderSize, '\0');
  if (query.size() >= 2) out.replace(0, 2, query.substr(0, 2));
  uint8_t opcode_rd = query.size() >= 3 ? uint8_t(query[2]) & 0x79 : 0;  // opcode and RD
  out[2] = char(0x80 | opcode_rd);
  out[3] = char(0x80 | (rcode & 0xf));  // recursion available
  auto m = Parse(query);
  if (!m || m->questions.size() != 1 || rcode == kFormErr) return out;
  // Echo the question as it was written (its name may be compressed only towards the header,
  // which it cannot be, so the bytes up to its end are the question itself).
  size_t at = kHeaderSize;
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(query.data()), query.size());
  if (!ReadName(b, at, nullptr)) return out;
  out[5] = 1;
  out.append(query.substr(kHeaderSize, at + 4 - kHeaderSize));
  return out;
}

std::string BuildQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::string out(kHeaderSize, '\0');
  SetId(out, id);
  out[2] = 0x01;  // recursion desired
  out[5] = 1;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - start, 63);
    out += char(len);
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out += '\0';
  out += char(type >> 8);
  out += char(type);
  out += char(0);
  out += char(kClassIn);
  return out;
}

void Age(std::string& bytes, const std::vector<size_t>& ttl_offsets, uint32_t age) {
  for (size_t at : ttl_offsets) {
    if (at + 4 > bytes.size()) continue;
    auto* p = reinterpret_cast<uint8_t*>(bytes.data()) + at;
    uint32_t ttl = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    ttl = ttl > age ? ttl - age : 0;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(ttl >> (24 - 8 * i));
  }
}

}  // namespace ombrix::core::dns
