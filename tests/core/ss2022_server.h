// A small Shadowsocks 2022 server for tests, written from the protocol's description: no
// packaged server speaks this edition. It echoes each stream and each datagram back itself
// (it dials no destination) and records the destinations it was asked for. It can misbehave
// in the ways a client must catch.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/aead.h"

namespace ombrix::core::testing {

enum class Ss2022Fault {
  kNone,
  kStaleTime,    // reply headers 40 s in the past
  kOtherSalt,    // TCP: a reply that names another request salt, as a replayed reply would
  kRequestType,  // TCP: a reply header of the request's type
  kGarbage,      // TCP: random bytes instead of a reply
  kBadPackets,   // UDP: before each good reply, a replayed, a stale, a foreign and a forged one
};

class Ss2022Server {
 public:
  // `keys`: the server's own key, then the users' keys when it takes identity headers (the
  // first key is then the identity key only).
  Ss2022Server(AeadKind kind, std::vector<std::string> keys,
               Ss2022Fault fault = Ss2022Fault::kNone);
  ~Ss2022Server();
  uint16_t port() const { return port_; }
  // "host:port" of each destination asked for, TCP and UDP alike.
  std::vector<std::string> destinations();
  // Requests refused (bad key, stale time, replayed salt).
  int refused() const { return refused_; }

 private:
  void AcceptLoop();
  void Serve(int fd);
  void UdpLoop();
  std::string UserKey(std::string_view salt_or_header, std::string_view identity) const;

  AeadKind kind_;
  std::vector<std::string> keys_;
  Ss2022Fault fault_;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::mutex mu_;
  std::vector<std::string> destinations_;
  std::vector<std::string> salts_;  // every request salt seen
  std::thread accept_thread_, udp_thread_;
  std::vector<std::thread> serving_;
};

}  // namespace ombrix::core::testing
