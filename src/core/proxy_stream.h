// The payload stream of a proxy protocol over its transport: it takes the server's response
// head off the front (when the protocol has one) and names the protocol and the server in
// every failure, with a hint when the server ends the stream before answering at all.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/stream.h"

namespace ombrix::core {

// How many bytes at the front of `in` are the response head: nothing yet when it is cut
// short, a failure when the bytes are not one.
using HeadParser = std::function<base::Result<std::optional<size_t>>(std::span<const char> in)>;

class ProxyStream final : public Stream {
 public:
  // `what` names the protocol and the server ("trojan 127.0.0.1:443"); `hint` is said when the
  // server closes without a byte ("wrong password?"). Without a `head` parser the payload
  // starts at once.
  ProxyStream(StreamPtr lower, std::string what, std::string hint, HeadParser head = nullptr)
      : lower_(std::move(lower)),
        what_(std::move(what)),
        hint_(std::move(hint)),
        head_(std::move(head)) {}

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override;
  Task<base::Error> Write(std::span<const char> data) override;
  Task<base::Error> CloseWrite() override { return lower_->CloseWrite(); }
  void Close() override { lower_->Close(); }

 private:
  base::Error Fail(const std::string& why) const;

  StreamPtr lower_;
  std::string what_;
  std::string hint_;
  HeadParser head_;
  bool answered_ = false;
  std::string early_;  // payload that came with the head
  size_t early_start_ = 0;
};

}  // namespace ombrix::core
