#include "core/proxy_stream.h"

#include <cstring>

namespace ombrix::core {

namespace {
constexpr size_t kLargestHead = 4096;
}

base::Error ProxyStream::Fail(const std::string& why) const {
  return base::Errorf("{}: {}", what_, why);
}

Task<base::Result<size_t>> ProxyStream::ReadSome(std::span<char> buffer) {
  if (head_ && !answered_) {
    std::string head;
    for (;;) {
      auto parsed = head_(head);
      if (!parsed.ok()) co_return Fail("invalid response: " + parsed.error().text());
      if (parsed->has_value()) {
        early_ = head.substr(**parsed);
        break;
      }
      if (head.size() >= kLargestHead) co_return Fail("response head too large");
      size_t old = head.size();
      head.resize(old + 512);
      auto n = co_await lower_->ReadSome(std::span<char>(head).subspan(old));
      if (!n.ok()) co_return Fail(n.error().text());
      head.resize(old + *n);
      if (*n == 0) {
        co_return Fail(old == 0 ? "the server closed the connection without a reply (" + hint_ + ")"
                                : "the server closed the connection mid-response");
      }
    }
    answered_ = true;
  }
  if (early_start_ < early_.size()) {
    size_t n = std::min(buffer.size(), early_.size() - early_start_);
    std::memcpy(buffer.data(), early_.data() + early_start_, n);
    early_start_ += n;
    co_return n;
  }
  auto n = co_await lower_->ReadSome(buffer);
  if (!n.ok()) co_return Fail(n.error().text());
  if (*n == 0 && !answered_) {
    co_return Fail("the server closed the connection without a reply (" + hint_ + ")");
  }
  answered_ = true;
  co_return *n;
}

Task<base::Error> ProxyStream::Write(std::span<const char> data) {
  base::Error e = co_await lower_->Write(data);
  if (!e.ok()) co_return Fail(e.text());
  co_return e;
}

}  // namespace ombrix::core
