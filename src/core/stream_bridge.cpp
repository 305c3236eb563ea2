#include "core/stream_bridge.h"

#include <unistd.h>

#include "core/relay_stream.h"
#include "core/socket_pair.h"

namespace ombrix::core {

base::Result<asio::local::stream_protocol::socket> Bridge(const asio::any_io_executor& ex,
                                                          StreamPtr stream) {
  OMBRIX_ASSIGN_OR_RETURN(auto pair, MakeSocketPair());
  asio::local::stream_protocol::socket ours(ex), theirs(ex);
  boost::system::error_code ec1, ec2;
  ours.assign(asio::local::stream_protocol(), pair.first, ec1);
  theirs.assign(asio::local::stream_protocol(), pair.second, ec2);
  if (ec1 || ec2) {
    if (ec1) ::close(pair.first);
    if (ec2) ::close(pair.second);
    return base::Errorf("socket: {}", (ec1 ? ec1 : ec2).message());
  }
  asio::co_spawn(
      ex,
      [](asio::local::stream_protocol::socket s, StreamPtr remote) -> Task<void> {
        std::string nothing;
        co_await RelayStream(s, *remote, RelayCounters{}, std::move(nothing), nullptr, "");
      }(std::move(theirs), std::move(stream)),
      asio::detached);
  return ours;
}

base::Result<AnySocket> SocketOf(const asio::any_io_executor& ex, Upstream& upstream) {
  if (!upstream.stream) return AnySocket(std::move(upstream.socket));
  OMBRIX_ASSIGN_OR_RETURN(auto local, Bridge(ex, std::move(upstream.stream)));
  return AnySocket(std::move(local));
}

}  // namespace ombrix::core
