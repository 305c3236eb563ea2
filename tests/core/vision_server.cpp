#include "vision_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "peers.h"

namespace ombrix::core::testing {

namespace {

constexpr char kFlow[] = "xtls-rprx-vision";
constexpr size_t kMaxBlockContent = 8000;

// TLS through OpenSSL.
class OpenSslLink final : public TlsLink {
 public:
  explicit OpenSslLink(SSL* ssl) : ssl_(ssl) {}
  bool Read(char* out, size_t n, size_t& got) override {
    return SSL_read_ex(ssl_, out, n, &got) == 1;
  }
  bool Write(std::string_view bytes) override {
    size_t written = 0;
    return bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
  }
  size_t Pending() override { return size_t(std::max(SSL_pending(ssl_), 0)); }
  void Shutdown() override { (void)SSL_shutdown(ssl_); }

 private:
  SSL* ssl_;
};

bool ReadExact(TlsLink& tls, char* out, size_t n) {
  while (n > 0) {
    size_t got = 0;
    if (!tls.Read(out, n, got)) return false;
    out += got;
    n -= got;
  }
  return true;
}

bool WriteAll(TlsLink& tls, const std::string& bytes) { return tls.Write(bytes); }

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

bool IsAppData(const char* p, size_t n) {
  return n >= 3 && uint8_t(p[0]) == 0x17 && p[1] == 3 && p[2] == 3;
}

// A ServerHello that names TLS 1.3 in its supported_versions extension (type 0x002b, two
// bytes, 0x0304).
bool IsTls13ServerHello(const char* p, size_t n) {
  if (n < 6 || uint8_t(p[0]) != 0x16 || p[5] != 2) return false;
  static const char kVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  return std::search(p, p + n, kVersions, kVersions + 6) != p + n;
}

struct Request {
  bool flow = false;
  bool udp = false;
  sockaddr_in destination{};
};

bool ReadRequest(TlsLink& tls, const std::string& uuid, Request& r) {
  char head[18];
  if (!ReadExact(tls, head, sizeof head) || head[0] != 0) return false;
  if (std::memcmp(head + 1, uuid.data(), 16) != 0) return false;
  std::string addons(uint8_t(head[17]), '\0');
  if (!ReadExact(tls, addons.data(), addons.size())) return false;
  r.flow = addons.size() == 2 + strlen(kFlow) && addons[0] == 0x0a &&
           addons.substr(2) == kFlow && size_t(addons[1]) == strlen(kFlow);
  char rest[4];  // command, port, address type
  if (!ReadExact(tls, rest, sizeof rest) || (rest[0] != 1 && rest[0] != 2) || rest[3] != 1) {
    return false;
  }
  r.udp = rest[0] == 2;
  r.destination.sin_family = AF_INET;
  std::memcpy(&r.destination.sin_port, rest + 1, 2);
  return ReadExact(tls, reinterpret_cast<char*>(&r.destination.sin_addr), 4);
}

// UDP after the request: each datagram with its 2-byte length in front, both ways, until the
// client ends or 10 s pass without a datagram.
void ServeUdp(TlsLink& tls, int fd, const sockaddr_in& destination, VisionSeen& seen) {
  int dest = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (dest < 0 ||
      ::connect(dest, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0 ||
      !WriteAll(tls, std::string("\0\0", 2))) {
    if (dest >= 0) ::close(dest);
    return;
  }
  ++seen.udp_requests;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {dest, POLLIN, 0}};
    if (tls.Pending() == 0 && ::poll(fds, 2, 10000) <= 0) break;
    if (tls.Pending() > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char length[2];
      if (!ReadExact(tls, length, 2)) break;
      size_t n = size_t(uint8_t(length[0])) << 8 | uint8_t(length[1]);
      if (!ReadExact(tls, buf.data(), n)) break;
      (void)::send(dest, buf.data(), n, 0);
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::recv(dest, buf.data(), buf.size(), 0);
      if (n < 0) break;
      std::string packet{char(n >> 8), char(n & 0xff)};
      packet.append(buf.data(), size_t(n));
      if (!WriteAll(tls, packet)) break;
    }
  }
  ::close(dest);
}

}  // namespace

void NoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

VisionServer::VisionServer(const std::string& cert_file, const std::string& key_file,
                           std::string uuid, int first_command)
    : uuid_(std::move(uuid)), first_command_(first_command) {
  // OpenSSL writes to its sockets with write(2): a client gone first must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  listen_fd_ = ListenLoopback(16, port_);
  if (listen_fd_ >= 0) {
    connections_ = std::make_unique<ThreadPerConnection>(listen_fd_, [this](int fd) { Serve(fd); });
  }
}

VisionServer::~VisionServer() {
  connections_.reset();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void VisionServer::Serve(int fd) {
  NoDelay(fd);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    OpenSslLink link(ssl);
    ServeVless(link, fd, uuid_, first_command_, seen_);
  }
  SSL_free(ssl);
  ::close(fd);
}

