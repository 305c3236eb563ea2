// Bytes read from a stream and not yet taken, with room at the end to read straight into, so
// what arrives is parsed and opened where it lies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

namespace ombrix::core {

class ReadBuffer {
 public:
  // At least `n` free bytes at the end, to read into; Pushed then keeps the first `got`. The
  // unread bytes move to the front once the taken ones before them are many or the room is
  // short, so each byte moves about once. Views into the buffer hold until the next Room.
  std::span<char> Room(size_t n) {
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (start_ > 0 && (start_ >= kCompactAt || bytes_.size() - end_ < n)) {
      std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (bytes_.size() < end_ + n) bytes_.resize(end_ + n);
    return std::span<char>(bytes_.data() + end_, bytes_.size() - end_);
  }
  void Pushed(size_t got) { end_ += got; }
  void Push(std::span<const char> in) {
    if (in.empty()) return;
    std::memcpy(Room(in.size()).data(), in.data(), in.size());
    Pushed(in.size());
  }

  // The unread bytes.
  char* data() { return bytes_.data() + start_; }
  size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  // Takes `n` unread bytes off the front.
  void Consume(size_t n) { start_ += n; }
  // Moves as many unread bytes as fit into `out`; the result is how many.
  size_t TakeInto(std::span<char> out) {
    size_t n = std::min(out.size(), size());
    std::memcpy(out.data(), data(), n);
    Consume(n);
    return n;
  }

 private:
  static constexpr size_t kCompactAt = 64 * 1024;
  std::string bytes_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace ombrix::core
