#include "core/http_header_stream.h"

#include <cstring>

#include "base/crypto.h"
#include "base/strings.h"
#include "core/http_head.h"
#include "core/read_buffer.h"

namespace ombrix::core {

namespace {

template <class T>
const T& PickOne(const std::vector<T>& from) {
  std::string r = base::RandomBytes(4);
  uint32_t n;
  std::memcpy(&n, r.data(), 4);
  return from[n % from.size()];
}

class HttpHeaderStream final : public Stream {
 public:
  explicit HttpHeaderStream(StreamPtr lower) : lower_(std::move(lower)) {}

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (!head_read_) {
      auto head = co_await ReadHeadFrom(*lower_, head_, kMaxHead);
      if (!head.ok()) co_return base::Errorf("http header: {}", head.error().text());
      auto status = ParseStatusLine(std::string_view(head_).substr(0, *head));
      if (!status.ok()) co_return base::Errorf("http header: {}", status.error().text());
      pending_.Push(std::string_view(head_).substr(*head));
      std::string().swap(head_);
      head_read_ = true;
    }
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
  bool head_read_ = false;
  std::string head_;    // the response head as it comes
  ReadBuffer pending_;  // what came after it
};

}  // namespace

base::Error CheckHttpHeaderSettings(const HttpHeaderSettings& s) {
  if (!IsHeaderName(s.method)) return base::Error::New("method: not a valid method");
  if (s.version.empty() || !IsHeaderName(s.version)) {
    return base::Error::New("version: not a valid version");
  }
  for (const auto& path : s.paths) {
    if (path.empty() || path.find(' ') != std::string::npos || !IsHeaderValue(path)) {
      return base::Errorf("path: {} is not a valid request path", path);
    }
  }
  for (const auto& [name, values] : s.headers) {
    if (!IsHeaderName(name)) return base::Errorf("headers: {}: not a valid header name", name);
    for (const auto& v : values) {
      if (!IsHeaderValue(v)) return base::Errorf("headers: {}: not a valid header value", name);
    }
  }
  return {};
}

std::string HttpHeaderRequest(const HttpHeaderSettings& s) {
  const std::string& path = s.paths.empty() ? std::string("/") : PickOne(s.paths);
  std::string head = s.method + " " + path + " HTTP/" + s.version + "\r\n";
  bool host = false;
  for (const auto& [name, values] : s.headers) {
    if (values.empty()) continue;
    host = host || base::EqualFold(name, "host");
    head += name + ": " + PickOne(values) + "\r\n";
  }
  if (!host && !s.default_host.empty()) head += "Host: " + s.default_host + "\r\n";
  return head + "\r\n";
}

Task<base::Result<StreamPtr>> HttpHeaderConnect(StreamPtr lower, const HttpHeaderSettings& settings,
                                                std::string& first) {
  std::string out = HttpHeaderRequest(settings) + first;
  first.clear();
  OMBRIX_CO_RETURN_IF_ERROR(co_await WriteText(*lower, out));
  co_return StreamPtr(std::make_unique<HttpHeaderStream>(std::move(lower)));
}

}  // namespace ombrix::core
