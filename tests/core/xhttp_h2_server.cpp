// The h2c side of the xhttp test server: stream-up (GET "<path><session>" for the download,
// one streaming POST "<path><session>" for the upload, each may come on a connection of its
// own) and stream-one (one POST "<path>" carrying both ways), on libnghttp2's server session.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "xhttp_server.h"
#include "xhttp_server_internal.h"

namespace ombrix::core::testing {

namespace {

struct H2Stream {
  std::string method, path, referer;
  std::shared_ptr<XhttpSession> session;
  bool download = false;  // the answer's body is the session's download
  bool upload = false;    // the request's body is the session's upload
  std::string out;        // download bytes not yet framed
  bool out_ended = false;
};

struct H2Connection {
  XhttpServer* server = nullptr;
  nghttp2_session* session = nullptr;
  std::map<int32_t, H2Stream> streams;
};

H2Connection& Self(void* user) { return *static_cast<H2Connection*>(user); }

ssize_t ReadOut(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                nghttp2_data_source*, void* user) {
  auto it = Self(user).streams.find(id);
  if (it == Self(user).streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  H2Stream& s = it->second;
  size_t n = std::min(length, s.out.size());
  std::memcpy(buf, s.out.data(), n);
  s.out.erase(0, n);
  if (s.out.empty() && s.out_ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  return ssize_t(n);
}

void Respond(nghttp2_session* session, int32_t id, const char* status, bool body) {
  std::string padding(100, 'X');
  nghttp2_nv fields[] = {
      {(uint8_t*)":status", (uint8_t*)status, 7, std::strlen(status), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"x-padding", (uint8_t*)padding.data(), 9, padding.size(), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"cache-control", (uint8_t*)"no-store", 13, 8, NGHTTP2_NV_FLAG_NONE},
  };
  nghttp2_data_provider provider{};
  provider.read_callback = ReadOut;
  (void)nghttp2_submit_response(session, id, fields, std::size(fields), body ? &provider : nullptr);
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS) Self(user).streams[frame->hd.stream_id];
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_len,
             const uint8_t* value, size_t value_len, uint8_t, void* user) {
  auto it = Self(user).streams.find(frame->hd.stream_id);
  if (it == Self(user).streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), name_len);
  std::string v(reinterpret_cast<const char*>(value), value_len);
  if (n == ":method") it->second.method = v;
  if (n == ":path") it->second.path = v;
  if (n == "referer") it->second.referer = v;
  return 0;
}

void OnRequest(H2Connection& c, int32_t id, H2Stream& s) {
  XhttpServer& server = *c.server;
  server.CountH2Request();
  std::string path = s.path.substr(0, s.path.find('?'));
  const auto& o = server.options();
  if (o.answer_404 || !path.starts_with(o.path)) return Respond(c.session, id, "404", false);
  long padding = XhttpPaddingOf(s.referer);
  if (padding < long(o.padding_min) || padding > long(o.padding_max)) {
    server.CountRefused();
    return Respond(c.session, id, "400", false);
  }
  std::string sid = path.substr(o.path.size());
  if (sid.find('/') != std::string::npos) return Respond(c.session, id, "404", false);
  if (s.method == "POST" && sid.empty()) {
    // stream-one: a session of its own, both ways on this stream.
    s.session = server.NewSession();
    s.download = s.upload = true;
  } else if (!sid.empty() && (s.method == "GET" || s.method == "POST")) {
    s.session = server.SessionNamed(sid);
    (s.method == "GET" ? s.download : s.upload) = true;
  } else {
    return Respond(c.session, id, "404", false);
  }
  Respond(c.session, id, "200", true);
}

int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Connection& c = Self(user);
  auto it = c.streams.find(frame->hd.stream_id);
  if (it == c.streams.end()) return 0;
  H2Stream& s = it->second;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    OnRequest(c, frame->hd.stream_id, s);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s.upload && !s.download) {
    // The upload ended: so does its answer.
    s.out_ended = true;
    (void)nghttp2_session_resume_data(c.session, frame->hd.stream_id);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s.upload && s.session) {
    ::shutdown(s.session->upstream, SHUT_WR);
  }
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto it = Self(user).streams.find(id);
  if (it == Self(user).streams.end() || !it->second.upload) return 0;
  XhttpSendAll(it->second.session->upstream,
               std::string_view(reinterpret_cast<const char*>(data), len));
  return 0;
}

int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  Self(user).streams.erase(id);
  return 0;
}

}  // namespace

void XhttpServer::ServeH2(int fd, std::string first) {
  H2Connection c;
  c.server = this;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
  nghttp2_session_server_new(&c.session, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  (void)nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  (void)nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, 1 << 22);
  bool alive = nghttp2_session_mem_recv(c.session, reinterpret_cast<const uint8_t*>(first.data()),
                                        first.size()) >= 0;
  std::vector<char> buffer(64 * 1024);
  while (alive && !stopping()) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n <= 0) break;
      if (!XhttpSendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size_t(n)))) {
        alive = false;
        break;
      }
    }
    if (!alive || (nghttp2_session_want_read(c.session) == 0 &&
                   nghttp2_session_want_write(c.session) == 0)) {
      break;
    }
    std::vector<pollfd> fds = {{fd, POLLIN, 0}};
    std::vector<int32_t> ids = {0};
    for (auto& [id, s] : c.streams) {
      if (s.download && !s.out_ended && s.out.size() < (1 << 20)) {
        fds.push_back({s.session->upstream, POLLIN, 0});
        ids.push_back(id);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      H2Stream& s = c.streams[ids[i]];
      ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        s.out.append(buffer.data(), size_t(n));
      } else {
        s.out_ended = true;
      }
      (void)nghttp2_session_resume_data(c.session, ids[i]);
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0 || nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buffer.data()),
                                             size_t(n)) < 0) {
        break;
      }
    }
  }
  for (auto& [id, s] : c.streams) {
    if (s.session) ::shutdown(s.session->upstream, SHUT_RDWR);
  }
  nghttp2_session_del(c.session);
}

}  // namespace ombrix::core::testing
