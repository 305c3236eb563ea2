#include "core/h2_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/crypto.h"

namespace ombrix::core {

namespace {

// Upstream bytes a writer may leave unframed before it waits for the server's window.
constexpr size_t kHighWater = 256 * 1024;

// Fields that belong to the connection or that HTTP/2 says in pseudo-headers of its own.
bool ConnectionField(const std::string& name) {
  static const char* kFields[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host", "te"};
  return name.empty() || name[0] == ':' ||
         std::any_of(std::begin(kFields), std::end(kFields),
                     [&](const char* f) { return name == f; });
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

// What the session, its two loops and the streams share; the loops keep it until they end.
struct H2Shared {
  H2Shared(const asio::any_io_executor& ex, StreamPtr lower_stream, std::unique_ptr<H2Session> h2)
      : lower(std::move(lower_stream)),
        session(std::move(h2)),
        app_wake(ex, asio::steady_timer::time_point::max()),
        writer_wake(ex, asio::steady_timer::time_point::max()),
        handshake(ex) {}

  // The connection's failure: of the session or of the layer below.
  base::Error Failure() const {
    if (!session->connection_failure().ok()) return session->connection_failure();
    if (!failure.ok()) return failure;
    if (closed) return base::Error::New("the connection was closed");
    return {};
  }
  // The failure of one stream: its own, or else the connection's.
  base::Error Failure(int32_t stream) const {
    if (!session->failure(stream).ok()) return session->failure(stream);
    return Failure();
  }
  void FailWith(const base::Error& e) {
    if (failure.ok() && !closed) failure = e;
  }
  void Wake() {
    app_wake.cancel();
    writer_wake.cancel();
  }
  void Close() {
    if (closed) return;
    closed = true;
    lower->Close();
    handshake.cancel();
    Wake();
  }

  StreamPtr lower;
  std::unique_ptr<H2Session> session;
  asio::steady_timer app_wake;     // data came, the unframed bytes shrank, or it failed
  asio::steady_timer writer_wake;  // frames may be due
  asio::steady_timer handshake;    // until the server's settings come
  base::Error failure;             // of the layer below
  bool closed = false;
};

namespace {

Task<void> ReadLoop(std::shared_ptr<H2Shared> s) {
  std::vector<char> buffer(64 * 1024);
  while (!s->closed) {
    auto n = co_await s->lower->ReadSome(std::span<char>(buffer));
    if (s->closed) break;
    if (!n.ok()) {
      s->FailWith(n.error());
      break;
    }
    if (*n == 0) {
      s->session->ReceiveEnd();
      break;
    }
    base::Error e = s->session->Receive(std::span<const char>(buffer.data(), *n));
    if (s->session->heard()) s->handshake.cancel();
    s->app_wake.cancel();
    if (s->session->wants_to_send()) s->writer_wake.cancel();
    if (!e.ok()) break;
  }
  s->Wake();
}

Task<void> WriteLoop(std::shared_ptr<H2Shared> s) {
  while (!s->closed) {
    auto out = s->session->TakeOutput();
    if (!out.ok()) break;
    if (out->empty()) {
      (void)co_await s->writer_wake.async_wait(kNoThrow);
      continue;
    }
    s->app_wake.cancel();
    base::Error e = co_await s->lower->Write(std::span<const char>(*out));
    if (!e.ok()) {
      s->FailWith(e);
      break;
    }
  }
  s->Wake();
}

Task<void> WatchHandshake(std::shared_ptr<H2Shared> s, std::chrono::steady_clock::duration limit) {
  s->handshake.expires_after(limit);
  (void)co_await s->handshake.async_wait(kNoThrow);
  if (s->closed || s->session->heard()) co_return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  s->FailWith(base::Errorf("no HTTP/2 answer within {} ms", ms));
  s->lower->Close();
  s->Wake();
}

// The loops over `lower` for `session`.
Task<std::shared_ptr<H2Shared>> Run(StreamPtr lower, std::unique_ptr<H2Session> session,
                                    std::chrono::steady_clock::duration handshake) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<H2Shared>(ex, std::move(lower), std::move(session));
  asio::co_spawn(ex, ReadLoop(shared), asio::detached);
  asio::co_spawn(ex, WriteLoop(shared), asio::detached);
  asio::co_spawn(ex, WatchHandshake(shared, handshake), asio::detached);
  co_return shared;
}

// One request of the connection. The stream of a connection of its own ends the connection
// when it closes; any other resets its request alone.
class H2Stream final : public Stream {
 public:
  H2Stream(std::shared_ptr<H2Shared> shared, int32_t id, bool whole_connection,
           H2EndCheck end_check = nullptr)
      : s_(std::move(shared)),
        id_(id),
        whole_connection_(whole_connection),
        end_check_(std::move(end_check)) {}
  ~H2Stream() override { Close(); }

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    for (;;) {
      size_t n = s_->session->Take(id_, buffer);
      if (n > 0) {
        // The window update goes out only once enough was taken.
        if (s_->session->wants_to_send()) s_->writer_wake.cancel();
        co_return n;
      }
      if (s_->session->ended(id_)) {
        if (end_check_) OMBRIX_CO_RETURN_IF_ERROR(end_check_(*s_->session, id_));
        co_return size_t(0);
      }
      if (auto e = s_->Failure(id_); !e.ok()) co_return e;
      (void)co_await s_->app_wake.async_wait(kNoThrow);
    }
  }

  Task<base::Error> Write(std::span<const char> data) override {
    if (auto e = s_->Failure(id_); !e.ok()) co_return e;
    if (auto e = s_->session->Send(id_, data); !e.ok()) {
      // A response that ended before the request did says why in its own way.
      if (end_check_ && s_->session->response_ended(id_)) {
        OMBRIX_CO_RETURN_IF_ERROR(end_check_(*s_->session, id_));
      }
      co_return e;
    }
    s_->writer_wake.cancel();
    while (s_->session->unsent(id_) > kHighWater) {
      if (auto e = s_->Failure(id_); !e.ok()) co_return e;
      (void)co_await s_->app_wake.async_wait(kNoThrow);
    }
    co_return base::Error();
  }

  Task<base::Error> CloseWrite() override {
    s_->session->EndSend(id_);
    s_->writer_wake.cancel();
    co_return base::Error();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (whole_connection_) return s_->Close();
    s_->session->Forget(id_);
    s_->writer_wake.cancel();
  }

 private:
  std::shared_ptr<H2Shared> s_;
  int32_t id_;
  bool whole_connection_;
  H2EndCheck end_check_;
  bool closed_ = false;
};

}  // namespace

H2Request H2RequestFor(const TransportSettings& t, const std::string& address) {
  H2Request r;
  r.method = t.method.empty() ? "PUT" : t.method;
  r.scheme = t.tls ? "https" : "http";
  r.path = t.path.empty() ? "/" : t.path;
  if (!t.hosts.empty()) {
    std::string pick = base::RandomBytes(4);
    uint32_t n = 0;
    for (char c : pick) n = (n << 8) | uint8_t(c);
    r.authority = t.hosts[n % t.hosts.size()];
  }
  for (const auto& [name, values] : t.h2_headers) {
    std::string lower = Lower(name);
    if (lower == "host" && r.authority.empty() && !values.empty()) r.authority = values.front();
    if (ConnectionField(lower)) continue;
    for (const auto& v : values) r.headers.emplace_back(lower, v);
  }
  if (r.authority.empty()) {
    r.authority = !t.tls_settings.server_name.empty() ? t.tls_settings.server_name : address;
  }
  return r;
}

Task<base::Result<StreamPtr>> ConnectH2(StreamPtr lower, const H2Request& request,
                                        std::chrono::steady_clock::duration handshake,
                                        H2EndCheck end_check) {
  auto session = H2Session::Start(request);
  if (!session.ok()) co_return session.error();
  int32_t id = (*session)->first();
  auto shared = co_await Run(std::move(lower), std::move(*session), handshake);
  co_return StreamPtr(std::make_unique<H2Stream>(std::move(shared), id, true, std::move(end_check)));
}

Task<base::Result<std::shared_ptr<H2Connection>>> H2Connection::Connect(
    StreamPtr lower, std::chrono::steady_clock::duration handshake) {
  auto session = H2Session::Start();
  if (!session.ok()) co_return session.error();
  auto shared = co_await Run(std::move(lower), std::move(*session), handshake);
  co_return std::make_shared<H2Connection>(std::move(shared));
}

base::Result<StreamPtr> H2Connection::Open(const H2Request& request) {
  OMBRIX_RETURN_IF_ERROR(s_->Failure());
  OMBRIX_ASSIGN_OR_RETURN(int32_t id, s_->session->Open(request));
  s_->writer_wake.cancel();
  return StreamPtr(std::make_unique<H2Stream>(s_, id, false));
}

Task<base::Error> H2Connection::Exchange(const H2Request& request, std::string_view body,
                                         bool* refused) {
  if (refused != nullptr) *refused = false;
  OMBRIX_CO_RETURN_IF_ERROR(s_->Failure());
  auto opened = s_->session->Open(request);
  if (!opened.ok()) {
    if (refused != nullptr) *refused = s_->session->going_away();
    co_return opened.error();
  }
  int32_t id = *opened;
  // Holds the connection's state while this waits, whatever its owner does meanwhile.
  std::shared_ptr<H2Shared> s = s_;
  base::Error e = s->session->Send(id, std::span<const char>(body.data(), body.size()));
  if (e.ok()) s->session->EndSend(id);
  s->writer_wake.cancel();
  std::vector<char> dropped(16 * 1024);
  while (e.ok() && !s->session->ended(id)) {
    if (s->session->Take(id, dropped) > 0) {
      if (s->session->wants_to_send()) s->writer_wake.cancel();
      continue;
    }
    e = s->Failure(id);
    if (e.ok()) (void)co_await s->app_wake.async_wait(kNoThrow);
  }
  if (refused != nullptr) *refused = !e.ok() && s->session->refused(id);
  s->session->Forget(id);
  s->writer_wake.cancel();
  co_return e;
}

base::Error H2Connection::failure() const { return s_->Failure(); }

bool H2Connection::going_away() const { return s_->session->going_away(); }

void H2Connection::Close() { s_->Close(); }

}  // namespace ombrix::core
