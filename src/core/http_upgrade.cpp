#include "core/http_upgrade.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/http_head.h"
#include "core/read_buffer.h"

namespace ombrix::core {

namespace {

// Bytes that came after the answer's head first, then the connection's own.
class UpgradedStream final : public Stream {
 public:
  UpgradedStream(StreamPtr lower, std::string_view pending) : lower_(std::move(lower)) {
    pending_.Push(pending);
  }

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (!pending_.empty()) co_return pending_.TakeInto(buffer);
    co_return co_await lower_->ReadSome(buffer);
  }
  Task<base::Error> Write(std::span<const char> data) override {
    co_return co_await lower_->Write(data);
  }
  Task<base::Error> CloseWrite() override { co_return co_await lower_->CloseWrite(); }
  void Close() override { lower_->Close(); }

 private:
  StreamPtr lower_;
  ReadBuffer pending_;  // what came after the answer's head
};

}  // namespace

std::string UpgradeRequestHead(const WsClientSettings& s, std::string_view fields,
                               std::string_view early) {
  std::string r = "GET " + s.path + " HTTP/1.1\r\nHost: " + s.host +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  r += fields;
  if (!early.empty()) r += "Sec-WebSocket-Protocol: " + std::string(early) + "\r\n";
  for (const auto& [name, value] : s.headers) r += name + ": " + value + "\r\n";
  return r + "\r\n";
}

base::Error CheckUpgradeAnswer(std::string_view head) {
  OMBRIX_ASSIGN_OR_RETURN(int status, ParseStatusLine(head));
  if (status != 101) return base::Errorf("server answered {}", status);
  auto upgrade = ResponseHeader(head, "Upgrade");
  if (!upgrade.has_value() || !base::EqualFold(*upgrade, "websocket")) {
    return base::Error::New("server did not switch to websocket");
  }
  return {};
}

Task<base::Result<size_t>> ExchangeUpgrade(Stream& lower, const std::string& request,
                                           std::string& buffer) {
  OMBRIX_CO_RETURN_IF_ERROR(co_await WriteText(lower, request));
  OMBRIX_CO_ASSIGN_OR_RETURN(size_t head_size, co_await ReadHeadFrom(lower, buffer, kMaxHead));
  OMBRIX_CO_RETURN_IF_ERROR(CheckUpgradeAnswer(std::string_view(buffer).substr(0, head_size)));
  co_return head_size;
}

std::string OfferedEarlyData(const std::string& first, size_t limit) {
  size_t early = std::min(limit, first.size());
  return early > 0 ? base::Base64URL(std::string_view(first).substr(0, early)) : "";
}

void DropEarlyDataTaken(std::string_view head, const std::string& offered, size_t limit,
                        std::string& first) {
  if (offered.empty()) return;
  auto taken = ResponseHeader(head, "Sec-WebSocket-Protocol");
  if (taken.has_value() && *taken == offered) first.erase(0, std::min(limit, first.size()));
}

Task<base::Result<StreamPtr>> HttpUpgradeConnect(StreamPtr lower, const WsClientSettings& settings,
                                                 std::string& first) {
  std::string offered = OfferedEarlyData(first, settings.early_data);
  std::string buffer;
  auto head_size =
      co_await ExchangeUpgrade(*lower, UpgradeRequestHead(settings, "", offered), buffer);
  if (!head_size.ok()) co_return base::Errorf("handshake: {}", head_size.error().text());
  DropEarlyDataTaken(std::string_view(buffer).substr(0, *head_size), offered, settings.early_data,
                     first);
  co_return StreamPtr(std::make_unique<UpgradedStream>(
      std::move(lower), std::string_view(buffer).substr(*head_size)));
}

}  // namespace ombrix::core
