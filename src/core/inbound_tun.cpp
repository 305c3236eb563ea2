#include "core/inbound_tun.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/descriptors.h"
#include "core/relay_stream.h"
#include "core/sniff.h"
#include "core/sockopt.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

using packet::Address;
using packet::Endpoint;
using packet::Parsed;
using packet::VnetHeader;

constexpr size_t kFrameBuffer = VnetHeader::kSize + 65536;
constexpr size_t kSniffBytes = 16 * 1024;
constexpr size_t kUdpQueue = 64;  // datagrams held while a flow is being opened
constexpr size_t kMaxUdpFlows = 16384;

std::string AddressText(const Address& a, bool v6) {
  if (v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.begin(), a.end(), b.begin());
    return asio::ip::address_v6(b).to_string();
  }
  return asio::ip::address_v4({a[0], a[1], a[2], a[3]}).to_string();
}

bool Wants(const Sniffing& s, std::string_view protocol) {
  return s.enabled && std::find(s.dest_override.begin(), s.dest_override.end(), protocol) !=
                          s.dest_override.end();
}

Address AddressOf(const asio::ip::address& a) {
  Address out{};
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  }
  return out;
}

// The first bytes of a connection and the domain they name, waiting at most kSniffWait: a
// server that speaks first must not be kept waiting for a client that will not.
Task<std::pair<std::string, std::string>> SniffStream(tcp::socket& s, const Sniffing& sniffing) {
  std::string data;
  std::string domain;
  bool http = Wants(sniffing, "http"), tls = Wants(sniffing, "tls");
  if (!http && !tls) co_return std::pair{std::move(data), std::move(domain)};
  asio::steady_timer timer(s.get_executor(), kSniffWait);
  // Shared with the timer's handler, which may run after this frame is gone: an expired
  // timer's handler is already queued when cancel() comes, so it checks before it touches s.
  auto waiting = std::make_shared<bool>(true);
  timer.async_wait([waiting, &s](boost::system::error_code ec) {
    if (ec || !*waiting) return;
    *waiting = false;
    boost::system::error_code ignored;
    s.cancel(ignored);
  });
  std::vector<char> buffer(4096);
  while (data.size() < kSniffBytes) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
    data.append(buffer.data(), n);
    if (ec) break;  // the end of the stream or the wait is over; what came is relayed
    SniffResult h = http ? SniffHttp(data) : SniffResult{};
    SniffResult t = tls ? SniffTls(data) : SniffResult{};
    if (h.status == SniffStatus::kFound) domain = h.domain;
    if (t.status == SniffStatus::kFound) domain = t.domain;
    if (!domain.empty()) break;
    if (h.status != SniffStatus::kNeedMore && t.status != SniffStatus::kNeedMore) break;
  }
  *waiting = false;
  timer.cancel();
  co_return std::pair{std::move(data), std::move(domain)};
}

}  // namespace

struct TunInbound::UdpFlow {
  explicit UdpFlow(asio::any_io_executor ex) : wake(ex) {}
  bool v6 = false;
  Endpoint client, target;
  std::string first_packet;  // answered with "port unreachable" when no outbound carries it
  std::deque<std::string> queue;
  asio::steady_timer wake;
  std::unique_ptr<PacketConn> conn;
  Outbound* outbound = nullptr;
  QuicSniffer quic;
  bool sniffing = false;
  std::string domain;
  bool closed = false;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  void Wake() { wake.cancel(); }
  void Close() {
    closed = true;
    if (conn) conn->Close();
    Wake();
  }
};

bool TunInbound::UdpKeyLess::operator()(const UdpKey& a, const UdpKey& b) const {
  auto tie = [](const UdpKey& k) {
    return std::tie(k.first.addr, k.first.port, k.second.addr, k.second.port);
  };
  return tie(a) < tie(b);
}

TunInbound::TunInbound(Loops& loops, const InboundConfig& config, InboundContext ctx)
    : loops_(loops), config_(config), ctx_(std::move(ctx)) {}

TunInbound::~TunInbound() { CloseTun(dev_); }

Address TunInbound::StandIn(const Address& own, bool v6) {
  Address a = own;
  uint8_t& last = a[v6 ? 15 : 3];
  last = (last & 1) ? uint8_t(last + 1) : uint8_t(last - 1);
  return a;
}

