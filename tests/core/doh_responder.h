// A DNS-over-HTTPS responder (RFC 8484, POST) for tests: HTTP/1.1 over TLS with a certificate
// it makes for its own address, keeping connections open, each query's body relayed to a UDP
// DNS server. It writes down who asked for which name.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::core::testing {

class DohResponder {
 public:
  // Listens on `address`:`port` (0: any free port) and relays to `upstream`. Its certificate
  // and key go into `dir`. Sockets are made in the network namespace of the calling thread.
  DohResponder(const std::filesystem::path& dir, const std::string& address, uint16_t port,
               const sockaddr_in& upstream);
  ~DohResponder();
  DohResponder(const DohResponder&) = delete;
  DohResponder& operator=(const DohResponder&) = delete;

  bool ok() const { return listen_fd_ >= 0 && ctx_ != nullptr; }
  uint16_t port() const { return port_; }
  const std::string& cert() const { return cert_; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // "<client address> <name asked>" for each query, in order.
  std::vector<std::string> Asked();

 private:
  void Loop();
  void Serve(int fd, std::string peer);
  std::string Relay(const std::string& query);

  sockaddr_in upstream_;
  std::string cert_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, requests_{0};
  std::thread thread_;
  std::vector<std::thread> serving_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// The address of the IPv4 UDP service at `address`:`port`.
sockaddr_in Ipv4(const std::string& address, uint16_t port);

}  // namespace ombrix::core::testing
