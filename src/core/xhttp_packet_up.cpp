#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "core/h2_stream.h"
#include "core/http_chunked.h"
#include "core/http_head.h"
#include "core/xhttp_stream.h"

namespace ombrix::core {

namespace {

using Clock = std::chrono::steady_clock;

// POSTs of one session in flight at once over HTTP/2. The server puts POSTs that come ahead of
// their turn aside, up to a bound of its own (scMaxBufferedPosts, 30 by default), and fails the
// session past it; a few in flight cover a round trip's worth of upload and stay far below it.
constexpr int kPostsInFlight = 4;

// How a response body ends.
struct BodyFraming {
  bool chunked = false;
  std::optional<uint64_t> length;  // neither: it runs until the connection closes
};

base::Result<BodyFraming> FramingOf(std::string_view head, int status, bool to_head) {
  BodyFraming f;
  if (to_head || status == 204 || status == 304) {
    f.length = 0;
    return f;
  }
  if (auto te = ResponseHeader(head, "transfer-encoding"); te) {
    if (!base::EqualFold(*te, "chunked")) {
      return base::Errorf("unsupported transfer coding {}", std::string(*te));
    }
    f.chunked = true;
    return f;
  }
  if (auto cl = ResponseHeader(head, "content-length"); cl) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (cl->empty() || ec != std::errc() || end != cl->data() + cl->size()) {
      return base::Error::New("invalid Content-Length");
    }
    f.length = n;
  }
  return f;
}

bool ClosesAfter(std::string_view head) {
  auto c = ResponseHeader(head, "connection");
  return c && base::EqualFold(*c, "close");
}

// The body of one response as it comes off a connection: `raw` holds what was read and not
// yet decoded.
class BodyReader {
 public:
  explicit BodyReader(BodyFraming f) : framing_(f) {}
  // Decodes what `raw` holds into `out`; returns the bytes of `raw` it took.
  base::Result<size_t> Decode(std::string_view raw, std::string& out) {
    if (framing_.chunked) {
      std::string_view in = raw;
      OMBRIX_RETURN_IF_ERROR(chunked_.Decode(in, out));
      return raw.size() - in.size();
    }
    size_t n = raw.size();
    if (framing_.length) n = size_t(std::min<uint64_t>(n, *framing_.length - taken_));
    out.append(raw.substr(0, n));
    taken_ += n;
    return n;
  }
  bool done() const {
    return framing_.chunked ? chunked_.done() : framing_.length && taken_ == *framing_.length;
  }
  bool runs_to_close() const { return !framing_.chunked && !framing_.length; }

 private:
  BodyFraming framing_;
  ChunkedDecoder chunked_;
  uint64_t taken_ = 0;
};

struct State {
  State(const asio::any_io_executor& ex, XhttpDial d, XhttpClientSettings s,
        Clock::duration handshake_limit)
      : dial(std::move(d)),
        settings(std::move(s)),
        session(NewXhttpSession()),
        handshake(handshake_limit),
        app_wake(ex, asio::steady_timer::time_point::max()),
        uploader_wake(ex, asio::steady_timer::time_point::max()),
        redialed(ex, asio::steady_timer::time_point::max()) {}

  void Fail(base::Error e) {
    if (failure.ok() && !closed) failure = std::move(e);
    // A read of the download would wait for the server for ever.
    CloseConnections();
    Wake();
  }
  void CloseConnections() {
    if (h2) h2->Close();
    if (h2_up) h2_up->Close();
    if (down) down->Close();
    if (up) up->Close();
  }
  void Wake() {
    app_wake.cancel();
    uploader_wake.cancel();
    redialed.cancel();
  }
  base::Error Failure() const {
    if (!failure.ok()) return failure;
    if (closed) return base::Error::New("the connection was closed");
    return {};
  }

