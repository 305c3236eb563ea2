// A REALITY server for tests: it reads the ClientHello, opens the proof sealed in its session
// id with the server's static X25519 key, and when the proof holds runs TLS 1.3 itself with a
// throw-away Ed25519 certificate whose signature field carries HMAC-SHA512(auth key, public
// key), then serves VLESS (with or without the Vision flow) like VisionServer. Any other
// connection, a garbled or cut hello included, goes byte for byte to 127.0.0.1:target_port.
// One thread per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "peers.h"
#include "vision_server.h"

namespace ombrix::core::testing {

struct RealityServerOptions {
  std::string private_key;                // the server's X25519 private key, raw 32 bytes
  std::vector<std::string> server_names;  // accepted SNIs
  std::vector<std::string> short_ids;     // raw 0..8 bytes each; "" accepts the all-zero id
  int64_t max_time_diff_ms = 0;           // 0: time not checked
  uint16_t target_port = 0;  // 127.0.0.1:target_port gets unauthenticated connections
  std::string uuid;          // the VLESS user's 16 bytes (not needed with an inner_port)
  uint16_t listen_port = 0;  // on 127.0.0.1; 0: a free one
  // When set, what an authenticated client sends inside TLS goes to 127.0.0.1:inner_port
  // (and the answers back) instead of to the VLESS serving: a transport's server, say.
  uint16_t inner_port = 0;
  int backlog = 64;
};

struct RealitySeen {
  std::atomic<int> authenticated{0};
  std::atomic<int> forwarded{0};
  std::atomic<int> handshakes{0};  // authenticated connections whose TLS handshake completed
  // Why the last connection was forwarded, or its handshake failed.
  std::mutex mu;
  std::string last_reason;
  VisionSeen vision;  // what the VLESS serving saw

  std::string LastReason() {
    std::lock_guard lock(mu);
    return last_reason;
  }
};

// What a sealed session id holds, once opened.
struct RealityProof {
  std::string auth_key;     // 32 bytes
  uint8_t version[3] = {};  // the client's version x.y.z
  uint32_t unix_time = 0;   // seconds
  std::string short_id;     // 8 bytes, zero-padded
  std::string server_name;  // the hello's SNI, empty when it has none
};

// Opens the proof in `client_hello` (the handshake message with its 4-byte header, or the
// TLS record carrying it) with the server's raw 32-byte X25519 `private_key`. Fails with the
// reason: a malformed hello, no X25519 key share, a session id that is not 32 bytes, or a
// seal that does not open.
base::Result<RealityProof> OpenRealitySessionId(std::string_view private_key,
                                                std::string_view client_hello);

// A fresh X25519 key pair: {private, public}, raw 32 bytes each.
std::pair<std::string, std::string> RealityKeyPair();

class RealityServer {
 public:
  explicit RealityServer(RealityServerOptions options);
  ~RealityServer();
  RealityServer(const RealityServer&) = delete;
  RealityServer& operator=(const RealityServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  RealitySeen& seen() { return seen_; }

 private:
  void Serve(int fd);
  // The reason a proof does not admit the connection; empty when it does.
  std::string Refusal(const RealityProof& proof) const;
  void ServeAuthenticated(int fd, const std::string& hello, const RealityProof& proof);
  void Forward(int fd, const std::string& read);
  void Relay(TlsLink& tls, int fd);

  RealityServerOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  RealitySeen seen_;
  std::unique_ptr<ThreadPerConnection> connections_;
};

}  // namespace ombrix::core::testing
