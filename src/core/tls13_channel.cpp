#include "core/tls13_channel.h"

namespace ombrix::core::tls13 {

namespace {

constexpr size_t kReadPiece = 64 * 1024;
// Application bytes sealed per send to the layer below.
constexpr size_t kSendPiece = 4 * kMaxPlaintext;

}  // namespace

RecordChannel::RecordChannel(StreamPtr lower, asio::any_io_executor ex)
    : lower_(std::move(lower)), wake_(ex, asio::steady_timer::time_point::max()) {}

base::Result<std::optional<std::string_view>> RecordChannel::TakeRecord(uint8_t& type) {
  OMBRIX_ASSIGN_OR_RETURN(auto record, CutRecord(std::string_view(in_.data(), in_.size())));
  if (!record.has_value()) return std::optional<std::string_view>();
  if (read_.has_value() && record->type == kApplicationData) {
    auto content = read_->Open(*record, scratch_, type);
    in_.Consume(record->size);
    if (!content.ok()) return content.error();
    return std::optional<std::string_view>(*content);
  }
  // Unprotected: only the handshake before the server's keys, an alert sent before it had
  // them, and the change_cipher_spec some servers send for middleboxes.
  type = record->type;
  scratch_.assign(record->fragment);
  in_.Consume(record->size);
  if (type == kApplicationData) {
    return base::Error::New("the server sent application data before the handshake was done");
  }
  if (read_.has_value() && type == kHandshake) {
    return base::Error::New("the server sent an unprotected handshake record after its keys");
  }
  return std::optional<std::string_view>(std::string_view(scratch_));
}

Task<base::Result<std::string_view>> RecordChannel::Read(uint8_t& type) {
  for (;;) {
    auto taken = TakeRecord(type);
    if (!taken.ok()) co_return taken.error();
    if (taken->has_value()) {
      std::string_view content = **taken;
      if (type == kChangeCipherSpec) {
        if (content != std::string_view("\x01", 1) || handshake_done_) {
          co_return base::Error::New("the server sent a stray change_cipher_spec");
        }
        continue;
      }
      if (type == kAlert) {
        if (content.size() != 2) co_return base::Error::New("the server sent a malformed alert");
        auto description = uint8_t(content[1]);
        if (description == 0) {
          type = 0;
          co_return std::string_view();
        }
        co_return base::Errorf("the server sent alert {}", AlertName(description));
      }
      if (content.empty() && type != kApplicationData) {
        co_return base::Error::New("the server sent an empty record");
      }
      co_return content;
    }
    auto n = co_await lower_->ReadSome(in_.Room(kReadPiece));
    if (!n.ok()) co_return n.error();
    if (*n == 0) {
      if (!in_.empty()) co_return base::Error::New("the connection ended inside a record");
      type = 0;
      co_return std::string_view();
    }
    in_.Pushed(*n);
  }
}

Task<base::Error> RecordChannel::Write(uint8_t type, std::string_view content,
                                       const std::string* next_secret) {
  while (writing_) {
    (void)co_await wake_.async_wait(kNoThrow);
  }
  writing_ = true;
  base::Error e;
  do {
    sending_.clear();
    size_t piece = std::min(content.size(), kSendPiece);
    for (size_t at = 0; at < piece || (at == 0 && piece == 0); at += kMaxPlaintext) {
      std::string_view record = content.substr(at, std::min(kMaxPlaintext, piece - at));
      sending_.append(write_.has_value() ? write_->Seal(type, record) : PlainRecord(type, record));
      if (piece == 0) break;
    }
    content.remove_prefix(piece);
    e = co_await lower_->Write(std::span<const char>(sending_));
  } while (e.ok() && !content.empty());
  if (e.ok() && next_secret != nullptr) e = SetWriteSecret(*write_suite_, *next_secret);
  writing_ = false;
  wake_.cancel();
  co_return e;
}

std::string RecordChannel::TakeUnread() {
  std::string unread(in_.data(), in_.size());
  in_.Consume(in_.size());
  return unread;
}

Task<base::Result<size_t>> RecordChannel::ReadRaw(std::span<char> buffer) {
  co_return co_await lower_->ReadSome(buffer);
}

Task<base::Error> RecordChannel::WriteRaw(std::span<const char> data) {
  while (writing_) {
    (void)co_await wake_.async_wait(kNoThrow);
  }
  writing_ = true;
  base::Error e = co_await lower_->Write(data);
  writing_ = false;
  wake_.cancel();
  co_return e;
}

Task<base::Error> RecordChannel::CloseWriteRaw() { co_return co_await lower_->CloseWrite(); }

base::Error RecordChannel::SetReadSecret(const CipherSuite& suite, std::string_view secret) {
  OMBRIX_ASSIGN_OR_RETURN(auto protection, RecordProtection::New(suite, secret));
  read_.emplace(std::move(protection));
  return base::Error();
}

base::Error RecordChannel::SetWriteSecret(const CipherSuite& suite, std::string_view secret) {
  OMBRIX_ASSIGN_OR_RETURN(auto protection, RecordProtection::New(suite, secret));
  write_.emplace(std::move(protection));
  write_suite_ = suite;
  return base::Error();
}

}  // namespace ombrix::core::tls13
