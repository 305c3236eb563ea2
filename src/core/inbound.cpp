#include "core/inbound.h"

#include <utility>

#include "core/descriptors.h"
#include "core/process_lookup.h"
#include "core/sockopt.h"

namespace ombrix::core {

MixedInbound::MixedInbound(Loops& loops, const InboundConfig& config, InboundContext ctx)
    : loops_(loops),
      config_(config),
      ctx_(std::move(ctx)),
      acceptor_(loops.at(0)),
      active_(loops.size()) {}

base::Error MixedInbound::Listen() {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(config_.listen, ec);
  if (ec) return base::Errorf("invalid listen address \"{}\"", config_.listen);
  tcp::endpoint ep(addr, config_.port);
  auto fail = [&](const char* step) {
    return base::Errorf("{} {}: {}", step, HostPort(config_.listen, config_.port), ec.message());
  };
  protocol_ = ep.protocol();
  if (acceptor_.open(protocol_, ec)) return fail("listen");
  if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("listen");
  if (acceptor_.bind(ep, ec)) return fail("bind");
  // SOCKS5 and HTTP clients speak first. Without it the inbound still works, one wake-up
  // more per client.
  (void)DeferAccept(acceptor_.native_handle());
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void MixedInbound::Serve() {
  asio::co_spawn(acceptor_.get_executor(), AcceptLoop(), asio::detached);
}

void MixedInbound::Stop() {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

Task<void> MixedInbound::AcceptLoop() {
  // Failures and refusals in a row: only the first of a run is logged, the run's end once.
  int failed = 0, refused = 0;
  for (;;) {
    auto [ec, client] = co_await acceptor_.async_accept(kNoThrow);
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      if (failed++ == 0) ctx_.log->Warn("accept", "inbound", ctx_.tag, "err", ec.message());
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (InDescriptorReserve(client.native_handle())) {
      if (refused++ == 0) {
        ctx_.log->Warn("refusing clients", "inbound", ctx_.tag, "err",
                       boost::system::error_code(asio::error::no_descriptors).message());
      }
      // A reset rather than an orderly end: the client learns at once that it was refused.
      client.set_option(asio::socket_base::linger(true, 0), ec);
      client.close(ec);
      continue;
    }
    if (failed + refused > 0) {
      ctx_.log->Info("accepting again", "inbound", ctx_.tag, "failed", failed, "refused", refused);
      failed = refused = 0;
    }
    ServeOn(PickLoop(), std::move(client));
  }
}

size_t MixedInbound::PickLoop() {
  size_t least = 0;
  for (size_t i = 1; i < active_.size(); ++i) {
    if (active_[i].load(std::memory_order_relaxed) <
        active_[least].load(std::memory_order_relaxed)) {
      least = i;
    }
  }
  int here = active_[0].load(std::memory_order_relaxed);
  size_t pick = here - active_[least].load(std::memory_order_relaxed) >= kSpreadAfter ? least : 0;
  active_[pick].fetch_add(1, std::memory_order_relaxed);
  return pick;
}

namespace {

// A client's socket between two loops; closed should the hand-over never happen.
class InTransit {
 public:
  explicit InTransit(int fd) : fd_(fd) {}
  InTransit(InTransit&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InTransit& operator=(InTransit&&) = delete;
  ~InTransit() {
    if (fd_ >= 0) CloseDescriptor(fd_);
  }
  int Take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void MixedInbound::ServeOn(size_t i, tcp::socket client) {
  boost::system::error_code ec;
  int fd = i == 0 ? -1 : client.release(ec);
  if (fd < 0) {
    if (i != 0) {  // it stays here after all
      active_[i].fetch_sub(1, std::memory_order_relaxed);
      active_[0].fetch_add(1, std::memory_order_relaxed);
    }
    asio::co_spawn(acceptor_.get_executor(), Counted(std::move(client), 0), asio::detached);
    return;
  }
  asio::io_context& loop = loops_.at(i);
  asio::post(loop, [this, &loop, i, held = InTransit(fd)]() mutable {
    int fd = held.Take();
    tcp::socket socket(loop);
    boost::system::error_code ec;
    if (socket.assign(protocol_, fd, ec)) {
      ctx_.log->Warn("accept", "inbound", ctx_.tag, "err", ec.message());
      CloseDescriptor(fd);
      active_[i].fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    asio::co_spawn(loop, Counted(std::move(socket), i), asio::detached);
  });
}

namespace {

TcpEnd EndOf(const tcp::endpoint& ep) {
  TcpEnd end;
  end.port = ep.port();
  end.v6 = ep.address().is_v6();
  if (end.v6) {
    auto b = ep.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), end.addr.begin());
  } else {
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), end.addr.begin());
  }
  return end;
}

Task<std::string> LookUpProgram(TcpEnd client, TcpEnd server) {
  co_return ProgramOfConnection(client, server);
}

}  // namespace

Task<void> MixedInbound::Counted(tcp::socket client, size_t loop) {
  co_await Handle(std::move(client));
  // Not on the way out of a frame destroyed with its loop: the counts may be gone by then.
  active_[loop].fetch_sub(1, std::memory_order_relaxed);
}

Task<void> MixedInbound::Handle(tcp::socket client) {
  boost::system::error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  std::string process;
  if (ctx_.blocking != nullptr) {
    auto peer = client.remote_endpoint(ec);
    auto local = client.local_endpoint(ec);
    if (!ec) {
      process = co_await asio::co_spawn(*ctx_.blocking, LookUpProgram(EndOf(peer), EndOf(local)),
                                        asio::use_awaitable);
    }
  }
  // The deadline's handler may run after this frame is gone (queued as it ended), so it
  // reaches the socket only while `alive` is.
  auto alive = std::make_shared<char>();
  asio::steady_timer deadline(client.get_executor(), kHandshakeLimit);
  deadline.async_wait([&client, frame = std::weak_ptr(alive)](boost::system::error_code e) {
    if (!e && !frame.expired()) client.cancel();
  });
  // Enough for a whole SOCKS5 greeting and request, or most HTTP request heads, in one read.
  std::string first(2048, '\0');
  auto [rec, n] = co_await client.async_read_some(asio::buffer(first), kNoThrow);
  if (rec) co_return;
  first.resize(n);
  if (first[0] == 5) {
    co_await ServeSocks5(client, std::move(first), deadline, ctx_, std::move(process));
  } else {
    co_await ServeHttp(client, std::move(first), deadline, ctx_, std::move(process));
  }
}

}  // namespace ombrix::core
