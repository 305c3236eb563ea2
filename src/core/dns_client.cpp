#include "core/dns_client.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <random>

#include "core/dispatcher.h"
#include "core/http_head.h"
#include "core/observatory.h"
#include "core/stream_bridge.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace http = boost::beast::http;
using DohRequest = http::request<http::string_body>;

namespace {

constexpr size_t kIdlePerServer = 4;
constexpr size_t kMaxDohAnswer = 65535;
constexpr std::chrono::milliseconds kUdpRetry{1000};

// "scheme://host[:port][/path]" into its parts; false when it is none.
bool SplitUrl(const std::string& url, std::string& scheme, Target& where, std::string& path) {
  size_t s = url.find("://");
  if (s == std::string::npos) return false;
  scheme = url.substr(0, s);
  std::string rest = url.substr(s + 3);
  size_t slash = rest.find('/');
  path = slash == std::string::npos ? "/dns-query" : rest.substr(slash);
  auto authority = ParseAuthority(std::string_view(rest).substr(0, slash), uint16_t(0));
  if (!authority.ok() || authority->host.empty()) return false;
  where = *authority;
  return true;
}

bool SameQuestion(const dns::Message& m, const dns::Question& q) {
  return m.questions.size() == 1 && m.questions[0].name == q.name &&
         m.questions[0].type == q.type && m.questions[0].klass == q.klass;
}

// One DNS-over-HTTPS connection.
class DohConn {
 public:
  DohConn(AnySocket socket, asio::ssl::context& tls) : stream_(std::move(socket), tls) {}

  Task<base::Error> Handshake(const std::string& host) {
    SSL* ssl = stream_.native_handle();
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (hec) co_return base::Errorf("tls handshake: {}", hec.message());
    co_return base::Error();
  }

  // The answer's body; `keep` tells whether the connection may serve another query.
  Task<base::Result<std::string>> RoundTrip(const DohRequest& req, bool& keep) {
    keep = false;
    auto [wec, wn] = co_await http::async_write(stream_, req, kNoThrow);
    if (wec) co_return base::Errorf("https write: {}", wec.message());
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxDohAnswer);
    auto [rec, rn] = co_await http::async_read(stream_, buffer_, parser, kNoThrow);
    if (rec) co_return base::Errorf("https read: {}", rec.message());
    auto& res = parser.get();
    if (res.result_int() != 200) co_return base::Errorf("HTTP {}", res.result_int());
    if (res[http::field::content_type] != "application/dns-message") {
      co_return base::Error::New("the answer is not application/dns-message");
    }
    keep = res.keep_alive();
    co_return std::move(res.body());
  }

 private:
  asio::ssl::stream<AnySocket> stream_;
  boost::beast::flat_buffer buffer_;
};

// Sends one length-prefixed query (RFC 1035 section 4.2.2) and reads its answer; `buffer`
// holds bytes that already arrived.
Task<base::Result<std::string>> FramedExchange(AnySocket& s, const std::string& query,
                                               std::string buffer) {
  std::string framed = {char(query.size() >> 8), char(query.size() & 0xff)};
  framed += query;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(framed), kNoThrow);
  if (wec) co_return base::Errorf("write: {}", wec.message());
  auto wanted = [&] {
    return buffer.size() < 2 ? size_t(2) : 2 + (size_t(uint8_t(buffer[0])) << 8 | uint8_t(buffer[1]));
  };
  while (buffer.size() < wanted()) {
    char chunk[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return base::Errorf("read: {}", ec.message());
    buffer.append(chunk, n);
  }
  co_return buffer.substr(2, wanted() - 2);
}

}  // namespace

struct DnsClient::Server {
  enum class Kind { kUdp, kTcp, kHttps, kUnusable };
  Kind kind = Kind::kUnusable;
  std::string address;  // as configured, for logs
  Target target;
  std::string path;
  const DnsServer* config = nullptr;
  std::vector<std::unique_ptr<DohConn>> idle;
};

