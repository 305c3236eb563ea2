/*
 * Carries datagrams over a byte stream: Send wraps each in a frame, and Receive cuts frames back
 * out of whatever chunks the stream delivers. Bytes after the returned frame stay in pending_ from
 * start_ on, so a later Receive may return without reading.
 */
#include "core/framed_packets.h"

namespace ombrix::core {

namespace {
// A frame's payload is at most 65535 bytes; its head at most a few hundred.
constexpr size_t kLargestFrame = 0xffff + 1024;
}  // namespace

Task<base::Error> FramedPackets::Send(std::string datagram) {
  std::string framed;
  if (auto e = framing_.append(datagram, framed); !e.ok()) {
    co_return base::Errorf("{}: {}", what_, e.text());
  }
  OMBRIX_CO_RETURN_IF_ERROR(co_await stream_->Write(framed));
  Count(counters_.uplink, int64_t(datagram.size()));
  co_return base::Error();
}

Task<base::Result<std::string>> FramedPackets::Receive() {
  for (;;) {
    auto frame = framing_.parse(std::span<const char>(pending_).subspan(start_));
    if (!frame.ok()) co_return base::Errorf("{}: {}", what_, frame.error().text());
    if (frame->has_value()) {
      std::string payload((*frame)->payload);
      start_ += (*frame)->size;
      Count(counters_.downlink, int64_t(payload.size()));
      co_return payload;
    }
    // Consumed bytes are erased only once no whole frame is left; erasing after each frame would
    // move the remainder every time.
    if (start_ > 0) {
      pending_.erase(0, start_);
      start_ = 0;
    }
    if (pending_.size() >= kLargestFrame) co_return base::Errorf("{}: packet too large", what_);
    size_t old = pending_.size();
    pending_.resize(old + 16 * 1024);
    auto n = co_await stream_->ReadSome(std::span<char>(pending_).subspan(old));
    // Trims the 16 KiB of added room to what arrived, so filler zeros are never parsed as frame
    // data.
    pending_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return base::Errorf("{}: the server ended the flow", what_);
  }
}

}  // namespace ombrix::core