  XhttpDial dial;
  XhttpClientSettings settings;
  std::string session;
  Clock::duration handshake;
  // Over HTTP/2: the connection of the GET (`down`), and the one the POSTs go on, the same
  // until the server sends it away and a new one takes over the POSTs.
  std::shared_ptr<H2Connection> h2;
  std::shared_ptr<H2Connection> h2_up;
  bool redialing = false;
  StreamPtr down;
  StreamPtr up;
  std::string up_raw;  // what the upload connection sent past the last response
  bool up_reused = false;
  std::string queue;  // upload bytes not yet posted
  uint64_t seq = 0;
  bool write_ended = false;
  int posting = 0;  // POSTs on their way
  Clock::time_point next_post{};
  asio::steady_timer app_wake;       // the queue shrank, or it failed
  asio::steady_timer uploader_wake;  // bytes were queued, or it closed
  asio::steady_timer redialed;       // a new connection for the POSTs is up, or it failed
  base::Error failure;
  bool closed = false;
};

// Reads a response on the upload connection: its head and its whole body.
Task<base::Error> ReadUploadAnswer(State& s, bool& closes) {
  std::string head;
  int status = 0;
  // Informational answers come ahead of the real one.
  while (status < 200) {
    OMBRIX_CO_ASSIGN_OR_RETURN(size_t head_size,
                               co_await ReadHeadFrom(*s.up, s.up_raw, kMaxHead));
    head = s.up_raw.substr(0, head_size);
    s.up_raw.erase(0, head_size);
    OMBRIX_CO_ASSIGN_OR_RETURN(status, ParseStatusLine(head));
    if (status < 100) co_return base::Errorf("server answered {}", status);
  }
  if (status >= 300) {
    co_return base::Errorf("server answered {}", status);
  }
  OMBRIX_CO_ASSIGN_OR_RETURN(BodyFraming framing, FramingOf(head, status, false));
  BodyReader body(framing);
  closes = ClosesAfter(head) || body.runs_to_close();
  std::string ignored;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    OMBRIX_CO_ASSIGN_OR_RETURN(size_t took, body.Decode(s.up_raw, ignored));
    s.up_raw.erase(0, took);
    ignored.clear();
    if (body.done()) co_return base::Error();
    auto n = co_await s.up->ReadSome(std::span<char>(buffer));
    if (!n.ok()) co_return n.error();
    if (*n == 0) {
      if (body.runs_to_close()) co_return base::Error();
      co_return base::Error::New("the server closed the connection mid-answer to an upload");
    }
    s.up_raw.append(buffer.data(), *n);
  }
}

// A new HTTP/2 connection to the server.
Task<base::Result<std::shared_ptr<H2Connection>>> DialH2(State& s) {
  std::string alpn;
  OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr lower, co_await s.dial(&alpn));
  if (alpn != "h2") co_return base::Error::New("the server no longer picks HTTP/2");
  co_return co_await H2Connection::Connect(std::move(lower), s.handshake);
}

// The connection for the next POST: the current one, or a new one once the server sent that
// away (its GOAWAY lets the GET and the POSTs under way finish there).
Task<base::Result<std::shared_ptr<H2Connection>>> PostConnection(std::shared_ptr<State> s) {
  for (;;) {
    OMBRIX_CO_RETURN_IF_ERROR(s->Failure());
    if (!s->h2_up->going_away()) co_return s->h2_up;
    if (!s->redialing) break;
    (void)co_await s->redialed.async_wait(kNoThrow);
  }
  s->redialing = true;
  auto fresh = co_await DialH2(*s);
  s->redialing = false;
  s->redialed.cancel();
  if (!fresh.ok()) co_return fresh.error();
  OMBRIX_CO_RETURN_IF_ERROR(s->Failure());
  s->h2_up = *fresh;
  co_return s->h2_up;
}

