#include "core/tls13_stream.h"

#include <cstring>
#include <optional>

#include "core/raw_switch.h"
#include "core/tls13_hello.h"

namespace ombrix::core::tls13 {

namespace {

class Tls13Stream final : public Stream, public RawSwitch {
 public:
  Tls13Stream(std::unique_ptr<RecordChannel> channel, ApplicationSecrets secrets)
      : channel_(std::move(channel)), secrets_(std::move(secrets)) {}

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    if (raw_reads_) co_return co_await channel_->ReadRaw(buffer);
    while (pending_.size() == pending_at_) {
      if (failure_.has_value()) co_return *failure_;
      if (ended_) co_return size_t(0);
      uint8_t type = 0;
      auto content = co_await channel_->Read(type);
      if (!content.ok()) {
        failure_ = base::Errorf("tls: {}", content.error().text());
        continue;
      }
      if (type == 0) {
        if (!handshake_.empty()) {
          failure_ = base::Error::New("tls: the connection ended inside a handshake message");
          continue;
        }
        ended_ = true;
        continue;
      }
      if (type == kApplicationData) {
        if (!handshake_.empty()) {
          failure_ = base::Error::New("tls: application data inside a handshake message");
          continue;
        }
        pending_.assign(*content);
        pending_at_ = 0;
        continue;
      }
      if (type != kHandshake) {
        failure_ = base::Errorf("tls: the server sent a record of type {}", type);
        continue;
      }
      handshake_.append(*content);
      base::Error e = co_await TakeHandshake();
      if (!e.ok()) failure_ = base::Errorf("tls: {}", e.text());
    }
    size_t n = std::min(buffer.size(), pending_.size() - pending_at_);
    std::memcpy(buffer.data(), pending_.data() + pending_at_, n);
    pending_at_ += n;
    co_return n;
  }

  Task<base::Error> Write(std::span<const char> data) override {
    if (failure_.has_value()) co_return *failure_;
    if (closed_write_) co_return base::Error::New("tls: the stream was closed for writing");
    if (data.empty()) co_return base::Error();
    if (raw_writes_) co_return co_await channel_->WriteRaw(data);
    base::Error e = co_await channel_->Write(kApplicationData,
                                             std::string_view(data.data(), data.size()));
    if (!e.ok()) co_return base::Errorf("tls: {}", e.text());
    co_return base::Error();
  }

  Task<base::Error> CloseWrite() override {
    if (closed_write_) co_return base::Error();
    closed_write_ = true;
    if (raw_writes_) co_return co_await channel_->CloseWriteRaw();
    co_return co_await channel_->Write(kAlert, std::string_view("\x01\x00", 2));
  }

  void Close() override {
    failure_ = base::Error::New("tls: the connection was closed");
    channel_->Close();
  }

  // A read already gives one record's bytes at most, and what follows the last record stays
  // unopened below.
  void ReadOneRecordAtATime(bool) override {}

  Task<base::Error> SwitchWritesToRaw() override {
    // Each sealed write has left before Write returned.
    raw_writes_ = true;
    co_return base::Error();
  }

  base::Result<std::string> SwitchReadsToRaw() override {
    if (!handshake_.empty()) {
      return base::Error::New("tls: the reads left the layer inside a handshake message");
    }
    std::string owed = pending_.substr(pending_at_);
    owed += channel_->TakeUnread();
    pending_.clear();
    pending_at_ = 0;
    raw_reads_ = true;
    return owed;
  }

 private:
  // Handles the whole post-handshake messages gathered so far.
  Task<base::Error> TakeHandshake() {
    for (;;) {
      OMBRIX_CO_ASSIGN_OR_RETURN(auto frame, CutHandshake(handshake_));
      if (!frame.has_value()) co_return base::Error();
      uint8_t type = frame->type;
      std::string body(frame->body);
      handshake_.erase(0, frame->size);
      if (type == kNewSessionTicket) continue;
      if (type != kKeyUpdate) {
        co_return base::Errorf("the server sent handshake message {} after the handshake "
                               "(unexpected_message)",
                               type);
      }
      if (!handshake_.empty()) {
        co_return base::Error::New("the server's KeyUpdate is not at the end of its record");
      }
      OMBRIX_CO_ASSIGN_OR_RETURN(bool requested, ParseKeyUpdate(body));
      secrets_.server = NextSecret(secrets_.suite, secrets_.server);
      OMBRIX_CO_RETURN_IF_ERROR(channel_->SetReadSecret(secrets_.suite, secrets_.server));
      if (requested && !closed_write_) {
        // Our answer is the last record under the old key.
        secrets_.client = NextSecret(secrets_.suite, secrets_.client);
        OMBRIX_CO_RETURN_IF_ERROR(co_await channel_->Write(
            kHandshake, HandshakeMessage(kKeyUpdate, std::string(1, '\0')), &secrets_.client));
      }
    }
  }

  std::unique_ptr<RecordChannel> channel_;
  ApplicationSecrets secrets_;
  std::string pending_;  // opened application bytes not yet read
  size_t pending_at_ = 0;
  std::string handshake_;  // a post-handshake message still coming
  bool ended_ = false;
  bool closed_write_ = false;
  bool raw_reads_ = false;   // a flow above took this layer out of the path
  bool raw_writes_ = false;
  std::optional<base::Error> failure_;
};

}  // namespace

StreamPtr NewTls13Stream(std::unique_ptr<RecordChannel> channel, ApplicationSecrets secrets) {
  return std::make_unique<Tls13Stream>(std::move(channel), std::move(secrets));
}

}  // namespace ombrix::core::tls13