struct DnsClient::Pending {
  explicit Pending(asio::io_context& loop) : done(loop, Clock::time_point::max()) {}
  asio::steady_timer done;
  std::optional<base::Result<std::string>> result;
};

DnsClient::DnsClient(const DnsConfig& config, Dispatcher& dispatcher, asio::io_context& loop,
                     std::shared_ptr<base::Logger> log)
    : tag_(config.tag.empty() ? "dns" : config.tag),
      v4_only_(config.query_strategy == "UseIPv4"),
      v6_only_(config.query_strategy == "UseIPv6"),
      dispatcher_(dispatcher),
      loop_(loop),
      log_(std::move(log)) {
  next_id_ = uint16_t(std::random_device()());
  auto tls = MakeTlsClientContext();
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls_ = tls;
  for (const DnsServer& c : config.servers) {
    auto s = std::make_unique<Server>();
    s->config = &c;
    s->address = c.address;
    std::string scheme;
    IpAddr ip;
    if (IpAddr::Parse(c.address, ip)) {
      s->kind = Server::Kind::kUdp;
      s->target = Target{c.address, c.port};
    } else if (SplitUrl(c.address, scheme, s->target, s->path)) {
      if (scheme == "https" || scheme == "https+local") {
        s->kind = Server::Kind::kHttps;
        if (s->target.port == 0) s->target.port = 443;
      } else if (scheme == "tcp" || scheme == "tcp+local" || scheme == "udp") {
        s->kind = scheme == "udp" ? Server::Kind::kUdp : Server::Kind::kTcp;
        if (s->target.port == 0) s->target.port = 53;
      }
    }
    if (s->kind == Server::Kind::kUnusable) {
      log_->Warn("dns server not supported", "address", c.address);
    }
    servers_.push_back(std::move(s));
  }
}

DnsClient::~DnsClient() = default;

void DnsClient::Shutdown() {
  for (auto& s : servers_) s->idle.clear();
  cache_.clear();
  lru_.clear();
}

Task<std::string> DnsClient::Answer(std::string query) {
  auto self = shared_from_this();  // named values only in co_await: GCC 12 frees temporaries twice
  co_return co_await asio::co_spawn(loop_, AnswerHere(std::move(self), std::move(query)),
                                    asio::use_awaitable);
}

Task<std::string> DnsClient::AnswerHere(std::shared_ptr<DnsClient> self, std::string query) {
  (void)self;  // keeps the client while the query runs
  if (query.size() < 2) co_return std::string();
  auto m = dns::Parse(query);
  if (!m || m->response || m->questions.size() != 1) {
    co_return dns::EmptyAnswer(query, dns::kFormErr);
  }
  if (m->opcode != 0) co_return dns::EmptyAnswer(query, 4);  // NOTIMP
  const dns::Question& q = m->questions[0];
  if ((q.type == dns::kTypeAAAA && v4_only_) || (q.type == dns::kTypeA && v6_only_)) {
    co_return dns::EmptyAnswer(query, dns::kNoError);
  }
  auto answer = co_await Resolve(q, query);
  if (!answer.ok()) {
    log_->Debug("dns", "name", q.name, "type", q.type, "err", answer.error().text());
    co_return dns::EmptyAnswer(query, dns::kServFail);
  }
  std::string out = std::move(*answer);
  dns::SetId(out, m->id);
  co_return out;
}

bool DnsClient::Cached(const std::string& key, std::string& out) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return false;
  Entry& e = it->second;
  auto now = Clock::now();
  if (now >= e.expires) {
    lru_.erase(e.lru);
    cache_.erase(it);
    return false;
  }
  ++counts_.hits;
  lru_.splice(lru_.begin(), lru_, e.lru);
  out = e.answer;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - e.stored).count();
  dns::Age(out, e.ttl_offsets, uint32_t(age));
  return true;
}