// One POST with `body` as a stream of the HTTP/2 connection; a failure fails the session. A
// POST the server turned down unseen goes again on a new connection, a few times at most.
Task<void> PostOverH2(std::shared_ptr<State> s, std::string body, uint64_t seq) {
  H2Request request =
      XhttpH2Request(s->settings, "POST", XhttpTarget(s->settings, s->session, seq), false);
  request.headers.emplace_back("content-length", std::to_string(body.size()));
  base::Error e;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto connection = co_await PostConnection(s);
    if (!connection.ok()) {
      e = connection.error();
      break;
    }
    // Holds the connection until the answer, should a new one take its place meanwhile.
    std::shared_ptr<H2Connection> held = *connection;
    bool refused = false;
    e = co_await held->Exchange(request, body, &refused);
    if (e.ok() || !refused || s->closed) break;
  }
  --s->posting;
  if (!e.ok()) s->Fail(e);
  s->Wake();
}

// One POST with `body`, on the kept-alive upload connection or a new one. A kept-alive
// connection the server closed while idle is replaced once.
Task<base::Error> Post(State& s, const std::string& body, uint64_t seq) {
  std::string request =
      XhttpHead(s.settings, "POST", XhttpTarget(s.settings, s.session, seq), body.size()) + body;
  for (int attempt = 0;; ++attempt) {
    if (!s.up) {
      OMBRIX_CO_ASSIGN_OR_RETURN(s.up, co_await s.dial(nullptr));
      if (s.closed) co_return base::Error::New("the connection was closed");
      s.up_raw.clear();
      s.up_reused = false;
    }
    bool reused = s.up_reused;
    base::Error e = co_await s.up->Write(std::span<const char>(request));
    bool closes = false;
    if (e.ok()) e = co_await ReadUploadAnswer(s, closes);
    if (e.ok()) {
      s.up_reused = true;
      if (closes) s.up.reset();
      co_return e;
    }
    s.up.reset();
    if (!reused || attempt > 0 || s.closed) co_return e;
  }
}

Task<void> UploadLoop(std::shared_ptr<State> s) {
  while (!s->closed && s->failure.ok()) {
    if (s->queue.empty() || s->posting >= kPostsInFlight) {
      if (s->queue.empty() && s->write_ended) break;
      (void)co_await s->uploader_wake.async_wait(kNoThrow);
      continue;
    }
    if (Clock::now() < s->next_post) {
      s->uploader_wake.expires_at(s->next_post);
      (void)co_await s->uploader_wake.async_wait(kNoThrow);
      s->uploader_wake.expires_at(asio::steady_timer::time_point::max());
      continue;
    }
    size_t n = std::min(s->queue.size(), PickInRange(s->settings.xhttp.max_post));
    std::string body = s->queue.substr(0, n);
    s->queue.erase(0, n);
    s->app_wake.cancel();
    s->next_post = Clock::now() + std::chrono::milliseconds(
                                      PickInRange(s->settings.xhttp.min_post_interval));
    ++s->posting;
    if (s->h2) {
      asio::co_spawn(co_await asio::this_coro::executor, PostOverH2(s, std::move(body), s->seq++),
                     asio::detached);
      continue;
    }
    base::Error e = co_await Post(*s, body, s->seq++);
    --s->posting;
    if (!e.ok()) {
      s->Fail(e);
      break;
    }
    s->app_wake.cancel();
  }
  s->Wake();
}

