#include "core/h2_session.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ombrix::core {

namespace {

constexpr size_t kCompactAt = 64 * 1024;

// Drops the handed-out front of `buffer` once it is at least half of it, so each byte moves
// at most about once.
void Compact(std::string& buffer, size_t& start) {
  if (start == buffer.size()) {
    buffer.clear();
    start = 0;
  } else if (start >= kCompactAt && start * 2 >= buffer.size()) {
    buffer.erase(0, start);
    start = 0;
  }
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Session::StreamState {
  size_t unsent() const { return outbox.size() - outbox_start; }
  size_t pending() const { return inbox.size() - inbox_start; }

  int32_t id = -1;
  std::string outbox;
  size_t outbox_start = 0;
  bool send_ended = false;
  bool closed = false;
  std::string inbox;
  size_t inbox_start = 0;
  bool remote_ended = false;
  bool answered = false;
  bool refused = false;
  int status = 0;
  // The response's fields besides :status, head and trailers in the order they came; a server
  // cannot make it grow past a bound.
  std::vector<std::pair<std::string, std::string>> fields;
  base::Error failure;
};

void H2Session::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

struct H2Session::Callbacks {
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }
  static StreamState* StateOf(nghttp2_session* session, int32_t id) {
    if (id <= 0) return nullptr;
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_len, const uint8_t* value, size_t value_len, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* s = StateOf(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), name_len);
    const char* v = reinterpret_cast<const char*>(value);
    if (n != ":status") {
      if (s->fields.size() < kMaxFields) s->fields.emplace_back(n, std::string_view(v, value_len));
      return 0;
    }
    int status = 0;
    auto [end, ec] = std::from_chars(v, v + value_len, status);
    if (ec != std::errc() || end != v + value_len) return NGHTTP2_ERR_CALLBACK_FAILURE;
    s->status = status;
    return 0;
  }

  static void OnGoAway(H2Session& self, const nghttp2_goaway& g) {
    self.going_away_ = true;
    if (g.error_code != NGHTTP2_NO_ERROR) {
      self.FailConnection(fmt::format("the server ended the connection ({})",
                                      nghttp2_http2_strerror(g.error_code)));
      return;
    }
    for (auto& [id, s] : self.streams_) {
      if (id > g.last_stream_id && !s->remote_ended) {
        s->refused = s->failure.ok();
        self.FailStream(*s, "the server refused the stream (it is going away)");
      }
    }
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Session& self = Self(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self.heard_ = true;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      OnGoAway(self, frame->goaway);
      return 0;
    }
    StreamState* s = StateOf(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && s->status != 0 && !s->answered &&
        s->failure.ok()) {
      if (s->status >= 200 && s->status < 300) {
        s->answered = true;
      } else if (s->status >= 300) {
        self.FailStream(*s, fmt::format("server answered {}", s->status));
      } else {
        s->status = 0;  // informational; the real head follows
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s->remote_ended = true;
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t len, void*) {
    StreamState* s = StateOf(session, stream_id);
    if (s == nullptr || !s->answered || !s->failure.ok()) {
      return nghttp2_session_consume_connection(session, len) == 0 ? 0
                                                                   : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s->inbox.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                     void* user) {
    StreamState* s = StateOf(session, stream_id);
    if (s == nullptr) return 0;
    s->closed = true;
    if (error_code == NGHTTP2_REFUSED_STREAM && s->failure.ok()) s->refused = true;
    if (error_code != NGHTTP2_NO_ERROR) {
      Self(user).FailStream(
          *s, fmt::format("the server reset the stream ({})", nghttp2_http2_strerror(error_code)));
    } else if (!s->remote_ended) {
      Self(user).FailStream(*s, "the server reset the stream before the response ended");
    }
    return 0;
  }

  static int OnError(nghttp2_session*, int, const char* message, size_t len, void* user) {
    Self(user).last_error_.assign(message, len);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                          size_t length, uint32_t* flags, nghttp2_data_source*, void*) {
    StreamState* s = StateOf(session, stream_id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, s->unsent());
    std::memcpy(buf, s->outbox.data() + s->outbox_start, n);
    s->outbox_start += n;
    Compact(s->outbox, s->outbox_start);
    if (s->unsent() == 0 && s->send_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    return ssize_t(n);
  }
};

base::Result<std::unique_ptr<H2Session>> H2Session::Start() {
  std::unique_ptr<H2Session> s(new H2Session());
  s->unknown_stream_ = base::Error::New("no such HTTP/2 stream");
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return base::Error::New("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnClose);
  nghttp2_session_callbacks_set_error_callback2(callbacks, Callbacks::OnError);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return base::Error::New("out of memory");
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* raw = nullptr;
  int rv = nghttp2_session_client_new2(&raw, callbacks, s.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return base::Errorf("h2 session: {}", nghttp2_strerror(rv));
  s->session_.reset(raw);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kWindow)},
  };
  rv = nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, int32_t(kWindow));
  if (rv != 0) return base::Errorf("h2 settings: {}", nghttp2_strerror(rv));
  return s;
}

base::Result<std::unique_ptr<H2Session>> H2Session::Start(const H2Request& request) {
  OMBRIX_ASSIGN_OR_RETURN(auto s, Start());
  OMBRIX_ASSIGN_OR_RETURN(s->first_, s->Open(request));
  return s;
}

H2Session::~H2Session() = default;

base::Result<int32_t> H2Session::Open(const H2Request& request) {
  if (!failure_.ok()) return failure_;
  if (going_away_) return base::Error::New("the server is going away and takes no new request");
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  std::vector<nghttp2_nv> fields = {Field(kMethod, request.method), Field(kScheme, request.scheme),
                                    Field(kAuthority, request.authority),
                                    Field(kPath, request.path)};
  for (const auto& [name, value] : request.headers) fields.push_back(Field(name, value));
  auto state = std::make_unique<StreamState>();
  state->send_ended = !request.body;
  nghttp2_data_provider body{};
  body.read_callback = Callbacks::ReadBody;
  int32_t id = nghttp2_submit_request(session_.get(), nullptr, fields.data(), fields.size(),
                                      request.body ? &body : nullptr, state.get());
  if (id < 0) return base::Errorf("h2 request: {}", nghttp2_strerror(id));
  state->id = id;
  streams_[id] = std::move(state);
  return id;
}

void H2Session::Forget(int32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  if (s.pending() > 0) (void)nghttp2_session_consume_connection(session_.get(), s.pending());
  if (!s.closed) {
    (void)nghttp2_session_set_stream_user_data(session_.get(), stream, nullptr);
    (void)nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }
  streams_.erase(it);
}

H2Session::StreamState* H2Session::Find(int32_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::FailStream(StreamState& s, std::string why) {
  if (s.failure.ok()) s.failure = base::Error::New(std::move(why));
}

void H2Session::FailConnection(std::string why) {
  if (!failure_.ok()) return;
  failure_ = base::Error::New(std::move(why));
  for (auto& [id, s] : streams_) {
    if (!s->remote_ended) FailStream(*s, failure_.text());
  }
}

base::Error H2Session::Receive(std::span<const char> bytes) {
  if (!failure_.ok()) return failure_;
  ssize_t rv = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    FailConnection(fmt::format("invalid HTTP/2 from the server: {}", nghttp2_strerror(int(rv))));
  } else {
    CheckEnded();
  }
  return failure_;
}

void H2Session::CheckEnded() {
  // The library ends the connection (its GOAWAY is queued or gone) over a fault in what came,
  // or after the server's GOAWAY once no stream is left.
  if (nghttp2_session_want_read(session_.get()) != 0) return;
  if (going_away_) {
    FailConnection("the server closed the connection (it is going away)");
    return;
  }
  FailConnection(last_error_.empty() ? std::string("invalid HTTP/2 from the server")
                                     : "invalid HTTP/2 from the server: " + last_error_);
}

void H2Session::ReceiveEnd() {
  for (auto& [id, s] : streams_) {
    if (s->remote_ended) continue;
    FailStream(*s, s->answered ? "the server closed the connection mid-response"
                               : "the server closed the connection before answering");
  }
  FailConnection("the server closed the connection");
}

base::Result<std::string> H2Session::TakeOutput(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      FailConnection(fmt::format("h2: {}", nghttp2_strerror(int(n))));
      return failure_;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), size_t(n));
  }
  CheckEnded();
  return out;
}

