#include "ss2022_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "base/blake3.h"
#include "base/crypto.h"
#include "core/net.h"
#include "core/socks_address.h"
#include "peers.h"

namespace ombrix::core::testing {

namespace {

constexpr size_t kTag = 16;

bool IsAes(AeadKind k) { return k != AeadKind::kChacha20Poly1305; }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Put(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

uint64_t Get(std::string_view s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

std::string Subkey(std::string_view context, std::string_view key, std::string_view salt) {
  return base::Blake3DeriveKey(context, std::string(key) + std::string(salt), key.size());
}

std::string SessionKey(std::string_view key, std::string_view salt) {
  return Subkey("shadowsocks 2022 session subkey", key, salt);
}

std::string Block(std::string_view key, std::string_view in, bool encrypt) {
  auto cipher = AesBlock::New(key);
  std::string out(16, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  auto* i = reinterpret_cast<const uint8_t*>(in.data());
  encrypt ? cipher->Encrypt(i, o) : cipher->Decrypt(i, o);
  return out;
}

// One direction of a stream: a 12-byte little-endian counter as nonce, one step per chunk.
struct Sealer {
  Aead aead;
  std::vector<uint8_t> nonce = std::vector<uint8_t>(12, 0);
  std::string Seal(std::string_view plain) {
    std::string out(plain.size() + kTag, '\0');
    aead.Seal(nonce, AsBytes(plain), {}, reinterpret_cast<uint8_t*>(out.data()));
    IncrementLittleEndian(nonce);
    return out;
  }
  bool Open(std::string& sealed) {
    bool ok = aead.Open(nonce, AsBytes(sealed), {}, reinterpret_cast<uint8_t*>(sealed.data()));
    IncrementLittleEndian(nonce);
    sealed.resize(sealed.size() - kTag);
    return ok;
  }
};

bool ReadExact(int fd, std::string& out, size_t n) {
  out.assign(n, '\0');
  for (size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

std::string Destination(std::string_view socks, size_t& size) {
  auto a = ParseSocksAddress(std::span<const char>(socks.data(), socks.size()));
  if (!a.ok()) return "";
  size = a->size;
  return HostPort(a->target.host, a->target.port);
}

}  // namespace

Ss2022Server::Ss2022Server(AeadKind kind, std::vector<std::string> keys, Ss2022Fault fault)
    : kind_(kind), keys_(std::move(keys)), fault_(fault) {
  for (int attempt = 0; attempt < 20 && udp_fd_ < 0; ++attempt) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = ListenLoopback(16, port_);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      udp_fd_ = u;
    } else {
      ::close(u);
    }
  }
  timeval tv{0, 100 * 1000};
  ::setsockopt(udp_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  udp_thread_ = std::thread([this] { UdpLoop(); });
}

Ss2022Server::~Ss2022Server() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  udp_thread_.join();
  for (auto& t : serving_) t.join();
  ::close(listen_fd_);
  ::close(udp_fd_);
}

std::vector<std::string> Ss2022Server::destinations() {
  std::lock_guard lock(mu_);
  return destinations_;
}

// The user's key named by an identity header: `header` holds the hash of that key, encrypted
// under `identity_key` (a subkey of the identity key for TCP, the key itself for UDP).
std::string Ss2022Server::UserKey(std::string_view header, std::string_view identity_key) const {
  std::string hash = Block(identity_key, header, false);
  for (size_t i = 1; i < keys_.size(); ++i) {
    if (base::Blake3Hash(keys_[i], 16) == hash) return keys_[i];
  }
  return "";
}

void Ss2022Server::AcceptLoop() {
  while (!stop_) {
    int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    serving_.emplace_back([this, c] {
      Serve(c);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    });
  }
}

void Ss2022Server::Serve(int fd) {
  size_t key_size = AeadKeySize(kind_);
  bool identity = keys_.size() > 1;
  std::string salt, eih, fixed, variable;
  if (!ReadExact(fd, salt, key_size)) return;
  if (identity && !ReadExact(fd, eih, 16)) return;
  if (!ReadExact(fd, fixed, 11 + kTag)) return;
  std::string key = keys_.front();
  if (identity) key = UserKey(eih, Subkey("shadowsocks 2022 identity subkey", keys_[0], salt));
  auto refuse = [&] {
    ++refused_;
    // Drain until the client gives up, as a server that must not tell probes apart does.
    std::string sink;
    while (ReadExact(fd, sink, 1)) {
    }
  };
  if (key.empty()) return refuse();
  Sealer in{*Aead::New(kind_, SessionKey(key, salt))};
  if (!in.Open(fixed) || fixed[0] != 0) return refuse();
  int64_t sent = int64_t(Get(fixed, 1, 8));
  if (sent - Now() > 30 || Now() - sent > 30) return refuse();
  {
    std::lock_guard lock(mu_);
    for (const auto& s : salts_) {
      if (s == salt) return refuse();
    }
    salts_.push_back(salt);
  }
  if (!ReadExact(fd, variable, Get(fixed, 9, 2) + kTag) || !in.Open(variable)) return refuse();
  size_t address_size = 0;
  std::string destination = Destination(variable, address_size);
  if (destination.empty() || variable.size() < address_size + 2) return refuse();
  size_t padding = Get(variable, address_size, 2);
  if (variable.size() < address_size + 2 + padding) return refuse();
  std::string payload = variable.substr(address_size + 2 + padding);
  if (payload.empty() && padding == 0) return refuse();
  {
    std::lock_guard lock(mu_);
    destinations_.push_back(destination);
  }

  std::string reply_salt = base::RandomBytes(key_size);
  Sealer out{*Aead::New(kind_, SessionKey(key, reply_salt))};
  bool header_sent = false;
  for (;;) {
    if (payload.empty()) {
      std::string length;
      if (!ReadExact(fd, length, 2 + kTag) || !in.Open(length)) return;
      if (!ReadExact(fd, payload, Get(length, 0, 2) + kTag) || !in.Open(payload)) return;
    }
    std::string wire;
    if (!header_sent) {
      if (fault_ == Ss2022Fault::kGarbage) {
        WriteAll(fd, base::RandomBytes(200));
        return;
      }
      wire = reply_salt;
      std::string header;
      header.push_back(fault_ == Ss2022Fault::kRequestType ? 0 : 1);
      Put(header, uint64_t(Now() - (fault_ == Ss2022Fault::kStaleTime ? 40 : 0)), 8);
      header += fault_ == Ss2022Fault::kOtherSalt ? base::RandomBytes(key_size) : salt;
      Put(header, payload.size(), 2);
      wire += out.Seal(header);
      header_sent = true;
    } else {
      std::string length;
      Put(length, payload.size(), 2);
      wire += out.Seal(length);
    }
    wire += out.Seal(payload);
    payload.clear();
    if (!WriteAll(fd, wire)) return;
  }
}

void Ss2022Server::UdpLoop() {
  struct Session {
    uint64_t server_id = 0;
    uint64_t next_packet = 0;
    std::string last_reply;
  };
  std::map<uint64_t, Session> sessions;
  std::string buf(65536, '\0');
  bool aes = IsAes(kind_);
  bool identity = keys_.size() > 1;
  while (!stop_) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n <= 0) continue;
    std::string packet = buf.substr(0, size_t(n));
    std::string key = keys_.front();
    std::string separate, body;
    if (aes) {
      if (packet.size() < 16 + (identity ? 16 : 0) + kTag) continue;
      separate = Block(keys_.front(), packet.substr(0, 16), false);
      size_t at = 16;
      if (identity) {
        std::string hash = Block(keys_[0], packet.substr(16, 16), false);
        for (size_t j = 0; j < 16; ++j) hash[j] ^= separate[j];
        key.clear();
        for (size_t i = 1; i < keys_.size(); ++i) {
          if (base::Blake3Hash(keys_[i], 16) == hash) key = keys_[i];
        }
        if (key.empty()) continue;
        at = 32;
      }
      auto aead = Aead::New(kind_, SessionKey(key, separate.substr(0, 8)));
      body.assign(packet.size() - at - kTag, '\0');
      if (!aead->Open(AsBytes(std::string_view(separate).substr(4)),
                      AsBytes(std::string_view(packet).substr(at)), {},
                      reinterpret_cast<uint8_t*>(body.data()))) {
        continue;
      }
    } else {
      if (packet.size() < 24 + kTag + 16) continue;
      auto aead = Aead::New(AeadKind::kXChacha20Poly1305, key);
      body.assign(packet.size() - 24 - kTag, '\0');
      if (!aead->Open(AsBytes(std::string_view(packet).substr(0, 24)),
                      AsBytes(std::string_view(packet).substr(24)), {},
                      reinterpret_cast<uint8_t*>(body.data()))) {
        continue;
      }
      separate = body.substr(0, 16);
      body.erase(0, 16);
    }
    if (body.size() < 11 || body[0] != 0) continue;
    int64_t sent = int64_t(Get(body, 1, 8));
    if (sent - Now() > 30 || Now() - sent > 30) continue;
    size_t padding = Get(body, 9, 2);
    if (body.size() < 11 + padding) continue;
    std::string rest = body.substr(11 + padding);
    size_t address_size = 0;
    std::string destination = Destination(rest, address_size);
    if (destination.empty()) continue;
    {
      std::lock_guard lock(mu_);
      destinations_.push_back(destination);
    }
    uint64_t client_id = Get(separate, 0, 8);
    Session& s = sessions[client_id];
    if (s.server_id == 0) s.server_id = Get(base::RandomBytes(8), 0, 8) | 1;

    auto reply = [&](uint64_t server_id, uint64_t packet_id, int64_t time, uint64_t to_session,
                     std::string_view reply_key) {
      std::string head;
      Put(head, server_id, 8);
      Put(head, packet_id, 8);
      std::string main;
      main.push_back(1);
      Put(main, uint64_t(time), 8);
      Put(main, to_session, 8);
      Put(main, 0, 2);
      main += rest;
      std::string wire;
      if (aes) {
        wire = Block(reply_key, head, true);
        auto aead = Aead::New(kind_, SessionKey(reply_key, head.substr(0, 8)));
        std::string sealed(main.size() + kTag, '\0');
        aead->Seal(AsBytes(std::string_view(head).substr(4)), AsBytes(main), {},
                   reinterpret_cast<uint8_t*>(sealed.data()));
        wire += sealed;
      } else {
        std::string nonce = base::RandomBytes(24);
        std::string plain = head + main;
        std::string sealed(plain.size() + kTag, '\0');
        Aead::New(AeadKind::kXChacha20Poly1305, reply_key)
            ->Seal(AsBytes(nonce), AsBytes(plain), {}, reinterpret_cast<uint8_t*>(sealed.data()));
        wire = nonce + sealed;
      }
      return wire;
    };
    auto send = [&](const std::string& wire) {
      ::sendto(udp_fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    };
    if (fault_ == Ss2022Fault::kBadPackets) {
      if (!s.last_reply.empty()) send(s.last_reply);                          // replayed
      send(reply(s.server_id, s.next_packet++, Now() - 40, client_id, key));  // stale
      send(reply(s.server_id, s.next_packet++, Now(), client_id ^ 1, key));   // another session
      send(reply(s.server_id, s.next_packet++, Now(), client_id, base::RandomBytes(key.size())));
    }
    int64_t time = Now() - (fault_ == Ss2022Fault::kStaleTime ? 40 : 0);
    s.last_reply = reply(s.server_id, s.next_packet++, time, client_id, key);
    send(s.last_reply);
  }
}

}  // namespace ombrix::core::testing
