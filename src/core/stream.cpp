#include "core/stream.h"

namespace ombrix::core {

Task<base::Result<size_t>> SocketStream::ReadSome(std::span<char> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  kNoThrow);
  if (n > 0) co_return n;
  if (ec == asio::error::eof) co_return size_t(0);
  if (ec) co_return base::Errorf("read: {}", ec.message());
  co_return n;
}

Task<base::Error> SocketStream::Write(std::span<const char> data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            kNoThrow);
  if (ec) co_return base::Errorf("write: {}", ec.message());
  co_return base::Error();
}

Task<base::Error> SocketStream::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return base::Error();
}

void SocketStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Task<base::Error> ReadFull(Stream& s, std::span<char> buffer) {
  size_t have = 0;
  while (have < buffer.size()) {
    OMBRIX_CO_ASSIGN_OR_RETURN(size_t n, co_await s.ReadSome(buffer.subspan(have)));
    if (n == 0) co_return base::Error::New("connection closed early");
    have += n;
  }
  co_return base::Error();
}

Task<base::Result<size_t>> ReadHeadFrom(Stream& s, std::string& buffer, size_t limit) {
  size_t scanned = 0;
  for (;;) {
    size_t end = buffer.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (end != std::string::npos) co_return end + 4;
    scanned = buffer.size();
    if (buffer.size() >= limit) co_return base::Error::New("head too large");
    size_t old = buffer.size();
    buffer.resize(std::min(limit, old + 4096));
    auto n = co_await s.ReadSome(std::span<char>(buffer.data() + old, buffer.size() - old));
    if (!n.ok()) {
      buffer.resize(old);
      co_return n.error();
    }
    buffer.resize(old + *n);
    if (*n == 0) co_return base::Error::New("connection closed before a full head");
  }
}

}  // namespace ombrix::core
