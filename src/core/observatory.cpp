#include "core/observatory.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>

#include "core/core.h"
#include "core/http_head.h"
#include "core/relay_stream.h"
#include "core/stream_bridge.h"
#include "core/with_timeout.h"

namespace ombrix::core {

base::Result<ProbeUrl> ParseProbeUrl(std::string_view url) {
  ProbeUrl p;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    p.tls = true;
    rest = url.substr(8);
  } else {
    return base::Errorf("invalid URL \"{}\"", url);
  }
  size_t slash = rest.find_first_of("/?");
  OMBRIX_ASSIGN_OR_RETURN(auto target, ParseAuthority(rest.substr(0, slash), uint16_t(p.tls ? 443 : 80)));
  p.host = target.host;
  p.port = target.port;
  p.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (p.path[0] == '?') p.path = std::string("/").append(p.path);
  return p;
}

namespace {

std::string Request(const ProbeUrl& url) {
  bool default_port = url.port == (url.tls ? 443 : 80);
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}/{}\r\nAccept: */*\r\n"
      "Connection: close\r\n\r\n",
      url.path, default_port ? url.host : HostPort(url.host, url.port), kProductName,
      VersionText());
}

template <class Stream>
Task<base::Result<int>> Exchange(Stream& s, const ProbeUrl& url, std::string buffer) {
  std::string request = Request(url);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), kNoThrow);
  if (ec) co_return base::Errorf("write: {}", ec.message());
  OMBRIX_CO_ASSIGN_OR_RETURN(auto head, co_await ReadHead(s, buffer, kMaxHead));
  co_return ParseStatusLine(head);
}

Task<base::Result<int>> ProbeOver(AnySocket socket, std::string early, const ProbeUrl& url,
                                  asio::ssl::context* tls) {
  if (!url.tls) co_return co_await Exchange(socket, url, std::move(early));
  if (tls == nullptr) co_return base::Error::New("no TLS context");
  asio::ssl::stream<AnySocket> stream(std::move(socket), *tls);
  boost::system::error_code ec;
  asio::ip::make_address(url.host, ec);
  if (ec) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (hec) co_return base::Errorf("tls handshake: {}", hec.message());
  std::string nothing;
  co_return co_await Exchange(stream, url, std::move(nothing));
}

Task<base::Result<int>> Fetch(Outbound& out, const ProbeUrl& url, asio::ssl::context* tls) {
  Target target{url.host, url.port};  // a named value: GCC 12 frees braced temporaries twice
  OMBRIX_CO_ASSIGN_OR_RETURN(auto up, co_await out.Dial(target));
  // Bytes that came early belong to the answer only on a plain socket.
  std::string early = up.stream ? std::string() : std::move(up.early);
  auto ex = co_await asio::this_coro::executor;
  OMBRIX_CO_ASSIGN_OR_RETURN(auto socket, SocketOf(ex, up));
  co_return co_await ProbeOver(std::move(socket), std::move(early), url, tls);
}

}  // namespace

std::shared_ptr<asio::ssl::context> MakeTlsClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  return ctx;
}

Task<Observation> ProbeOnce(Outbound& out, const ProbeUrl& url, std::chrono::nanoseconds limit,
                            asio::ssl::context* tls) {
  Observation o;
  o.tag = out.tag();
  auto start = std::chrono::steady_clock::now();
  auto status = co_await WithTimeout(Fetch(out, url, tls), limit);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!status.ok()) {
    o.last_error = status.error().text();
  } else if (*status >= 400) {
    o.last_error = fmt::format("HTTP {}", *status);
  } else {
    o.alive = true;
    o.delay_ms = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  co_return o;
}

Observatory::Observatory(asio::io_context& io, const ObservatoryConfig& config,
                         std::vector<Outbound*> subjects, HealthBoard& board,
                         std::shared_ptr<base::Logger> log)
    : io_(io),
      config_(config),
      subjects_(std::move(subjects)),
      board_(board),
      log_(std::move(log)),
      timer_(asio::make_strand(io)) {
  auto url = ParseProbeUrl(config_.probe_url);
  if (url.ok()) url_ = *url;
  if (url_.tls) tls_ = MakeTlsClientContext();
}

void Observatory::Start() { asio::co_spawn(timer_.get_executor(), Loop(), asio::detached); }

void Observatory::Stop() {
  asio::post(timer_.get_executor(), [this] {
    stopped_ = true;
    timer_.cancel();
  });
}

Task<void> Observatory::Measure(Outbound* out) {
  auto limit = std::min<std::chrono::nanoseconds>(config_.interval, std::chrono::seconds(10));
  Observation o = co_await ProbeOnce(*out, url_, limit, tls_.get());
  log_->Debug("probe", "outbound", o.tag, "alive", o.alive, "delay", o.delay_ms, "err",
              o.last_error);
  board_.Put(std::move(o));
}

Task<void> Observatory::Loop() {
  while (!stopped_) {
    for (Outbound* out : subjects_) {
      if (config_.concurrency) {
        asio::co_spawn(asio::make_strand(io_), Measure(out), asio::detached);
      } else {
        co_await Measure(out);
      }
    }
    timer_.expires_after(config_.interval);
    auto [ec] = co_await timer_.async_wait(kNoThrow);
    if (ec) co_return;
  }
}

}  // namespace ombrix::core
