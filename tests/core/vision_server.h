// A VLESS server with the "xtls-rprx-vision" flow for tests, written from the flow's public
// description and nothing of the engine: TLS through OpenSSL, the request with the flow in
// its addons, forwarding to the destination it names, padding the first packets each way,
// and the direct copy both ways once the inner TLS 1.3 carries application data. One thread
// per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peers.h"

namespace ombrix::core::testing {

// What the server saw, summed over its connections.
struct VisionSeen {
  std::atomic<int> requests{0};
  std::atomic<int> flow_requests{0};  // requests that named the flow
  std::atomic<int> udp_requests{0};
  std::atomic<int> up_ended{0};       // the client ended its padding with "end"
  std::atomic<int> up_direct{0};      // ... with "direct"
  std::atomic<int> down_direct{0};    // the server went direct
  // Bytes that came raw from the client after its switch, and how many of those
  // connections began their raw bytes with a TLS application-data record.
  std::atomic<int64_t> raw_up_bytes{0};
  std::atomic<int64_t> padded_up_bytes{0};  // content of the client's padding blocks
  std::atomic<int> raw_up_records{0};
  std::atomic<int> bad_blocks{0};  // the client's padding did not parse
};

// Sends small writes at once: the tests exchange pieces back and forth.
void NoDelay(int fd);

// A TLS connection whose handshake is done, as the VLESS serving uses it.
class TlsLink {
 public:
  virtual ~TlsLink() = default;
  // Up to `n` bytes of application data, at least one; false at the end or on a failure.
  virtual bool Read(char* out, size_t n, size_t& got) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // Application data already taken off the socket and not yet read.
  virtual size_t Pending() = 0;
  // Sends close_notify.
  virtual void Shutdown() = 0;
};

// The VLESS request and what follows it, Vision or not, on `tls` over the socket `fd`.
// Returns when either side is finished.
void ServeVless(TlsLink& tls, int fd, const std::string& uuid, int first_command,
                VisionSeen& seen);

class VisionServer {
 public:
  // `cert_file`, `key_file`: the server's certificate and key (PEM paths); `uuid`: the user's
  // 16 bytes. With a `first_command` the server answers at once with one block of that
  // command, whatever it forwards.
  VisionServer(const std::string& cert_file, const std::string& key_file, std::string uuid,
               int first_command = -1);
  ~VisionServer();
  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  VisionSeen& seen() { return seen_; }

 private:
  void Serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  std::string uuid_;
  int first_command_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  VisionSeen seen_;
  std::unique_ptr<ThreadPerConnection> connections_;
};

}  // namespace ombrix::core::testing