class PacketUpStream final : public Stream {
 public:
  explicit PacketUpStream(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~PacketUpStream() override { Close(); }

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    if (s_->h2) {
      // HTTP/2 frames the body itself.
      auto n = co_await s_->down->ReadSome(buffer);
      if (!n.ok()) co_return Failed(n.error());
      co_return *n;
    }
    if (!body_) {
      auto framing = co_await ReadDownloadHead();
      if (!framing.ok()) co_return Failed(framing.error());
      body_.emplace(*framing);
    }
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      if (start_ < decoded_.size()) {
        size_t n = std::min(buffer.size(), decoded_.size() - start_);
        std::memcpy(buffer.data(), decoded_.data() + start_, n);
        start_ += n;
        if (start_ == decoded_.size()) {
          decoded_.clear();
          start_ = 0;
        }
        co_return n;
      }
      if (!raw_.empty()) {
        auto took = body_->Decode(raw_, decoded_);
        if (!took.ok()) co_return Failed(took.error());
        raw_.erase(0, *took);
        if (!decoded_.empty()) continue;
      }
      if (body_->done()) co_return size_t(0);
      if (auto e = s_->Failure(); !e.ok()) co_return e;
      auto n = co_await s_->down->ReadSome(std::span<char>(chunk));
      if (!n.ok()) co_return Failed(n.error());
      if (*n == 0) {
        if (body_->runs_to_close()) co_return size_t(0);
        co_return Failed(base::Error::New("the server cut the download short"));
      }
      raw_.append(chunk.data(), *n);
    }
  }

  Task<base::Error> Write(std::span<const char> data) override {
    if (auto e = s_->Failure(); !e.ok()) co_return e;
    if (s_->write_ended) co_return base::Error::New("the upload was ended");
    s_->queue.append(data.data(), data.size());
    s_->uploader_wake.cancel();
    size_t high_water = std::max<size_t>(1 << 20, s_->settings.xhttp.max_post.to);
    while (s_->queue.size() > high_water) {
      if (auto e = s_->Failure(); !e.ok()) co_return e;
      (void)co_await s_->app_wake.async_wait(kNoThrow);
    }
    co_return s_->Failure();
  }

  // The upload has no end of its own on the wire: the queued bytes still go out.
  Task<base::Error> CloseWrite() override {
    s_->write_ended = true;
    s_->uploader_wake.cancel();
    co_return base::Error();
  }

  void Close() override {
    if (s_->closed) return;
    s_->closed = true;
    s_->CloseConnections();
    s_->Wake();
  }

 private:
  // The upload's failure, when there is one, says more than the closed download it caused.
  base::Error Failed(const base::Error& e) {
    if (!s_->failure.ok()) return s_->failure;
    return e;
  }

  Task<base::Result<BodyFraming>> ReadDownloadHead() {
    for (;;) {
      OMBRIX_CO_ASSIGN_OR_RETURN(size_t head_size,
                                 co_await ReadHeadFrom(*s_->down, raw_, kMaxHead));
      std::string head = raw_.substr(0, head_size);
      raw_.erase(0, head_size);
      OMBRIX_CO_ASSIGN_OR_RETURN(int status, ParseStatusLine(head));
      if (status >= 100 && status < 200) continue;
      if (status != 200) co_return base::Errorf("server answered {}", status);
      co_return FramingOf(head, status, false);
    }
  }

  std::shared_ptr<State> s_;
  std::optional<BodyReader> body_;
  std::string raw_;      // read off the download, not yet decoded
  std::string decoded_;  // body bytes not yet handed out
  size_t start_ = 0;
};

}  // namespace

Task<base::Result<StreamPtr>> XhttpPacketUpConnect(const XhttpDial& dial,
                                                   const XhttpClientSettings& settings,
                                                   Clock::duration handshake) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<State>(ex, dial, settings, handshake);
  std::string alpn;
  OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr first, co_await s->dial(&alpn));
  std::string target = XhttpTarget(s->settings, s->session, {});
  if (alpn == "h2") {
    OMBRIX_CO_ASSIGN_OR_RETURN(s->h2, co_await H2Connection::Connect(std::move(first), handshake));
    s->h2_up = s->h2;
    OMBRIX_CO_ASSIGN_OR_RETURN(s->down,
                               s->h2->Open(XhttpH2Request(s->settings, "GET", target, false)));
  } else {
    s->down = std::move(first);
    std::string get = XhttpHead(s->settings, "GET", target, {});
    OMBRIX_CO_RETURN_IF_ERROR(co_await s->down->Write(std::span<const char>(get)));
  }
  asio::co_spawn(ex, UploadLoop(s), asio::detached);
  co_return StreamPtr(std::make_unique<PacketUpStream>(std::move(s)));
}

}  // namespace ombrix::core
