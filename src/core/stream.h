// A byte stream that an outbound's layers stack on one another: a TCP socket, TLS over it, a
// transport (WebSocket, HTTP/2, an HTTP-shaped head) and a proxy protocol on top. Each layer
// owns the one below. A read of 0 bytes is the orderly end of the other side's bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "core/net.h"

namespace ombrix::core {

class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte into `buffer`, or 0 at the end of the stream.
  virtual Task<base::Result<size_t>> ReadSome(std::span<char> buffer) = 0;
  // All of `data`.
  virtual Task<base::Error> Write(std::span<const char> data) = 0;
  // No more bytes will be written; reading goes on.
  virtual Task<base::Error> CloseWrite() = 0;
  // Ends the stream at once; pending reads and writes complete with a failure.
  virtual void Close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// A connected TCP socket as the lowest layer.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(tcp::socket socket) : socket_(std::move(socket)) {}
  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override;
  Task<base::Error> Write(std::span<const char> data) override;
  Task<base::Error> CloseWrite() override;
  void Close() override;
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
};

// Reads exactly buffer.size() bytes; an early end is a failure.
Task<base::Error> ReadFull(Stream& s, std::span<char> buffer);
inline Task<base::Error> WriteText(Stream& s, const std::string& text) {
  return s.Write(std::span<const char>(text.data(), text.size()));
}
// Reads until the blank line that ends an HTTP head; `buffer` keeps what was read, the head
// first. The result is the head's length, blank line included.
Task<base::Result<size_t>> ReadHeadFrom(Stream& s, std::string& buffer, size_t limit);

}  // namespace ombrix::core
