#include "xhttp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "core/http_chunked.h"
#include "peers.h"

namespace ombrix::core::testing {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;  // the body follows in chunks, still in the connection
};

// The next request on `fd`; `buffer` keeps what was read past it.
std::optional<Request> ReadRequest(int fd, std::string& buffer) {
  char chunk[16384];
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 65536) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, size_t(n));
  }
  Request r;
  std::string head = buffer.substr(0, end + 2);
  buffer.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t at = line_end + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string field = head.substr(at, next - at);
    at = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[Lower(field.substr(0, colon))] = value;
  }
  size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    length = std::stoul(it->second);
  } else if (r.headers.count("transfer-encoding") != 0) {
    r.chunked = true;
    return r;
  }
  while (buffer.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, size_t(n));
  }
  r.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return r;
}

long PaddingOf(const Request& r) {
  auto it = r.headers.find("referer");
  return it == r.headers.end() ? -1 : XhttpPaddingOf(it->second);
}

std::string Answer(int status, const std::string& reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 0\r\nX-Padding: " + std::string(200, 'X') + "\r\n\r\n";
}

}  // namespace

bool XhttpSendAll(int fd, std::string_view data) { return SendAll(fd, data); }

long XhttpPaddingOf(const std::string& referer) {
  size_t at = referer.find("?x_padding=");
  if (at == std::string::npos) return -1;
  std::string pad = referer.substr(at + 11);
  pad = pad.substr(0, pad.find('&'));
  if (pad.find_first_not_of('X') != std::string::npos) return -1;
  return long(pad.size());
}

std::map<std::string, int> XhttpServer::client_protocols() const {
  std::lock_guard lock(mu_);
  return client_protocols_;
}

std::set<std::string> XhttpServer::client_connections() const {
  std::lock_guard lock(mu_);
  return client_connections_;
}

XhttpServer::XhttpServer(Options options) : options_(std::move(options)) {
  listen_fd_ = ListenLoopback(64, port_);
  accept_thread_ = std::thread([this] { Loop(); });
}

