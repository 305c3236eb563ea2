// HTTP proxy server side: CONNECT tunnels and plain forwarding of absolute-form requests.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/http_head.h"
#include "core/inbound.h"
#include "core/outbound.h"
#include "core/relay.h"
#include "core/relay_stream.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

struct Intent {
  Target target;
  bool tunnel = false;    // CONNECT: answer 200, then relay
  std::string to_remote;  // the rewritten request head and any body bytes already read
};

// Answers a refused request. Plain pointers on purpose: GCC 12 mishandles class temporaries
// bound to reference parameters of a coroutine inside co_await.
Task<void> Answer(tcp::socket& c, int status, const char* reason, const char* extra = "") {
  std::string resp = fmt::format(
      "HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status, reason, extra);
  co_await asio::async_write(c, asio::buffer(resp), kNoThrow);
}

bool Authorized(const RequestHead& req, const std::vector<Account>& accounts) {
  if (accounts.empty()) return true;
  auto value = req.Header("Proxy-Authorization");
  if (!value || !value->starts_with("Basic ")) return false;
  auto decoded = base::DecodeBase64(value->substr(6));
  if (!decoded.ok()) return false;
  for (const auto& a : accounts) {
    if (*decoded == a.user + ":" + a.pass) return true;
  }
  return false;
}

// The request as the origin server should see it: origin-form target, no proxy headers,
// one request per connection.
base::Result<Intent> ForwardIntent(const RequestHead& req) {
  constexpr std::string_view kScheme = "http://";
  if (!req.target.starts_with(kScheme)) return base::Error::New("not an absolute http URL");
  std::string_view rest = std::string_view(req.target).substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  OMBRIX_ASSIGN_OR_RETURN(auto target, ParseAuthority(authority, 80));
  Intent in;
  in.target = target;
  in.to_remote = fmt::format("{} {} {}\r\n", req.method, path, req.version);
  bool has_host = false;
  for (const auto& [k, v] : req.headers) {
    auto is = [&](std::string_view name) { return base::EqualFold(k, name); };
    if (is("Proxy-Authorization") || is("Proxy-Connection") || is("Connection") ||
        is("Keep-Alive")) {
      continue;
    }
    has_host = has_host || is("Host");
    in.to_remote += k + ": " + v + "\r\n";
  }
  if (!has_host) in.to_remote += "Host: " + std::string(authority) + "\r\n";
  in.to_remote += "Connection: close\r\n\r\n";
  return in;
}

Task<base::Result<Intent>> Handshake(tcp::socket& c, std::string buffer,
                                     const std::vector<Account>& accounts) {
  OMBRIX_CO_ASSIGN_OR_RETURN(auto head, co_await ReadHead(c, buffer, kMaxHead));
  std::string body = buffer.substr(head.size());
  auto req = ParseRequestHead(head);
  if (!req.ok()) {
    co_await Answer(c, 400, "Bad Request");
    co_return req.error();
  }
  if (!Authorized(*req, accounts)) {
    co_await Answer(c, 407, "Proxy Authentication Required",
                    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
    co_return base::Error::New("authentication failed");
  }
  if (req->method == "CONNECT") {
    auto target = ParseAuthority(req->target, std::nullopt);
    if (!target.ok()) {
      co_await Answer(c, 400, "Bad Request");
      co_return target.error();
    }
    co_return Intent{*target, true, std::move(body)};
  }
  auto intent = ForwardIntent(*req);
  if (!intent.ok()) {
    co_await Answer(c, 400, "Bad Request");
    co_return intent.error();
  }
  intent->to_remote += body;
  co_return std::move(*intent);
}

}  // namespace

Task<void> ServeHttp(tcp::socket& client, std::string first, asio::steady_timer& deadline,
                     const InboundContext& ctx, std::string process) {
  auto intent = co_await Handshake(client, std::move(first), ctx.accounts);
  deadline.cancel();
  if (!intent.ok()) {
    ctx.log->Debug("http handshake", "inbound", ctx.tag, "err", intent.error().text());
    co_return;
  }
  auto opened = co_await ctx.dispatcher->Open(ctx.tag, intent->target, std::move(process));
  if (!opened.ok()) {
    const base::Error& e = opened.error();
    ctx.log->Info("connect failed", "inbound", ctx.tag, "target",
                  HostPort(intent->target.host, intent->target.port), "err", e.text());
    if (e.Is(ErrBlocked)) {
      co_await Answer(client, 403, "Forbidden");
    } else if (e.text().ends_with("timed out")) {
      co_await Answer(client, 504, "Gateway Timeout");
    } else {
      co_await Answer(client, 502, "Bad Gateway");
    }
    co_return;
  }
  if (intent->tunnel) {
    static const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kEstablished), kNoThrow);
    if (ec) co_return;
  }
  RelayCounters counters{ctx.counters, opened->outbound->counters()};
  co_await RelayUpstream(client, opened->upstream, counters, std::move(intent->to_remote),
                         ctx.log.get(), opened->outbound->tag());
}

}  // namespace ombrix::core