bool H2Session::wants_to_send() const { return nghttp2_session_want_write(session_.get()) != 0; }

base::Error H2Session::Send(int32_t stream, std::span<const char> bytes) {
  StreamState* s = Find(stream);
  if (s == nullptr) return unknown_stream_;
  if (!s->failure.ok()) return s->failure;
  if (!failure_.ok()) return failure_;
  if (s->send_ended || s->closed) return base::Error::New("the stream no longer takes bytes");
  if (bytes.empty()) return {};
  Compact(s->outbox, s->outbox_start);
  s->outbox.append(bytes.data(), bytes.size());
  int rv = nghttp2_session_resume_data(session_.get(), stream);
  if (rv != 0 && rv != NGHTTP2_ERR_INVALID_ARGUMENT) {
    FailConnection(fmt::format("h2: {}", nghttp2_strerror(rv)));
  }
  return failure(stream);
}

void H2Session::EndSend(int32_t stream) {
  StreamState* s = Find(stream);
  if (s == nullptr || s->send_ended || s->closed) return;
  s->send_ended = true;
  (void)nghttp2_session_resume_data(session_.get(), stream);
}

size_t H2Session::unsent(int32_t stream) const {
  StreamState* s = Find(stream);
  return s == nullptr ? 0 : s->unsent();
}

size_t H2Session::Take(int32_t stream, std::span<char> into) {
  StreamState* s = Find(stream);
  if (s == nullptr) return 0;
  size_t n = std::min(into.size(), s->pending());
  if (n == 0) return 0;
  std::memcpy(into.data(), s->inbox.data() + s->inbox_start, n);
  s->inbox_start += n;
  Compact(s->inbox, s->inbox_start);
  (void)nghttp2_session_consume(session_.get(), stream, n);
  return n;
}

size_t H2Session::pending(int32_t stream) const {
  StreamState* s = Find(stream);
  return s == nullptr ? 0 : s->pending();
}

bool H2Session::ended(int32_t stream) const {
  StreamState* s = Find(stream);
  return s != nullptr && s->remote_ended && s->pending() == 0 && s->failure.ok();
}

bool H2Session::response_ended(int32_t stream) const {
  StreamState* s = Find(stream);
  return s != nullptr && s->remote_ended && s->failure.ok();
}

std::optional<std::string_view> H2Session::ResponseField(int32_t stream,
                                                         std::string_view name) const {
  StreamState* s = Find(stream);
  if (s == nullptr) return std::nullopt;
  for (auto it = s->fields.rbegin(); it != s->fields.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

bool H2Session::answered(int32_t stream) const {
  StreamState* s = Find(stream);
  return s != nullptr && s->answered;
}

bool H2Session::refused(int32_t stream) const {
  StreamState* s = Find(stream);
  return s != nullptr && s->refused;
}

const base::Error& H2Session::failure(int32_t stream) const {
  StreamState* s = Find(stream);
  return s == nullptr ? unknown_stream_ : s->failure;
}

}  // namespace ombrix::core
