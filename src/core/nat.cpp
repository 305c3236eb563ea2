#include "core/nat.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace ombrix::core {

size_t Nat::KeyHash::operator()(const Key& k) const {
  // Addresses, ports and family in one run of bytes.
  uint8_t bytes[37];
  std::memcpy(bytes, k.client.addr.data(), 16);
  std::memcpy(bytes + 16, k.target.addr.data(), 16);
  packet::Store16(bytes + 32, k.client.port);
  packet::Store16(bytes + 34, k.target.port);
  bytes[36] = k.v6;
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Nat::Nat(uint16_t first, uint16_t last) : first_(first), last_(last) {
  v4_.slots.resize(size_t(last - first) + 1);
  v6_.slots.resize(size_t(last - first) + 1);
}

Nat::Slot* Nat::SlotOf(bool v6, uint16_t port) {
  if (port < first_ || port > last_) return nullptr;
  Slot& s = family(v6).slots[port - first_];
  return s.used ? &s : nullptr;
}

void Nat::Free(Family& f, uint32_t index) {
  Slot& s = f.slots[index];
  f.by_key.erase(Key{s.flow.v6, s.flow.client, s.flow.target});
  s.used = false;
  s.ended = false;
  s.accepted = false;
}

std::optional<uint16_t> Nat::Outgoing(bool v6, const packet::Endpoint& client,
                                      const packet::Endpoint& target, bool opens,
                                      Clock::time_point now) {
  std::lock_guard lock(mu_);
  Family& f = family(v6);
  Key key{v6, client, target};
  if (auto it = f.by_key.find(key); it != f.by_key.end()) {
    Slot& s = f.slots[it->second - first_];
    // A new SYN on the 4-tuple of a connection the engine has closed starts afresh: the
    // listener would refuse it on the old port, whose socket may still linger.
    if (!(opens && s.ended)) {
      s.last = now;
      return it->second;
    }
    Free(f, it->second - first_);
  }
  if (!opens) return std::nullopt;
  uint32_t n = uint32_t(f.slots.size());
  for (uint32_t tried = 0; tried < n; ++tried) {
    uint32_t i = f.cursor;
    f.cursor = (f.cursor + 1) % n;
    Slot& s = f.slots[i];
    if (s.used) continue;
    if (s.last != Clock::time_point{} && now - s.last < kRest) continue;
    s.used = true;
    s.ended = false;
    s.flow = Flow{v6, client, target};
    s.last = now;
    uint16_t port = uint16_t(first_ + i);
    f.by_key.emplace(key, port);
    return port;
  }
  return std::nullopt;
}

std::optional<Nat::Flow> Nat::Incoming(bool v6, uint16_t port, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Slot* s = SlotOf(v6, port);
  if (s == nullptr) return std::nullopt;
  s->last = now;
  return s->flow;
}

std::optional<Nat::Flow> Nat::Lookup(bool v6, uint16_t port) {
  std::lock_guard lock(mu_);
  Slot* s = SlotOf(v6, port);
  if (s == nullptr) return std::nullopt;
  s->accepted = true;
  return s->flow;
}

void Nat::Ended(bool v6, uint16_t port, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (Slot* s = SlotOf(v6, port)) {
    s->ended = true;
    s->last = now;
  }
}

void Nat::Expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (Family* f : {&v4_, &v6_}) {
    for (uint32_t i = 0; i < f->slots.size(); ++i) {
      Slot& s = f->slots[i];
      if (!s.used) continue;
      auto idle = now - s.last;
      // An ended flow rests with its entry kept, so its closing packets still find their way.
      if ((s.ended && idle >= kRest) || (!s.accepted && idle >= kUnaccepted) || idle >= kIdle) {
        Free(*f, i);
      }
    }
  }
}

size_t Nat::active() const {
  std::lock_guard lock(mu_);
  return v4_.by_key.size() + v6_.by_key.size();
}

}  // namespace ombrix::core
