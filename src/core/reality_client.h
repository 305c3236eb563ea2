// TLS 1.3 to a REALITY server: the ClientHello of a browser carries, sealed in its session
// id, the proof that we know the server's key, and only the server that can open it answers
// with a temporary certificate we can check. Any other answer is a real site: it gets a
// browser's visit and the dial fails, so no proxy byte ever reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/proxy_config.h"
#include "core/stream.h"
#include "core/tls13_shape.h"

namespace ombrix::core {

class RealityClient {
 public:
  // The Unix time the proof carries; the system clock unless a test shifts it.
  using Clock = std::function<uint32_t()>;

  // `address` and `port` are the server's: the address is the name sent when the settings
  // give none. An unknown `fingerprint` fails here.
  static base::Result<std::shared_ptr<const RealityClient>> New(const RealitySettings& settings,
                                                                const std::string& address,
                                                                uint16_t port, Clock clock = {});

  // The handshake over `lower`. `alpn`, when given, receives the protocol the server picked.
  Task<base::Result<StreamPtr>> Connect(StreamPtr lower, std::string* alpn = nullptr) const;

 private:
  RealityClient() = default;

  RealitySettings settings_;
  Clock clock_;
  tls13::HelloShape shape_ = tls13::HelloShape::kChrome;
  std::string server_name_;  // empty when the server has an address only
  std::string server_;       // host:port, for failures
};

}  // namespace ombrix::core
