#include "core/xhttp_stream.h"

#include "core/h2_stream.h"

namespace ombrix::core {

namespace {

// stream-up: the download's GET and the upload's POST, each on an HTTP/2 connection of its own.
class SplitStream final : public Stream {
 public:
  SplitStream(StreamPtr down, StreamPtr up) : down_(std::move(down)), up_(std::move(up)) {}
  ~SplitStream() override { Close(); }
  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    co_return co_await down_->ReadSome(buffer);
  }
  Task<base::Error> Write(std::span<const char> data) override {
    co_return co_await up_->Write(data);
  }
  Task<base::Error> CloseWrite() override { co_return co_await up_->CloseWrite(); }
  void Close() override {
    down_->Close();
    up_->Close();
  }

 private:
  StreamPtr down_;
  StreamPtr up_;
};

}  // namespace

namespace {

// One HTTP/2 request on a connection of its own.
Task<base::Result<StreamPtr>> OneRequest(const XhttpDial& dial, H2Request request,
                                         std::chrono::steady_clock::duration handshake) {
  auto lower = co_await dial(nullptr);
  if (!lower.ok()) co_return lower.error();
  co_return co_await ConnectH2(std::move(*lower), request, handshake);
}

Task<base::Result<StreamPtr>> StreamUp(const XhttpDial& dial, const XhttpClientSettings& settings,
                                       std::chrono::steady_clock::duration handshake) {
  std::string target = XhttpTarget(settings, NewXhttpSession(), {});
  auto down = co_await OneRequest(dial, XhttpH2Request(settings, "GET", target, false), handshake);
  if (!down.ok()) co_return down.error();
  auto up = co_await OneRequest(dial, XhttpH2Request(settings, "POST", target, true), handshake);
  if (!up.ok()) co_return up.error();
  co_return StreamPtr(std::make_unique<SplitStream>(std::move(*down), std::move(*up)));
}

}  // namespace

Task<base::Result<StreamPtr>> XhttpConnect(const XhttpDial& dial,
                                           const XhttpClientSettings& settings,
                                           std::chrono::steady_clock::duration handshake) {
  if (settings.xhttp.mode == XhttpMode::kStreamUp) {
    co_return co_await StreamUp(dial, settings, handshake);
  }
  if (settings.xhttp.mode == XhttpMode::kStreamOne) {
    co_return co_await OneRequest(
        dial, XhttpH2Request(settings, "POST", XhttpTarget(settings, "", {}), true), handshake);
  }
  co_return co_await XhttpPacketUpConnect(dial, settings, handshake);
}

}  // namespace ombrix::core