base::Error TunInbound::Listen() {
  bool offload = std::getenv("OMBRIX_TUN_NO_OFFLOAD") == nullptr;
  OMBRIX_ASSIGN_OR_RETURN(dev_, OpenTun(config_.tun_name, offload));
  auto& loop = loops_.main();
  stream_ = std::make_unique<asio::posix::stream_descriptor>(loop, ::dup(dev_.fd));
  // One listener per family, on every address but reachable only through the tunnel.
  SockOpt bind;
  bind.interface = config_.tun_name;
  acceptors_.reserve(2);  // the accept loops hold references
  for (int family = 0; family < 2; ++family) {
    boost::system::error_code ec;
    tcp::endpoint ep(family == 0 ? tcp::v4() : tcp::v6(), 0);
    tcp::acceptor& a = acceptors_.emplace_back(loop);
    auto fail = [&](const char* step) {
      return base::Errorf("tun listener {}: {}", step, ec ? ec.message() : "failed");
    };
    if (a.open(ep.protocol(), ec)) return fail("open");
    if (family == 1 && a.set_option(asio::ip::v6_only(true), ec)) return fail("v6only");
    OMBRIX_RETURN_IF_ERROR(ApplySockOpt(a.native_handle(), bind));
    if (a.bind(ep, ec)) return fail("bind");
    if (a.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
    listen_port_[family] = a.local_endpoint(ec).port();
  }
  ctx_.log->Info("tun opened", "name", config_.tun_name, "offload", dev_.vnet ? "on" : "off");
  return {};
}

void TunInbound::Serve() {
  asio::co_spawn(loops_.main(), ReadLoop(), asio::detached);
  asio::co_spawn(loops_.main(), ExpireLoop(), asio::detached);
  for (auto& a : acceptors_) asio::co_spawn(a.get_executor(), AcceptLoop(a), asio::detached);
}

void TunInbound::Stop() {
  asio::post(loops_.main(), [this] { CloseAll(); });
}

void TunInbound::CloseAll() {
  *alive_ = false;
  boost::system::error_code ignored;
  for (auto& a : acceptors_) a.close(ignored);
  if (stream_) stream_->close(ignored);
  for (auto& [key, flow] : udp_) flow->Close();
  udp_.clear();
}

void TunInbound::Release() {
  CloseAll();
  acceptors_.clear();
  stream_.reset();
}

Task<void> TunInbound::ReadLoop() {
  std::vector<uint8_t> frame(kFrameBuffer);
  for (;;) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(frame), kNoThrow);
    if (ec == asio::error::operation_aborted || !*alive_) co_return;
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::eof) co_return;
      ctx_.log->Warn("tun read", "err", ec.message());
      asio::steady_timer pause(stream_->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    OnPacket(frame.data(), n);
  }
}

