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

void H2Session::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

struct H2Session::Callbacks {
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_len, const uint8_t* value, size_t value_len, uint8_t,
                      void* user) {
    H2Session& s = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream_id_) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), name_len);
    const char* v = reinterpret_cast<const char*>(value);
    if (n != ":status") {
      if (s.fields_.size() < kMaxFields) s.fields_.emplace_back(n, std::string_view(v, value_len));
      return 0;
    }
    int status = 0;
    auto [end, ec] = std::from_chars(v, v + value_len, status);
    if (ec != std::errc() || end != v + value_len) return NGHTTP2_ERR_CALLBACK_FAILURE;
    s.status_ = status;
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = Self(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      s.heard_ = true;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      const nghttp2_goaway& g = frame->goaway;
      if (g.error_code != NGHTTP2_NO_ERROR) {
        s.Fail(fmt::format("the server ended the connection ({})",
                           nghttp2_http2_strerror(g.error_code)));
      } else if (g.last_stream_id < s.stream_id_) {
        s.Fail("the server refused the stream (it is going away)");
      }
      return 0;
    }
    if (frame->hd.stream_id != s.stream_id_) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && s.status_ != 0 && !s.answered_) {
      if (s.status_ >= 200 && s.status_ < 300) {
        s.answered_ = true;
      } else if (s.status_ >= 300) {
        s.Fail(fmt::format("server answered {}", s.status_));
      } else {
        s.status_ = 0;  // informational; the real head follows
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s.remote_ended_ = true;
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t len, void* user) {
    H2Session& s = Self(user);
    if (stream_id != s.stream_id_ || !s.answered_) {
      return nghttp2_session_consume_connection(session, len) == 0 ? 0
                                                                   : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s.inbox_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    H2Session& s = Self(user);
    if (stream_id != s.stream_id_) return 0;
    s.stream_closed_ = true;
    if (error_code != NGHTTP2_NO_ERROR) {
      s.Fail(fmt::format("the server reset the stream ({})", nghttp2_http2_strerror(error_code)));
    } else if (!s.remote_ended_) {
      s.Fail("the server reset the stream before the response ended");
    }
    return 0;
  }

  static int OnError(nghttp2_session*, int, const char* message, size_t len, void* user) {
    Self(user).last_error_.assign(message, len);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    H2Session& s = Self(user);
    size_t n = std::min(length, s.unsent());
    std::memcpy(buf, s.outbox_.data() + s.outbox_start_, n);
    s.outbox_start_ += n;
    Compact(s.outbox_, s.outbox_start_);
    if (s.unsent() == 0 && s.send_ended_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    return ssize_t(n);
  }
};

base::Result<std::unique_ptr<H2Session>> H2Session::Start(const H2Request& request) {
  std::unique_ptr<H2Session> s(new H2Session());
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

  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  std::vector<nghttp2_nv> fields = {Field(kMethod, request.method), Field(kScheme, request.scheme),
                                    Field(kAuthority, request.authority),
                                    Field(kPath, request.path)};
  for (const auto& [name, value] : request.headers) fields.push_back(Field(name, value));
  nghttp2_data_provider body{};
  body.read_callback = Callbacks::ReadBody;
  int32_t id = nghttp2_submit_request(raw, nullptr, fields.data(), fields.size(),
                                      request.body ? &body : nullptr, nullptr);
  if (id < 0) return base::Errorf("h2 request: {}", nghttp2_strerror(id));
  s->stream_id_ = id;
  s->send_ended_ = !request.body;
  return s;
}

H2Session::~H2Session() = default;

std::optional<std::string_view> H2Session::ResponseField(std::string_view name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

void H2Session::Fail(std::string why) {
  if (failure_.ok()) failure_ = base::Error::New(std::move(why));
}

base::Error H2Session::Receive(std::span<const char> bytes) {
  if (!failure_.ok()) return failure_;
  ssize_t rv = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    Fail(fmt::format("invalid HTTP/2 from the server: {}", nghttp2_strerror(int(rv))));
  } else {
    CheckEnded();
  }
  return failure_;
}

void H2Session::CheckEnded() {
  // The library ends the connection (its GOAWAY is queued or gone) over a fault in what came.
  if (nghttp2_session_want_read(session_.get()) != 0 || remote_ended_) return;
  Fail(last_error_.empty() ? std::string("invalid HTTP/2 from the server")
                           : "invalid HTTP/2 from the server: " + last_error_);
}

void H2Session::ReceiveEnd() {
  if (remote_ended_) return;
  Fail(answered_ ? "the server closed the connection mid-response"
                 : "the server closed the connection before answering");
}

base::Result<std::string> H2Session::TakeOutput(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      Fail(fmt::format("h2: {}", nghttp2_strerror(int(n))));
      return failure_;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), size_t(n));
  }
  CheckEnded();
  return out;
}

bool H2Session::wants_to_send() const { return nghttp2_session_want_write(session_.get()) != 0; }

base::Error H2Session::Send(std::span<const char> bytes) {
  if (!failure_.ok()) return failure_;
  if (send_ended_ || stream_closed_) return base::Error::New("the stream no longer takes bytes");
  if (bytes.empty()) return {};
  Compact(outbox_, outbox_start_);
  outbox_.append(bytes.data(), bytes.size());
  int rv = nghttp2_session_resume_data(session_.get(), stream_id_);
  if (rv != 0 && rv != NGHTTP2_ERR_INVALID_ARGUMENT) {
    Fail(fmt::format("h2: {}", nghttp2_strerror(rv)));
  }
  return failure_;
}

void H2Session::EndSend() {
  if (send_ended_ || stream_closed_) return;
  send_ended_ = true;
  (void)nghttp2_session_resume_data(session_.get(), stream_id_);
}

size_t H2Session::Take(std::span<char> into) {
  size_t n = std::min(into.size(), pending());
  if (n == 0) return 0;
  std::memcpy(into.data(), inbox_.data() + inbox_start_, n);
  inbox_start_ += n;
  Compact(inbox_, inbox_start_);
  (void)nghttp2_session_consume(session_.get(), stream_id_, n);
  return n;
}

}  // namespace ombrix::core
