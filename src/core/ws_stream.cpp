#include "core/ws_stream.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "core/http_head.h"
#include "core/http_upgrade.h"
#include "core/ws_frame.h"

namespace ombrix::core {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kFramePayload = 64 * 1024;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::array<uint8_t, 4> NewMask() {
  std::string raw = base::RandomBytes(4);
  std::array<uint8_t, 4> mask;
  std::memcpy(mask.data(), raw.data(), 4);
  return mask;
}

std::string AcceptFor(const std::string& key) {
  std::string input = key + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

class WsStream final : public Stream {
 public:
  WsStream(StreamPtr lower, WsReader reader)
      : lower_(std::move(lower)), reader_(std::move(reader)) {}

  // Servers often send a frame per small piece: the data of every frame already here fills the
  // buffer, so one read downstream carries many frames. An event other than data ends the
  // filling and is kept for the next read.
  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    if (!deferred_.ok()) co_return deferred_;
    size_t got = 0;
    for (;;) {
      if (ended_) co_return got;
      WsEvent event;
      if (held_.has_value()) {
        event = *held_;
        held_.reset();
      } else {
        auto next = reader_.Next(buffer.size() - got);
        if (!next.ok()) {
          base::Error failure = base::Errorf("websocket: {}", next.error().text());
          if (got == 0) co_return failure;
          deferred_ = failure;
          co_return got;
        }
        event = *next;
      }
      if (event.kind == WsEvent::Kind::kData) {
        std::memcpy(buffer.data() + got, event.payload.data(), event.payload.size());
        got += event.payload.size();
        if (got == buffer.size()) co_return got;
        continue;
      }
      if (got > 0) {
        if (event.kind != WsEvent::Kind::kNeedMore) held_ = event;
        co_return got;
      }
      switch (event.kind) {
        case WsEvent::Kind::kData:
          break;
        case WsEvent::Kind::kPing: {
          std::string payload(event.payload);
          OMBRIX_CO_RETURN_IF_ERROR(co_await Send(WsOpcode::kPong, payload));
          continue;
        }
        case WsEvent::Kind::kPong:
          continue;
        case WsEvent::Kind::kClose: {
          ended_ = true;
          // The code goes back as it came; nothing more is written after it.
          std::string reply =
              event.close_code == 1005 ? std::string() : WsClosePayload(event.close_code);
          if (!close_sent_) {
            close_sent_ = true;
            (void)co_await Send(WsOpcode::kClose, reply);
          }
          co_return size_t(0);
        }
        case WsEvent::Kind::kNeedMore:
          break;
      }
      chunk_.resize(kReadChunk);
      OMBRIX_CO_ASSIGN_OR_RETURN(size_t n, co_await lower_->ReadSome(std::span<char>(chunk_)));
      if (n == 0) {
        if (!reader_.AtBoundary()) {
          co_return base::Error::New("websocket: connection closed inside a frame");
        }
        ended_ = true;
        co_return size_t(0);
      }
      reader_.Append(std::span<const char>(chunk_.data(), n));
    }
  }

  Task<base::Error> Write(std::span<const char> data) override {
    if (close_sent_ || write_ended_)
      co_return base::Error::New("websocket: writing after the close");
    co_return co_await Send(WsOpcode::kBinary, data);
  }

  // WebSocket has no half-close, and a server answers a close by ending its own side too, so
  // the close waits for the server's; until then only writing ends.
  Task<base::Error> CloseWrite() override {
    write_ended_ = true;
    co_return base::Error();
  }

  void Close() override {
    lower_->Close();
    if (wake_) wake_->cancel();
  }

 private:
  // Frames go out whole: the reading side answers pings while the writing side may be
  // mid-write, so writes to the layer below take turns.
  Task<base::Error> Send(WsOpcode opcode, std::span<const char> payload) {
    while (writing_) {
      if (!wake_) wake_.emplace(co_await asio::this_coro::executor);
      wake_->expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_->async_wait(kNoThrow);
    }
    writing_ = true;
    std::string frames;
    size_t at = 0;
    do {
      size_t n = std::min(kFramePayload, payload.size() - at);
      AppendWsFrame(frames, opcode, payload.subspan(at, n), NewMask());
      at += n;
    } while (at < payload.size());
    base::Error written = co_await lower_->Write(frames);
    writing_ = false;
    if (wake_) wake_->cancel();
    co_return written;
  }

  StreamPtr lower_;
  WsReader reader_;
  std::string chunk_;
  std::optional<WsEvent> held_;  // its payload stays valid: the reader is not touched meanwhile
  base::Error deferred_;         // a fault met after data, for the read after it
  bool ended_ = false;
  bool close_sent_ = false;
  bool write_ended_ = false;
  bool writing_ = false;
  std::optional<asio::steady_timer> wake_;
};

base::Error CheckAccept(std::string_view head, const std::string& key) {
  auto accept = ResponseHeader(head, "Sec-WebSocket-Accept");
  if (!accept.has_value() || *accept != AcceptFor(key)) {
    return base::Error::New("server answered with a wrong Sec-WebSocket-Accept");
  }
  return {};
}

}  // namespace

base::Error CheckWsSettings(const WsClientSettings& s) {
  if (!IsHeaderValue(s.host)) return base::Error::New("host: not a valid header value");
  if (s.path.empty() || s.path[0] != '/' || s.path.find(' ') != std::string::npos ||
      !IsHeaderValue(s.path)) {
    return base::Error::New("path: not a valid request path");
  }
  for (const auto& [name, value] : s.headers) {
    if (!IsHeaderName(name)) return base::Errorf("headers: {}: not a valid header name", name);
    if (!IsHeaderValue(value)) return base::Errorf("headers: {}: not a valid header value", name);
  }
  return {};
}

Task<base::Result<StreamPtr>> WsConnect(StreamPtr lower, const WsClientSettings& settings,
                                        std::string& first) {
  auto fail = [](const base::Error& e) { return base::Errorf("handshake: {}", e.text()); };
  std::string key = base::Base64(base::RandomBytes(16));
  std::string offered = OfferedEarlyData(first, settings.early_data);
  std::string fields = "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  std::string buffer;
  auto head_size =
      co_await ExchangeUpgrade(*lower, UpgradeRequestHead(settings, fields, offered), buffer);
  if (!head_size.ok()) co_return fail(head_size.error());
  std::string_view head = std::string_view(buffer).substr(0, *head_size);
  if (auto e = CheckAccept(head, key); !e.ok()) co_return fail(e);
  DropEarlyDataTaken(head, offered, settings.early_data, first);
  WsReader reader;
  reader.Append(std::span<const char>(buffer.data() + *head_size, buffer.size() - *head_size));
  co_return StreamPtr(std::make_unique<WsStream>(std::move(lower), std::move(reader)));
}

}  // namespace ombrix::core
