// The client side of one HTTP/2 connection that carries a single request through libnghttp2,
// without any I/O: the request body is the upstream byte stream and the response body the
// downstream one. Bytes from the server go in through Receive, bytes for the server come out of
// TakeOutput. Received body bytes count against the receive window until Take hands them out,
// so a reader that stops taking stops the server.
#pragma once

#include <cstddef>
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
  // The receive window of the stream and of the connection.
  static constexpr size_t kWindow = 1 << 20;

  // Queues the connection preface, our settings and the request's headers.
  static base::Result<std::unique_ptr<H2Session>> Start(const H2Request& request);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Bytes the server sent. A failure ends the session; failure() keeps it.
  base::Error Receive(std::span<const char> bytes);
  // The server's bytes ended.
  void ReceiveEnd();
  // Frames due to the server, at most about `limit` bytes; empty when nothing is due.
  base::Result<std::string> TakeOutput(size_t limit = 256 * 1024);

  // Frames are due (TakeOutput would give some).
  bool wants_to_send() const;

  // Upstream bytes, framed as the server's window allows.
  base::Error Send(std::span<const char> bytes);
  // The request body ends after what was given.
  void EndSend();
  // Upstream bytes given and not yet framed.
  size_t unsent() const { return outbox_.size() - outbox_start_; }

  // Hands out downstream bytes and reopens the window by as many.
  size_t Take(std::span<char> into);
  size_t pending() const { return inbox_.size() - inbox_start_; }
  // The response ended well and every byte of it was taken.
  bool ended() const { return remote_ended_ && pending() == 0 && failure_.ok(); }
  // The response ended well (bytes of it may be left to take).
  bool response_ended() const { return remote_ended_ && failure_.ok(); }
  // A 2xx response head came.
  bool answered() const { return answered_; }
  // The server's first SETTINGS came: it speaks HTTP/2.
  bool heard() const { return heard_; }
  const base::Error& failure() const { return failure_; }
  // The last value of the field `name` (lower case) in the response's head or trailers.
  std::optional<std::string_view> ResponseField(std::string_view name) const;

 private:
  struct Callbacks;
  H2Session() = default;
  void Fail(std::string why);
  void CheckEnded();

  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  int32_t stream_id_ = -1;
  std::string outbox_;
  size_t outbox_start_ = 0;
  bool send_ended_ = false;
  bool stream_closed_ = false;
  std::string inbox_;
  size_t inbox_start_ = 0;
  bool remote_ended_ = false;
  bool answered_ = false;
  bool heard_ = false;
  int status_ = 0;
  // The response's fields besides :status, head and trailers in the order they came; a server
  // cannot make it grow past a bound.
  static constexpr size_t kMaxFields = 64;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string last_error_;  // the library's word on the last fault it found
  base::Error failure_;
};

}  // namespace ombrix::core