Task<base::Result<std::string>> DnsClient::Resolve(const dns::Question& q, std::string query) {
  std::string key = fmt::format("{}/{}/{}", q.type, q.klass, q.name);
  if (std::string out; Cached(key, out)) co_return out;
  if (auto it = pending_.find(key); it != pending_.end()) {
    ++counts_.shared;
    std::shared_ptr<Pending> p = it->second;
    co_await p->done.async_wait(kNoThrow);
    if (!p->result) co_return base::Error::New("query abandoned");
    co_return *p->result;
  }
  auto p = std::make_shared<Pending>(loop_);
  pending_.emplace(key, p);
  // Whatever ends this query (an answer, a failure, the loop going away), the queries
  // waiting for it are released and the next one asks afresh.
  struct Release {
    DnsClient& client;
    const std::string& key;
    Pending& p;
    ~Release() {
      client.pending_.erase(key);
      p.done.cancel();
    }
  } release{*this, key, *p};
  auto answer = co_await Ask(q, query);
  if (answer.ok()) {
    if (auto m = dns::Parse(*answer)) Store(key, *answer, *m);
  }
  p->result = answer;
  co_return answer;
}

void DnsClient::Store(const std::string& key, const std::string& answer, const dns::Message& m) {
  if (m.rcode != dns::kNoError && m.rcode != dns::kNxDomain) return;
  if (m.truncated || !m.min_ttl || *m.min_ttl == 0) return;
  auto now = Clock::now();
  uint32_t ttl = std::min(*m.min_ttl, kMaxTtl);
  if (auto it = cache_.find(key); it != cache_.end()) {
    lru_.erase(it->second.lru);
    cache_.erase(it);
  }
  while (cache_.size() >= kCacheEntries && !lru_.empty()) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(key);
  cache_[key] = Entry{answer, m.ttl_offsets, now, now + std::chrono::seconds(ttl), lru_.begin()};
}

Task<base::Result<std::string>> DnsClient::Ask(const dns::Question& q, const std::string& query) {
  // The servers for this name, then those that serve every name.
  std::vector<Server*> order;
  for (auto& s : servers_) {
    if (!s->config->domains.empty() && s->config->domains.Match(q.name)) order.push_back(s.get());
  }
  for (auto& s : servers_) {
    bool matched = std::find(order.begin(), order.end(), s.get()) != order.end();
    if (!matched && !s->config->skip_fallback) order.push_back(s.get());
  }
  if (order.empty()) co_return base::Errorf("no DNS server for {}", q.name);
  base::Error last = base::Error::New("no DNS server answered");
  std::optional<std::string> refused;  // kept in case no other server does better
  for (Server* s : order) {
    if (s->kind == Server::Kind::kUnusable) continue;
    uint16_t id = next_id_++;
    std::string upstream = query;
    dns::SetId(upstream, id);
    ++counts_.exchanges;
    auto answer = co_await WithTimeout(Exchange(*s, std::move(upstream)), kExchangeLimit);
    if (!answer.ok()) {
      last = base::Errorf("{}: {}", s->address, answer.error().text());
      log_->Debug("dns server", "server", s->address, "name", q.name, "err",
                  answer.error().text());
      continue;
    }
    auto m = dns::Parse(*answer);
    if (!m || !m->response || m->id != id || !SameQuestion(*m, q)) {
      last = base::Errorf("{}: the answer does not match the query", s->address);
      continue;
    }
    if (m->rcode == dns::kServFail || m->rcode == 5) {  // 5: REFUSED
      refused = std::move(*answer);
      continue;
    }
    co_return std::move(*answer);
  }
  if (refused) co_return std::move(*refused);
  co_return last;
}

Task<base::Result<std::string>> DnsClient::Exchange(Server& server, std::string query) {
  switch (server.kind) {
    case Server::Kind::kUdp: {
      auto answer = co_await ExchangeUdp(server, query);
      if (answer.ok()) {
        auto m = dns::Parse(*answer);
        if (m && m->truncated) co_return co_await ExchangeTcp(server, std::move(query));
      }
      co_return answer;
    }
    case Server::Kind::kTcp:
      co_return co_await ExchangeTcp(server, std::move(query));
    case Server::Kind::kHttps:
      co_return co_await ExchangeDoh(server, std::move(query));
    case Server::Kind::kUnusable:
      break;
  }
  co_return base::Error::New("unusable server");
}