XhttpServer::~XhttpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& [id, s] : sessions_) ::shutdown(s->upstream, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

void XhttpServer::Loop() {
  while (!stop_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

std::shared_ptr<XhttpSession> XhttpServer::SessionNamed(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& s = sessions_[id];
  if (!s) {
    s = std::make_shared<XhttpSession>();
    s->upstream = ConnectLoopback(options_.upstream);
  }
  return s;
}

std::shared_ptr<XhttpSession> XhttpServer::NewSession() {
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = anonymous_++;
  }
  return SessionNamed("one-" + std::to_string(n));
}

void XhttpServer::Serve(int fd) {
  std::string buffer;
  // A client that speaks HTTP/2 from its first byte (h2c with prior knowledge).
  char chunk[256];
  while (buffer.size() < kH2Preface.size() && kH2Preface.starts_with(buffer)) {
    ssize_t n = ::recv(fd, chunk, kH2Preface.size() - buffer.size(), 0);
    if (n <= 0) return;
    buffer.append(chunk, size_t(n));
  }
  if (buffer == kH2Preface) return ServeH2(fd, buffer);
  while (!stop_) {
    auto r = ReadRequest(fd, buffer);
    if (!r) break;
    {
      std::lock_guard lock(mu_);
      if (auto it = r->headers.find("x-client-protocol"); it != r->headers.end()) {
        ++client_protocols_[it->second];
      }
      if (auto it = r->headers.find("x-client-connection"); it != r->headers.end()) {
        client_connections_.insert(it->second);
      }
    }
    std::string path = r->target.substr(0, r->target.find('?'));
    long padding = PaddingOf(*r);
    if (options_.answer_404 || !path.starts_with(options_.path)) {
      if (!SendAll(fd, Answer(404, "Not Found"))) break;
      continue;
    }
    if (padding < long(options_.padding_min) || padding > long(options_.padding_max)) {
      ++refused_;
      if (!SendAll(fd, Answer(400, "Bad Request"))) break;
      continue;
    }
    std::string rest = path.substr(options_.path.size());
    size_t slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    if (r->method == "GET" && slash == std::string::npos && !id.empty()) {
      Download(fd, *SessionNamed(id));
      break;
    }
    if (r->method == "POST" && slash == std::string::npos && !id.empty() && r->chunked) {
      // stream-up, as a reverse proxy in front passes it on: one POST streaming the upload.
      if (!StreamUpload(fd, buffer, *SessionNamed(id)) || !SendAll(fd, Answer(200, "OK"))) break;
      continue;
    }
    if (r->method != "POST" || slash == std::string::npos || id.empty() || r->chunked) {
      if (!SendAll(fd, Answer(404, "Not Found"))) break;
      continue;
    }
    if (options_.refuse_posts) {
      if (!SendAll(fd, Answer(403, "Forbidden"))) break;
      continue;
    }
    uint64_t seq = std::stoull(rest.substr(slash + 1));
    auto session = SessionNamed(id);
    ++posts_;
    int now = ++posts_now_;
    int most = most_posts_at_once_.load();
    while (now > most && !most_posts_at_once_.compare_exchange_weak(most, now)) {
    }
    size_t size = r->body.size();
    size_t largest = largest_post_.load();
    while (size > largest && !largest_post_.compare_exchange_weak(largest, size)) {
    }
    bool ok = true;
    {
      std::lock_guard lock(session->mu);
      if (seq < session->next_seq || session->waiting.count(seq) != 0) {
        ok = false;
      } else {
        session->waiting[seq] = std::move(r->body);
        for (auto it = session->waiting.begin();
             it != session->waiting.end() && it->first == session->next_seq;
             it = session->waiting.erase(it)) {
          (void)SendAll(session->upstream, it->second);
          ++session->next_seq;
        }
      }
      ++session->posts;
      session->posted.notify_all();
    }
    if (ok && seq == 0 && options_.hold_first_post > 0) {
      std::unique_lock lock(session->mu);
      if (session->posted.wait_for(lock, std::chrono::seconds(5), [&] {
            return session->posts > options_.hold_first_post;
          })) {
        held_post_released_ = true;
      }
    }
    --posts_now_;
    if (!ok) ++refused_;
    if (!SendAll(fd, ok ? Answer(200, "OK") : Answer(400, "Bad Request"))) break;
  }
}

// Passes a chunked request body on to the session's upstream as it comes.
bool XhttpServer::StreamUpload(int fd, std::string& buffer, XhttpSession& session) {
  ChunkedDecoder decoder;
  std::string body;
  char chunk[16384];
  for (;;) {
    std::string_view in = buffer;
    if (!decoder.Decode(in, body).ok()) return false;
    buffer.erase(0, buffer.size() - in.size());
    if (!body.empty() && !SendAll(session.upstream, body)) return false;
    body.clear();
    if (decoder.done()) return true;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
  }
}

// Streams the session's upstream bytes as the chunked body of the GET's answer, until the
// upstream ends (the last chunk) or the client goes.
void XhttpServer::Download(int fd, XhttpSession& session) {
  std::string head =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nX-Padding: " +
      std::string(300, 'X') + "\r\n\r\n";
  if (!SendAll(fd, head)) return;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{session.upstream, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char probe;
      if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::recv(session.upstream, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      (void)SendAll(fd, "0\r\n\r\n");
      break;
    }
    char size[32];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", size_t(n));
    if (options_.cut_download) {
      // The size of a chunk that never comes, then the connection ends.
      (void)SendAll(fd, std::string_view(size, size_t(len)));
      break;
    }
    // One send a chunk: small sends back to back wait on the peer's delayed ACK.
    std::string framed(size, size_t(len));
    framed.append(chunk.data(), size_t(n));
    framed += "\r\n";
    if (!SendAll(fd, framed)) break;
  }
  ::shutdown(session.upstream, SHUT_RDWR);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace ombrix::core::testing
