// The tunnel's TCP address translation. A connection that a local program opens towards a
// destination D enters the tunnel; its packets are rewritten to come from a translation port
// of a stand-in address and to go to the engine's own listener, so the kernel's TCP stack
// carries the connection to an ordinary accept. The listener's answers are rewritten back,
// so the program sees D answering. Each port remembers the program's end and D.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/packet.h"

namespace ombrix::core {

class Nat {
 public:
  using Clock = std::chrono::steady_clock;

  struct Flow {
    bool v6 = false;
    packet::Endpoint client;  // the local program's end
    packet::Endpoint target;  // where it wanted to go
  };

  // Ports [first, last] are handed out in turn; a port is given again only after its flow
  // has ended (or gone idle) and it has rested, so late packets of the old flow find nothing.
  Nat(uint16_t first = 10000, uint16_t last = 65535);

  // The port of the flow `client` → `target`, made when the packet opens a connection (a
  // SYN). Empty when the flow is unknown and this packet cannot open one, or no port is free.
  std::optional<uint16_t> Outgoing(bool v6, const packet::Endpoint& client,
                                   const packet::Endpoint& target, bool opens, Clock::time_point now);
  // The flow a port serves, for a packet on its way back to the program.
  std::optional<Flow> Incoming(bool v6, uint16_t port, Clock::time_point now);
  // The same for the listener, which asks once per accepted connection.
  std::optional<Flow> Lookup(bool v6, uint16_t port);
  // The engine is done with the connection on `port`; the port rests a while before reuse.
  void Ended(bool v6, uint16_t port, Clock::time_point now);
  // Frees ports of flows ended or idle for long.
  void Expire(Clock::time_point now);
  size_t active() const;

  static constexpr std::chrono::seconds kRest{60};        // after the flow ended
  static constexpr std::chrono::seconds kUnaccepted{60};  // a SYN nobody took
  static constexpr std::chrono::minutes kIdle{10};        // beyond the relay's own idle limit

 private:
  struct Key {
    bool v6;
    packet::Endpoint client, target;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Slot {
    bool used = false;
    bool ended = false;
    bool accepted = false;
    Flow flow;
    Clock::time_point last{};
  };
  struct Family {
    std::vector<Slot> slots;  // by port - first
    std::unordered_map<Key, uint16_t, KeyHash> by_key;
    uint32_t cursor = 0;
  };
  Family& family(bool v6) { return v6 ? v6_ : v4_; }
  Slot* SlotOf(bool v6, uint16_t port);
  void Free(Family& f, uint32_t index);

  uint16_t first_, last_;
  mutable std::mutex mu_;
  Family v4_, v6_;
};

}  // namespace ombrix::core
