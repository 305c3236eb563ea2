#include "core/vless_vision_stream.h"

#include <cstring>
#include <random>
#include <vector>

#include "core/vless_vision.h"

namespace ombrix::core {

namespace {

// Outer TLS hands over one record at a time while the padding lasts.
constexpr size_t kReadPiece = 16 * 1024 + 256;

class VisionStream final : public Stream {
 public:
  VisionStream(StreamPtr lower, RawSwitch* raw, std::string uuid, std::string what)
      : lower_(std::move(lower)),
        raw_(raw),
        uuid_(uuid),
        what_(std::move(what)),
        unpadder_(std::move(uuid)),
        random_(std::random_device()()) {}

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    for (;;) {
      if (ready_start_ < ready_.size()) {
        size_t n = std::min(buffer.size(), ready_.size() - ready_start_);
        std::memcpy(buffer.data(), ready_.data() + ready_start_, n);
        ready_start_ += n;
        if (ready_start_ == ready_.size()) {
          ready_.clear();
          ready_start_ = 0;
        }
        co_return n;
      }
      if (unpadder_.ended().has_value()) co_return co_await lower_->ReadSome(buffer);
      OMBRIX_CO_RETURN_IF_ERROR(co_await ReadPadded());
      if (ended_) co_return size_t(0);
    }
  }

  Task<base::Error> Write(std::span<const char> data) override {
    if (writes_plain_) co_return co_await lower_->Write(data);
    if (data.empty()) co_return base::Error();
    watch_.Uplink(data);
    VisionCommand command = watch_.CommandFor(data);
    if (command == VisionCommand::kDirect && raw_ == nullptr) command = VisionCommand::kEnd;
    std::string out;
    while (!data.empty()) {
      size_t n = std::min(data.size(), kVisionMaxContent);
      bool last = n == data.size();
      size_t padding = VisionPaddingSize(n, watch_.is_tls(), uint32_t(random_()));
      AppendVisionBlock(uuid_sent_ ? std::string_view() : std::string_view(uuid_),
                        last ? command : VisionCommand::kContinue, data.first(n), padding, out);
      uuid_sent_ = true;
      data = data.subspan(n);
    }
    OMBRIX_CO_RETURN_IF_ERROR(co_await lower_->Write(out));
    if (command == VisionCommand::kContinue) co_return base::Error();
    writes_plain_ = true;
    if (command == VisionCommand::kDirect) {
      base::Error e = co_await raw_->SwitchWritesToRaw();
      if (!e.ok()) co_return base::Errorf("{}: {}", what_, e.text());
    }
    co_return base::Error();
  }

  Task<base::Error> CloseWrite() override { return lower_->CloseWrite(); }
  void Close() override { lower_->Close(); }

 private:
  // Reads from below and takes the padding off, until some content is ready, the padding
  // has ended, or the stream has.
  Task<base::Error> ReadPadded() {
    if (piece_.empty()) piece_.resize(kReadPiece);
    auto n = co_await lower_->ReadSome(piece_);
    if (!n.ok()) co_return n.error();
    if (*n == 0) {
      if (!unpadder_.at_boundary()) {
        co_return base::Errorf("{}: the server ended the connection inside a padding block",
                               what_);
      }
      ended_ = true;
      co_return base::Error();
    }
    std::span<const char> got(piece_.data(), *n);
    size_t before = ready_.size();
    auto used = unpadder_.Feed(got, ready_);
    if (!used.ok()) co_return base::Errorf("{}: bad padding: {}", what_, used.error().text());
    if (ready_.size() > before) {
      watch_.Downlink(std::span<const char>(ready_).subspan(before));
    }
    auto ended = unpadder_.ended();
    if (!ended.has_value()) co_return base::Error();
    // Whatever follows the last block came plain.
    ready_.append(got.data() + *used, got.size() - *used);
    if (raw_ != nullptr) raw_->ReadOneRecordAtATime(false);
    if (*ended == VisionCommand::kDirect) {
      // Past this point the bytes have only the inner connection's own protection.
      if (!watch_.is_tls13()) {
        co_return base::Errorf("{}: the server switched to the direct copy on a connection "
                               "that is not TLS 1.3", what_);
      }
      if (raw_ == nullptr) {
        co_return base::Errorf("{}: the server switched to the direct copy, which this "
                               "transport cannot follow", what_);
      }
      auto rest = raw_->SwitchReadsToRaw();
      if (!rest.ok()) co_return base::Errorf("{}: {}", what_, rest.error().text());
      ready_.append(*rest);
    }
    co_return base::Error();
  }

  StreamPtr lower_;
  RawSwitch* raw_;
  std::string uuid_;
  std::string what_;
  VisionUnpadder unpadder_;
  VisionTlsWatch watch_;
  std::minstd_rand random_;
  std::vector<char> piece_;
  std::string ready_;  // content taken off the padding, not yet read
  size_t ready_start_ = 0;
  bool uuid_sent_ = false;
  bool writes_plain_ = false;
  bool ended_ = false;
};

}  // namespace

StreamPtr MakeVisionStream(StreamPtr lower, RawSwitch* raw, std::string uuid, std::string what) {
  return std::make_unique<VisionStream>(std::move(lower), raw, std::move(uuid), std::move(what));
}

}  // namespace ombrix::core
