// TLS 1.3 records over the layer below, for the handshake and the stream after it: reads
// whole records and opens them once the server's keys are set, and seals and sends what is
// written once ours are. Writes from a reader (a KeyUpdate answer) and from the application
// go out one at a time, in the order of their sequence numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/net.h"
#include "core/read_buffer.h"
#include "core/stream.h"
#include "core/tls13_keys.h"
#include "core/tls13_record.h"

namespace ombrix::core::tls13 {

class RecordChannel {
 public:
  RecordChannel(StreamPtr lower, asio::any_io_executor ex);

  // The next record's content and type; the content holds until the next Read. 0-length
  // content with type 0 is the end of the layer below between records. An alert becomes a
  // failure naming it, except close_notify, which reads as the end.
  Task<base::Result<std::string_view>> Read(uint8_t& type);
  // `content` in as many records as it needs. With `next_secret`, the records after this
  // write are sealed under it (a KeyUpdate's own record is the last under the old key).
  Task<base::Error> Write(uint8_t type, std::string_view content,
                          const std::string* next_secret = nullptr);

  base::Error SetReadSecret(const CipherSuite& suite, std::string_view secret);
  base::Error SetWriteSecret(const CipherSuite& suite, std::string_view secret);
  bool reads_protected() const { return read_.has_value(); }
  // From here on a change_cipher_spec is a fault, not the one a server may send for
  // middleboxes during the handshake.
  void EndHandshake() { handshake_done_ = true; }

  void Close() { lower_->Close(); }

  // For a flow that takes this layer out of the path: what was read from below but not yet
  // cut into records (gone from here after), and reads and writes straight to the layer
  // below — writes still in turn with sealed ones.
  std::string TakeUnread();
  Task<base::Result<size_t>> ReadRaw(std::span<char> buffer);
  Task<base::Error> WriteRaw(std::span<const char> data);
  Task<base::Error> CloseWriteRaw();

 private:
  base::Result<std::optional<std::string_view>> TakeRecord(uint8_t& type);

  StreamPtr lower_;
  ReadBuffer in_;
  std::string scratch_;
  std::string sending_;
  std::optional<RecordProtection> read_, write_;
  std::optional<CipherSuite> write_suite_;
  asio::steady_timer wake_;
  bool writing_ = false;
  bool handshake_done_ = false;
};

}  // namespace ombrix::core::tls13
