// A UDP flow carried as framed packets inside one stream of a proxy protocol (trojan, VLESS,
// VMess): each datagram is one frame out, each frame that comes back one datagram. Counters
// count the datagrams' bytes only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/outbound.h"
#include "core/stream.h"

namespace ombrix::core {

struct Frame {
  std::string_view payload;  // points into the parsed bytes
  size_t size = 0;           // bytes the whole frame took
};

struct PacketFraming {
  std::function<base::Error(std::span<const char> datagram, std::string& out)> append;
  // The frame at the front of `in`: nothing yet when it is cut short.
  std::function<base::Result<std::optional<Frame>>(std::span<const char> in)> parse;
};

class FramedPackets final : public PacketConn {
 public:
  // `what` names the protocol and the server in failures; the stream's own failures name
  // them already.
  FramedPackets(StreamPtr stream, PacketFraming framing, std::string what,
                TrafficCounters counters)
      : stream_(std::move(stream)),
        framing_(std::move(framing)),
        what_(std::move(what)),
        counters_(counters) {}

  Task<base::Error> Send(std::string datagram) override;
  Task<base::Result<std::string>> Receive() override;
  void Close() override { stream_->Close(); }

 private:
  StreamPtr stream_;
  PacketFraming framing_;
  std::string what_;
  TrafficCounters counters_;
  std::string pending_;
  size_t start_ = 0;
};

}  // namespace ombrix::core
