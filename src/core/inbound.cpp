#include "core/inbound.h"

#include "core/descriptors.h"
#include "core/process_lookup.h"

namespace ombrix::core {

MixedInbound::MixedInbound(Loops& loops, const InboundConfig& config, InboundContext ctx)
    : loops_(loops), config_(config), ctx_(std::move(ctx)) {}

base::Error MixedInbound::Listen() {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(config_.listen, ec);
  if (ec) return base::Errorf("invalid listen address \"{}\"", config_.listen);
  tcp::endpoint ep(addr, config_.port);
  auto fail = [&](const char* step) {
    return base::Errorf("{} {}: {}", step, HostPort(config_.listen, config_.port), ec.message());
  };
  acceptors_.reserve(loops_.size());  // Serve hands out references to them
  tcp::acceptor& first = acceptors_.emplace_back(loops_.at(0));
  if (first.open(ep.protocol(), ec)) return fail("listen");
  if (first.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("listen");
  if (first.bind(ep, ec)) return fail("bind");
  if (first.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  port_ = first.local_endpoint(ec).port();
  for (size_t i = 1; i < loops_.size(); ++i) {
    int fd = DuplicateDescriptor(acceptors_.front().native_handle());
    if (fd < 0) break;  // fewer loops accept; they still serve everyone
    tcp::acceptor& more = acceptors_.emplace_back(loops_.at(i));
    if (more.assign(ep.protocol(), fd, ec)) {
      CloseDescriptor(fd);
      acceptors_.pop_back();
      break;
    }
  }
  return {};
}

void MixedInbound::Serve() {
  for (auto& a : acceptors_) asio::co_spawn(a.get_executor(), AcceptLoop(a), asio::detached);
}

void MixedInbound::Stop() {
  for (auto& a : acceptors_) {
    asio::post(a.get_executor(), [&a] {
      boost::system::error_code ignored;
      a.close(ignored);
    });
  }
}

Task<void> MixedInbound::AcceptLoop(tcp::acceptor& acceptor) {
  // Failures and refusals in a row: only the first of a run is logged, the run's end once.
  int failed = 0, refused = 0;
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kNoThrow);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      if (failed++ == 0) ctx_.log->Warn("accept", "inbound", ctx_.tag, "err", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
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
    auto ex = client.get_executor();
    asio::co_spawn(ex, Handle(std::move(client)), asio::detached);
  }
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
  char first = 0;
  asio::steady_timer timer(client.get_executor(), kHandshakeLimit);
  timer.async_wait([&client](boost::system::error_code e) {
    if (!e) client.cancel();
  });
  auto [rec, n] = co_await asio::async_read(client, asio::buffer(&first, 1), kNoThrow);
  timer.cancel();
  if (rec) co_return;
  if (first == 5) {
    co_await ServeSocks5(std::move(client), ctx_, std::move(process));
  } else {
    std::string head(1, first);
    co_await ServeHttp(std::move(client), std::move(head), ctx_, std::move(process));
  }
}

}  // namespace ombrix::core
