// The client side of one HTTP/2 connection through libnghttp2, without any I/O. It carries
// one or more requests as streams; each stream's request body is an upstream byte stream and
// its response body a downstream one. Bytes from the server go in through Receive, bytes for
// the server come out of TakeOutput. Received body bytes count against their stream's receive
// window and the connection's until Take hands them out, so a reader that stops taking stops
// the server.
//
// A stream fails alone when the server resets it or answers it with other than 2xx; the
// connection fails every stream still open when it breaks (GOAWAY with an error, bytes that are
// not HTTP/2, the server closing). The calls without a stream id are about the first request,
// the one Start was given, for users that carry one request a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

struct nghttp2_session;

namespace ombrix::core {

struct H2Request {
  std::string method = "PUT";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool body = true;  // false: the request ends with its headers, and Send takes nothing
};

class H2Session {
 public:
  // The receive window of each stream and of the connection.
  static constexpr size_t kWindow = 1 << 20;

  // Queues the connection preface, our settings and the request's headers as the first stream.
  static base::Result<std::unique_ptr<H2Session>> Start(const H2Request& request);
  // Queues the connection preface and our settings; requests follow through Open.
  static base::Result<std::unique_ptr<H2Session>> Start();
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Queues another request's headers; gives its stream id.
  base::Result<int32_t> Open(const H2Request& request);
  // Drops a stream: resets it when it is still open, and gives the connection's window back
  // for its bytes not taken. Its id means nothing afterwards.
  void Forget(int32_t stream);

  // Bytes the server sent. A failure of the connection ends it; connection_failure() keeps it.
  base::Error Receive(std::span<const char> bytes);
  // The server's bytes ended.
  void ReceiveEnd();
  // Frames due to the server, at most about `limit` bytes; empty when nothing is due.
  base::Result<std::string> TakeOutput(size_t limit = 256 * 1024);

  // Frames are due (TakeOutput would give some).
  bool wants_to_send() const;
  // The server's first SETTINGS came: it speaks HTTP/2.
  bool heard() const { return heard_; }
  const base::Error& connection_failure() const { return failure_; }

  // Upstream bytes of `stream`, framed as the server's windows allow.
  base::Error Send(int32_t stream, std::span<const char> bytes);
  // The request body of `stream` ends after what was given.
  void EndSend(int32_t stream);
  // Upstream bytes given to `stream` and not yet framed.
  size_t unsent(int32_t stream) const;
  // Hands out downstream bytes of `stream` and reopens its windows by as many.
  size_t Take(int32_t stream, std::span<char> into);
  size_t pending(int32_t stream) const;
  // The response ended well and every byte of it was taken.
  bool ended(int32_t stream) const;
  // The response ended well (bytes of it may be left to take).
  bool response_ended(int32_t stream) const;
  // The last value of the field `name` (lower case) in the response's head or trailers.
  std::optional<std::string_view> ResponseField(int32_t stream, std::string_view name) const;
  // A 2xx response head came.
  bool answered(int32_t stream) const;
  // Why the stream failed, its own reason or the connection's; ok while it has not.
  const base::Error& failure(int32_t stream) const;
  // The server turned the stream down before acting on it (a GOAWAY that leaves it out, or
  // REFUSED_STREAM), so the request may go again elsewhere.
  bool refused(int32_t stream) const;
  // The server's GOAWAY came: it serves the streams it has and takes no new one.
  bool going_away() const { return going_away_; }

  // The same for the first request.
  int32_t first() const { return first_; }
  base::Error Send(std::span<const char> bytes) { return Send(first_, bytes); }
  void EndSend() { EndSend(first_); }
  size_t unsent() const { return unsent(first_); }
  size_t Take(std::span<char> into) { return Take(first_, into); }
  size_t pending() const { return pending(first_); }
  bool ended() const { return ended(first_); }
  bool answered() const { return answered(first_); }
  bool response_ended() const { return response_ended(first_); }
  std::optional<std::string_view> ResponseField(std::string_view name) const {
    return ResponseField(first_, name);
  }
  const base::Error& failure() const { return failure(first_); }

 private:
  struct Callbacks;
  struct StreamState;
  static constexpr size_t kMaxFields = 64;  // response fields kept per stream
  H2Session() = default;
  StreamState* Find(int32_t stream) const;
  void FailStream(StreamState& s, std::string why);
  void FailConnection(std::string why);
  void CheckEnded();

  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<int32_t, std::unique_ptr<StreamState>> streams_;
  int32_t first_ = -1;
  bool heard_ = false;
  bool going_away_ = false;  // the server's GOAWAY came: no new stream will be served
  std::string last_error_;   // the library's word on the last fault it found
  base::Error failure_;
  base::Error unknown_stream_;
};

}  // namespace ombrix::core