Task<base::Result<std::string>> DnsClient::ExchangeUdp(Server& server, std::string query) {
  RouteQuery route{tag_, Network::kUdp, {}, {}};
  Outbound* out = co_await dispatcher_.Route(route, server.target);
  if (out->config().kind == OutboundKind::kDns) {
    co_return base::Errorf("routed back to the dns outbound {}", out->tag());
  }
  OMBRIX_CO_ASSIGN_OR_RETURN(auto conn, co_await out->DialPacket(server.target));
  struct Closer {
    PacketConn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};
  auto id = dns::IdOf(query);
  // A datagram lost on the way is sent again; the caller bounds the whole exchange.
  for (;;) {
    OMBRIX_CO_RETURN_IF_ERROR(co_await conn->Send(query));
    auto deadline = Clock::now() + kUdpRetry;
    for (;;) {
      Clock::duration left = deadline - Clock::now();
      auto answer = co_await WithTimeout(conn->Receive(), left);
      if (!answer.ok() && answer.error().text() == "timed out") break;
      if (!answer.ok()) co_return answer.error();
      if (dns::IdOf(*answer) == id) co_return std::move(*answer);  // others are stray or spoofed
    }
  }
}

Task<base::Result<std::string>> DnsClient::ExchangeTcp(Server& server, std::string query) {
  RouteQuery route{tag_, Network::kTcp, {}, {}};
  OMBRIX_CO_ASSIGN_OR_RETURN(auto opened, co_await dispatcher_.Open(route, server.target));
  // Bytes that came early belong to the answer only on a plain socket.
  std::string early = opened.upstream.stream ? std::string() : std::move(opened.upstream.early);
  auto ex = co_await asio::this_coro::executor;
  OMBRIX_CO_ASSIGN_OR_RETURN(auto socket, SocketOf(ex, opened.upstream));
  co_return co_await FramedExchange(socket, query, std::move(early));
}

Task<base::Result<std::string>> DnsClient::ExchangeDoh(Server& server, std::string query) {
  auto& tls = *std::static_pointer_cast<asio::ssl::context>(tls_);
  DohRequest req{http::verb::post, server.path, 11};
  const std::string& host = server.target.host;
  bool default_port = server.target.port == 443;
  req.set(http::field::host, default_port ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                                          : HostPort(host, server.target.port));
  req.set(http::field::content_type, "application/dns-message");
  req.set(http::field::accept, "application/dns-message");
  req.body() = std::move(query);
  req.prepare_payload();
  // A connection kept from an earlier query may have been closed by the server meanwhile:
  // then once more on a new one.
  for (;;) {
    std::unique_ptr<DohConn> conn;
    bool reused = !server.idle.empty();
    if (reused) {
      conn = std::move(server.idle.back());
      server.idle.pop_back();
    } else {
      RouteQuery route{tag_, Network::kTcp, {}, {}};
      OMBRIX_CO_ASSIGN_OR_RETURN(auto opened, co_await dispatcher_.Open(route, server.target));
      if (!opened.upstream.early.empty()) {
        co_return base::Error::New("the proxy sent bytes before the TLS handshake");
      }
      auto ex = co_await asio::this_coro::executor;
      OMBRIX_CO_ASSIGN_OR_RETURN(auto socket, SocketOf(ex, opened.upstream));
      conn = std::make_unique<DohConn>(std::move(socket), tls);
      OMBRIX_CO_RETURN_IF_ERROR(co_await conn->Handshake(host));
    }
    bool keep = false;
    auto body = co_await conn->RoundTrip(req, keep);
    if (!body.ok()) {
      if (reused) continue;
      co_return body.error();
    }
    if (keep && server.idle.size() < kIdlePerServer) server.idle.push_back(std::move(conn));
    co_return std::move(*body);
  }
}

}  // namespace ombrix::core