Task<void> TunInbound::ExpireLoop() {
  auto alive = alive_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (*alive) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec || !*alive) co_return;
    auto now = std::chrono::steady_clock::now();
    nat_.Expire(now);
    for (auto it = udp_.begin(); it != udp_.end();) {
      auto& f = *it->second;
      auto limit = f.target.port == 53 ? kDnsIdle : kUdpIdle;
      if (f.closed || now - f.last >= limit) {
        f.Close();
        it = udp_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void TunInbound::OnPacket(uint8_t* frame, size_t size) {
  VnetHeader vh;
  size_t skip = 0;
  if (dev_.vnet) {
    if (size < VnetHeader::kSize) return;
    vh = VnetHeader::Read(frame);
    skip = VnetHeader::kSize;
  }
  uint8_t* ip = frame + skip;
  Parsed p;
  auto status = packet::Parse({ip, size - skip}, p, vh.gso() != VnetHeader::kGsoNone);
  if (status != packet::ParseStatus::kOk) {
    ++dropped_;
    return;
  }
  switch (p.proto) {
    case packet::kTcp:
      OnTcp(ip, p, vh);
      return;
    case packet::kUdp:
      OnUdp(ip, p, vh);
      return;
    default: {
      // Echo requests to the tunnel's peer are answered; nothing else goes anywhere.
      if (p.dst != StandIn(p.src, p.v6)) return;
      std::string reply = packet::BuildEchoReply({ip, p.end}, p);
      if (!reply.empty()) WritePacket(reply);
      return;
    }
  }
}

void TunInbound::OnTcp(uint8_t* ip, const Parsed& p, const VnetHeader& vh) {
  auto now = Nat::Clock::now();
  bool partial = (vh.flags & VnetHeader::kNeedsCsum) != 0;
  uint16_t listen = listen_port_[p.v6 ? 1 : 0];
  Address stand_in = StandIn(p.src, p.v6);
  size_t frame_size = (dev_.vnet ? VnetHeader::kSize : 0) + p.end;
  uint8_t* frame = ip - (dev_.vnet ? VnetHeader::kSize : 0);
  if (p.sport == listen && p.dst == stand_in) {
    // The listener answering: back to the program, as if from where it wanted to go.
    auto flow = nat_.Incoming(p.v6, p.dport, now);
    if (!flow || flow->client.addr != p.src) return;
    packet::Rewrite(ip, p, flow->target, flow->client, partial);
    WriteFrame(frame, frame_size);
    return;
  }
  bool opens = (p.tcp_flags & (packet::kTcpSyn | packet::kTcpAck)) == packet::kTcpSyn;
  Endpoint client{p.src, p.sport}, target{p.dst, p.dport};
  auto port = nat_.Outgoing(p.v6, client, target, opens, now);
  if (!port) {
    // No connection of ours: a reset, so the program does not wait for one.
    std::string reset = packet::BuildReset({ip, p.end}, p);
    if (!reset.empty()) WritePacket(reset);
    return;
  }
  packet::Rewrite(ip, p, Endpoint{stand_in, *port}, Endpoint{p.src, listen}, partial);
  WriteFrame(frame, frame_size);
}

void TunInbound::OnUdp(const uint8_t* ip, const Parsed& p, const VnetHeader& vh) {
  UdpKey key{{p.src, p.sport}, {p.dst, p.dport}};
  auto it = udp_.find(key);
  std::shared_ptr<UdpFlow> flow;
  if (it != udp_.end() && !it->second->closed) {
    flow = it->second;
  } else {
    if (it != udp_.end()) udp_.erase(it);
    if (udp_.size() >= kMaxUdpFlows) {
      ++dropped_;
      return;
    }
    flow = std::make_shared<UdpFlow>(stream_->get_executor());
    flow->v6 = p.v6;
    flow->client = key.first;
    flow->target = key.second;
    flow->first_packet.assign(reinterpret_cast<const char*>(ip), p.end);
    flow->sniffing = p.dport == 443 && Wants(config_.sniffing, "quic");
    udp_.emplace(key, flow);
    asio::co_spawn(stream_->get_executor(), RunUdpFlow(flow), asio::detached);
  }
  flow->last = std::chrono::steady_clock::now();
  std::string_view payload(reinterpret_cast<const char*>(ip) + p.payload, p.end - p.payload);
  auto push = [&](std::string_view d) {
    if (flow->sniffing) {
      auto r = flow->quic.Feed({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
      if (r.status != SniffStatus::kNeedMore) {
        flow->domain = r.domain;
        flow->sniffing = false;
      }
    }
    if (flow->queue.size() >= kUdpQueue) return;
    flow->queue.emplace_back(d);
    Count(ctx_.counters.uplink, int64_t(d.size()));
  };
  // An offload super-packet holds several datagrams of gso_size bytes each.
  size_t step = vh.gso() == VnetHeader::kGsoUdpL4 ? vh.gso_size : 0;
  if (step == 0 || step >= payload.size()) {
    push(payload);
  } else {
    for (size_t at = 0; at < payload.size(); at += step) push(payload.substr(at, step));
  }
  flow->Wake();
}

Task<void> TunInbound::RunUdpFlow(std::shared_ptr<UdpFlow> flow) {
  using namespace asio::experimental::awaitable_operators;
  auto alive = alive_;
  if (flow->sniffing) {
    flow->wake.expires_after(kSniffWait);
    co_await flow->wake.async_wait(kNoThrow);
    flow->sniffing = false;
  }
  if (flow->closed || !*alive) co_return;
  Target target{AddressText(flow->target.addr, flow->v6), flow->target.port};
  RouteQuery query{ctx_.tag, Network::kUdp, flow->domain, {}};
  Outbound* out = co_await ctx_.dispatcher->Route(query, target);
  if (!*alive) co_return;
  if (!flow->domain.empty() && !config_.sniffing.route_only) target.host = flow->domain;
  auto conn = co_await WithTimeout(out->DialPacket(target), kDialLimit);
  if (!*alive) co_return;
  if (!conn.ok()) {
    ctx_.log->Debug("udp refused", "inbound", ctx_.tag, "target",
                    HostPort(target.host, target.port), "outbound", out->tag(), "err",
                    conn.error().text());
    Parsed p;
    const auto* bytes = reinterpret_cast<const uint8_t*>(flow->first_packet.data());
    if (packet::Parse({bytes, flow->first_packet.size()}, p) == packet::ParseStatus::kOk) {
      WritePacket(packet::BuildPortUnreachable({bytes, flow->first_packet.size()}, p));
    }
    flow->Close();
    co_return;
  }
  flow->conn = std::move(*conn);
  flow->outbound = out;
  flow->first_packet.clear();
  flow->first_packet.shrink_to_fit();
  if (flow->closed) co_return;  // closed while dialling: the new connection goes with the flow

  auto send = [](std::shared_ptr<UdpFlow> f) -> Task<void> {
    while (!f->closed) {
      while (!f->queue.empty() && !f->closed) {
        std::string d = std::move(f->queue.front());
        f->queue.pop_front();
        auto e = co_await f->conn->Send(std::move(d));
        if (!e.ok()) {
          f->Close();
          co_return;
        }
      }
      f->wake.expires_at(asio::steady_timer::time_point::max());
      co_await f->wake.async_wait(kNoThrow);
    }
  };
  auto receive = [this, alive](std::shared_ptr<UdpFlow> f) -> Task<void> {
    while (!f->closed) {
      auto d = co_await f->conn->Receive();
      if (!d.ok() || !*alive) {
        f->Close();
        co_return;
      }
      f->last = std::chrono::steady_clock::now();
      Count(ctx_.counters.downlink, int64_t(d->size()));
      WritePacket(packet::BuildUdp(f->v6, f->target, f->client,
                                   {reinterpret_cast<const uint8_t*>(d->data()), d->size()}));
    }
  };
  co_await (send(flow) && receive(flow));
}

void TunInbound::WritePacket(std::string_view ip) {
  if (!dev_.vnet) {
    WriteFrame(reinterpret_cast<const uint8_t*>(ip.data()), ip.size());
    return;
  }
  std::string frame(VnetHeader::kSize, '\0');
  frame.append(ip);
  WriteFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

void TunInbound::WriteFrame(const uint8_t* frame, size_t size) {
  // The device takes a whole packet or nothing; one it cannot take now is lost, as on a wire.
  if (::write(dev_.fd, frame, size) < 0) ++dropped_;
}

Task<void> TunInbound::AcceptLoop(tcp::acceptor& acceptor) {
  size_t next = 0;
  auto alive = alive_;
  for (;;) {
    auto& loop = loops_.at(next++ % loops_.size());
    auto [ec, client] = co_await acceptor.async_accept(loop, kNoThrow);
    if (!*alive || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (InDescriptorReserve(client.native_handle())) {
      client.set_option(asio::socket_base::linger(true, 0), ec);
      client.close(ec);
      continue;
    }
    asio::co_spawn(client.get_executor(), HandleTcp(std::move(client)), asio::detached);
  }
}

Task<void> TunInbound::HandleTcp(tcp::socket client) {
  boost::system::error_code ec;
  auto peer = client.remote_endpoint(ec);
  if (ec) co_return;
  bool v6 = peer.address().is_v6();
  Address peer_addr = AddressOf(peer.address());
  auto flow = nat_.Lookup(v6, peer.port());
  // Only the stand-in reaches the listener through the NAT; anyone else is no flow of ours.
  if (!flow || StandIn(flow->client.addr, v6) != peer_addr) co_return;
  struct Ended {
    Nat& nat;
    bool v6;
    uint16_t port;
    ~Ended() { nat.Ended(v6, port, Nat::Clock::now()); }
  } ended{nat_, v6, peer.port()};
  client.set_option(tcp::no_delay(true), ec);

  auto [first, domain] = co_await SniffStream(client, config_.sniffing);
  Target target{AddressText(flow->target.addr, v6), flow->target.port};
  RouteQuery query{ctx_.tag, Network::kTcp, domain, {}};
  Target dial = target;
  if (!domain.empty() && !config_.sniffing.route_only) dial.host = domain;
  auto opened = co_await ctx_.dispatcher->Open(query, dial);
  if (!opened.ok()) {
    ctx_.log->Info("connect failed", "inbound", ctx_.tag, "target", HostPort(dial.host, dial.port),
                   "err", opened.error().text());
    client.set_option(asio::socket_base::linger(true, 0),
                      ec);  // a reset: the program learns at once
    client.close(ec);
    co_return;
  }
  RelayCounters counters{ctx_.counters, opened->outbound->counters()};
  co_await RelayUpstream(client, opened->upstream, counters, std::move(first), ctx_.log.get(),
                         opened->outbound->tag());
}

}  // namespace ombrix::core