void ServeVless(TlsLink& tls, int fd, const std::string& uuid, int first_command,
                VisionSeen& seen) {
  Request request;
  int dest = -1;
  if (!ReadRequest(tls, uuid, request)) goto done;
  ++seen.requests;
  if (request.udp) {
    ServeUdp(tls, fd, request.destination, seen);
    goto done;
  }
  if (request.flow) ++seen.flow_requests;
  dest = ::socket(AF_INET, SOCK_STREAM, 0);
  NoDelay(dest);
  if (::connect(dest, reinterpret_cast<sockaddr*>(&request.destination),
                sizeof request.destination) != 0) {
    goto done;
  }
  if (first_command >= 0) {
    std::string reply("\0\0", 2);
    reply += uuid;
    reply.push_back(char(first_command));
    reply += std::string("\x00\x01\x00\x00x", 5);
    (void)WriteAll(tls, reply);
    goto done;
  }
  if (!WriteAll(tls, std::string("\0\0", 2))) goto done;
  {
    enum Mode { kPadded, kPlain, kRaw };
    Mode up = request.flow ? kPadded : kPlain, down = up;
    bool up_open = true, down_open = true, uuid_read = false, uuid_written = false;
    bool inner_tls = false, tls13 = false, raw_checked = false;
    int down_packets = 0;
    std::minstd_rand random(std::random_device{}());
    std::vector<char> buf(64 * 1024);
    while (up_open || down_open) {
      pollfd fds[2] = {{fd, short(up_open ? POLLIN : 0), 0}, {dest, short(down_open ? POLLIN : 0), 0}};
      if (!(up_open && up != kRaw && tls.Pending() > 0) && ::poll(fds, 2, 10000) <= 0) break;
      if (up_open && ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ||
                      (up != kRaw && tls.Pending() > 0))) {
        if (up == kPadded) {
          char head[5];
          if (!uuid_read) {
            char id[16];
            if (!ReadExact(tls, id, 16) || std::memcmp(id, uuid.data(), 16) != 0) {
              ++seen.bad_blocks;
              break;
            }
            uuid_read = true;
          }
          if (!ReadExact(tls, head, 5) || uint8_t(head[0]) > 2) {
            ++seen.bad_blocks;
            break;
          }
          size_t content = size_t(uint8_t(head[1])) << 8 | uint8_t(head[2]);
          size_t padding = size_t(uint8_t(head[3])) << 8 | uint8_t(head[4]);
          std::string block(content + padding, '\0');
          if (!ReadExact(tls, block.data(), block.size())) break;
          seen.padded_up_bytes += int64_t(content);
          if (!SendAll(dest, block.data(), content)) break;
          if (head[0] == 1) {
            up = kPlain;
            ++seen.up_ended;
          } else if (head[0] == 2) {
            // Nothing sealed may follow the block that says so.
            if (tls.Pending() > 0) {
              ++seen.bad_blocks;
              break;
            }
            up = kRaw;
            ++seen.up_direct;
          }
        } else {
          size_t got = 0;
          ssize_t n = 0;
          if (up == kPlain) {
            n = tls.Read(buf.data(), buf.size(), got) ? ssize_t(got) : 0;
          } else {
            n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) {
              if (!raw_checked && IsAppData(buf.data(), size_t(n))) ++seen.raw_up_records;
              raw_checked = true;
              seen.raw_up_bytes += n;
            }
          }
          if (n <= 0) {
            up_open = false;
            ::shutdown(dest, SHUT_WR);
          } else if (!SendAll(dest, buf.data(), size_t(n))) {
            break;
          }
        }
      }
      if (down_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(dest, buf.data(), buf.size(), 0);
        if (n <= 0) {
          down_open = false;
          if (down != kRaw) tls.Shutdown();
          ::shutdown(fd, SHUT_WR);
          continue;
        }
        const char* p = buf.data();
        size_t size = size_t(n);
        if (down == kPadded) {
          if (down_packets++ == 0 && size > 5 && uint8_t(p[0]) == 0x16 && p[5] == 2) {
            inner_tls = true;
            tls13 = IsTls13ServerHello(p, size);
          }
          char command = 0;
          if (inner_tls && IsAppData(p, size)) {
            command = tls13 ? 2 : 1;
          } else if (!inner_tls && down_packets >= 3) {
            command = 1;
          }
          std::string out;
          while (size > 0 || out.empty()) {
            size_t content = std::min(size, kMaxBlockContent);
            bool last = content == size;
            size_t padding = content < 900 ? 900 - content + random() % 500 : random() % 256;
            padding = std::min(padding, 8192 - 21 - content);
            if (!uuid_written) out += uuid;
            uuid_written = true;
            out.push_back(last ? command : 0);
            for (size_t v : {content, padding}) {
              out.push_back(char(v >> 8));
              out.push_back(char(v & 0xff));
            }
            out.append(p, content);
            out.append(padding, '\0');
            p += content;
            size -= content;
          }
          if (!WriteAll(tls, out)) break;
          if (command == 1) down = kPlain;
          if (command == 2) {
            down = kRaw;
            ++seen.down_direct;
          }
        } else if (down == kPlain) {
          if (!WriteAll(tls, std::string(p, size))) break;
        } else if (!SendAll(fd, p, size)) {
          break;
        }
      }
    }
  }
done:
  if (dest >= 0) ::close(dest);
}

}  // namespace ombrix::core::testing
