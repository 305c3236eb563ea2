#include "core/http_chunked.h"

#include <algorithm>

namespace ombrix::core {

namespace {

// A size line or a trailer field longer than this is not from a real server.
constexpr size_t kMaxLine = 4096;
// Fifteen hex digits: no chunk size can overflow what is counted.
constexpr size_t kMaxSizeDigits = 15;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Error ChunkedDecoder::Fail(std::string why) {
  state_ = State::kFailed;
  return base::Error::New("chunked body: " + why);
}

// Gathers one line ending in LF (its CR dropped) into line_.
base::Error ChunkedDecoder::TakeLine(std::string_view& in, bool& complete) {
  size_t lf = in.find('\n');
  size_t take = lf == std::string_view::npos ? in.size() : lf + 1;
  if (line_.size() + take > kMaxLine) return Fail("line too long");
  line_.append(in.substr(0, take));
  in.remove_prefix(take);
  complete = lf != std::string_view::npos;
  if (complete) {
    line_.pop_back();
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }
  return {};
}

base::Error ChunkedDecoder::Decode(std::string_view& in, std::string& out) {
  if (state_ == State::kFailed) return base::Error::New("chunked body: already failed");
  while (!in.empty() && state_ != State::kDone) {
    switch (state_) {
      case State::kSize: {
        bool complete = false;
        if (auto e = TakeLine(in, complete); !e.ok()) return e;
        if (!complete) break;
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line_.size() && HexValue(line_[digits]) >= 0) {
          if (digits == kMaxSizeDigits) return Fail("chunk size too large");
          size = size * 16 + uint64_t(HexValue(line_[digits]));
          ++digits;
        }
        if (digits == 0) return Fail("no chunk size");
        std::string_view rest = std::string_view(line_).substr(digits);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() != ';') return Fail("invalid chunk size");
        line_.clear();
        remaining_ = size;
        state_ = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        size_t n = size_t(std::min<uint64_t>(remaining_, in.size()));
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        bool complete = false;
        if (auto e = TakeLine(in, complete); !e.ok()) return e;
        if (!complete) break;
        if (!line_.empty()) return Fail("chunk data runs past its size");
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        bool complete = false;
        if (auto e = TakeLine(in, complete); !e.ok()) return e;
        if (!complete) break;
        bool last = line_.empty();
        line_.clear();
        if (last) state_ = State::kDone;
        break;
      }
      case State::kDone:
      case State::kFailed:
        break;
    }
  }
  return {};
}

}  // namespace ombrix::core
