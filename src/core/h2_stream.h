// HTTP/2 as a stream layer: a request whose body carries the upstream bytes and whose response
// body carries the downstream ones. Reading and writing the layer below go on in the
// background, so the server's window updates and pings are heard while the user neither reads
// nor writes. ConnectH2 gives one request on a connection of its own; H2Connection carries
// several at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/h2_session.h"
#include "core/proxy_config.h"
#include "core/stream.h"

namespace ombrix::core {

// The request an outbound's "httpSettings" describe: one of its hosts at random (the TLS
// name, or else the server's address, when it lists none), its path, method and headers.
H2Request H2RequestFor(const TransportSettings& settings, const std::string& address);

// Judges a response that ended well and was read to its end: a failure takes the place of the
// stream's end.
using H2EndCheck = std::function<base::Error(const H2Session&, int32_t stream)>;

// Starts the session over `lower`. A server that sends no HTTP/2 settings within `handshake`
// fails the stream. Failures give the reason alone ("server answered 404"); the protocol on top
// names the server.
Task<base::Result<StreamPtr>> ConnectH2(StreamPtr lower, const H2Request& request,
                                        std::chrono::steady_clock::duration handshake,
                                        H2EndCheck end_check = nullptr);

struct H2Shared;

// One HTTP/2 connection shared by the requests opened on it. Closing or dropping it ends the
// connection and every request on it.
class H2Connection {
 public:
  // Starts the session over `lower`, with the same handshake limit as ConnectH2.
  static Task<base::Result<std::shared_ptr<H2Connection>>> Connect(
      StreamPtr lower, std::chrono::steady_clock::duration handshake);
  explicit H2Connection(std::shared_ptr<H2Shared> shared) : s_(std::move(shared)) {}
  ~H2Connection() { Close(); }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // A request as a stream of its own; closing that stream resets the request alone.
  base::Result<StreamPtr> Open(const H2Request& request);
  // Sends `request` with `body` as its whole body and waits for the whole response, whose body
  // is read and dropped. A reset or an answer other than 2xx fails it; `refused`, when given,
  // says whether the server turned it down unseen (it may go again on another connection).
  Task<base::Error> Exchange(const H2Request& request, std::string_view body,
                             bool* refused = nullptr);
  // Why the connection failed, or ok.
  base::Error failure() const;
  // The server's GOAWAY came: requests opened from now on are refused.
  bool going_away() const;
  void Close();

 private:
  std::shared_ptr<H2Shared> s_;
};

}  // namespace ombrix::core
